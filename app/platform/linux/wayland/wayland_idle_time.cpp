/*
 * Learns from a Wayland compositor how long the user has been idle, over a connection of its own.
 * The constructor asks for the registry and a sync; once the sync is answered, probed() picks an
 * idle protocol and subscribes for the seat. From then on readable() dispatches idle and resume
 * events, which reach setIdle(), and seconds() works out the time from the last one. sourceFound
 * is emitted when probing ends, with or without a source, and also if the connection breaks before
 * that.
 */
#include "platform/linux/wayland/wayland_idle_time.h"

#include "platform/log.h"

#include <QSocketNotifier>

#include <wayland-client.h>

#include "ext-idle-notify-v1-client-protocol.h"
#include "idle-client-protocol.h"

#include <cstring>

namespace velta {

// The Wayland objects, owned by the main thread.
struct WaylandIdleTime::Session {
    wl_display *display = nullptr;
    wl_registry *registry = nullptr;
    // Set while the sync is unanswered, null afterwards.
    wl_callback *probe = nullptr;
    wl_seat *seat = nullptr;
    ext_idle_notifier_v1 *notifier = nullptr;
    org_kde_kwin_idle *kwinIdle = nullptr;
    ext_idle_notification_v1 *notification = nullptr;
    org_kde_kwin_idle_timeout *timeout = nullptr;
    // The listeners get only the Session as their data and reach the object through this.
    WaylandIdleTime *owner = nullptr;

    // Notifications go before the objects that made them, and the display goes last, since each
    // proxy needs its connection.
    ~Session()
    {
        if (probe)
            wl_callback_destroy(probe);
        if (notification)
            ext_idle_notification_v1_destroy(notification);
        if (timeout)
            org_kde_kwin_idle_timeout_release(timeout);
        if (notifier)
            ext_idle_notifier_v1_destroy(notifier);
        if (kwinIdle)
            org_kde_kwin_idle_destroy(kwinIdle);
        if (seat)
            wl_seat_destroy(seat);
        if (registry)
            wl_registry_destroy(registry);
        if (display) {
            // Sends the queued destroy requests before the connection closes.
            wl_display_flush(display);
            wl_display_disconnect(display);
        }
    }

