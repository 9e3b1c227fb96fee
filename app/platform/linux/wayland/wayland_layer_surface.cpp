// The layer-shell surface itself: the globals, the outputs, the surface and its frames.

#include "platform/linux/wayland/wayland_layer_surface.h"

#include "platform/log.h"
#include "platform/window_system.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace velta::layer_shell {

// Binds the globals the surface needs, each at the lower of the offered version and the highest
// one used here. For all but outputs the first one announced is kept. An output is added each
// time, as monitors come and go while the program runs.
void WaylandLayerSurface::global(void *data, wl_registry *registry, uint32_t name, const char *interface,
                                  uint32_t version)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    auto bind = [&](const wl_interface *kind, uint32_t highest) {
        return wl_registry_bind(registry, name, kind, std::min(version, highest));
    };
    if (std::strcmp(interface, wl_compositor_interface.name) == 0 && !s->m_compositor) {
        // The version is kept because render, damage and setCursor choose their requests by it.
        s->m_compositorVersion = std::min(version, 4u);
        s->m_compositor = static_cast<wl_compositor *>(bind(&wl_compositor_interface, 4));
    } else if (std::strcmp(interface, wl_shm_interface.name) == 0 && !s->m_shm) {
        s->m_shm = static_cast<wl_shm *>(bind(&wl_shm_interface, 1));
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !s->m_seat) {
        s->m_seat = static_cast<wl_seat *>(bind(&wl_seat_interface, 5));
        wl_seat_add_listener(s->m_seat, &layerSeatListener, s);
    } else if (std::strcmp(interface, wl_data_device_manager_interface.name) == 0 && !s->m_dataManager) {
        s->m_dataManager = static_cast<wl_data_device_manager *>(bind(&wl_data_device_manager_interface, 3));
    } else if (std::strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0 && !s->m_shell) {
        s->m_shell = static_cast<zwlr_layer_shell_v1 *>(bind(&zwlr_layer_shell_v1_interface, 4));
    } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
        auto *output = static_cast<wl_output *>(bind(&wl_output_interface, 2));
        // Outputs are kept by address below: make room before any is taken.
        const uint32_t chosen = s->m_output ? s->m_output->name : 0;
        s->m_outputs.push_back({output, name, 1, QPoint()});
        s->m_output = nullptr;
        for (LayerOutput &o : s->m_outputs)
            if (o.name == chosen)
                s->m_output = &o;
        wl_output_add_listener(output, &layerOutputListener, s);
        // A first output plugged in after the last one went away.
        if (s->m_content && !s->m_layer)
            QTimer::singleShot(0, s, [s] { s->buildSurface(); });
    }
}

// Names of other globals match no output and are ignored. Erasing moves the elements behind it, so
// m_output is found again by name, as when one is added.
void WaylandLayerSurface::globalRemoved(void *data, wl_registry *, uint32_t name)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    auto gone = std::find_if(s->m_outputs.begin(), s->m_outputs.end(),
                             [name](const LayerOutput &o) { return o.name == name; });
    if (gone == s->m_outputs.end())
        return;
    const bool wasOurs = s->m_output == &*gone;
    const uint32_t chosen = s->m_output && !wasOurs ? s->m_output->name : 0;
    // The surface goes before the output it was made for is destroyed.
    if (wasOurs)
        s->dropSurface();
    wl_output_destroy(gone->output);
    s->m_outputs.erase(gone);
    s->m_output = nullptr;
    for (LayerOutput &o : s->m_outputs)
        if (o.name == chosen)
            s->m_output = &o;
    // The island moves to the first output left.
    if (wasOurs && s->m_content)
        QTimer::singleShot(0, s, [s] { s->buildSurface(); });
}

void WaylandLayerSurface::outputGeometry(void *data, wl_output *output, int32_t x, int32_t y, int32_t, int32_t,
                                         int32_t, const char *, const char *, int32_t)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    for (LayerOutput &o : s->m_outputs)
        if (o.output == output)
            o.position = QPoint(x, y);
}

