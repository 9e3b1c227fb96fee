/*
 * Checks how a set of services comes up from stored settings, what runs after construction and
 * after startEnabled, and when the app counts as having live content. Most tests build the set
 * through make() and read the state of its members, so settings must be in place before that call.
 * The live-content rule is tested without a set: stores forced into one state each go to the
 * static hasLiveContent beside idle ones, so a true result has one possible source. The last test
 * swaps in a recorder with a fake microphone and switches modules off while they are busy.
 */
#include "services/services.h"

#include "clipboard/clipboard_store.h"
#include "downloads/downloads_monitor.h"
#include "events/events_store.h"
#include "hinge/hinge_controller.h"
#include "lock/velta_lock.h"
#include "portal/portal_receiver.h"
#include "shell/global_shortcut_manager.h"
#include "shell/modules.h"
#include "shell/preferences.h"
#include "support/fake_microphone.h"
#include "support/services_fixture.h"
#include "timer/timer_store.h"
#include "voice_notes/voice_note_recorder.h"

#include <QDir>

#include "wait.h"

#include <gtest/gtest.h>

using namespace velta;

namespace {


class ServicesTest : public test::ServicesFixture {
protected:
    std::unique_ptr<Services> make() { return makeServices(); }
};

// Stores in the states the live-content rule looks at.
struct Recording : VoiceNoteRecorder {
    // Sets the phase directly, because toggle() starts a recording only after a wait.
    Recording() { m_phase = Phase::recording; }
};
struct Transferring : PortalReceiver {
    explicit Transferring(Defaults &d) : PortalReceiver(d) { m_receiving = Receiving{QStringLiteral("foto.jpg"), 0.5}; }
};
struct Running : TimerStore {
    Running() { start(1, Phase::countdown); }
};
struct Downloading : DownloadsMonitor {
    Downloading() : DownloadsMonitor(QString()) { m_active = {ActiveDownload{QStringLiteral("a.part"), QStringLiteral("a"), 0.5, 10}}; }
};
struct EventAt : EventsStore {
    explicit EventAt(const QDateTime &start) { m_next = UpcomingEvent{QStringLiteral("1"), QStringLiteral("Reunión"), start, Qt::blue}; }
};

} // namespace

TEST_F(ServicesTest, ConstructionStartsNothingAndStartEnabledStartsTheLock)
{
    auto services = make();
    EXPECT_FALSE(services->lock->isStarted());
    EXPECT_FALSE(services->portal->running());
    EXPECT_EQ(services->clipboard->directory(), home.dataHome() + QStringLiteral("/Velta"));
    EXPECT_EQ(services->downloads->folder(), home.downloads());
    EXPECT_EQ(services->shortcut->combo(), ShortcutCombo::defaultCombo());

    // The lock was still stopped above, so this call alone accounts for its start; the hinge has
    // to stay off even now.
    services->startEnabled();
    EXPECT_TRUE(services->lock->isStarted());
    EXPECT_FALSE(services->hinge->isRunning());
}

