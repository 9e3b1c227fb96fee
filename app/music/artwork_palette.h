#pragma once

#include "models/now_playing_info.h"

#include <QColor>
#include <QImage>
#include <QList>

#include <optional>

namespace velta {

// The two palette colours of an artwork: the average of its left and right halves,
// made vivid enough to tint the island (saturation at least 0.4025, brightness at
// least 0.85).
namespace ArtworkPalette {

std::optional<QList<QColor>> colors(const std::optional<ArtworkBytes> &artwork);
std::optional<QList<QColor>> colors(const QImage &image);

} // namespace ArtworkPalette

} // namespace velta
