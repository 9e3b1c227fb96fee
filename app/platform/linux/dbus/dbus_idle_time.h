#pragma once

#include <QDBusConnection>
#include <QObject>

#include <optional>

namespace velta {

// The user's idle time as the desktop tells it over the session bus, for where the X
// server keeps none (XWayland): GNOME's Mutter IdleMonitor, else the freedesktop
// ScreenSaver's GetSessionIdleTime. The source is probed once at construction. Calls are
// asynchronous: seconds() answers from the latest reply and asks for a fresh one, so a
// reading lags by at most one caller's interval and the main thread never waits.
class DBusIdleTime : public QObject {
    Q_OBJECT
public:
    enum class Source { probing, mutter, screenSaver, none };

    explicit DBusIdleTime(QDBusConnection bus, QObject *parent = nullptr);

    Source source() const { return m_source; }
    // None while probing, before the first reply, and where no source exists.
    std::optional<double> seconds();

Q_SIGNALS:
    // The probe ended (source() tells how); also the first reading's arrival.
    void sourceFound();

private:
    void probe(Source candidate);
    void ask();
    // Keeps the reply's reading when it is one; false when the source did not answer.
    bool take(const QDBusMessage &reply);

    QDBusConnection m_bus;
    Source m_source = Source::probing;
    std::optional<double> m_seconds;
    bool m_asking = false;
};

} // namespace velta
