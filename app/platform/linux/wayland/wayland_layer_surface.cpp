#include "platform/island_layer_surface.h"

#include "platform/log.h"
#include "platform/pointer_state.h"
#include "platform/window_system.h"

#include <QApplication>
#include <QGuiApplication>
#include <QEvent>
#include <QDropEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <wayland-client.h>
#include <wayland-cursor.h>

#include "wlr-layer-shell-unstable-v1-client-protocol.h"

#include <linux/input-event-codes.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace velta {

namespace {

// A shared-memory buffer the compositor reads a frame from.
struct LayerFrameBuffer {
    wl_buffer *buffer = nullptr;
    uchar *data = nullptr;
    size_t bytes = 0;
    QSize size;
    bool busy = false;

    ~LayerFrameBuffer()
    {
        if (buffer)
            wl_buffer_destroy(buffer);
        if (data)
            munmap(data, bytes);
    }
};

struct LayerOutput {
    wl_output *output = nullptr;
    uint32_t name = 0;
    int scale = 1;
    QPoint position; // in the compositor's layout
};

class LayerPointerState final : public PointerState {
public:
    QPointF position() const override { return inside ? origin + local : QPointF(-1e6, -1e6); }
    // A file drag over the surface holds the button; once it leaves, the surface hears
    // no more of it and takes the drag for over.
    bool leftButtonDown() const override { return (inside && leftDown) || dragging; }

    QPointF origin;
    QPointF local;
    bool inside = false;
    bool leftDown = false;
    bool dragging = false;
};

// What an offer of another program's data says it holds.
struct LayerOffer {
    wl_data_offer *offer = nullptr;
    bool uriList = false;
};

// The most of a dropped file list that is read.
constexpr qsizetype droppedListLimit = 1 << 20;

// The keys the island answers while it has the keyboard, by their evdev codes (the
// compositor's keymap is not needed for these).
Qt::Key layerKeyOf(uint32_t code)
{
    switch (code) {
    case KEY_ESC: return Qt::Key_Escape;
    case KEY_TAB: return Qt::Key_Tab;
    case KEY_ENTER: return Qt::Key_Return;
    case KEY_KPENTER: return Qt::Key_Enter;
    case KEY_SPACE: return Qt::Key_Space;
    case KEY_UP: return Qt::Key_Up;
    case KEY_DOWN: return Qt::Key_Down;
    case KEY_LEFT: return Qt::Key_Left;
    case KEY_RIGHT: return Qt::Key_Right;
    default: return Qt::Key_unknown;
    }
}

class WaylandLayerSurface final : public IslandLayerSurface {
public:
    ~WaylandLayerSurface() override;

    static std::unique_ptr<WaylandLayerSurface> connect();

