#pragma once

#include <QRect>

namespace velta::test {

// Where the face is in the 640 × 480 face fixtures (the photo scaled to 380 pixels and
// centred), with room for it to turn, tilt and wobble: the part of the frame a test
// camera shows, so the real analyser reads a fifth of the pixels.
inline constexpr QRect kFaceWindow{170, 10, 260, 220};

} // namespace velta::test
