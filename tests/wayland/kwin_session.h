#pragma once

#include "private_bus.h"

#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace velta::test {

// A headless kwin (kwin_wayland --virtual) with XWayland for the kwin session tests, in
// a runtime folder and on a session bus of its own. The packaged program carries a file
// capability that a container may refuse to run; a copy of it (under the same name,
// which its built-in platform plugin needs) runs without. Its screenshots come over
// D-Bus, and its pointer from the fake-input protocol; both are let in without asking.
// The output is 1440 × 900.
class KWinSession {
public:
    KWinSession();
    ~KWinSession();

    // Empty when it runs; else why it could not start, for the tests' skip message.
    QString failure() const { return m_failure; }
    QString waylandDisplay() const { return m_waylandDisplay; } // an absolute socket path
    QString x11Display() const { return m_x11Display; }

    // What the output shows in `area`.
    QImage screenshot(const QRect &area);
    bool movePointer(int x, int y);
    bool pressButton(bool down);
    // A key (an evdev code) going down or up on the compositor's fake keyboard.
    bool key(int code, bool down);

private:
    bool pointerLine(const QByteArray &line);

    QTemporaryDir m_dir;
    std::unique_ptr<PrivateBus> m_bus;
    QProcess m_kwin;
    QProcess m_pointer;
    QString m_failure;
    QString m_waylandDisplay;
    QString m_x11Display;
};

} // namespace velta::test
