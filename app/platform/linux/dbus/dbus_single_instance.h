#pragma once

#include "platform/single_instance.h"

#include <QDBusConnection>

namespace velta {

// One copy per home: an flock()ed file in the configuration folder (`lockFolder`) is
// held by the running copy whether or not there is a session bus, so two copies never
// share the stored files, even over two sessions. A later start asks the session bus
// first: a copy that owns the well-known name there takes the request (its Request
// method) whatever the lock says; else a start that finds the lock held is refused,
// since the copy that holds it runs in another session or cannot be asked.
// Where the configuration folder cannot hold the lock file, `fallbackFolder` holds one
// named after it.
class DBusSingleInstance final : public SingleInstance {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.velta.Velta")
public:
    static const QString serviceName;
    static const QString objectPath;

    DBusSingleInstance(const QDBusConnection &bus, const QString &lockFolder, const QString &fallbackFolder = {},
                       QObject *parent = nullptr);
    ~DBusSingleInstance() override;

    Claim claim(const QString &request) override;
    QString refusal() const override;

public Q_SLOTS:
    Q_SCRIPTABLE void Request(const QString &request);

private:
    enum class Lock { taken, held, unavailable };
    Lock takeLock();
    Lock takeLockIn(const QString &folder, const QString &name);
    Claim handOver(const QString &request);
    void claimName();

    QDBusConnection m_bus;
    QString m_lockFolder;
    QString m_fallbackFolder;
    int m_lockFd = -1;
    bool m_registered = false;
    bool m_busTried = false;
};

} // namespace velta
