#pragma once

#include <QRegion>

class QWindow;

namespace velta {

// What a floating window needs of the window system beyond Qt: where it takes the
// pointer, and whether anything can show through it.
namespace WindowShape {

// Limits where the window takes pointer input (clicks elsewhere reach the windows
// below); the region is in the window's coordinates, in logical pixels.
void setInputRegion(QWindow &window, const QRegion &region);
// A compositing manager runs, so see-through pixels really show what is below.
bool compositing();

} // namespace WindowShape

} // namespace velta
