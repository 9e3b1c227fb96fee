// The layer-shell surface's seat: the pointer with its wheel, the cursor and the keyboard.

#include "platform/linux/wayland/wayland_layer_surface.h"

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWindow>

#include <linux/input-event-codes.h>

namespace velta::layer_shell {

namespace {

// The keys the island answers while it has the keyboard, by their evdev codes (the
// compositor's keymap is not needed for these).
Qt::Key layerKeyOf(uint32_t code)
{
    // Wayland passes on the evdev code itself, without the offset of 8 that X11 keycodes carry, so
    // the kernel's constants compare directly. An unlisted code gives Key_unknown, which
    // keyboardKey drops.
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

} // namespace

// The event carries the whole set of capabilities, not the change, so each device is compared with
// what is already held. A device that went away is destroyed and its pointer nulled, so that a
// later return creates it anew.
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

// Loads the theme on first use and again when the scale changes, then puts its arrow on a surface
// kept for the cursor. If the theme or the image cannot be had, it returns before any request and
// the cursor stays as it was.
void WaylandLayerSurface::setCursor(uint32_t serial)
{
    // The surface shows the arrow: without one the compositor keeps whatever the last
    // window had.
    const int scale = m_scale;
    if (!m_cursorTheme || m_cursorScale != scale) {
        if (m_cursorTheme)
            wl_cursor_theme_destroy(m_cursorTheme);
        const QByteArray sizeText = qgetenv("XCURSOR_SIZE");
        // An unset or unreadable size gives 0 and so falls back to 24.
        const int size = sizeText.toInt() > 0 ? sizeText.toInt() : 24;
        const QByteArray theme = qgetenv("XCURSOR_THEME");
        // The theme is loaded in buffer pixels, a size of 24 at scale 2 as 48, so the cursor stays
        // sharp and keeps its size on screen. A null name asks for the default theme.
        m_cursorTheme = wl_cursor_theme_load(theme.isEmpty() ? nullptr : theme.constData(), size * scale, m_shm);
        m_cursorScale = scale;
    }
    wl_cursor *cursor = nullptr;
    if (m_cursorTheme) {
        cursor = wl_cursor_theme_get_cursor(m_cursorTheme, "default");
        // Older themes know the arrow only by its X11 name.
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
    // The serial must be that of the enter event, or the compositor ignores the request. The
    // hotspot is given in surface points while the image counts pixels: 8 pixels at scale 2 are 4
    // points.
    wl_pointer_set_cursor(m_pointer, serial, m_cursorSurface, int32_t(image->hotspot_x) / scale,
                          int32_t(image->hotspot_y) / scale);
    wl_surface_attach(m_cursorSurface, buffer, 0, 0);
    // The damage covers more than any cursor; the compositor clips it to the surface.
    wl_surface_damage(m_cursorSurface, 0, 0, INT32_MAX, INT32_MAX);
    wl_surface_commit(m_cursorSurface);
}

// Starts a visit of the pointer. The other pointer handlers go by the inside flag set here, as
// motion, button and axis events do not name a surface.
void WaylandLayerSurface::pointerEnter(void *data, wl_pointer *, uint32_t serial, wl_surface *surface, wl_fixed_t x,
                                        wl_fixed_t y)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    if (surface != s->m_surface || !s->m_content || !s->m_content->windowHandle())
        return;
    s->setCursor(serial);
    LayerPointerState &p = s->m_pointerState;
    p.inside = true;
    // Buttons start as released, since a release that took place over another surface was not
    // reported here.
    p.leftDown = false;
    s->m_buttons = {};
    p.local = QPointF(wl_fixed_to_double(x), wl_fixed_to_double(y));
    QEnterEvent enter(p.local, p.local, p.origin + p.local);
    QCoreApplication::sendEvent(s->m_content->windowHandle(), &enter);
    // An enter event alone moves no hover state inside the content, so a move to the same place
    // follows it.
    s->sendMouse(QEvent::MouseMove, Qt::NoButton);
}

void WaylandLayerSurface::pointerLeave(void *data, wl_pointer *, uint32_t, wl_surface *surface)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    if (surface != s->m_surface || !s->m_pointerState.inside)
        return;
    // The state is cleared before the content is checked, so it is right even when there is no
    // window to tell.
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

// Builds the event from the stored state, so callers must update position and buttons first. The
// global position is the content's origin plus the local one: origin (800, 0) and local (12, 5)
// give (812, 5).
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
    // Other buttons are dropped before they touch m_buttons, so no press without a Qt counterpart
    // stays recorded.
    default: return;
    }
    const bool pressed = state == WL_POINTER_BUTTON_STATE_PRESSED;
    // Done before sending, as Qt expects the button set to include the button on a press and to
    // lack it on a release.
    s->m_buttons.setFlag(button, pressed);
    if (button == Qt::LeftButton)
        s->m_pointerState.leftDown = pressed;
    s->sendMouse(pressed ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, button);
}

// Touchpads and other continuous sources get their pixel deltas passed on by pointerFrame; for a
// wheel only the angle is given.
void WaylandLayerSurface::pointerAxisSource(void *data, wl_pointer *, uint32_t source)
{
    static_cast<WaylandLayerSurface *>(data)->m_wheelFinger = source == WL_POINTER_AXIS_SOURCE_FINGER ||
                                                               source == WL_POINTER_AXIS_SOURCE_CONTINUOUS;
}

// Counts whole notches at Qt's 120 per notch. One notch down arrives as 1 and adds -120 to y. The
// flag makes pointerFrame prefer this exact count to one worked out from pixels.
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

// Adds up the movement until the frame ends. A value of 10 downwards becomes -10 pixels in y.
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

// Sends what the axis events since the last frame added up to as one wheel event, so a diagonal
// scroll arrives whole.
void WaylandLayerSurface::pointerFrame(void *data, wl_pointer *)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    // Without a discrete count, 15 pixels give 15 * 8 = 120, one notch, and 10 give 80.
    const QPoint pixels = s->m_wheelPixels;
    // A wheel's notch without a discrete count: a compositor's 10 to 15 per notch as 120.
    const QPoint angle = s->m_wheelDiscrete ? s->m_wheelAngle : pixels * 8;
    // Emptied before the checks below, so movement that is not delivered does not leak into the
    // next frame.
    s->m_wheelPixels = {};
    s->m_wheelAngle = {};
    s->m_wheelDiscrete = false;
    // Frames also close groups of motion and button events, which leave nothing to scroll.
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
    // Only our own claim is withdrawn; another window that became active in the meantime stays so.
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

// Sends the listed keys as Qt key events with the modifiers last stored by keyboardModifiers; the
// key event itself carries none. Keys outside the list go no further.
void WaylandLayerSurface::keyboardKey(void *data, wl_keyboard *, uint32_t, uint32_t, uint32_t code, uint32_t state)
{
    auto *s = static_cast<WaylandLayerSurface *>(data);
    if (!s->m_content || !s->m_content->windowHandle())
        return;
    Qt::Key key = layerKeyOf(code);
    if (key == Qt::Key_unknown)
        return;
    // Qt has a key of its own for Shift and Tab, and moving the focus backwards depends on it.
    if (key == Qt::Key_Tab && (s->m_modifiers & Qt::ShiftModifier))
        key = Qt::Key_Backtab;
    const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QString();
    QKeyEvent event(state == WL_KEYBOARD_KEY_STATE_PRESSED ? QEvent::KeyPress : QEvent::KeyRelease, key,
                    s->m_modifiers, text);
    QCoreApplication::sendEvent(s->m_content->windowHandle(), &event);
}

} // namespace velta::layer_shell