LayerOutput *WaylandLayerSurface::preferredOutput()
{
    if (m_outputs.empty())
        return nullptr;
    // The screen Qt calls primary, found by where it lies (XWayland's screens lie where
    // the compositor's outputs do); else the first output.
    if (const QScreen *primary = QGuiApplication::primaryScreen())
        for (LayerOutput &o : m_outputs)
            if (o.position == primary->geometry().topLeft())
                return &o;
    return &m_outputs.front();
}

// Only stores the factor; outputDone applies it once the output's whole set of properties has
// come.
void WaylandLayerSurface::outputScale(void *data, wl_output *output, int32_t factor)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    for (LayerOutput &o : s->m_outputs)
        if (o.output == output)
            o.scale = std::max(1, int(factor));
}

void WaylandLayerSurface::outputDone(void *data, wl_output *output)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    if (s->m_output && s->m_output->output == output)
        s->updateScale();
}

// Takes over the scale of the current output, or 1 without one. The last frame is thrown away
// because its pixels belong to another size, which makes render damage the whole surface.
void WaylandLayerSurface::updateScale()
{
    const int scale = m_output ? m_output->scale : 1;
    if (scale == m_scale)
        return;
    m_scale = scale;
    qCInfo(lcApp) << "the island's surface is drawn at scale" << scale;
    m_previous = QImage();
    requestFrame();
}

// Returns a surface with its globals bound, or null when the display, the layer shell, the
// compositor or shared memory is missing. On an early return the destructor clears away what was
// bound so far. A seat is not required: without one there is just no input.
std::unique_ptr<WaylandLayerSurface> WaylandLayerSurface::connect()
{
    wl_display *display = wl_display_connect(nullptr);
    if (!display)
        return nullptr;
    std::unique_ptr<WaylandLayerSurface> s(new WaylandLayerSurface);
    s->m_display = display;
    s->m_registry = wl_display_get_registry(display);
    wl_registry_add_listener(s->m_registry, &layerRegistryListener, s.get());
    // Once, at the island's creation: the globals, then the outputs' scales. A compositor
    // answers this at once.
    if (wl_display_roundtrip(display) < 0 || wl_display_roundtrip(display) < 0)
        return nullptr;
    if (!s->m_shell || !s->m_compositor || !s->m_shm)
        return nullptr;
    // Files dragged from Wayland programs come through the seat's data device.
    if (s->m_dataManager && s->m_seat) {
        s->m_dataDevice = wl_data_device_manager_get_data_device(s->m_dataManager, s->m_seat);
        wl_data_device_add_listener(s->m_dataDevice, &layerDataDeviceListener, s.get());
    }
    s->m_notifier = new QSocketNotifier(wl_display_get_fd(display), QSocketNotifier::Read, s.get());
    // The lambda takes a raw pointer, as s itself is moved out to the caller. With the surface as
    // context the connection ends when it does.
    QObject::connect(s->m_notifier, &QSocketNotifier::activated, s.get(), [raw = s.get()] { raw->readable(); });
    return s;
}

// Gives up the objects in order of use: the layer surface before the shell and compositor that
// made it, the data device before its manager and seat, and the display last, because every proxy
// needs its connection.
WaylandLayerSurface::~WaylandLayerSurface()
{
    if (m_content) {
        m_content->removeEventFilter(this);
        if (QWindow *window = m_content->windowHandle())
            window->removeEventFilter(this);
    }
    dropSurface();
    if (m_dropFd >= 0)
        close(m_dropFd);
    for (LayerOffer &o : m_offers)
        wl_data_offer_destroy(o.offer);
    if (m_dataDevice) {
        if (wl_data_device_get_version(m_dataDevice) >= WL_DATA_DEVICE_RELEASE_SINCE_VERSION)
            wl_data_device_release(m_dataDevice);
        else
            wl_data_device_destroy(m_dataDevice);
    }
    if (m_dataManager)
        wl_data_device_manager_destroy(m_dataManager);
    if (m_cursorSurface)
        wl_surface_destroy(m_cursorSurface);
    if (m_cursorTheme)
        wl_cursor_theme_destroy(m_cursorTheme);
    if (m_pointer)
        wl_pointer_destroy(m_pointer);
    if (m_keyboard)
        wl_keyboard_destroy(m_keyboard);
    for (LayerOutput &o : m_outputs)
        wl_output_destroy(o.output);
    if (m_seat)
        wl_seat_destroy(m_seat);
    if (m_shell)
        zwlr_layer_shell_v1_destroy(m_shell);
    if (m_shm)
        wl_shm_destroy(m_shm);
    if (m_compositor)
        wl_compositor_destroy(m_compositor);
    if (m_registry)
        wl_registry_destroy(m_registry);
    if (m_display) {
        // Destroying only queues requests; the flush sends them while the connection is still
        // open.
        wl_display_flush(m_display);
        wl_display_disconnect(m_display);
    }
}

