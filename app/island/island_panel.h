#pragma once

#include <QRectF>

namespace velta {

// The window that hosts the island, as the controller sees it. The window registers
// itself with the controller and unregisters when it goes away.
class IslandPanel {
public:
    virtual ~IslandPanel() = default;
    // In global coordinates (y grows downwards); the island hangs from its top edge.
    virtual QRectF frame() const = 0;
    // False lets the whole panel take the pointer (during a file drag); true limits it
    // to the island itself, so clicks beside it reach the windows below.
    virtual void setIgnoresMouseEvents(bool ignores) = 0;
};

} // namespace velta
