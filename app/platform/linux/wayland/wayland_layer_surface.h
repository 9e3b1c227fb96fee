/*
 * Receives Wayland events through C function pointers: the static functions have no `this` and
 * reach their state through `data`, and the listener tables at the end put them in the order of
 * the protocol's events. connect() is the way in, as the constructor is private. The content
 * widget is only referenced, while the frame buffers, the pointer state and the drag's mime data
 * belong to the surface. No member is a lock, so the setters and the listeners have to run on one
 * thread.
 */
#pragma once

// The island as a layer-shell surface of a Wayland compositor: what the surface, its input
// and its drops share. wayland_layer_surface.cpp holds the surface, the outputs and the
// frames; wayland_layer_input.cpp the pointer, wheel and keyboard; wayland_layer_drop.cpp
// the files dropped on it.

#include "platform/island_layer_surface.h"
#include "platform/pointer_state.h"

#include <QByteArray>
#include <QEvent>
#include <QImage>
#include <QMimeData>
#include <QPoint>
#include <QPointer>
#include <QRegion>
#include <QSize>
#include <QSocketNotifier>
#include <QWidget>

#include <wayland-client.h>
#include <wayland-cursor.h>

#include "wlr-layer-shell-unstable-v1-client-protocol.h"

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace velta::layer_shell {

// A shared-memory buffer the compositor reads a frame from.
struct LayerFrameBuffer {
    // The destructor tests this handle and `data` separately, so a buffer that was only half set
    // up is released as far as it got.
    wl_buffer *buffer = nullptr;
    uchar *data = nullptr;
    // Length of the mapping at `data`. munmap needs exactly this pair, so neither may change while
    // the mapping exists.
    size_t bytes = 0;
    QSize size;
    // Wayland lets the compositor read a committed buffer until it sends the release event; pixels
    // written before that can show up in the frame on screen.
    bool busy = false;

    // Releases both resources, so a copied struct would release them twice; the surface holds each
    // buffer through a unique_ptr.
    ~LayerFrameBuffer()
    {
        if (buffer)
            wl_buffer_destroy(buffer);
        if (data)
            munmap(data, bytes);
    }
};

// One monitor the compositor announced. These sit by value in m_outputs, so a pointer to one holds
// only until that vector grows or loses an element.
struct LayerOutput {
    wl_output *output = nullptr;
    // The registry's number for this global. globalRemoved() is given this number and no
    // wl_output, so it is what tells which output went away.
    uint32_t name = 0;
    // Buffer pixels per logical unit, a whole number. The protocol takes 1 for granted until a
    // scale event says otherwise.
    int scale = 1;
    QPoint position; // in the compositor's layout
};

// The pointer as the last events left it, since Wayland offers no way to ask where it is. With
// origin (100, 40) and local (20, 5) position() gives (120, 45). With `inside` false it gives
// (-1e6, -1e6), far from any screen, so hit tests fail without a separate check.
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
    // Counts as a held left button whatever `inside` and `leftDown` say, because during a drag the
    // data device's events take the place of the pointer's.
    bool dragging = false;
};

// What an offer of another program's data says it holds.
struct LayerOffer {
    wl_data_offer *offer = nullptr;
    // The types come one event at a time after the offer itself, so false can also mean that this
    // type has not been announced yet.
    bool uriList = false;
};

class WaylandLayerSurface final : public IslandLayerSurface {
public:
    ~WaylandLayerSurface() override;

    static std::unique_ptr<WaylandLayerSurface> connect();

    void setContent(QWidget *content) override;
    void setInputRegion(const QRegion &region) override;
    void setKeyboard(bool take) override;
    // The reference is to a member, so it must not outlive the surface.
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
    // The compositor ignores a cursor request that does not carry the serial of the pointer's
    // latest enter event.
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
    // Events of no interest still need a function: libwayland aborts the program when an event
    // arrives for a null slot.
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
    // Each keymap event hands over a descriptor that the client must close, or one would leak per
    // event. The keymap is not read, so the codes keyboardKey() gets have no layout applied to
    // them.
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
    // Requests are limited to the version that was bound, and surfaces inherit it from the
    // compositor object. Damage in buffer coordinates, for one, needs version 4.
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
    // Accepting or refusing an offer must quote the serial of the enter event, so it is kept for
    // answers given later in the drag.
    uint32_t m_dragSerial = 0;
    QPointF m_dragPosition;
    bool m_dragAccepted = false;
    std::unique_ptr<QMimeData> m_dragMime;
    // -1 stands for no descriptor, since 0 is a valid one.
    int m_dropFd = -1;
    QSocketNotifier *m_dropNotifier = nullptr;
    QByteArray m_dropped;
    std::vector<LayerOutput> m_outputs;
    LayerOutput *m_output = nullptr;
    wl_surface *m_surface = nullptr;
    zwlr_layer_surface_v1 *m_layer = nullptr;
    // A wl_callback fires once and is then spent, so every awaited frame takes a new one.
    wl_callback *m_frame = nullptr;
    wl_cursor_theme *m_cursorTheme = nullptr;
    // Starts at 0, which is no valid output scale and so differs from m_scale from the start.
    int m_cursorScale = 0;
    wl_surface *m_cursorSurface = nullptr;
    std::vector<std::unique_ptr<LayerFrameBuffer>> m_buffers;
    QSocketNotifier *m_notifier = nullptr;

