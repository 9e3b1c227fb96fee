#include "platform/linux/dbus/dbus_idle_time.h"

#include "platform/dbus_value.h"
#include "platform/log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <cmath>

namespace velta {

namespace {

// A desktop that answers later than this is as good as none for an idle check.
constexpr int idleCallTimeoutMs = 1000;
// Anything past a year is no reading.
constexpr double longestIdleSeconds = 366.0 * 24 * 3600;

QDBusMessage idleCall(DBusIdleTime::Source source)
{
    QDBusMessage call =
        source == DBusIdleTime::Source::mutter
            ? QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Mutter.IdleMonitor"),
                                             QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"),
                                             QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("GetIdletime"))
            : QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                             QStringLiteral("/org/freedesktop/ScreenSaver"),
                                             QStringLiteral("org.freedesktop.ScreenSaver"),
                                             QStringLiteral("GetSessionIdleTime"));
    call.setAutoStartService(false);
    return call;
}

} // namespace

DBusIdleTime::DBusIdleTime(QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
    probe(Source::mutter);
}

void DBusIdleTime::probe(Source candidate)
{
    if (!m_bus.isConnected()) {
        m_source = Source::none;
        qCInfo(lcApp) << "no session bus: the idle time is unknown here; the rest screen and the lock's idle "
                            "rule do not fire";
        Q_EMIT sourceFound();
        return;
    }
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(idleCall(candidate), idleCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, candidate] {
        watcher->deleteLater();
        if (take(watcher->reply())) {
            m_source = candidate;
            Q_EMIT sourceFound();
            return;
        }
        if (candidate == Source::mutter) {
            probe(Source::screenSaver);
            return;
        }
        m_source = Source::none;
        qCInfo(lcApp) << "the desktop tells no idle time (no X screen-saver extension, no Mutter IdleMonitor, no "
                            "ScreenSaver GetSessionIdleTime): the rest screen and the lock's idle rule do not fire";
        Q_EMIT sourceFound();
    });
}

bool DBusIdleTime::take(const QDBusMessage &reply)
{
    m_seconds.reset();
    // Mutter answers t, the ScreenSaver u.
    const QString signature = reply.signature() == QLatin1String("u") ? QStringLiteral("u") : QStringLiteral("t");
    // Both count in milliseconds: Mutter says so, and KDE, the desktop that answers the
    // ScreenSaver call, does so too (its interface file says seconds).
    const std::optional<double> ms = DBusValue::first(reply, signature, "the desktop's idle time").number();
    if (!ms)
        return false;
    // The source answered; a reading out of range is none this time.
    const double seconds = *ms / 1000.0;
    if (std::isfinite(seconds) && seconds >= 0 && seconds <= longestIdleSeconds)
        m_seconds = seconds;
    return true;
}

std::optional<double> DBusIdleTime::seconds()
{
    if (m_source == Source::mutter || m_source == Source::screenSaver)
        ask();
    return m_seconds;
}

void DBusIdleTime::ask()
{
    if (m_asking)
        return;
    m_asking = true;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(idleCall(m_source), idleCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        m_asking = false;
        // A failed call leaves no reading: a stale one would keep an idle rule firing.
        take(watcher->reply());
    });
}

} // namespace velta
