#pragma once

#include <functional>

class QObject;

namespace velta::Platform {

// At quit, writes the settings still waiting to be written; SIGTERM, SIGINT and SIGHUP
// quit the way "Salir" does, so they lose nothing either. When the process ends without
// the event loop returning (the X server went away at the end of a session, and Qt calls
// exit()), the same quit work runs from exit(). Call once, after the application object
// exists.
void finishCleanlyAtQuit();

// Runs `work` once as the process ends: at aboutToQuit, or from exit() after
// finishCleanlyAtQuit() when the event loop never returned. Nothing once `context` is gone.
void atQuit(QObject *context, std::function<void()> work);

// exit() ends the libraries loaded after finishCleanlyAtQuit() before its own work: a
// quit hook that uses such a library (the microphone, the codecs) calls this once they are
// in, so the exit-time work runs while they still stand. After that work the process ends
// without those libraries' own teardown (the sound library's can abort). Once per process
// is enough; from any thread.
void keepQuitWorkBeforeLateLibraries();

// True while the quit work runs from exit(): the display may be gone, and anything that
// turns an event loop (as tearing down a sound input does) would end the process again.
bool endingWithoutEventLoop();

} // namespace velta::Platform
