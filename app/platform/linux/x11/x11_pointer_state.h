#pragma once

#include "platform/pointer_state.h"

namespace velta {

// Asks the X server where the pointer is and which buttons are down, whichever client
// has it. Without an X display it falls back to what Qt knows of its own windows.
class X11PointerState final : public PointerState {
public:
    QPointF position() const override;
    bool leftButtonDown() const override;
};

} // namespace velta
