#pragma once

#include <QPointF>
#include <QRectF>

#include <optional>

class QScreen;

namespace velta {

// What the island needs to know of a screen, in Qt's global coordinates (y grows
// downwards). Linux screens have no camera housing, so the auxiliary top areas (the
// two strips of the top edge beside a notch) are always absent there.
struct ScreenInfo {
    QRectF frame;
    QRectF visibleFrame;
    std::optional<QRectF> auxiliaryTopLeftArea;
    std::optional<QRectF> auxiliaryTopRightArea;

    static ScreenInfo of(const QScreen &screen);

    bool hasNotch() const
    {
        return auxiliaryTopLeftArea && auxiliaryTopRightArea && auxiliaryTopLeftArea->width() > 0 &&
               auxiliaryTopRightArea->width() > 0;
    }

    // The top centre the island hangs from: over a notch, the screen's top edge between
    // the two areas; elsewhere the middle of the top of the visible frame, so a panel
    // the desktop reserves along the top edge (its clock, its menus) stays in sight above
    // the island.
    QPointF islandAnchor() const
    {
        if (hasNotch())
            return {(auxiliaryTopLeftArea->right() + auxiliaryTopRightArea->left()) / 2, frame.top()};
        double top = frame.top();
        // A visible frame that leaves out most of the screen is not a panel's doing.
        if (visibleFrame.isValid() && visibleFrame.top() > top && visibleFrame.top() < frame.center().y())
            top = visibleFrame.top();
        return {frame.center().x(), top};
    }
};

} // namespace velta