    static void global(void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t)
    {
        auto *s = static_cast<Session *>(data);
        // The first of each kind is kept, so on a compositor with several seats only the first one
        // announced is watched. Each is bound at version 1.
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !s->seat)
            s->seat = static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0 && !s->notifier)
            s->notifier = static_cast<ext_idle_notifier_v1 *>(
                wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
        else if (std::strcmp(interface, org_kde_kwin_idle_interface.name) == 0 && !s->kwinIdle)
            s->kwinIdle = static_cast<org_kde_kwin_idle *>(
                wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
    }
    // Nothing to do, but libwayland needs a function for each event it delivers.
    static void globalRemoved(void *, wl_registry *, uint32_t) {}

    static void probeDone(void *data, wl_callback *, uint32_t)
    {
        auto *s = static_cast<Session *>(data);
        // Destroyed and cleared here, so that the destructor does not destroy it a second time.
        wl_callback_destroy(s->probe);
        s->probe = nullptr;
        s->owner->probed();
    }

    static void idled(void *data, ext_idle_notification_v1 *) { static_cast<Session *>(data)->owner->setIdle(true); }
    static void resumed(void *data, ext_idle_notification_v1 *) { static_cast<Session *>(data)->owner->setIdle(false); }
    static void kwinIdled(void *data, org_kde_kwin_idle_timeout *) { static_cast<Session *>(data)->owner->setIdle(true); }
    static void kwinResumed(void *data, org_kde_kwin_idle_timeout *)
    {
        static_cast<Session *>(data)->owner->setIdle(false);
    }
};

namespace {

const wl_registry_listener idleRegistryListener = {&WaylandIdleTime::Session::global,
                                                   &WaylandIdleTime::Session::globalRemoved};
const wl_callback_listener idleProbeListener = {&WaylandIdleTime::Session::probeDone};
const ext_idle_notification_v1_listener idleNotificationListener = {&WaylandIdleTime::Session::idled,
                                                                    &WaylandIdleTime::Session::resumed};
const org_kde_kwin_idle_timeout_listener kwinIdleTimeoutListener = {&WaylandIdleTime::Session::kwinIdled,
                                                                    &WaylandIdleTime::Session::kwinResumed};

} // namespace

std::unique_ptr<WaylandIdleTime> WaylandIdleTime::create(QObject *parent)
{
    // With the variable unset, libwayland would try the default socket name, so the check keeps it
    // from connecting to a display this session did not name.
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return nullptr;
    auto session = std::make_unique<Session>();
    session->display = wl_display_connect(nullptr);
    if (!session->display) {
        qCInfo(lcApp) << "no Wayland display to ask for the idle time";
        return nullptr;
    }
    return std::unique_ptr<WaylandIdleTime>(new WaylandIdleTime(std::move(session), parent));
}

WaylandIdleTime::WaylandIdleTime(std::unique_ptr<Session> session, QObject *parent)
    : QObject(parent)
    , m_session(std::move(session))
{
    Session &s = *m_session;
    // Set before any event can be dispatched, since the listeners use it unchecked.
    s.owner = this;
    s.registry = wl_display_get_registry(s.display);
    wl_registry_add_listener(s.registry, &idleRegistryListener, &s);
    // The globals come before the answer to this.
    s.probe = wl_display_sync(s.display);
    wl_callback_add_listener(s.probe, &idleProbeListener, &s);
    // Requests only gather in a buffer until flushed; without this the compositor would never see
    // them and the notifier would wait for an answer that cannot come.
    wl_display_flush(s.display);
    m_notifier = new QSocketNotifier(wl_display_get_fd(s.display), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &WaylandIdleTime::readable);
}

// Defined here, where Session is a complete type, as the unique_ptr needs for deleting it.
WaylandIdleTime::~WaylandIdleTime() = default;

void WaylandIdleTime::readable()
{
    wl_display *display = m_session->display;
    // The notifier said there is something: this read does not block.
    if (wl_display_prepare_read(display) == 0) {
        if (wl_display_read_events(display) < 0)
            return lost();
    }
    // Runs the listeners for all queued events, including those that made prepare_read refuse. In
    // that case nothing was read from the socket, so the notifier fires again for it.
    if (wl_display_dispatch_pending(display) < 0)
        return lost();
    wl_display_flush(display);
}

void WaylandIdleTime::lost()
{
    qCInfo(lcApp) << "the Wayland connection for the idle time was lost";
    // A closed socket stays readable, so an enabled notifier would fire at every turn of the event
    // loop.
    m_notifier->setEnabled(false);
    m_idle = false;
    // Taken before m_source changes: whoever still waits for the probe gets its answer, while a
    // later loss emits nothing and shows only as seconds() returning nullopt.
    const bool wasProbing = m_source == Source::probing;
    m_source = Source::none;
    if (wasProbing)
        Q_EMIT sourceFound();
}

void WaylandIdleTime::probed()
{
    Session &s = *m_session;
    // The ext protocol is preferred when both are offered, and either one needs a seat to watch.
    if (s.seat && s.notifier) {
        s.notification = ext_idle_notifier_v1_get_idle_notification(s.notifier, notificationMs, s.seat);
        ext_idle_notification_v1_add_listener(s.notification, &idleNotificationListener, &s);
        m_source = Source::extIdleNotifier;
    } else if (s.seat && s.kwinIdle) {
        s.timeout = org_kde_kwin_idle_get_idle_timeout(s.kwinIdle, s.seat, notificationMs);
        org_kde_kwin_idle_timeout_add_listener(s.timeout, &kwinIdleTimeoutListener, &s);
        m_source = Source::kwinIdle;
    } else {
        m_source = Source::none;
    }
    // Sends the subscription now; otherwise it would stay in the buffer until the next flush.
    wl_display_flush(s.display);
    if (m_source == Source::none)
        qCInfo(lcApp) << "the compositor offers no idle protocol";
    else
        qCInfo(lcApp) << "the idle time comes from the compositor's"
                      << (m_source == Source::extIdleNotifier ? "ext_idle_notifier_v1" : "org_kde_kwin_idle");
    Q_EMIT sourceFound();
}

void WaylandIdleTime::setIdle(bool idle)
{
    m_idle = idle;
    // Timed from the moment the event is handled, which seconds() builds on.
    if (idle)
        m_idleSince.start();
}

std::optional<double> WaylandIdleTime::seconds() const
{
    if (m_source == Source::probing || m_source == Source::none)
        return std::nullopt;
    // Until the compositor reports idleness, any shorter pause counts as zero.
    if (!m_idle)
        return 0.0;
    // The event comes only after notificationMs without input, so that span is added back: if it
    // were 5000, then 3 s after the event the result would be 5.0 + 3.0 = 8.0.
    return notificationMs / 1000.0 + m_idleSince.elapsed() / 1000.0;
}

} // namespace velta
