#include "island/notch_shape.h"

#include <algorithm>

namespace velta {

QPainterPath NotchShape::path(const QRectF &r) const
{
    // Small rectangles shrink the ears to a quarter of the width and the bottom corners
    // to what fits between and below the ears.
    double t = std::max(0.0, std::min(topRadius, r.width() / 4));
    double b = std::max(0.0, std::min({bottomRadius, (r.width() - 2 * t) / 2, r.height() - t}));
    QPainterPath p;
    p.moveTo(r.left(), r.top());
    p.quadTo(r.left() + t, r.top(), r.left() + t, r.top() + t);
    p.lineTo(r.left() + t, r.bottom() - b);
    p.quadTo(r.left() + t, r.bottom(), r.left() + t + b, r.bottom());
    p.lineTo(r.right() - t - b, r.bottom());
    p.quadTo(r.right() - t, r.bottom(), r.right() - t, r.bottom() - b);
    p.lineTo(r.right() - t, r.top() + t);
    p.quadTo(r.right() - t, r.top(), r.right(), r.top());
    p.closeSubpath();
    return p;
}

} // namespace velta
