#pragma once

#include "platform/tap_backend.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class QObject;
class QWindow;

namespace velta {

class BluetoothBatteries;
class CalendarSource;
class LocationSource;
class Defaults;
class DefaultOutput;
class FingerprintReader;
class FramePresenter;
class HttpTransfer;
struct HttpAnswer;
struct HttpRequest;
class GlobalHotKeyBackend;
class Microphone;
class PasswordCheck;
class LoginItem;
class MotionSettings;
class PointerState;
class PowerSource;
class ScreenCapture;
class SecretStore;
class SessionEvents;
class SingleInstance;
class TapBackend;

// The process-wide platform services, created on first use. This is the one place
// that picks the backends; feature code only sees the interfaces.
namespace Platform {

Defaults &standardDefaults();
SecretStore &secretStore();
MotionSettings &motionSettings();
LoginItem &loginItem();
SessionEvents &sessionEvents();
PointerState &pointerState();
PowerSource &powerSource();
DefaultOutput &defaultOutput();
BluetoothBatteries &bluetoothBatteries();
// New objects, owned by the caller.
// The calendars to read, in order: the desktop's calendar service, then the iCalendar
// files in the data folder's "velta/calendars".
std::vector<std::unique_ptr<CalendarSource>> calendarSources();
// The desktop's location service. VELTA_NMEA_FILE names an NMEA log to replay in its
// place, for runs that need a fixed position.
std::unique_ptr<LocationSource> locationSource();
// Starts a GET from the main thread; `done` runs once, later, on the main thread,
// unless the transfer is destroyed first. The network libraries load on a worker with
// the first request.
std::unique_ptr<HttpTransfer> httpGet(const HttpRequest &request, std::function<void(HttpAnswer)> done);
// The owner's password check (PAM, under Velta's own service when installed) and a new
// fingerprint verification (fprintd).
std::unique_ptr<PasswordCheck> passwordCheck();
std::unique_ptr<FingerprintReader> fingerprintReader();
// Frames put on a created window from shared memory (MIT-SHM on a local X server); none
// where the window system cannot, and the window is painted through Qt instead.
std::unique_ptr<FramePresenter> framePresenter(QWindow &window);
// The one-copy rule: a name on the session bus, or a lock file in the runtime folder
// when there is no bus.
std::unique_ptr<SingleInstance> singleInstance();
// The global shortcut: the desktop's GlobalShortcuts portal where it has one, else a
// key grab on the X root window.
std::unique_ptr<GlobalHotKeyBackend> hotKeyBackend();
// Pictures of a screen (a grab of the X screen).
std::unique_ptr<ScreenCapture> screenCapture();
// The default sound input.
std::unique_ptr<Microphone> microphone();
// Loads what the sound input needs (the media plugin) on a worker, so a recording started
// soon after does not wait for it on the main thread.
void prepareMicrophone();
// The sound server's side of the player tap (PipeWire); `players` tells it which process
// plays for a player.
std::unique_ptr<TapBackend> tapBackend(PlayerProcessLookup players);
// A feature's own libraries, loaded when the feature is first used rather than at start:
// the root object of the Qt plugin "libvelta-<name>.so", which the feature casts to its
// interface. None when the plugin is missing or does not load (logged once). Loaded once
// per process and kept; thread-safe, and slow the first time, so features ask for it off
// the main thread where they can. None once the application object is gone.
QObject *featurePlugin(const QString &name);
// Where plugins are looked for, in order: $VELTA_PLUGINS alone when it is set; else beside
// an installed program (../lib/velta/plugins), beside the program in its build folder
// (plugins), and where this build made them.
QStringList featurePluginFolders();
// Gives the allocator's free pages back to the system. For the end of a burst (start-up,
// the open island and its pages): the allocator would otherwise keep them for a reuse
// that a resting island does not make. Main thread; takes well under a millisecond.
void releaseFreedMemory();
// Keeps the allocator to two arenas whatever the number of threads: each thread that
// allocates would otherwise get an arena of its own that stays resident for the life of
// the process, though Velta's threads mostly sleep. First thing in main, before any thread.
void shareAllocatorArenas();
// In the dev build (VELTA_STALL_WATCHDOG), logs under velta.stall, with the main thread's
// stack, each time its event loop has not turned for 100 ms; elsewhere nothing. Call once
// on the main thread, after the application object exists. Stop once the event loop has
// returned: the teardown after it turns no loop, so it would read as one long stall.
#ifdef VELTA_STALL_WATCHDOG
void watchForStalls();
void stopWatchingForStalls();
#else
inline void watchForStalls() {}
inline void stopWatchingForStalls() {}
#endif

} // namespace Platform

} // namespace velta