    void setContent(QWidget *content) override;
    void setInputRegion(const QRegion &region) override;
    void setKeyboard(bool take) override;
    PointerState &pointer() override { return m_pointerState; }
    int scale() const override { return m_scale; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    WaylandLayerSurface() = default;

    void readable();
    void lost();
    void flush();
    void buildSurface();
    void dropSurface();
    void applyInputRegion();
    void requestFrame();
    void render();
    LayerFrameBuffer *freeBuffer(const QSize &size);
    // Marks `pixels` (buffer coordinates) as changed.
    void damage(const QRect &pixels);
    void updateScale();
    LayerOutput *preferredOutput();
    void setCursor(uint32_t serial);
    void sendMouse(QEvent::Type type, Qt::MouseButton button);
    bool sendDrag(QEvent::Type type);
    void answerDrag(bool accepted);
    void endDrag();
    void forgetOffer(wl_data_offer *offer);
    void readDropped();

public:
    // Listeners.
    static void global(void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t version);
    static void globalRemoved(void *data, wl_registry *registry, uint32_t name);
    static void outputGeometry(void *data, wl_output *output, int32_t x, int32_t y, int32_t, int32_t, int32_t,
                               const char *, const char *, int32_t);
    static void outputMode(void *, wl_output *, uint32_t, int32_t, int32_t, int32_t) {}
    static void outputDone(void *data, wl_output *output);
    static void outputScale(void *data, wl_output *output, int32_t factor);
    static void configure(void *data, zwlr_layer_surface_v1 *surface, uint32_t serial, uint32_t width, uint32_t height);
    static void closed(void *data, zwlr_layer_surface_v1 *surface);
    static void frameDone(void *data, wl_callback *callback, uint32_t time);
    static void bufferReleased(void *data, wl_buffer *buffer);
    static void seatCapabilities(void *data, wl_seat *seat, uint32_t capabilities);
    static void seatName(void *, wl_seat *, const char *) {}
    static void pointerEnter(void *data, wl_pointer *, uint32_t serial, wl_surface *surface, wl_fixed_t x, wl_fixed_t y);
    static void pointerLeave(void *data, wl_pointer *, uint32_t serial, wl_surface *surface);
    static void pointerMotion(void *data, wl_pointer *, uint32_t time, wl_fixed_t x, wl_fixed_t y);
    static void pointerButton(void *data, wl_pointer *, uint32_t serial, uint32_t time, uint32_t button, uint32_t state);
    static void pointerAxis(void *data, wl_pointer *, uint32_t time, uint32_t axis, wl_fixed_t value);
    static void pointerFrame(void *data, wl_pointer *);
    static void pointerAxisSource(void *data, wl_pointer *, uint32_t source);
    static void pointerAxisStop(void *, wl_pointer *, uint32_t, uint32_t) {}
    static void pointerAxisDiscrete(void *data, wl_pointer *, uint32_t axis, int32_t discrete);
    static void keyboardKeymap(void *, wl_keyboard *, uint32_t, int32_t fd, uint32_t) { close(fd); }
    static void keyboardEnter(void *data, wl_keyboard *, uint32_t, wl_surface *surface, wl_array *);
    static void keyboardLeave(void *data, wl_keyboard *, uint32_t, wl_surface *surface);
    static void keyboardKey(void *data, wl_keyboard *, uint32_t, uint32_t, uint32_t key, uint32_t state);
    static void keyboardModifiers(void *data, wl_keyboard *, uint32_t, uint32_t depressed, uint32_t latched,
                                  uint32_t locked, uint32_t);
    static void keyboardRepeat(void *, wl_keyboard *, int32_t, int32_t) {}
    static void outputName(void *, wl_output *, const char *) {}
    static void offerMime(void *data, wl_data_offer *offer, const char *mime);
    static void offerSourceActions(void *, wl_data_offer *, uint32_t) {}
    static void offerAction(void *, wl_data_offer *, uint32_t) {}
    static void deviceDataOffer(void *data, wl_data_device *, wl_data_offer *offer);
    static void deviceEnter(void *data, wl_data_device *, uint32_t serial, wl_surface *surface, wl_fixed_t x,
                            wl_fixed_t y, wl_data_offer *offer);
    static void deviceLeave(void *data, wl_data_device *);
    static void deviceMotion(void *data, wl_data_device *, uint32_t time, wl_fixed_t x, wl_fixed_t y);
    static void deviceDrop(void *data, wl_data_device *);
    static void deviceSelection(void *data, wl_data_device *, wl_data_offer *offer);
    static void pointerAxisValue120(void *, wl_pointer *, uint32_t, int32_t) {}

private:

    wl_display *m_display = nullptr;
    wl_registry *m_registry = nullptr;
    wl_compositor *m_compositor = nullptr;
    uint32_t m_compositorVersion = 0;
    wl_shm *m_shm = nullptr;
    wl_seat *m_seat = nullptr;
    wl_pointer *m_pointer = nullptr;
    wl_keyboard *m_keyboard = nullptr;
    zwlr_layer_shell_v1 *m_shell = nullptr;
    wl_data_device_manager *m_dataManager = nullptr;
    wl_data_device *m_dataDevice = nullptr;
    std::vector<LayerOffer> m_offers;
    // The file drag over the surface, and the drop being read.
    wl_data_offer *m_dragOffer = nullptr;
    uint32_t m_dragSerial = 0;
    QPointF m_dragPosition;
    bool m_dragAccepted = false;
    std::unique_ptr<QMimeData> m_dragMime;
    int m_dropFd = -1;
    QSocketNotifier *m_dropNotifier = nullptr;
    QByteArray m_dropped;
    std::vector<LayerOutput> m_outputs;
    LayerOutput *m_output = nullptr;
    wl_surface *m_surface = nullptr;
    zwlr_layer_surface_v1 *m_layer = nullptr;
    wl_callback *m_frame = nullptr;
    wl_cursor_theme *m_cursorTheme = nullptr;
    int m_cursorScale = 0;
    wl_surface *m_cursorSurface = nullptr;
    std::vector<std::unique_ptr<LayerFrameBuffer>> m_buffers;
    QSocketNotifier *m_notifier = nullptr;

    QPointer<QWidget> m_content;
    QRegion m_inputRegion;
    bool m_configured = false;
    bool m_dirty = false;
    bool m_keyboardWanted = false;
    int m_scale = 1;
    QImage m_previous;
    LayerPointerState m_pointerState;
    Qt::MouseButtons m_buttons;
    Qt::KeyboardModifiers m_modifiers;
    QPoint m_wheelAngle;
    QPoint m_wheelPixels;
    bool m_wheelDiscrete = false;
    bool m_wheelFinger = false;
};

const wl_registry_listener layerRegistryListener = {&WaylandLayerSurface::global,
                                                    &WaylandLayerSurface::globalRemoved};
const wl_output_listener layerOutputListener = {&WaylandLayerSurface::outputGeometry,
                                                &WaylandLayerSurface::outputMode,
                                                &WaylandLayerSurface::outputDone,
                                                &WaylandLayerSurface::outputScale,
                                                &WaylandLayerSurface::outputName,
                                                &WaylandLayerSurface::outputName};
const zwlr_layer_surface_v1_listener layerSurfaceListener = {&WaylandLayerSurface::configure,
                                                             &WaylandLayerSurface::closed};
const wl_callback_listener layerFrameListener = {&WaylandLayerSurface::frameDone};
const wl_buffer_listener layerBufferListener = {&WaylandLayerSurface::bufferReleased};
const wl_seat_listener layerSeatListener = {&WaylandLayerSurface::seatCapabilities, &WaylandLayerSurface::seatName};
const wl_pointer_listener layerPointerListener = {
    &WaylandLayerSurface::pointerEnter,      &WaylandLayerSurface::pointerLeave,
    &WaylandLayerSurface::pointerMotion,     &WaylandLayerSurface::pointerButton,
    &WaylandLayerSurface::pointerAxis,       &WaylandLayerSurface::pointerFrame,
    &WaylandLayerSurface::pointerAxisSource, &WaylandLayerSurface::pointerAxisStop,
    &WaylandLayerSurface::pointerAxisDiscrete, &WaylandLayerSurface::pointerAxisValue120};
const wl_data_offer_listener layerOfferListener = {&WaylandLayerSurface::offerMime,
                                                  &WaylandLayerSurface::offerSourceActions,
                                                  &WaylandLayerSurface::offerAction};
const wl_data_device_listener layerDataDeviceListener = {
    &WaylandLayerSurface::deviceDataOffer, &WaylandLayerSurface::deviceEnter, &WaylandLayerSurface::deviceLeave,
    &WaylandLayerSurface::deviceMotion,    &WaylandLayerSurface::deviceDrop,  &WaylandLayerSurface::deviceSelection};
const wl_keyboard_listener layerKeyboardListener = {
    &WaylandLayerSurface::keyboardKeymap, &WaylandLayerSurface::keyboardEnter,
    &WaylandLayerSurface::keyboardLeave,  &WaylandLayerSurface::keyboardKey,
    &WaylandLayerSurface::keyboardModifiers, &WaylandLayerSurface::keyboardRepeat};

void WaylandLayerSurface::global(void *data, wl_registry *registry, uint32_t name, const char *interface,
                                  uint32_t version)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    auto bind = [&](const wl_interface *kind, uint32_t highest) {
        return wl_registry_bind(registry, name, kind, std::min(version, highest));
    };
    if (std::strcmp(interface, wl_compositor_interface.name) == 0 && !s->m_compositor) {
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

void WaylandLayerSurface::globalRemoved(void *data, wl_registry *, uint32_t name)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    auto gone = std::find_if(s->m_outputs.begin(), s->m_outputs.end(),
                             [name](const LayerOutput &o) { return o.name == name; });
    if (gone == s->m_outputs.end())
        return;
    const bool wasOurs = s->m_output == &*gone;
    const uint32_t chosen = s->m_output && !wasOurs ? s->m_output->name : 0;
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
    QObject::connect(s->m_notifier, &QSocketNotifier::activated, s.get(), [raw = s.get()] { raw->readable(); });
    return s;
}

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
        wl_display_flush(m_display);
        wl_display_disconnect(m_display);
    }
}