// Reads what has arrived and runs the listeners on the main thread.
void WaylandLayerSurface::readable()
{
    // The notifier said there is something: this read does not block.
    if (wl_display_prepare_read(m_display) == 0) {
        if (wl_display_read_events(m_display) < 0)
            return lost();
    }
    if (wl_display_dispatch_pending(m_display) < 0)
        return lost();
    // Listeners queue requests of their own, which would otherwise wait in the buffer.
    flush();
}

void WaylandLayerSurface::flush()
{
    if (m_display)
        wl_display_flush(m_display);
}

void WaylandLayerSurface::lost()
{
    qCWarning(lcApp) << "the connection to the compositor for the island's surface was lost";
    // A closed socket stays readable, so an enabled notifier would fire without end.
    m_notifier->setEnabled(false);
    // No leave will come from the compositor any more, so one is sent here to free the content
    // from its hover state.
    if (m_pointerState.inside && m_content && m_content->windowHandle()) {
        m_pointerState.inside = false;
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(m_content->windowHandle(), &leave);
    }
}

// The content is drawn by render and gets its input through its window handle. It is not owned
// here; the filters follow its moves, size and update requests.
void WaylandLayerSurface::setContent(QWidget *content)
{
    m_content = content;
    m_pointerState.origin = content->geometry().topLeft();
    content->installEventFilter(this);
    // Qt asks the widget or its window for a new frame, by the Qt version.
    if (QWindow *window = content->windowHandle())
        window->installEventFilter(this);
    buildSurface();
}

// Creates the layer surface and sends its first state. Nothing is drawn until the compositor's
// configure arrives. Calls can come from several timers, so an existing layer makes this a no-op.
void WaylandLayerSurface::buildSurface()
{
    if (m_layer || !m_content || !m_display)
        return;
    if (!m_output)
        m_output = preferredOutput();
    if (!m_output)
        return; // until an output comes
    updateScale();
    m_surface = wl_compositor_create_surface(m_compositor);
    m_layer = zwlr_layer_shell_v1_get_layer_surface(m_shell, m_surface, m_output->output,
                                                    ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "velta");
    zwlr_layer_surface_v1_add_listener(m_layer, &layerSurfaceListener, this);
    zwlr_layer_surface_v1_set_anchor(m_layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP);
    // Moved below a panel's exclusive zone, keeping none of its own.
    zwlr_layer_surface_v1_set_exclusive_zone(m_layer, 0);
    zwlr_layer_surface_v1_set_size(m_layer, uint32_t(m_content->width()), uint32_t(m_content->height()));
    setKeyboard(m_keyboardWanted);
    applyInputRegion();
    m_configured = false;
    m_previous = QImage();
    // The first commit must carry no buffer: it asks for the configure event, and attaching a
    // buffer before that is a protocol error.
    wl_surface_commit(m_surface);
    flush();
}

// Takes the surface down and keeps the content and the wishes for keyboard and input region, from
// which buildSurface can put it up again. It may be called when nothing is up.
void WaylandLayerSurface::dropSurface()
{
    // A pending frame callback belongs to this surface; left in place it would make render wait
    // for an answer that no longer counts.
    if (m_frame)
        wl_callback_destroy(m_frame);
    m_frame = nullptr;
    // The role object has to be destroyed before the surface it was given to.
    if (m_layer)
        zwlr_layer_surface_v1_destroy(m_layer);
    m_layer = nullptr;
    if (m_surface)
        wl_surface_destroy(m_surface);
    m_surface = nullptr;
    m_configured = false;
    m_buffers.clear();
    m_previous = QImage();
}

