#pragma once

#include <QList>
#include <QObject>
#include <QRectF>
#include <QUrl>

#include <functional>

class QMimeData;

namespace velta {

// Catches file drags over the notch. X11 has no window levels to lay a transparent
// panel above the island, so the island window's own drag handling hands the drags
// whose pointer is inside the catcher's rectangle (screen coordinates) to it. Whether a
// drop reaches the shelf while the shelf is off is decided by the caller.
class DropCatcher : public QObject {
    Q_OBJECT
public:
    using OnEnter = std::function<void()>;
    using OnDrop = std::function<void(const QList<QUrl> &)>;

    DropCatcher(const QRectF &over, OnEnter onEnter, OnDrop onDrop, QObject *parent = nullptr);

    QRectF frame() const { return m_frame; }
    bool contains(const QPointF &global) const { return m_frame.contains(global); }

    // A drag came over the rectangle: onEnter once per entry, not per movement. True
    // (take it as a copy) when the drag carries URLs.
    bool dragEntered(const QMimeData &mime);
    void dragLeft() { m_inside = false; }
    bool isDragInside() const { return m_inside; }
    // Hands the drop's file URLs to onDrop, even when there are none; true when there
    // was at least one.
    bool dropped(const QMimeData &mime);

private:
    QRectF m_frame;
    OnEnter m_onEnter;
    OnDrop m_onDrop;
    bool m_inside = false;
};

} // namespace velta
