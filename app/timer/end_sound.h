#pragma once

namespace velta::EndSound {

// The short chime that marks the end of a timer run, from the program's resources, on
// the default output. Its libraries (the media plugin) load on a worker at the first
// chime, which then plays on the main thread. Without a sound device nothing plays and
// nothing is reported; a missing plugin is logged.
void play();

} // namespace velta::EndSound
