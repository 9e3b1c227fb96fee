#pragma once

#include <QObject>
#include <QRegion>

#include <memory>

class QWindow;

namespace velta {

// What a floating window needs of the window system beyond Qt: where it takes the
// pointer, and whether anything can show through it.
namespace WindowShape {

// Limits where the window takes pointer input (clicks elsewhere reach the windows
// below); the region is in the window's coordinates, in logical pixels.
void setInputRegion(QWindow &window, const QRegion &region);
// A compositing manager runs, so see-through pixels really show what is below.
bool compositing();
// Gives the keyboard to a window that takes no focus of its own (no window manager is
// asked); returns what had it, for returnKeyboard(), which hands it back if the window
// still has it.
quintptr takeKeyboard(QWindow &window);
void returnKeyboard(QWindow &window, quintptr previous);

} // namespace WindowShape

// Keeps a window above every other program's window: when another one is mapped or
// raised over it, it is put back on top, at most once per burst of such changes. On X11
// nothing else does: an override-redirect window stays where its last raise left it.
class StackKeeper : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // None where the window system offers no stacking to watch.
    static std::unique_ptr<StackKeeper> create(QWindow &window);

Q_SIGNALS:
    // The window was put back on top; companions of it go back above it now.
    void raised();
};

// An invisible area in front of other windows that takes the pointer. Without a
// compositor a window is cut to its drawn outline, and its input with it; this takes
// the pointer where the window's own shape cannot, such as a margin around the outline.
class PointerCatcher : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // None where the window system offers no such area.
    static std::unique_ptr<PointerCatcher> create();

    // Where it takes the pointer, in global coordinates, logical pixels; empty for nowhere.
    virtual void setRegion(const QRegion &region) = 0;
    virtual QRegion region() const = 0;
    // Whether the pointer is in the area, by its own crossings (not by a position query).
    virtual bool pointerInside() const = 0;
    // Puts the area back in front of every window.
    virtual void raise() = 0;

Q_SIGNALS:
    // The pointer came in, moved within or left the area.
    void pointerEvent();
};

} // namespace velta