    // Not owned: it turns null when the widget is destroyed elsewhere, so it needs a test before
    // use.
    QPointer<QWidget> m_content;
    QRegion m_inputRegion;
    // A layer surface may get its first buffer only after a configure event was acknowledged.
    // Attaching one earlier is a protocol error, which ends the connection.
    bool m_configured = false;
    bool m_dirty = false;
    bool m_keyboardWanted = false;
    int m_scale = 1;
    QImage m_previous;
    LayerPointerState m_pointerState;
    Qt::MouseButtons m_buttons;
    Qt::KeyboardModifiers m_modifiers;
    // The protocol spreads one wheel movement over several axis events and closes the group with a
    // frame event, so these four values have to outlast a single event.
    QPoint m_wheelAngle;
    QPoint m_wheelPixels;
    bool m_wheelDiscrete = false;
    bool m_wheelFinger = false;
};

// Listeners.
inline const wl_registry_listener layerRegistryListener = {&WaylandLayerSurface::global,
                                                    &WaylandLayerSurface::globalRemoved};
// libwayland keeps the address of a table, not a copy, so the tables must live as long as the
// objects using them. The last two slots, name and description, share one function because both
// carry a single string and neither is used.
inline const wl_output_listener layerOutputListener = {&WaylandLayerSurface::outputGeometry,
                                                &WaylandLayerSurface::outputMode,
                                                &WaylandLayerSurface::outputDone,
                                                &WaylandLayerSurface::outputScale,
                                                &WaylandLayerSurface::outputName,
                                                &WaylandLayerSurface::outputName};
inline const zwlr_layer_surface_v1_listener layerSurfaceListener = {&WaylandLayerSurface::configure,
                                                             &WaylandLayerSurface::closed};
inline const wl_callback_listener layerFrameListener = {&WaylandLayerSurface::frameDone};
inline const wl_buffer_listener layerBufferListener = {&WaylandLayerSurface::bufferReleased};
inline const wl_seat_listener layerSeatListener = {&WaylandLayerSurface::seatCapabilities, &WaylandLayerSurface::seatName};
// Slots are matched by position alone. Any slot that newer protocol headers add after these stays
// null, so the seat must not be bound at a version that sends further pointer events.
inline const wl_pointer_listener layerPointerListener = {
    &WaylandLayerSurface::pointerEnter,      &WaylandLayerSurface::pointerLeave,
    &WaylandLayerSurface::pointerMotion,     &WaylandLayerSurface::pointerButton,
    &WaylandLayerSurface::pointerAxis,       &WaylandLayerSurface::pointerFrame,
    &WaylandLayerSurface::pointerAxisSource, &WaylandLayerSurface::pointerAxisStop,
    &WaylandLayerSurface::pointerAxisDiscrete, &WaylandLayerSurface::pointerAxisValue120};
inline const wl_data_offer_listener layerOfferListener = {&WaylandLayerSurface::offerMime,
                                                  &WaylandLayerSurface::offerSourceActions,
                                                  &WaylandLayerSurface::offerAction};
// A drag comes as a data offer, its types, enter, motions, then drop or leave. A clipboard change
// also begins with a data offer but ends in selection, so the purpose of an offer is not known
// when it first appears.
inline const wl_data_device_listener layerDataDeviceListener = {
    &WaylandLayerSurface::deviceDataOffer, &WaylandLayerSurface::deviceEnter, &WaylandLayerSurface::deviceLeave,
    &WaylandLayerSurface::deviceMotion,    &WaylandLayerSurface::deviceDrop,  &WaylandLayerSurface::deviceSelection};
inline const wl_keyboard_listener layerKeyboardListener = {
    &WaylandLayerSurface::keyboardKeymap, &WaylandLayerSurface::keyboardEnter,
    &WaylandLayerSurface::keyboardLeave,  &WaylandLayerSurface::keyboardKey,
    &WaylandLayerSurface::keyboardModifiers, &WaylandLayerSurface::keyboardRepeat};

} // namespace velta::layer_shell
