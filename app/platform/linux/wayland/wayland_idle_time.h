#pragma once

#include <QElapsedTimer>
#include <QObject>

#include <memory>
#include <optional>

class QSocketNotifier;

namespace velta {

// The user's idle time as the Wayland compositor tells it, for a session where XWayland
// keeps none and the desktop has no idle service on the bus (Plasma, sway): through
// ext_idle_notifier_v1 where offered, else KDE's org_kde_kwin_idle. Both only say when
// a time without input has passed and when input came back; a notification after one
// second gives the idle time to about a second. The connection is read on the main
// thread as the compositor writes; nothing here waits for it.
class WaylandIdleTime final : public QObject {
    Q_OBJECT
public:
    enum class Source { probing, extIdleNotifier, kwinIdle, none };
    struct Session;

    // How long without input the compositor is asked to report.
    static constexpr int notificationMs = 1000;

    // None without a Wayland display to connect to.
    static std::unique_ptr<WaylandIdleTime> create(QObject *parent = nullptr);
    ~WaylandIdleTime() override;

    Source source() const { return m_source; }
    // None while probing and where the compositor offers neither protocol.
    std::optional<double> seconds() const;

Q_SIGNALS:
    // The probe ended (source() tells how).
    void sourceFound();

private:
    WaylandIdleTime(std::unique_ptr<Session> session, QObject *parent);
    void readable();
    void probed();
    void setIdle(bool idle);
    void lost();

    std::unique_ptr<Session> m_session;
    QSocketNotifier *m_notifier = nullptr;
    Source m_source = Source::probing;
    bool m_idle = false;
    QElapsedTimer m_idleSince;
};

} // namespace velta
