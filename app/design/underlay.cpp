/*
 * Looks for an ancestor able to paint what lies under a widget, and tells window painting from
 * other painting. of() climbs parent by parent, carrying the area along in each parent's
 * coordinates. It gives up at a window's edge, at a graphics effect or at a lower sibling that
 * reaches into the area.
 */
#include "design/underlay.h"

#include <QBackingStore>
#include <QGraphicsEffect>
#include <QPaintEngine>
#include <QPainter>
#include <QWidget>

namespace velta {

Underlay *Underlay::of(const QWidget &widget, const QRect &area)
{
    QRect r = area;
    for (const QWidget *node = &widget; node && !node->isWindow(); node = node->parentWidget()) {
        if (node->graphicsEffect())
            return nullptr;
        QWidget *parent = node->parentWidget();
        if (!parent)
            return nullptr;
        // An area at (2, 3) in a node at (10, 5) becomes (12, 8), comparable with the siblings'
        // geometry.
        r.translate(node->pos());
        // Children listed before `node` lie under it.
        for (QObject *o : parent->children()) {
            if (o == node)
                break;
            if (!o->isWidgetType())
                continue;
            const auto *w = static_cast<const QWidget *>(o);
            if (w->isWindow() || !w->isVisible())
                continue;
            QRect painted = w->geometry();
            if (const QGraphicsEffect *effect = w->graphicsEffect())
                painted |= effect->boundingRect().toAlignedRect().translated(w->pos());
            if (painted.intersects(r))
                return nullptr;
        }
        // Tested after the siblings, since the underlay's own children can cover the area too.
        if (auto *under = dynamic_cast<Underlay *>(parent))
            return under;
    }
    return nullptr;
}

bool Underlay::paintsWindow(const QPainter &painter, const QWidget &widget)
{
    QBackingStore *store = widget.backingStore();
    const QPaintEngine *engine = painter.paintEngine();
    return store && engine && engine->paintDevice() == store->paintDevice();
}

} // namespace velta