void WaylandLayerSurface::readable()
{
    // The notifier said there is something: this read does not block.
    if (wl_display_prepare_read(m_display) == 0) {
        if (wl_display_read_events(m_display) < 0)
            return lost();
    }
    if (wl_display_dispatch_pending(m_display) < 0)
        return lost();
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
    m_notifier->setEnabled(false);
    if (m_pointerState.inside && m_content && m_content->windowHandle()) {
        m_pointerState.inside = false;
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(m_content->windowHandle(), &leave);
    }
}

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
    wl_surface_commit(m_surface);
    flush();
}

void WaylandLayerSurface::dropSurface()
{
    if (m_frame)
        wl_callback_destroy(m_frame);
    m_frame = nullptr;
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
    QTimer::singleShot(0, s, [s] {
        s->dropSurface();
        s->m_output = nullptr;
        s->buildSurface();
    });
}

void WaylandLayerSurface::setInputRegion(const QRegion &region)
{
    m_inputRegion = region;
    applyInputRegion();
    if (m_surface) {
        wl_surface_commit(m_surface);
        flush();
    }
}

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
    m_keyboardWanted = take;
    if (!m_layer)
        return;
    // Exclusive: the shortcut opened it for the keys, now (compositors give an on-demand
    // surface the keyboard only once it is clicked). Closing gives it back.
    const uint32_t mode = take ? ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_EXCLUSIVE
                               : ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE;
    zwlr_layer_surface_v1_set_keyboard_interactivity(m_layer, mode);
    if (m_configured) {
        wl_surface_commit(m_surface);
        flush();
    }
}

