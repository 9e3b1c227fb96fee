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

} // namespace WindowShape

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

Q_SIGNALS:
    // The pointer came in, moved within or left the area.
    void pointerEvent();
};

} // namespace velta