TEST_F(ServicesTest, LiveContentRule)
{
    // One fixed time serves as the base of the event offsets and as the rule's own clock. With two
    // clock readings the 600 and 601 second cases could slip across the limit.
    const QDateTime now = QDateTime::currentDateTime();
    VoiceNoteRecorder idleVoice;
    PortalReceiver idlePortal(defaults);
    TimerStore idleTimer;
    DownloadsMonitor idleDownloads{QString()};
    EventsStore noEvent;
    Recording recording;
    Transferring receiving(defaults);
    Running running;
    Downloading downloading;

    auto live = [&](const VoiceNoteRecorder &v, const PortalReceiver &p, const TimerStore &t, const DownloadsMonitor &d,
                    const EventsStore &e) { return Services::hasLiveContent(modules, v, p, t, d, e, now); };

    EXPECT_FALSE(live(idleVoice, idlePortal, idleTimer, idleDownloads, noEvent));
    EXPECT_TRUE(live(recording, idlePortal, idleTimer, idleDownloads, noEvent));
    EXPECT_TRUE(live(idleVoice, receiving, idleTimer, idleDownloads, noEvent));
    EXPECT_TRUE(live(idleVoice, idlePortal, running, idleDownloads, noEvent));
    EXPECT_TRUE(live(idleVoice, idlePortal, idleTimer, downloading, noEvent));

    struct Case {
        qint64 secondsAway;
        bool live;
    };
    // The limit is ten minutes, inclusive: 601 seconds ahead is not live, 600 is. An event that
    // began 300 seconds ago still counts.
    for (Case c : {Case{630, false}, Case{601, false}, Case{600, true}, Case{60, true}, Case{-300, true}}) {
        EventAt event(now.addSecs(c.secondsAway));
        EXPECT_EQ(live(idleVoice, idlePortal, idleTimer, idleDownloads, event), c.live) << c.secondsAway;
    }

    // The same recording store gave true above, so only the switch can explain the change.
    modules.set(VeltaModule::voiceNotes, false);
    EXPECT_FALSE(live(recording, idlePortal, idleTimer, idleDownloads, noEvent)) << "a switched-off module shows nothing";
    modules.set(VeltaModule::nextEvent, false);
    // An event starting right now lies well inside the window, which leaves the module switch as
    // the reason for false.
    EXPECT_FALSE(live(idleVoice, idlePortal, idleTimer, idleDownloads, EventAt(now)));
}

TEST_F(ServicesTest, TheLockStartsLockedWithItsStoredSettings)
{
    defaults.set(QStringLiteral("lock.enabled"), true);
    // The minutes are stored with the wrong type, so 7 must be ignored and the lock falls back to
    // 5.
    defaults.set(QStringLiteral("lock.autoMinutes"), QStringLiteral("7"));
    auto services = make();
    EXPECT_TRUE(services->lock->enabled());
    EXPECT_TRUE(services->lock->isLocked());
    EXPECT_EQ(services->lock->autoLockMinutes(), 5) << "a text is not an integer";
    EXPECT_FALSE(services->lock->hasFace());

    // Written after the first set was built, so a second set is needed to see it. An empty sample
    // list is still enough for the lock to report a face.
    secrets.write(QStringLiteral("com.orvid.velta.face"), QStringLiteral("template"), R"({"samples":[],"threshold":0.5})");
    auto again = make();
    EXPECT_TRUE(test::waitUntil([&] { return again->lock->hasFace(); }));
}

TEST_F(ServicesTest, SwitchingModulesOffStopsTheTimerAndSavesARecording)
{
    auto services = make();
    // The recorder takes ownership; this plain pointer is kept to feed sound and is valid only
    // while that recorder lives.
    auto *mic = new test::FakeMicrophone;
    services->voice = std::make_unique<VoiceNoteRecorder>(std::unique_ptr<Microphone>(mic), home.documents());
    services->voice->toggle(); // begins once the recording libraries are in
    // Waits for any phase but idle, and the next line then tells a failed start from a good one.
    ASSERT_TRUE(test::waitUntil([&] { return services->voice->phase() != VoiceNoteRecorder::Phase::idle; }));
    ASSERT_EQ(services->voice->phase(), VoiceNoteRecorder::Phase::recording);
    mic->feed(test::sine(0.2, 44100));
    services->timer->start(5, TimerStore::Phase::countdown);

    services->apply(VeltaModule::voiceNotes, false);
    services->apply(VeltaModule::timer, false);
    EXPECT_FALSE(services->timer->isActive());
    EXPECT_EQ(services->voice->phase(), VoiceNoteRecorder::Phase::transcribing) << "the recording is kept, not dropped";
    // The transcription ends some time after apply() has returned, so the note has to be waited
    // for.
    EXPECT_TRUE(test::waitUntil([&] { return services->voice->lastNote().has_value(); }, 30000));
}
