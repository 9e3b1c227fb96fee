#pragma once

namespace velta::EndSound {

// The short chime that marks the end of a timer run, from the program's resources, on
// the default output. Without a sound device nothing plays and nothing is reported.
void play();

} // namespace velta::EndSound
