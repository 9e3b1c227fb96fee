#pragma once

namespace velta::Platform {

// At quit, writes the settings still waiting to be written; SIGTERM, SIGINT and SIGHUP
// quit the way "Salir" does, so they lose nothing either. Call once, after the
// application object exists.
void finishCleanlyAtQuit();

} // namespace velta::Platform
