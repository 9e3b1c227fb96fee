#pragma once

#include "private_bus.h"

#include <QByteArray>
#include <QProcess>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace velta::test {

// A gnome-keyring of the test's own on a private bus, serving secrets only. Its "login"
// collection is made at start and unlocked with `password`.
class PrivateKeyring {
public:
    explicit PrivateKeyring(PrivateBus &bus, const QByteArray &password = QByteArrayLiteral("velta-test"));
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring &) = delete;
    PrivateKeyring &operator=(const PrivateKeyring &) = delete;

    // The daemon runs and holds the Secret Service's name on the bus.
    bool isRunning() const { return m_running; }

private:
    QProcess m_daemon;
    bool m_running = false;
};

// gcr's unlock prompter for a keyring on a private bus, started on demand by that bus and
// drawing on an X server of its own (Xvfb), so its windows and keyboard grab never meet
// another test's. Pass serviceDir() to the PrivateBus.
class PrivatePrompter {
public:
    PrivatePrompter();
    ~PrivatePrompter();
    PrivatePrompter(const PrivatePrompter &) = delete;
    PrivatePrompter &operator=(const PrivatePrompter &) = delete;

    bool isRunning() const { return !m_display.isEmpty(); }
    QString serviceDir() const { return m_dir.path(); }
    // Its X server (":N"), for programs that must not touch the shared one's clipboard.
    QString display() const { return m_display; }
    // xdotool on the prompter's X server; its standard output.
    QString xdotool(const QStringList &args) const;
    // The keyring's unlock prompt; empty while none is shown.
    QString promptWindow() const;
    // Focuses the prompt and runs the xdotool commands (keys, typing) on it, again until
    // `answered` holds (the window may take a moment to take keys); whether it did.
    bool answer(const QList<QStringList> &commands, const std::function<bool()> &answered) const;

private:
    QTemporaryDir m_dir;
    QProcess m_server;
    QString m_display;
};

} // namespace velta::test
