#pragma once

#include "platform/single_instance.h"

#include <QDBusConnection>

namespace velta {

// Owns a well-known name on the session bus; a later start calls the owner's Request
// method. Without a session bus an flock()ed file in `lockFolder` keeps one copy,
// though a later start then cannot ask it for anything.
class DBusSingleInstance final : public SingleInstance {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.velta.Velta")
public:
    static const QString serviceName;
    static const QString objectPath;

    DBusSingleInstance(const QDBusConnection &bus, const QString &lockFolder, QObject *parent = nullptr);
    ~DBusSingleInstance() override;

    Claim claim(const QString &request) override;

public Q_SLOTS:
    Q_SCRIPTABLE void Request(const QString &request);

private:
    Claim claimByLockFile();

    QDBusConnection m_bus;
    QString m_lockFolder;
    int m_lockFd = -1;
    bool m_registered = false;
};

} // namespace velta
