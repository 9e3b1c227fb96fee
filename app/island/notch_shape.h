#pragma once

#include <QPainterPath>
#include <QRectF>

namespace velta {

// The island's outline: a body hanging from the top edge with concave ears that blend
// into the top strip and rounded bottom corners. Both radii are plain numbers so the
// island can animate them.
struct NotchShape {
    double topRadius = 6;
    double bottomRadius = 9;

    QPainterPath path(const QRectF &r) const;

    bool operator==(const NotchShape &) const = default;
};

} // namespace velta