void WaylandLayerSurface::configure(void *data, zwlr_layer_surface_v1 *layer, uint32_t serial, uint32_t, uint32_t)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    // Each configure is acknowledged, but only the first one draws; the suggested size is not
    // used, since the content sets its own.
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    if (!s->m_configured) {
        s->m_configured = true;
        s->m_dirty = true;
        s->render();
    }
}

void WaylandLayerSurface::closed(void *data, zwlr_layer_surface_v1 *)
{
    // The compositor took the surface away (its output went): put it up again.
    auto *s = static_cast<WaylandLayerSurface *>(data);
    // Put off so that the layer object is not destroyed inside its own listener. Clearing m_output
    // makes buildSurface choose among the outputs known by then.
    QTimer::singleShot(0, s, [s] {
        s->dropSurface();
        s->m_output = nullptr;
        s->buildSurface();
    });
}

// The region is kept as well as applied, so a surface built later starts with it. It takes effect
// with the commit.
void WaylandLayerSurface::setInputRegion(const QRegion &region)
{
    m_inputRegion = region;
    applyInputRegion();
    if (m_surface) {
        wl_surface_commit(m_surface);
        flush();
    }
}

// Sets the region as pending state; the caller commits. An empty region lets all pointer input
// pass through to what lies below. The compositor copies the region, so ours can be destroyed at
// once.
void WaylandLayerSurface::applyInputRegion()
{
    if (!m_surface)
        return;
    wl_region *region = wl_compositor_create_region(m_compositor);
    for (const QRect &r : m_inputRegion)
        wl_region_add(region, r.x(), r.y(), r.width(), r.height());
    wl_surface_set_input_region(m_surface, region);
    wl_region_destroy(region);
}

void WaylandLayerSurface::setKeyboard(bool take)
{
    // Remembered even without a layer, as buildSurface reads it when one is made.
    m_keyboardWanted = take;
    if (!m_layer)
        return;
    // Exclusive: the shortcut opened it for the keys, now (compositors give an on-demand
    // surface the keyboard only once it is clicked). Closing gives it back.
    const uint32_t mode = take ? ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_EXCLUSIVE
                               : ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE;
    zwlr_layer_surface_v1_set_keyboard_interactivity(m_layer, mode);
    // Before the first configure the mode simply goes along with the commit in buildSurface.
    if (m_configured) {
        wl_surface_commit(m_surface);
        flush();
    }
}

// Watches the content and its window without changing their events; the base class decides what is
// returned.
bool WaylandLayerSurface::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_content && event->type() != QEvent::UpdateRequest) {
        switch (event->type()) {
        case QEvent::Move:
            // The origin turns local pointer positions into global ones, so it has to follow each
            // move.
            m_pointerState.origin = m_content->geometry().topLeft();
            break;
        case QEvent::Resize:
            if (m_layer) {
                zwlr_layer_surface_v1_set_size(m_layer, uint32_t(m_content->width()), uint32_t(m_content->height()));
                // Asks for the new size at the compositor and drops the last frame, so that the
                // next one is damaged as a whole.
                m_previous = QImage();
                requestFrame();
            }
            break;
        default:
            break;
        }
    }
    // Something in the widgets changed: a new frame when the compositor wants one.
    if (event->type() == QEvent::UpdateRequest && m_content &&
        (watched == m_content || watched == m_content->windowHandle()))
        requestFrame();
    return IslandLayerSurface::eventFilter(watched, event);
}

// Marks the content as changed and sees to it that one render follows. With a callback pending,
// frameDone draws; before the first configure, configure does. Otherwise a timer draws on the next
// turn of the event loop.
void WaylandLayerSurface::requestFrame()
{
    m_dirty = true;
    if (m_frame || !m_configured)
        return; // the frame callback or the first configure draws it
    // After Qt has handled what asked for the frame (the views' state is then current).
    QTimer::singleShot(0, this, [this] {
        // Several requests in one turn leave several timers; after the first has committed a
        // frame, m_frame makes the others do nothing.
        if (!m_frame)
            render();
    });
}

