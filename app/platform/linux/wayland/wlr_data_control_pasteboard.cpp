/*
 * Follows the Wayland clipboard on a connection and a thread of its own. create() binds the seat
 * and the data-control manager, and the constructor starts Session::run(), whose dispatching leads
 * through selectionChanged() to read(). That pulls the data through pipes and queues the result to
 * arrived(), which holds it unless it is this program's own copy. Writing goes through
 * QtPasteboard instead. Shutdown relies on the wake descriptor, which both waiting loops of the
 * worker watch, and on joining the thread before the session is freed.
 */
#include "platform/linux/wayland/wlr_data_control_pasteboard.h"

#include "platform/linux/qt/qt_pasteboard.h"
#include "platform/log.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include <wayland-client.h>
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace velta {

namespace {

using WaylandClock = std::chrono::steady_clock;

// The compositor answers its globals at once; this only bounds a hung one.
constexpr int setupTimeoutMs = 1000;

// The mime types one offer announced, kept as the offer's user data.
struct Offer {
    QStringList types;
};

// Runs once per announced type. From the 257th on, types are ignored, so one offer cannot make the
// list grow without bound.
void offerType(void *data, zwlr_data_control_offer_v1 *, const char *mimeType)
{
    auto *offer = static_cast<Offer *>(data);
    if (offer->types.size() < 256)
        offer->types.append(QString::fromUtf8(mimeType));
}

const zwlr_data_control_offer_v1_listener offerListener = {offerType};

// Never negative, because poll() would take a negative time as waiting forever. Fractions are cut:
// 250.9 ms left gives 250, and 0.9 ms gives 0, which callers treat as expired.
int remainingMs(WaylandClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - WaylandClock::now()).count();
    return left > 0 ? int(left) : 0;
}

} // namespace

// The Wayland side: created on the main thread, then used by the worker alone.
struct WlrDataControlPasteboard::Session {
    wl_display *display = nullptr;
    wl_registry *registry = nullptr;
    wl_seat *seat = nullptr;
    zwlr_data_control_manager_v1 *manager = nullptr;
    zwlr_data_control_device_v1 *device = nullptr;
    zwlr_data_control_offer_v1 *selection = nullptr;
    // Nobody reads it, so once written it stays readable: it first breaks off a transfer in
    // receive() and then ends run() as well.
    int wake = -1; // an eventfd that ends the worker
    int timeoutMs = 0;
    QPointer<WlrDataControlPasteboard> owner;

    // Proxies go before the connection they belong to. Every handle is tested, so create() can
    // give up halfway and still release what it has.
    ~Session()
    {
        dropSelection();
        if (device)
            zwlr_data_control_device_v1_destroy(device);
        if (manager)
            zwlr_data_control_manager_v1_destroy(manager);
        if (seat)
            wl_seat_destroy(seat);
        if (registry)
            wl_registry_destroy(registry);
        if (display)
            wl_display_disconnect(display);
        if (wake >= 0)
            ::close(wake);
    }

    void dropSelection()
    {
        if (!selection)
            return;
        // The type list is reachable only through the proxy's user data, so it has to be freed
        // before the proxy is.
        delete static_cast<Offer *>(zwlr_data_control_offer_v1_get_user_data(selection));
        zwlr_data_control_offer_v1_destroy(selection);
        selection = nullptr;
    }

