#pragma once

#include "animation/spring.h"

#include <vector>

namespace velta {

// The squash-and-stretch the island plays on every state change: its horizontal
// scale narrows, widens and settles back to 1, as a function of the time since the
// change.
struct DropEffect {
    struct Keyframe {
        enum class Kind { linear, cubic, spring };
        Kind kind = Kind::linear;
        double target = 1.0;
        double duration = 0;
        Spring spring{};
    };

    // Off (a single zero-length keyframe to 1) when the effect is switched off or the
    // desktop asks to reduce motion.
    static std::vector<Keyframe> keyframes(double bounce, bool enabled);
    static double duration(const std::vector<Keyframe> &frames);
    // The scale `t` seconds after the change; 1 before and after the effect.
    static double value(const std::vector<Keyframe> &frames, double t);
};

} // namespace velta