bool WaylandLayerSurface::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_content && event->type() != QEvent::UpdateRequest) {
        switch (event->type()) {
        case QEvent::Move:
            m_pointerState.origin = m_content->geometry().topLeft();
            break;
        case QEvent::Resize:
            if (m_layer) {
                zwlr_layer_surface_v1_set_size(m_layer, uint32_t(m_content->width()), uint32_t(m_content->height()));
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

void WaylandLayerSurface::requestFrame()
{
    m_dirty = true;
    if (m_frame || !m_configured)
        return; // the frame callback or the first configure draws it
    // After Qt has handled what asked for the frame (the views' state is then current).
    QTimer::singleShot(0, this, [this] {
        if (!m_frame)
            render();
    });
}

void WaylandLayerSurface::frameDone(void *data, wl_callback *callback, uint32_t)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    wl_callback_destroy(callback);
    s->m_frame = nullptr;
    if (s->m_dirty)
        s->render();
}

void WaylandLayerSurface::bufferReleased(void *data, wl_buffer *)
{
    static_cast<LayerFrameBuffer *>(data)->busy = false;
}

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
    const int stride = size.width() * 4;
    b->bytes = size_t(stride) * size_t(size.height());
    b->size = size;
    const int fd = memfd_create("velta-island", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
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
    wl_shm_pool_destroy(pool);
    close(fd);
    wl_buffer_add_listener(b->buffer, &layerBufferListener, b.get());
    m_buffers.push_back(std::move(b));
    return m_buffers.back().get();
}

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
    m_dirty = false;
    // ARGB8888 in memory order of this machine is Qt's premultiplied ARGB32.
    QImage image(buffer->data, size.width(), size.height(), size.width() * 4, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(m_scale);
    {
        QPainter painter(&image);
        m_content->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }

    // Damage: the runs of rows that differ from the last frame, each as wide as its change.
    int damaged = 0;
    if (m_previous.size() != image.size()) {
        damage(QRect(QPoint(0, 0), size));
        damaged = 1;
    } else {
        int runTop = -1, runLeft = size.width(), runRight = -1;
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
            while (now[left] == before[left])
                ++left;
            while (now[right] == before[right])
                --right;
            if (runTop < 0)
                runTop = y;
            runLeft = std::min(runLeft, left);
            runRight = std::max(runRight, right);
        }
        closeRun(size.height());
    }
    if (damaged == 0) {
        // Nothing on screen changed: no commit, no buffer taken.
        return;
    }
    if (m_previous.size() != image.size())
        m_previous = QImage(image.size(), image.format());
    std::memcpy(m_previous.bits(), image.constBits(), buffer->bytes);

    if (m_compositorVersion >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION)
        wl_surface_set_buffer_scale(m_surface, m_scale);
    wl_surface_attach(m_surface, buffer->buffer, 0, 0);
    buffer->busy = true;
    m_frame = wl_surface_frame(m_surface);
    wl_callback_add_listener(m_frame, &layerFrameListener, this);
    wl_surface_commit(m_surface);
    flush();
}

void WaylandLayerSurface::seatCapabilities(void *data, wl_seat *seat, uint32_t capabilities)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    const bool pointer = capabilities & WL_SEAT_CAPABILITY_POINTER;
    if (pointer && !s->m_pointer) {
        s->m_pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(s->m_pointer, &layerPointerListener, s);
    } else if (!pointer && s->m_pointer) {
        wl_pointer_destroy(s->m_pointer);
        s->m_pointer = nullptr;
    }
    const bool keyboard = capabilities & WL_SEAT_CAPABILITY_KEYBOARD;
    if (keyboard && !s->m_keyboard) {
        s->m_keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(s->m_keyboard, &layerKeyboardListener, s);
    } else if (!keyboard && s->m_keyboard) {
        wl_keyboard_destroy(s->m_keyboard);
        s->m_keyboard = nullptr;
    }
}

