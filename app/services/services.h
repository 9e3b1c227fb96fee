#pragma once

#include "shell/velta_module.h"

#include <QDateTime>
#include <QString>

#include <memory>

namespace velta {

class ClipboardStore;
class Defaults;
class DownloadsMonitor;
class EventsStore;
class GlobalHotKeyBackend;
class GlobalShortcutManager;
class HingeController;
class Modules;
class PortalReceiver;
class Preferences;
class SecretStore;
class SessionEvents;
class ShelfStore;
class TimerStore;
class VeltaLock;
class VoiceNoteRecorder;

// Creates and owns the module stores and the other long-lived services for the life of
// the process. Creating it starts nothing; startEnabled() starts what the switches
// allow, apply() follows one switch, hasLiveContent() tells the island whether a
// switched-on module has something live to show. Main thread only.
class Services {
public:
    // What the stores are built over; the shared instance uses the platform's own.
    struct Environment {
        Defaults &defaults;
        SecretStore &secrets;
        SessionEvents &sessionEvents;
        Preferences &preferences;
        std::unique_ptr<GlobalHotKeyBackend> hotKeys;
        QString applicationSupport; // the clipboard history goes in its "Velta" folder
        QString downloads;
    };

    Services(Modules &modules, Environment environment);
    ~Services();
    Services(const Services &) = delete;
    Services &operator=(const Services &) = delete;

    static Services &shared();

    std::unique_ptr<ShelfStore> shelf;
    std::unique_ptr<ClipboardStore> clipboard;
    std::unique_ptr<TimerStore> timer;
    std::unique_ptr<EventsStore> events;
    std::unique_ptr<DownloadsMonitor> downloads;
    std::unique_ptr<VoiceNoteRecorder> voice;
    std::unique_ptr<VeltaLock> lock;
    std::unique_ptr<PortalReceiver> portal;
    Modules &modules;
    std::unique_ptr<GlobalShortcutManager> shortcut;
    std::unique_ptr<HingeController> hinge;

    void apply(VeltaModule module, bool on);
    void startEnabled();
    bool hasLiveContent(const QDateTime &now = QDateTime::currentDateTime()) const;

    // The live-content rule over the given stores.
    static bool hasLiveContent(const Modules &modules, const VoiceNoteRecorder &voice, const PortalReceiver &portal,
                               const TimerStore &timer, const DownloadsMonitor &downloads, const EventsStore &events,
                               const QDateTime &now);

private:
    Preferences &m_preferences;
};

} // namespace velta
