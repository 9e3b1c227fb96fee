#pragma once

#include <QPointF>

namespace velta {

// Where the pointer is on the whole desktop and whether its left button is held, also
// while another application has it (a file drag from a file manager).
class PointerState {
public:
    virtual ~PointerState() = default;
    // Global coordinates, y grows downwards.
    virtual QPointF position() const = 0;
    virtual bool leftButtonDown() const = 0;
};

} // namespace velta