void WaylandLayerSurface::setCursor(uint32_t serial)
{
    // The surface shows the arrow: without one the compositor keeps whatever the last
    // window had.
    const int scale = m_scale;
    if (!m_cursorTheme || m_cursorScale != scale) {
        if (m_cursorTheme)
            wl_cursor_theme_destroy(m_cursorTheme);
        const QByteArray sizeText = qgetenv("XCURSOR_SIZE");
        const int size = sizeText.toInt() > 0 ? sizeText.toInt() : 24;
        const QByteArray theme = qgetenv("XCURSOR_THEME");
        m_cursorTheme = wl_cursor_theme_load(theme.isEmpty() ? nullptr : theme.constData(), size * scale, m_shm);
        m_cursorScale = scale;
    }
    wl_cursor *cursor = nullptr;
    if (m_cursorTheme) {
        cursor = wl_cursor_theme_get_cursor(m_cursorTheme, "default");
        if (!cursor)
            cursor = wl_cursor_theme_get_cursor(m_cursorTheme, "left_ptr");
    }
    if (!cursor || cursor->image_count == 0)
        return;
    wl_cursor_image *image = cursor->images[0];
    wl_buffer *buffer = wl_cursor_image_get_buffer(image);
    if (!buffer)
        return;
    if (!m_cursorSurface)
        m_cursorSurface = wl_compositor_create_surface(m_compositor);
    if (m_compositorVersion >= 3)
        wl_surface_set_buffer_scale(m_cursorSurface, scale);
    wl_pointer_set_cursor(m_pointer, serial, m_cursorSurface, int32_t(image->hotspot_x) / scale,
                          int32_t(image->hotspot_y) / scale);
    wl_surface_attach(m_cursorSurface, buffer, 0, 0);
    wl_surface_damage(m_cursorSurface, 0, 0, INT32_MAX, INT32_MAX);
    wl_surface_commit(m_cursorSurface);
}

void WaylandLayerSurface::pointerEnter(void *data, wl_pointer *, uint32_t serial, wl_surface *surface, wl_fixed_t x,
                                        wl_fixed_t y)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    if (surface != s->m_surface || !s->m_content || !s->m_content->windowHandle())
        return;
    s->setCursor(serial);
    LayerPointerState &p = s->m_pointerState;
    p.inside = true;
    p.leftDown = false;
    s->m_buttons = {};
    p.local = QPointF(wl_fixed_to_double(x), wl_fixed_to_double(y));
    QEnterEvent enter(p.local, p.local, p.origin + p.local);
    QCoreApplication::sendEvent(s->m_content->windowHandle(), &enter);
    s->sendMouse(QEvent::MouseMove, Qt::NoButton);
}

void WaylandLayerSurface::pointerLeave(void *data, wl_pointer *, uint32_t, wl_surface *surface)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    if (surface != s->m_surface || !s->m_pointerState.inside)
        return;
    s->m_pointerState.inside = false;
    s->m_pointerState.leftDown = false;
    s->m_buttons = {};
    if (!s->m_content || !s->m_content->windowHandle())
        return;
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(s->m_content->windowHandle(), &leave);
}

void WaylandLayerSurface::pointerMotion(void *data, wl_pointer *, uint32_t, wl_fixed_t x, wl_fixed_t y)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    if (!s->m_pointerState.inside)
        return;
    s->m_pointerState.local = QPointF(wl_fixed_to_double(x), wl_fixed_to_double(y));
    s->sendMouse(QEvent::MouseMove, Qt::NoButton);
}