// The compositor is ready for another frame. A callback fires once, so it is destroyed, and
// m_frame is cleared first because render returns while it is set. Without a change nothing is
// drawn and the frames pause.
void WaylandLayerSurface::frameDone(void *data, wl_callback *callback, uint32_t)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    wl_callback_destroy(callback);
    s->m_frame = nullptr;
    if (s->m_dirty)
        s->render();
}

// The compositor no longer reads this buffer, so freeBuffer may hand it out again. Writing to it
// earlier could show half-drawn content.
void WaylandLayerSurface::bufferReleased(void *data, wl_buffer *)
{
    static_cast<LayerFrameBuffer *>(data)->busy = false;
}

// Returns a buffer of this size that the compositor does not hold, making one if there are fewer
// than four, else null. Buffers of an old size are dropped only once they are released; until then
// they count towards the four.
LayerFrameBuffer *WaylandLayerSurface::freeBuffer(const QSize &size)
{
    // Buffers of another size (the scale or the content changed) are not used again.
    m_buffers.erase(std::remove_if(m_buffers.begin(), m_buffers.end(),
                                   [&](const auto &b) { return b->size != size && !b->busy; }),
                    m_buffers.end());
    for (auto &b : m_buffers)
        if (!b->busy && b->size == size)
            return b.get();
    if (m_buffers.size() >= 4)
        return nullptr;
    auto b = std::make_unique<LayerFrameBuffer>();
    // Four bytes per pixel without padding: 300 by 40 points at scale 2 are 600 by 80 pixels, a
    // stride of 2400 and 192000 bytes.
    const int stride = size.width() * 4;
    b->bytes = size_t(stride) * size_t(size.height());
    b->size = size;
    const int fd = memfd_create("velta-island", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // The new memory file is empty; it needs its full length before it is mapped, as touching
    // pages past the end would raise SIGBUS.
    if (ftruncate(fd, off_t(b->bytes)) < 0) {
        close(fd);
        return nullptr;
    }
    void *data = mmap(nullptr, b->bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    b->data = static_cast<uchar *>(data);
    wl_shm_pool *pool = wl_shm_create_pool(m_shm, fd, int32_t(b->bytes));
    b->buffer = wl_shm_pool_create_buffer(pool, 0, size.width(), size.height(), stride, WL_SHM_FORMAT_ARGB8888);
    // The buffer keeps the pool's memory in use and the mapping does not need the descriptor, so
    // both can be given up here.
    wl_shm_pool_destroy(pool);
    close(fd);
    // The listener keeps the address of the LayerFrameBuffer itself, which stays the same when the
    // vector moves its unique_ptrs.
    wl_buffer_add_listener(b->buffer, &layerBufferListener, b.get());
    m_buffers.push_back(std::move(b));
    return m_buffers.back().get();
}

// Adds a rectangle in buffer pixels to the damage of the next commit.
void WaylandLayerSurface::damage(const QRect &pixels)
{
    if (m_compositorVersion >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION) {
        wl_surface_damage_buffer(m_surface, pixels.x(), pixels.y(), pixels.width(), pixels.height());
        return;
    }
    // Older compositors take damage in surface coordinates: whole points around it.
    const QRect points(QPoint(pixels.left() / m_scale, pixels.top() / m_scale),
                       QPoint(pixels.right() / m_scale, pixels.bottom() / m_scale));
    wl_surface_damage(m_surface, points.x(), points.y(), points.width(), points.height());
}

// Draws the content into a free buffer, compares it with the last frame and commits only what
// differs. It does nothing while a frame callback is pending, so there is at most one commit with
// content per callback.
void WaylandLayerSurface::render()
{
    if (!m_configured || !m_content || !m_surface || m_frame)
        return;
    const QSize size = m_content->size() * m_scale;
    if (size.isEmpty())
        return;
    LayerFrameBuffer *buffer = freeBuffer(size);
    if (!buffer)
        return; // the compositor holds them all; the next frame callback comes back here
    // Cleared before painting, so that a change asked for while the widgets paint marks the next
    // frame.
    m_dirty = false;
    // ARGB8888 in memory order of this machine is Qt's premultiplied ARGB32.
    QImage image(buffer->data, size.width(), size.height(), size.width() * 4, QImage::Format_ARGB32_Premultiplied);
    // The buffer still holds an older frame, and the parts the widgets leave open must be
    // see-through.
    image.fill(Qt::transparent);
    // With the ratio set, the painter works in points and the content is drawn scaled up to the
    // buffer's pixels.
    image.setDevicePixelRatio(m_scale);
    {
        QPainter painter(&image);
        m_content->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }

    // Damage: the runs of rows that differ from the last frame, each as wide as its change.
    int damaged = 0;
    // After a change of size, scale or surface there is nothing to compare with, so the whole
    // frame counts as changed.
    if (m_previous.size() != image.size()) {
        damage(QRect(QPoint(0, 0), size));
        damaged = 1;
    } else {
        int runTop = -1, runLeft = size.width(), runRight = -1;
        // Ends the current run; bottom is the first row after it. If rows 10 to 12 changed between
        // columns 5 and 20, the call with 13 damages x 5, y 10, width 16, height 3.
        auto closeRun = [&](int bottom) {
            if (runTop < 0)
                return;
            damage(QRect(runLeft, runTop, runRight - runLeft + 1, bottom - runTop));
            ++damaged;
            runTop = -1;
            runLeft = size.width();
            runRight = -1;
        };
        for (int y = 0; y < size.height(); ++y) {
            const auto *now = reinterpret_cast<const quint32 *>(image.constScanLine(y));
            const auto *before = reinterpret_cast<const quint32 *>(m_previous.constScanLine(y));
            if (std::memcmp(now, before, size_t(size.width()) * 4) == 0) {
                closeRun(y);
                continue;
            }
            int left = 0, right = size.width() - 1;
            // Both searches stop inside the row, because memcmp has already found a differing
            // pixel in it.
            while (now[left] == before[left])
                ++left;
            while (now[right] == before[right])
                --right;
            if (runTop < 0)
                runTop = y;
            runLeft = std::min(runLeft, left);
            runRight = std::max(runRight, right);
        }
        // A run that reaches the last row has no equal row after it to end it.
        closeRun(size.height());
    }
    if (damaged == 0) {
        // Nothing on screen changed: no commit, no buffer taken.
        return;
    }
    if (m_previous.size() != image.size())
        m_previous = QImage(image.size(), image.format());
    // Kept as a copy, since the buffer now goes to the compositor and will be drawn over later.
    // The image has the same stride of four bytes per pixel, so one copy takes all rows.
    std::memcpy(m_previous.bits(), image.constBits(), buffer->bytes);

    if (m_compositorVersion >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION)
        wl_surface_set_buffer_scale(m_surface, m_scale);
    wl_surface_attach(m_surface, buffer->buffer, 0, 0);
    // Stays set until bufferReleased.
    buffer->busy = true;
    // The callback has to be requested before the commit, as it belongs to the state that the
    // commit applies.
    m_frame = wl_surface_frame(m_surface);
    wl_callback_add_listener(m_frame, &layerFrameListener, this);
    wl_surface_commit(m_surface);
    flush();
}

} // namespace velta::layer_shell

namespace velta {

// Returns null when the island has to be an XWayland window instead. The reason is logged once per
// run, however often the island is created.
std::unique_ptr<IslandLayerSurface> IslandLayerSurface::create()
{
    static bool told = false;
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        // On a session without XWayland a missing display is the normal case and is not logged.
        if (!told && Platform::onXWayland())
            qCInfo(lcApp) << "no Wayland display named to reach the compositor: the island is an XWayland window";
        told = true;
        return nullptr;
    }
    std::unique_ptr<layer_shell::WaylandLayerSurface> surface = layer_shell::WaylandLayerSurface::connect();
    if (!told) {
        told = true;
        if (surface)
            qCInfo(lcApp) << "the island is a layer-shell surface of the Wayland compositor";
        else
            qCInfo(lcApp) << "the Wayland compositor offers no layer shell: the island is an XWayland window";
    }
    return surface;
}

} // namespace velta
