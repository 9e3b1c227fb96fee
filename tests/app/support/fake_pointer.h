#pragma once

#include "island/island_panel.h"
#include "platform/pointer_state.h"

namespace velta::test {

class FakePointer final : public PointerState {
public:
    QPointF position() const override { return pos; }
    bool leftButtonDown() const override { return down; }
    QPointF pos{5, 500};
    bool down = false;
};

class FakePanel final : public IslandPanel {
public:
    QRectF frame() const override { return rect; }
    void setIgnoresMouseEvents(bool on) override { ignores = on; }
    // The island's panel on a 1440-wide screen: centred, hanging from the top.
    QRectF rect{509, 0, 422, 216};
    bool ignores = true;
};

} // namespace velta::test