void WaylandLayerSurface::sendMouse(QEvent::Type type, Qt::MouseButton button)
{
    if (!m_content || !m_content->windowHandle())
        return;
    const LayerPointerState &p = m_pointerState;
    QMouseEvent event(type, p.local, p.local, p.origin + p.local, button, m_buttons, m_modifiers);
    QCoreApplication::sendEvent(m_content->windowHandle(), &event);
}

void WaylandLayerSurface::pointerButton(void *data, wl_pointer *, uint32_t, uint32_t, uint32_t code, uint32_t state)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    if (!s->m_pointerState.inside)
        return;
    Qt::MouseButton button = Qt::NoButton;
    switch (code) {
    case BTN_LEFT: button = Qt::LeftButton; break;
    case BTN_RIGHT: button = Qt::RightButton; break;
    case BTN_MIDDLE: button = Qt::MiddleButton; break;
    default: return;
    }
    const bool pressed = state == WL_POINTER_BUTTON_STATE_PRESSED;
    s->m_buttons.setFlag(button, pressed);
    if (button == Qt::LeftButton)
        s->m_pointerState.leftDown = pressed;
    s->sendMouse(pressed ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, button);
}

void WaylandLayerSurface::pointerAxisSource(void *data, wl_pointer *, uint32_t source)
{
    static_cast<WaylandLayerSurface *>(data)->m_wheelFinger = source == WL_POINTER_AXIS_SOURCE_FINGER ||
                                                               source == WL_POINTER_AXIS_SOURCE_CONTINUOUS;
}

void WaylandLayerSurface::pointerAxisDiscrete(void *data, wl_pointer *, uint32_t axis, int32_t discrete)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    // Wayland's axes grow right and down; Qt's wheel deltas grow away from the user.
    const int angle = -discrete * 120;
    if (axis == WL_POINTER_AXIS_VERTICAL_SCROLL)
        s->m_wheelAngle.ry() += angle;
    else
        s->m_wheelAngle.rx() += angle;
    s->m_wheelDiscrete = true;
}

void WaylandLayerSurface::pointerAxis(void *data, wl_pointer *, uint32_t, uint32_t axis, wl_fixed_t value)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    const double v = -wl_fixed_to_double(value);
    QPoint pixels = axis == WL_POINTER_AXIS_VERTICAL_SCROLL ? QPoint(0, qRound(v)) : QPoint(qRound(v), 0);
    s->m_wheelPixels += pixels;
    // Before version 5 no frame event gathers the parts: each value is a wheel event.
    if (wl_pointer_get_version(s->m_pointer) < WL_POINTER_FRAME_SINCE_VERSION)
        pointerFrame(data, s->m_pointer);
}

void WaylandLayerSurface::pointerFrame(void *data, wl_pointer *)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    const QPoint pixels = s->m_wheelPixels;
    // A wheel's notch without a discrete count: a compositor's 10 to 15 per notch as 120.
    const QPoint angle = s->m_wheelDiscrete ? s->m_wheelAngle : pixels * 8;
    s->m_wheelPixels = {};
    s->m_wheelAngle = {};
    s->m_wheelDiscrete = false;
    if ((pixels.isNull() && angle.isNull()) || !s->m_pointerState.inside || !s->m_content ||
        !s->m_content->windowHandle())
        return;
    const LayerPointerState &p = s->m_pointerState;
    QWheelEvent wheel(p.local, p.origin + p.local, s->m_wheelFinger ? pixels : QPoint(), angle, s->m_buttons,
                      s->m_modifiers, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(s->m_content->windowHandle(), &wheel);
}

void WaylandLayerSurface::keyboardEnter(void *data, wl_keyboard *, uint32_t, wl_surface *surface, wl_array *)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    if (surface != s->m_surface || !s->m_content)
        return;
    // The island's window counts as active, so its focus and Tab chain work.
    QApplication::setActiveWindow(s->m_content);
}

void WaylandLayerSurface::keyboardLeave(void *data, wl_keyboard *, uint32_t, wl_surface *surface)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    if (surface != s->m_surface || !s->m_content)
        return;
    if (QApplication::activeWindow() == s->m_content)
        QApplication::setActiveWindow(nullptr);
}