    static void global(void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t)
    {
        auto *s = static_cast<Session *>(data);
        // The first seat wins and later ones are passed over. Both globals are bound at version 1,
        // which limits the events the compositor may send to those of that version.
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !s->seat)
            s->seat = static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !s->manager)
            s->manager = static_cast<zwlr_data_control_manager_v1 *>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    }
    static void globalRemoved(void *, wl_registry *, uint32_t) {}

    static void dataOffer(void *, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer)
    {
        // The types follow right after this event, so the listener must be attached before it
        // returns. The new Offer is freed in dropSelection() once it has become the selection.
        zwlr_data_control_offer_v1_add_listener(offer, &offerListener, new Offer);
    }

    static void selectionChanged(void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer)
    {
        auto *s = static_cast<Session *>(data);
        // The previous offer is dead once a new selection arrives. A null offer means an empty
        // clipboard: the old one is dropped, nothing is read, and the owner is not told.
        s->dropSelection();
        s->selection = offer;
        if (offer)
            s->read(offer);
    }

    static void finished(void *data, zwlr_data_control_device_v1 *)
    {
        qCInfo(lcApp) << "the compositor ended the clipboard's data control";
        static_cast<Session *>(data)->device = nullptr;
    }

    static void primarySelection(void *, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *) {}

    // Reads one type of the offer through a pipe, within the time limit and `limit` bytes.
    std::optional<QByteArray> receive(zwlr_data_control_offer_v1 *offer, const QString &type, qsizetype limit)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return std::nullopt;
        // libwayland duplicates the descriptor while queuing the request, so ours can be closed
        // before the flush. Left open, it would keep the pipe from ever reporting its end, and
        // each transfer would run into the time limit.
        zwlr_data_control_offer_v1_receive(offer, type.toUtf8().constData(), fds[1]);
        ::close(fds[1]);
        wl_display_flush(display);
        // One deadline for the whole transfer: with a limit of 500 ms, a program that sends a few
        // bytes every 100 ms is still cut off at 500.
        const auto deadline = WaylandClock::now() + std::chrono::milliseconds(timeoutMs);
        QByteArray data;
        char buffer[65536];
        for (;;) {
            pollfd fdsToWatch[] = {{fds[0], POLLIN, 0}, {wake, POLLIN, 0}};
            const int left = remainingMs(deadline);
            if (left == 0 || ::poll(fdsToWatch, 2, left) <= 0 || (fdsToWatch[1].revents & POLLIN))
                break;
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            // The end of the pipe is the one successful way out. An empty array is therefore a
            // valid answer, while failure is nullopt.
            if (n == 0) {
                ::close(fds[0]);
                return data;
            }
            if (n < 0)
                break;
            // Exactly `limit` bytes pass, and one more discards everything. With a limit of
            // 100000, 65536 bytes followed by 40000 make 105536, so the result is nullopt, not a
            // shortened copy.
            if (data.size() + n > limit)
                break;
            data.append(buffer, n);
        }
        ::close(fds[0]);
        return std::nullopt;
    }

    void read(zwlr_data_control_offer_v1 *offer)
    {
        SelectionContents contents;
        contents.types = static_cast<Offer *>(zwlr_data_control_offer_v1_get_user_data(offer))->types;
        // Runs inside a listener, so the worker dispatches no further events until the transfers
        // finish or time out. An incomplete copy is dropped whole, and the owner keeps what it
        // held.
        const bool complete = readOffered(contents, QtPasteboard::smallTypes(), [&](const QString &type, qsizetype limit) {
            return receive(offer, type, limit);
        });
        if (!complete) {
            qCInfo(lcApp) << "a copy was skipped: its owner did not answer in time";
            return;
        }
        // Queued, so arrived() runs in the owner's thread and the worker goes on without waiting
        // for it.
        QMetaObject::invokeMethod(
            owner.data(),
            [owner = owner, contents = std::move(contents)] {
                if (owner)
                    owner->arrived(contents);
            },
            Qt::QueuedConnection);
    }

    // Dispatches until the wake descriptor fires or the compositor goes away.
    void run()
    {
        const int fd = wl_display_get_fd(display);
        for (;;) {
            // Reading may be announced only while the event queue is empty, hence the dispatching
            // until it succeeds. After that, each path must either read the events or cancel the
            // read.
            while (wl_display_prepare_read(display) != 0)
                wl_display_dispatch_pending(display);
            wl_display_flush(display);
            pollfd fds[] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            // An interrupted poll leaves both revents at their initial 0, so the pass cancels its
            // read and starts over.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                wl_display_cancel_read(display);
                return;
            }
            if (fds[1].revents & POLLIN) {
                wl_display_cancel_read(display);
                return;
            }
            // Errors and hang-ups count as readable so that the read reports the lost connection.
            // Otherwise poll would return at once each time and the loop would spin.
            if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
                if (wl_display_read_events(display) < 0) {
                    qCInfo(lcApp) << "the Wayland connection for the clipboard was lost";
                    return;
                }
            } else {
                wl_display_cancel_read(display);
            }
            // The listeners run here, on the worker, including the reading of a new selection.
            if (wl_display_dispatch_pending(display) < 0) {
                qCInfo(lcApp) << "the Wayland connection for the clipboard was lost";
                return;
            }
        }
    }
};

