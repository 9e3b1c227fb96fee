/*
 * Keeps the setting in memory; set() stores before it emits, so slots read the new value.
 */
#pragma once

#include "platform/motion_settings.h"

namespace velta::test {

class FakeMotionSettings final : public MotionSettings {
public:
    bool reduceMotion() const override { return reduce; }
    void set(bool on)
    {
        reduce = on;
        Q_EMIT reduceMotionChanged(on);
    }
    bool reduce = false;
};

} // namespace velta::test
