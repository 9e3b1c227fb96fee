// Files dragged over the layer-shell surface and dropped on it.

#include "platform/linux/wayland/wayland_layer_surface.h"

#include <QCoreApplication>
#include <QDropEvent>
#include <QWindow>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace velta::layer_shell {

namespace {

// The most of a dropped file list that is read.
constexpr qsizetype droppedListLimit = 1 << 20;

} // namespace

// The source names its types one event at a time, and only text/uri-list leaves a mark.
// deviceEnter later judges the drag by that mark alone.
void WaylandLayerSurface::offerMime(void *data, wl_data_offer *offer, const char *mime)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    if (std::strcmp(mime, "text/uri-list") != 0)
        return;
    for (LayerOffer &o : s->m_offers)
        if (o.offer == offer)
            o.uriList = true;
}

// An offer comes before it is known whether a drag or the clipboard will use it. It is listed
// before its listener is added, so offerMime finds the entry when the types follow.
void WaylandLayerSurface::deviceDataOffer(void *data, wl_data_device *, wl_data_offer *offer)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    s->m_offers.push_back({offer, false});
    wl_data_offer_add_listener(offer, &layerOfferListener, s);
}

// Ends the offer's life on both sides, the list entry and the proxy, so the caller must not use
// its pointer afterwards. A null offer is let through, since a cleared clipboard and a drag
// without an offer both end here.
void WaylandLayerSurface::forgetOffer(wl_data_offer *offer)
{
    if (!offer)
        return;
    auto it = std::find_if(m_offers.begin(), m_offers.end(), [offer](const LayerOffer &o) { return o.offer == offer; });
    if (it != m_offers.end())
        m_offers.erase(it);
    wl_data_offer_destroy(offer);
}

void WaylandLayerSurface::deviceSelection(void *data, wl_data_device *, wl_data_offer *offer)
{
    // The clipboard is read elsewhere.
    static_cast<WaylandLayerSurface *>(data)->forgetOffer(offer);
}

// Turns the drag's stored state into the Qt event of the given type and returns whether the
// content accepted it. Any type but enter, move and drop is sent as a leave, which returns false.
// Without m_dragMime nothing is sent, so a drag that holds no files stays unseen by the widgets.
bool WaylandLayerSurface::sendDrag(QEvent::Type type)
{
    if (!m_content || !m_content->windowHandle() || !m_dragMime)
        return false;
    const QPoint at = m_dragPosition.toPoint();
    if (type == QEvent::DragEnter) {
        QDragEnterEvent event(at, Qt::CopyAction, m_dragMime.get(), Qt::LeftButton, m_modifiers);
        QCoreApplication::sendEvent(m_content->windowHandle(), &event);
        return event.isAccepted();
    }
    if (type == QEvent::DragMove) {
        QDragMoveEvent event(at, Qt::CopyAction, m_dragMime.get(), Qt::LeftButton, m_modifiers);
        QCoreApplication::sendEvent(m_content->windowHandle(), &event);
        return event.isAccepted();
    }
    // A drop keeps the fractional position and names no button, as the release is what caused it;
    // enter and move use the rounded point with the left button held.
    if (type == QEvent::Drop) {
        QDropEvent event(m_dragPosition, Qt::CopyAction, m_dragMime.get(), Qt::NoButton, m_modifiers);
        QCoreApplication::sendEvent(m_content->windowHandle(), &event);
        return event.isAccepted();
    }
    QDragLeaveEvent event;
    QCoreApplication::sendEvent(m_content->windowHandle(), &event);
    return false;
}

// Tells the source what would happen on a release here. The answer is kept in m_dragAccepted,
// which deviceMotion compares with to send changes only and deviceDrop reads to decide whether to
// fetch the list.
void WaylandLayerSurface::answerDrag(bool accepted)
{
    m_dragAccepted = accepted;
    if (!m_dragOffer)
        return;
    wl_data_offer_accept(m_dragOffer, m_dragSerial, accepted ? "text/uri-list" : nullptr);
    // Actions came with a later version of the protocol, and a request the bound version lacks
    // would be a protocol error that ends the connection.
    if (wl_data_offer_get_version(m_dragOffer) >= WL_DATA_OFFER_SET_ACTIONS_SINCE_VERSION) {
        const uint32_t copy = accepted ? WL_DATA_DEVICE_MANAGER_DND_ACTION_COPY : WL_DATA_DEVICE_MANAGER_DND_ACTION_NONE;
        wl_data_offer_set_actions(m_dragOffer, copy, copy);
    }
    flush();
}

