/*
 * Builds the program's long-lived stores from one set of platform handles and maps the module
 * switches onto their start and stop calls. Construction creates the stores, startEnabled() brings
 * up what is switched on, and apply() then handles one switch at a time. The live-content check
 * only reads the same stores, asking about a module's content after its switch.
 */
#include "services/services.h"

#include "clipboard/clipboard_store.h"
#include "downloads/downloads_monitor.h"
#include "events/events_store.h"
#include "hinge/hinge_controller.h"
#include "lock/velta_lock.h"
#include "platform/defaults.h"
#include "platform/file_manager.h"
#include "platform/idle_time.h"
#include "platform/pasteboard.h"
#include "platform/hot_key_backend.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "portal/portal_receiver.h"
#include "shell/global_shortcut_manager.h"
#include "shell/modules.h"
#include "shell/preferences.h"
#include "shelf/shelf_store.h"
#include "timer/timer_store.h"
#include "voice_notes/voice_note_recorder.h"

namespace velta {

// The environment is taken by value because it carries the hot-key backend as a unique_ptr, which
// is moved out below. Modules and Preferences are kept by reference and must outlive this object.
Services::Services(Modules &modules_, Environment environment)
    : modules(modules_)
    , m_preferences(environment.preferences)
{
    shelf = std::make_unique<ShelfStore>(environment.defaults, [](const QList<QUrl> &urls) { Platform::showItems(urls); });
    clipboard = std::make_unique<ClipboardStore>(
        environment.applicationSupport + QStringLiteral("/Velta"),
        ClipboardVault(QStringLiteral("com.orvid.velta.clipboard"), environment.secrets), environment.defaults,
        Platform::pasteboard(), &Platform::frontmostApplication);
    timer = std::make_unique<TimerStore>();
    events = std::make_unique<EventsStore>();
    downloads = std::make_unique<DownloadsMonitor>(environment.downloads);
    voice = std::make_unique<VoiceNoteRecorder>();
    lock = std::make_unique<VeltaLock>(environment.defaults, environment.secrets, environment.sessionEvents,
                                       &Platform::idleSeconds);
    portal = std::make_unique<PortalReceiver>(environment.defaults, environment.secrets, environment.downloads);
    shortcut = std::make_unique<GlobalShortcutManager>(std::move(environment.hotKeys), environment.defaults);
    hinge = std::make_unique<HingeController>();
}

// Defined here, where the stores' headers are included: unique_ptr needs the complete types to
// delete them, and the class's own header only declares them.
Services::~Services() = default;

Services &Services::shared()
{
    // Allocated on the first call and never deleted, so the stores' destructors do not run at
    // process exit; nothing that must be saved or stopped can rely on them.
    static Services *instance = new Services(
        Modules::shared(), Environment{Platform::standardDefaults(), Platform::secretStore(), Platform::sessionEvents(), Preferences::shared(),
                                       Platform::hotKeyBackend(), Paths::applicationSupport(),
                                       Paths::downloads()});
    return *instance;
}

void Services::apply(VeltaModule module, bool on)
{
    switch (module) {
    case VeltaModule::shelf:
        break;
    case VeltaModule::voiceNotes:
        // A recording in progress is kept, not lost with the module.
        if (!on)
            voice->stop();
        break;
    case VeltaModule::clipboard:
        on ? clipboard->start() : clipboard->stop();
        break;
    case VeltaModule::timer:
        // Only the off direction acts; switching the module on leaves the timer as it is.
        if (!on)
            timer->reset();
        break;
    case VeltaModule::nextEvent:
        on ? events->start() : events->stop();
        break;
    case VeltaModule::downloads:
        on ? downloads->start() : downloads->stop();
        break;
    case VeltaModule::portal:
        on ? portal->start() : portal->stop();
        break;
    }
}

void Services::startEnabled()
{
    if (m_preferences.hingeEnabled())
        hinge->start();
    for (VeltaModule module : allVeltaModules) {
        if (!modules.isOn(module))
            continue;
        switch (module) {
        case VeltaModule::clipboard:
            clipboard->start();
            break;
        case VeltaModule::nextEvent:
            events->start();
            break;
        case VeltaModule::downloads:
            downloads->start();
            break;
        case VeltaModule::portal:
            portal->start();
            break;
        // Nothing to start here, just as apply() does nothing when one of these is switched on.
        // With no default label, the compiler can warn when a new module is left out.
        case VeltaModule::shelf:
        case VeltaModule::voiceNotes:
        case VeltaModule::timer:
            break;
        }
    }
    // The lock hangs on no module switch, so it is started even when all modules are off.
    lock->start();
}

bool Services::hasLiveContent(const QDateTime &now) const
{
    return hasLiveContent(modules, *voice, *portal, *timer, *downloads, *events, now);
}

bool Services::hasLiveContent(const Modules &modules, const VoiceNoteRecorder &voice, const PortalReceiver &portal,
                              const TimerStore &timer, const DownloadsMonitor &downloads, const EventsStore &events,
                              const QDateTime &now)
{
    if (modules.isOn(VeltaModule::voiceNotes) && voice.phase() == VoiceNoteRecorder::Phase::recording)
        return true;
    if (modules.isOn(VeltaModule::portal) && portal.receiving())
        return true;
    if (modules.isOn(VeltaModule::timer) && timer.isActive())
        return true;
    if (modules.isOn(VeltaModule::downloads) && !downloads.active().isEmpty())
        return true;
    // A result of 10 counts and 11 does not. There is no lower bound, so zero or a negative result
    // counts too, for as long as next() still returns that event.
    if (modules.isOn(VeltaModule::nextEvent) && events.next() && minutesUntil(*events.next(), now) < 11)
        return true;
    return false;
}

} // namespace velta
