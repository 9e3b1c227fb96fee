/*
 * Defines the one shared value that stands for nothing playing.
 */
#include "models/now_playing_info.h"

namespace velta {

const NowPlayingInfo NowPlayingInfo::empty{};

} // namespace velta
