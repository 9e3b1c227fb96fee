/*
 * Chooses the Linux implementation behind each velta::Platform interface. Functions that return a
 * reference build their object on the first call and hand out the same one afterwards; those that
 * return a unique_ptr or a vector build anew for each caller, who owns the result. Several of the
 * shared objects receive qApp when they are built, so the application object must exist before
 * their first use. The last functions tune process-wide state: media library loading and the glibc
 * allocator.
 */
#include "platform/platform.h"

#include "platform/linux/dbus/bluez_batteries.h"
#include "platform/linux/dbus/eds_calendar_source.h"
#include "platform/linux/dbus/fprintd_fingerprint_reader.h"
#include "platform/linux/files/ics_calendar_source.h"
#include "platform/linux/files/json_file_defaults.h"
#include "platform/linux/dbus/secret_service_store.h"
#include "platform/linux/dbus/logind_session_events.h"
#include "platform/linux/system/pam_password_check.h"
#include "platform/linux/pipewire/pipewire_default_output.h"
#include "platform/linux/pipewire/pipewire_tap_backend.h"
#include "platform/linux/dbus/portal_hot_key_backend.h"
#include "platform/linux/dbus/portal_motion_settings.h"
#include "platform/linux/qt/qt_location_source.h"
#include "platform/linux/qt/qt_microphone.h"
#include "platform/linux/qt/qt_pasteboard.h"
#include "platform/linux/wayland/wlr_data_control_pasteboard.h"
#include "platform/linux/qt/qt_screen_capture.h"
#include "platform/linux/dbus/upower_power_source.h"
#include "platform/linux/x11/x11_frame_presenter.h"
#include "platform/linux/dbus/dbus_single_instance.h"
#include "platform/linux/x11/x11_hot_key_backend.h"
#include "platform/linux/x11/x11_pointer_state.h"
#include "platform/linux/files/xdg_autostart_login_item.h"
#include "platform/media_libraries.h"
#include "platform/paths.h"
#include "platform/io_pool.h"

#include <QStandardPaths>
#include <QCoreApplication>
#include <QDBusConnection>

#include <malloc.h>

namespace velta::Platform {

Defaults &standardDefaults()
{
    static JsonFileDefaults defaults(JsonFileDefaults::standardFilePath());
    return defaults;
}

SecretStore &secretStore()
{
    static SecretServiceStore store;
    return store;
}

MotionSettings &motionSettings()
{
    // Only the pointer is static, so static destruction at exit does not run the object's
    // destructor. qApp is read once, on the first call.
    static PortalMotionSettings *settings = new PortalMotionSettings(QDBusConnection::sessionBus(), qApp);
    return *settings;
}

LoginItem &loginItem()
{
    // applicationFilePath() needs a live application object. The path is taken on the first call
    // and kept from then on.
    static XdgAutostartLoginItem item(XdgAutostartLoginItem::standardEntryPath(),
                                      QCoreApplication::applicationFilePath());
    return item;
}

SessionEvents &sessionEvents()
{
    static auto *events = new LogindSessionEvents(QDBusConnection::systemBus(), QDBusConnection::sessionBus(), qApp);
    return *events;
}

Pasteboard &pasteboard()
{
    // In a Wayland session the compositor's data control sees every copy; else the X11
    // clipboard.
    static Pasteboard *board = [] () -> Pasteboard * {
        // An empty result means data control cannot be used here, and control falls through to the
        // Qt clipboard. release() gives up the unique_ptr's ownership so that the object outlives
        // this lambda. The choice is made once per process.
        if (auto wayland = WlrDataControlPasteboard::create(qApp))
            return wayland.release();
        return new QtPasteboard(qApp);
    }();
    return *board;
}

PointerState &pointerState()
{
    static X11PointerState pointer;
    return pointer;
}

PowerSource &powerSource()
{
    static auto *source = new UPowerPowerSource(QDBusConnection::systemBus(), qApp);
    return *source;
}

DefaultOutput &defaultOutput()
{
    static auto *output = new PipeWireDefaultOutput(qApp);
    return *output;
}

BluetoothBatteries &bluetoothBatteries()
{
    static auto *batteries = new BluezBatteries(QDBusConnection::systemBus(), qApp);
    return *batteries;
}

std::vector<std::unique_ptr<CalendarSource>> calendarSources()
{
    std::vector<std::unique_ptr<CalendarSource>> sources;
    sources.push_back(std::make_unique<EdsCalendarSource>());
    sources.push_back(std::make_unique<IcsCalendarSource>(Paths::applicationSupport() + QStringLiteral("/velta/calendars")));
    return sources;
}

std::unique_ptr<LocationSource> locationSource()
{
    // The variable is read at each call. Unset, it gives an empty string, and the source then uses
    // the desktop's service instead of a log.
    return std::make_unique<QtLocationSource>(qEnvironmentVariable("VELTA_NMEA_FILE"));
}

std::unique_ptr<PasswordCheck> passwordCheck()
{
    return std::make_unique<PamPasswordCheck>(PamPasswordCheck::standardService());
}

std::unique_ptr<FingerprintReader> fingerprintReader()
{
    return std::make_unique<FprintdFingerprintReader>(QDBusConnection::systemBus());
}

std::unique_ptr<FramePresenter> framePresenter(QWindow &window)
{
    return X11FramePresenter::create(window);
}

std::unique_ptr<SingleInstance> singleInstance()
{
    // With XDG_RUNTIME_DIR=/run/user/1000 that folder is used as it stands; only an unset or empty
    // variable leads to Qt's own choice of runtime folder.
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // Keyed to the configuration folder: one copy per home, over any number of sessions.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/velta");
    return std::make_unique<DBusSingleInstance>(QDBusConnection::sessionBus(), config, runtime);
}

std::unique_ptr<GlobalHotKeyBackend> hotKeyBackend()
{
    // The portal backend takes ownership of the X11 one, so the caller deals with a single
    // backend.
    return std::make_unique<PortalHotKeyBackend>(QDBusConnection::sessionBus(), std::make_unique<X11HotKeyBackend>());
}

std::unique_ptr<ScreenCapture> screenCapture()
{
    return std::make_unique<QtScreenCapture>();
}

std::unique_ptr<Microphone> microphone()
{
    return std::make_unique<QtMicrophone>();
}

void prepareMicrophone()
{
    // Loads on a pool thread so the caller does not wait. The result is dropped here: QtMicrophone
    // calls load() again on its own thread and handles null there.
    IoPool::shared().start([] { MediaLibraries::load(); });
}

std::unique_ptr<TapBackend> tapBackend(PlayerProcessLookup players)
{
    return std::make_unique<PipeWireTapBackend>(std::move(players));
}

void releaseFreedMemory()
{
    // Asks glibc to return free heap pages to the kernel, with 0 leaving no spare room at the top
    // of the heap. Blocks still in use are not moved.
    malloc_trim(0);
}

void shareAllocatorArenas()
{
    // Caps glibc at two arenas, where a 64-bit process may otherwise grow to eight per core. The
    // cap only stops new arenas from being made, so it has to be set before many threads allocate.
    // The price is more waiting between threads that allocate at once.
    mallopt(M_ARENA_MAX, 2);
}

} // namespace velta::Platform
