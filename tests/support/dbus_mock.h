#pragma once

#include "private_bus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QString>
#include <QVariantList>

#include <gtest/gtest.h>

namespace velta::test {

// A system service faked by python3-dbusmock from one of its templates ("upower",
// "bluez5", …) on a private bus. The constructor returns once the service owns its name.
class DBusMock {
public:
    DBusMock(PrivateBus &bus, const QString &templateName, const QString &serviceName,
             const QString &parametersJson = QString());
    ~DBusMock();
    DBusMock(const DBusMock &) = delete;
    DBusMock &operator=(const DBusMock &) = delete;

    bool isRunning() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }

    // Calls a method of the fake and waits for its answer; an error answer fails the test.
    QDBusMessage call(const QString &path, const QString &interface, const QString &method,
                      const QVariantList &arguments = {});
    // Sets a property through org.freedesktop.DBus.Properties, which announces the change.
    void setProperty(const QString &path, const QString &interface, const QString &name, const QVariant &value);
    // Leaves the bus, as a service that stops.
    void stop();

private:
    QProcess m_process;
    QDBusConnection m_connection;
    QString m_service;
    QString m_error;
};

} // namespace velta::test

// Skips the test, saying why, when python3-dbusmock cannot run here.
#define VELTA_REQUIRE_DBUSMOCK(mock)                                                                 \
    do {                                                                                             \
        if (!(mock).isRunning())                                                                     \
            GTEST_SKIP() << "python3-dbusmock could not start: " << qPrintable((mock).error());      \
    } while (false)