void WaylandLayerSurface::keyboardModifiers(void *data, wl_keyboard *, uint32_t, uint32_t depressed, uint32_t latched,
                                             uint32_t locked, uint32_t)
{
    // Shift, Control and Alt are the first, third and fourth modifiers of every keymap
    // a compositor sends (xkb's core modifiers).
    const uint32_t mods = depressed | latched | locked;
    Qt::KeyboardModifiers m;
    m.setFlag(Qt::ShiftModifier, mods & 0x1);
    m.setFlag(Qt::ControlModifier, mods & 0x4);
    m.setFlag(Qt::AltModifier, mods & 0x8);
    static_cast<WaylandLayerSurface *>(data)->m_modifiers = m;
}

void WaylandLayerSurface::keyboardKey(void *data, wl_keyboard *, uint32_t, uint32_t, uint32_t code, uint32_t state)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    if (!s->m_content || !s->m_content->windowHandle())
        return;
    Qt::Key key = layerKeyOf(code);
    if (key == Qt::Key_unknown)
        return;
    if (key == Qt::Key_Tab && (s->m_modifiers & Qt::ShiftModifier))
        key = Qt::Key_Backtab;
    const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QString();
    QKeyEvent event(state == WL_KEYBOARD_KEY_STATE_PRESSED ? QEvent::KeyPress : QEvent::KeyRelease, key,
                    s->m_modifiers, text);
    QCoreApplication::sendEvent(s->m_content->windowHandle(), &event);
}


void WaylandLayerSurface::offerMime(void *data, wl_data_offer *offer, const char *mime)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    if (std::strcmp(mime, "text/uri-list") != 0)
        return;
    for (LayerOffer &o : s->m_offers)
        if (o.offer == offer)
            o.uriList = true;
}

void WaylandLayerSurface::deviceDataOffer(void *data, wl_data_device *, wl_data_offer *offer)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    s->m_offers.push_back({offer, false});
    wl_data_offer_add_listener(offer, &layerOfferListener, s);
}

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
    if (type == QEvent::Drop) {
        QDropEvent event(m_dragPosition, Qt::CopyAction, m_dragMime.get(), Qt::NoButton, m_modifiers);
        QCoreApplication::sendEvent(m_content->windowHandle(), &event);
        return event.isAccepted();
    }
    QDragLeaveEvent event;
    QCoreApplication::sendEvent(m_content->windowHandle(), &event);
    return false;
}

void WaylandLayerSurface::answerDrag(bool accepted)
{
    m_dragAccepted = accepted;
    if (!m_dragOffer)
        return;
    wl_data_offer_accept(m_dragOffer, m_dragSerial, accepted ? "text/uri-list" : nullptr);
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
    if (s->m_dropFd >= 0 || surface != s->m_surface || !offer)
        return;
    auto it = std::find_if(s->m_offers.begin(), s->m_offers.end(),
                           [offer](const LayerOffer &o) { return o.offer == offer; });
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
    close(fds[1]);
    s->flush();
    // The source writes the list as it likes: read it as it comes.
    s->m_dropFd = fds[0];
    s->m_dropped.clear();
    s->m_dropNotifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, s);
    QObject::connect(s->m_dropNotifier, &QSocketNotifier::activated, s, [s] { s->readDropped(); });
}

void WaylandLayerSurface::readDropped()
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(m_dropFd, chunk, sizeof chunk);
        if (n > 0) {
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
    m_dropNotifier->setEnabled(false);
    m_dropNotifier->deleteLater();
    m_dropNotifier = nullptr;
    close(m_dropFd);
    m_dropFd = -1;
    m_dragMime->setData(QStringLiteral("text/uri-list"), m_dropped);
    const bool taken = sendDrag(QEvent::Drop);
    if (m_dragOffer && taken && wl_data_offer_get_version(m_dragOffer) >= WL_DATA_OFFER_FINISH_SINCE_VERSION)
        wl_data_offer_finish(m_dragOffer);
    endDrag();
    flush();
}

} // namespace

std::unique_ptr<IslandLayerSurface> IslandLayerSurface::create()
{
    static bool told = false;
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        if (!told && Platform::onXWayland())
            qCInfo(lcApp) << "no Wayland display named to reach the compositor: the island is an XWayland window";
        told = true;
        return nullptr;
    }
    std::unique_ptr<WaylandLayerSurface> surface = WaylandLayerSurface::connect();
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