namespace {

// Placed after Session because taking the addresses of its members needs the full definition.
const wl_registry_listener registryListener = {&WlrDataControlPasteboard::Session::global,
                                               &WlrDataControlPasteboard::Session::globalRemoved};
const zwlr_data_control_device_v1_listener deviceListener = {
    &WlrDataControlPasteboard::Session::dataOffer, &WlrDataControlPasteboard::Session::selectionChanged,
    &WlrDataControlPasteboard::Session::finished, &WlrDataControlPasteboard::Session::primarySelection};

void syncDone(void *data, wl_callback *, uint32_t)
{
    *static_cast<bool *>(data) = true;
}
const wl_callback_listener syncListener = {syncDone};

// wl_display_roundtrip without waiting forever on a hung compositor.
bool roundtrip(wl_display *display, int timeoutMs)
{
    bool done = false;
    // The compositor handles requests in order, so when this callback fires it has already
    // announced the globals asked for before it.
    wl_callback *callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &syncListener, &done);
    const auto deadline = WaylandClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done) {
        while (wl_display_prepare_read(display) != 0)
            wl_display_dispatch_pending(display);
        wl_display_flush(display);
        pollfd fd = {wl_display_get_fd(display), POLLIN, 0};
        const int left = remainingMs(deadline);
        if (left == 0 || ::poll(&fd, 1, left) <= 0) {
            wl_display_cancel_read(display);
            break;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0)
            break;
    }
    // Must happen before returning on a timeout too: the listener holds the address of the local
    // `done`, and a late answer would write to a dead stack frame.
    wl_callback_destroy(callback);
    return done;
}

} // namespace

// Returns null when the variable is unset or empty, when connecting fails, when the seat or
// manager is not announced in time, or when there is no eventfd. requestTimeoutMs bounds each
// later transfer, not this setup.
std::unique_ptr<WlrDataControlPasteboard> WlrDataControlPasteboard::create(QObject *parent, int requestTimeoutMs)
{
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return nullptr;
    auto session = std::make_unique<Session>();
    session->timeoutMs = requestTimeoutMs;
    session->display = wl_display_connect(nullptr);
    if (!session->display) {
        qCInfo(lcApp) << "no Wayland display to read the clipboard from";
        return nullptr;
    }
    session->registry = wl_display_get_registry(session->display);
    wl_registry_add_listener(session->registry, &registryListener, session.get());
    if (!roundtrip(session->display, setupTimeoutMs) || !session->seat || !session->manager) {
        qCInfo(lcApp) << "the compositor offers no clipboard data control: copies from Wayland programs are seen "
                         "as the compositor passes them to X11 programs (GNOME does at once; others only while an "
                         "X11 window has the focus)";
        return nullptr;
    }
    session->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (session->wake < 0)
        return nullptr;
    session->device = zwlr_data_control_manager_v1_get_data_device(session->manager, session->seat);
    // Nothing is dispatched on this thread from here on, so the first selection event waits for
    // the worker.
    zwlr_data_control_device_v1_add_listener(session->device, &deviceListener, session.get());
    wl_display_flush(session->display);
    qCInfo(lcApp) << "the clipboard is read through the compositor's data control";
    return std::unique_ptr<WlrDataControlPasteboard>(new WlrDataControlPasteboard(std::move(session), parent));
}

WlrDataControlPasteboard::WlrDataControlPasteboard(std::unique_ptr<Session> session, QObject *parent)
    : HeldPasteboard(parent)
    , m_session(std::move(session))
{
    // Set before the thread starts, as the worker reads it when the first copy arrives. The raw
    // session pointer stays valid because the destructor joins before members are destroyed.
    m_session->owner = this;
    m_worker = std::thread([session = m_session.get()] { session->run(); });
}

WlrDataControlPasteboard::~WlrDataControlPasteboard()
{
    // An eventfd takes writes of exactly eight bytes, and any value above 0 makes it readable.
    const uint64_t one = 1;
    if (::write(m_session->wake, &one, sizeof one) < 0)
        qCWarning(lcApp) << "could not wake the clipboard's Wayland thread";
    m_worker.join();
}

// Text counts as ours only if it equals what was last written; without text, having written a PNG
// is enough, since image bytes are not compared. Both need Qt to still own the clipboard, so the
// same text copied by another program is held as new.
void WlrDataControlPasteboard::arrived(const SelectionContents &contents)
{
    // Our own copy, handed back by the compositor.
    if (QGuiApplication::clipboard()->ownsClipboard() &&
        (contents.text ? contents.text == m_writtenText : !m_writtenPng.isEmpty()))
        return;
    hold(contents);
}

void WlrDataControlPasteboard::writeText(const QString &text)
{
    // Remembered before the clipboard is set, and the PNG is cleared so that only the latest write
    // is recognised. Holding the result directly means the copy the compositor hands back can be
    // ignored.
    m_writtenText = text;
    m_writtenPng.clear();
    hold(QtPasteboard::putText(text));
}

void WlrDataControlPasteboard::writePng(const QByteArray &png)
{
    // Reset, not set to an empty string, because empty text is a value that could be written and
    // matched.
    m_writtenText.reset();
    m_writtenPng = png;
    hold(QtPasteboard::putPng(png));
}

} // namespace velta