void WaylandLayerSurface::deviceEnter(void *data, wl_data_device *, uint32_t serial, wl_surface *surface, wl_fixed_t x,
                                      wl_fixed_t y, wl_data_offer *offer)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    // While a dropped list is still being read, m_dragOffer and m_dragMime belong to that drop, so
    // a new drag must not replace them.
    if (s->m_dropFd >= 0 || surface != s->m_surface || !offer)
        return;
    auto it = std::find_if(s->m_offers.begin(), s->m_offers.end(),
                           [offer](const LayerOffer &o) { return o.offer == offer; });
    // Offer and serial are stored before the first answer, because answerDrag sends nothing
    // without an offer and accept needs the serial of this enter.
    s->m_dragOffer = offer;
    s->m_dragSerial = serial;
    if (it == s->m_offers.end() || !it->uriList) {
        s->answerDrag(false); // not files
        return;
    }
    s->m_dragPosition = QPointF(wl_fixed_to_double(x), wl_fixed_to_double(y));
    s->m_dragMime = std::make_unique<QMimeData>();
    // What the files are is read at the drop; until then the drag says it holds some.
    s->m_dragMime->setData(QStringLiteral("text/uri-list"), QByteArray());
    s->m_pointerState.dragging = true;
    s->answerDrag(s->sendDrag(QEvent::DragEnter));
}

void WaylandLayerSurface::deviceMotion(void *data, wl_data_device *, uint32_t, wl_fixed_t x, wl_fixed_t y)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    // A drag without files has no m_dragMime and was already refused on entering.
    if (!s->m_dragMime || s->m_dropFd >= 0)
        return;
    s->m_dragPosition = QPointF(wl_fixed_to_double(x), wl_fixed_to_double(y));
    const bool accepted = s->sendDrag(QEvent::DragMove);
    if (accepted != s->m_dragAccepted)
        s->answerDrag(accepted);
}

void WaylandLayerSurface::deviceLeave(void *data, wl_data_device *)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    if (s->m_dropFd >= 0)
        return; // the drop is being read; it ends the drag
    if (s->m_dragMime)
        s->sendDrag(QEvent::DragLeave);
    s->endDrag();
}

// Puts the drag state back to none; the pointer is cleared right after forgetOffer has destroyed
// what it pointed to.
void WaylandLayerSurface::endDrag()
{
    forgetOffer(m_dragOffer);
    m_dragOffer = nullptr;
    m_dragMime.reset();
    m_dragAccepted = false;
    m_pointerState.dragging = false;
}

void WaylandLayerSurface::deviceDrop(void *data, wl_data_device *)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    if (!s->m_dragOffer || s->m_dropFd >= 0)
        return;
    // A drop the content did not accept becomes a leave, so widgets that saw the enter also see an
    // end.
    if (!s->m_dragMime || !s->m_dragAccepted) {
        if (s->m_dragMime)
            s->sendDrag(QEvent::DragLeave);
        s->endDrag();
        return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) {
        s->sendDrag(QEvent::DragLeave);
        s->endDrag();
        return;
    }
    wl_data_offer_receive(s->m_dragOffer, "text/uri-list", fds[1]);
    // The request holds its own duplicate of the descriptor. Our copy of the write end has to go,
    // or read would never return 0 at the end of the list.
    close(fds[1]);
    s->flush();
    // The source writes the list as it likes: read it as it comes.
    s->m_dropFd = fds[0];
    s->m_dropped.clear();
    s->m_dropNotifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, s);
    QObject::connect(s->m_dropNotifier, &QSocketNotifier::activated, s, [s] { s->readDropped(); });
}

// Called each time the pipe has data. It reads until the pipe is empty and returns to the event
// loop, or until the list is over, and then delivers the drop.
void WaylandLayerSurface::readDropped()
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(m_dropFd, chunk, sizeof chunk);
        if (n > 0) {
            // The last chunk is cut to what the limit leaves: with 1048000 bytes held and 4096
            // read, 576 are added and the loop ends.
            m_dropped.append(chunk, qsizetype(std::min<ssize_t>(n, droppedListLimit - m_dropped.size())));
            if (m_dropped.size() < droppedListLimit)
                continue;
        } else if (n < 0 && errno == EAGAIN) {
            return; // more to come
        } else if (n < 0 && errno == EINTR) {
            continue;
        }
        break; // the end, a failure, or as much as is read
    }
    // The notifier is stopped before its descriptor is closed, and deleted later because this call
    // comes from its own signal.
    m_dropNotifier->setEnabled(false);
    m_dropNotifier->deleteLater();
    m_dropNotifier = nullptr;
    close(m_dropFd);
    m_dropFd = -1;
    m_dragMime->setData(QStringLiteral("text/uri-list"), m_dropped);
    const bool taken = sendDrag(QEvent::Drop);
    // Finish reports a completed transfer to the source, so it is sent only when the content took
    // the drop, and before endDrag destroys the offer.
    if (m_dragOffer && taken && wl_data_offer_get_version(m_dragOffer) >= WL_DATA_OFFER_FINISH_SINCE_VERSION)
        wl_data_offer_finish(m_dragOffer);
    endDrag();
    flush();
}

} // namespace velta::layer_shell
