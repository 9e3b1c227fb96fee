#pragma once

#include "private_bus.h"

#include <QByteArray>
#include <QProcess>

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

} // namespace velta::test
