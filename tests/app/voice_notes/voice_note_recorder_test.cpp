#include "voice_notes/voice_note_recorder.h"

#include "support/fake_microphone.h"
#include "support/speech.h"
#include "voice_notes/audio_file_reader.h"
#include "headless_pipewire.h"
#include "platform/platform.h"
#include "qt_messages.h"
#include "temp_home.h"
#include "wait.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>

using namespace velta;

namespace {

QString read(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A recorder on a fake microphone and clocks the test moves: the wall clock that dates
// the note and the continuous one that measures it.
struct Recorder : VoiceNoteRecorder {
    QDateTime date = QDateTime(QDate(2025, 3, 4), QTime(9, 15, 5));
    ContinuousClock::time_point tick{std::chrono::hours(30)};
    int liveChanges = 0;
    QStringList saves;

    explicit Recorder(const QString &documents, std::unique_ptr<test::FakeMicrophone> m = std::make_unique<test::FakeMicrophone>())
        : VoiceNoteRecorder(std::move(m), documents)
    {
        m_now = [this] { return tick; };
        m_date = [this] { return date; };
        onLiveChange = [this] { ++liveChanges; };
        onSaved = [this](const QString &name) { saves << name; };
    }
    // Time passing: both clocks move together.
    void pass(std::chrono::milliseconds time)
    {
        date = date.addMSecs(time.count());
        tick += time;
    }
    using VoiceNoteRecorder::m_locale;
    using VoiceNoteRecorder::m_transcriptionLimit;
    using VoiceNoteRecorder::m_transcriptionLimitPerSecond;
};

// Each case with its own temporary folder, so no other test's recording shows in it.
struct TempFolder {
    QByteArray saved = qgetenv("TMPDIR");
    explicit TempFolder(const QString &path)
    {
        QDir().mkpath(path);
        qputenv("TMPDIR", path.toUtf8());
    }
    ~TempFolder() { saved.isNull() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", saved); }
};

class VoiceNotesUnloaded : public test::TempHomeTest {
protected:
    TempFolder tmp{home.path() + QStringLiteral("/tmp")};
    test::FakeMicrophone *mic = new test::FakeMicrophone;
    Recorder recorder{home.documents(), std::unique_ptr<test::FakeMicrophone>(mic)};

    bool settled()
    {
        return test::waitUntil([&] { return recorder.phase() != VoiceNoteRecorder::Phase::transcribing; }, 30000);
    }
    QString notes() const { return home.documents() + QStringLiteral("/Velta/Notas"); }
};

// The recording libraries are in before the first press, so a press starts at once.
class VoiceNotes : public VoiceNotesUnloaded {
protected:
    VoiceNotes() { VoiceNoteRecorder::loadRecordingLibraries(); }
};

} // namespace

TEST(VoiceNoteFormats, ClockAndFileStamp)
{
    const struct {
        double seconds;
        const char *clock;
    } clocks[] = {{0, "00:00"}, {59.99, "00:59"}, {75.9, "01:15"}, {6000, "100:00"}, {-3, "00:00"}};
    for (const auto &c : clocks)
        EXPECT_EQ(VoiceNoteRecorder::clock(c.seconds), QString::fromUtf8(c.clock)) << c.seconds;

    EXPECT_EQ(VoiceNoteRecorder::fileStamp(QDateTime(QDate(2025, 3, 4), QTime(9, 15, 59))), QStringLiteral("2025-03-04 09.15"));
    // A date from elsewhere is stamped in the machine's time zone.
    const QDateTime utc(QDate(2025, 12, 31), QTime(23, 59), QTimeZone::utc());
    EXPECT_EQ(VoiceNoteRecorder::fileStamp(utc), QLocale::c().toString(utc.toLocalTime(), QStringLiteral("yyyy-MM-dd HH.mm")));
}

TEST(VoiceNoteFormats, LevelFromAveragePower)
{
    const struct {
        float db, level;
    } cases[] = {{-160, 0}, {-50, 0}, {-25, 0.5f}, {0, 1}, {6, 1.12f}};
    for (const auto &c : cases)
        EXPECT_FLOAT_EQ(VoiceNoteRecorder::levelFor(c.db), c.level) << c.db;
}

TEST(VoiceNoteMarkdown, QuotesTakeTheWordsFromTwelveSecondsBeforeToOneAfter)
{
    const QDateTime started(QDate(2025, 3, 4), QTime(9, 15));
    const Transcript transcript = Transcript::words({{QStringLiteral("antes"), 7.99},
                                                     {QStringLiteral("justo"), 8.0},
                                                     {QStringLiteral("dentro"), 15},
                                                     {QStringLiteral("después"), 21.0},
                                                     {QStringLiteral("tarde"), 21.01},
                                                     {QStringLiteral("borde"), 63.9}});
    const QString text = VoiceNoteRecorder::markdown(started, QStringLiteral("2025-03-04 09.15.m4a"), transcript, {20, 75.9});
    EXPECT_EQ(text, QStringLiteral("# Nota de voz · 4 de marzo de 2025, 9:15\n"
                                   "\n"
                                   "Audio: [2025-03-04 09.15.m4a](<2025-03-04 09.15.m4a>)\n"
                                   "\n"
                                   "## Citas\n"
                                   "\n"
                                   "> «justo dentro después»  \n"
                                   "> — 00:20\n"
                                   "\n"
                                   "> «borde»  \n"
                                   "> — 01:15\n"
                                   "\n"
                                   "## Transcripción\n"
                                   "\n"
                                   "antes justo dentro después tarde borde\n"));
}

TEST(VoiceNoteMarkdown, SilenceAndMissingTranscripts)
{
    const QDateTime started(QDate(2025, 11, 20), QTime(18, 5));
    const QString head = QStringLiteral("# Nota de voz · 20 de noviembre de 2025, 18:05\n\nAudio: [a b.m4a](<a b.m4a>)\n");

    EXPECT_EQ(VoiceNoteRecorder::markdown(started, QStringLiteral("a b.m4a"), Transcript::words({}), {3}),
              head + QStringLiteral("\n## Citas\n\n> «(sin texto reconocido)»  \n> — 00:03\n\n## Transcripción\n\n(silencio)\n"));
    EXPECT_EQ(VoiceNoteRecorder::markdown(started, QStringLiteral("a b.m4a"), Transcript::words({}), {}),
              head + QStringLiteral("\n## Transcripción\n\n(silencio)\n"));

    const Transcript none = Transcript::none(QStringLiteral("No se pudo transcribir el audio."));
    EXPECT_EQ(VoiceNoteRecorder::markdown(started, QStringLiteral("a b.m4a"), none, {}),
              head + QStringLiteral("\n> Transcripción no disponible: No se pudo transcribir el audio.\n"));
    EXPECT_EQ(VoiceNoteRecorder::markdown(started, QStringLiteral("a b.m4a"), none, {75.9, 130}),
              head + QStringLiteral("\n> Transcripción no disponible: No se pudo transcribir el audio.\n"
                                    "\n## Citas marcadas\n\n- 01:15\n- 02:10\n"));
}

TEST_F(VoiceNotes, ARecordingBecomesAnM4aAndANoteInTheNotesFolder)
{
    QSignalSpy levels(&recorder, &VoiceNoteRecorder::levelChanged);
    recorder.markQuote();
    EXPECT_TRUE(recorder.marks().isEmpty()) << "no marks outside a recording";

    recorder.toggle();
    ASSERT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::recording);
    EXPECT_EQ(mic->sampleRate, 44100);
    EXPECT_EQ(recorder.startDate(), recorder.date);
    EXPECT_EQ(recorder.liveChanges, 1);
    // The recording in progress is where only the user can read it, not in the shared /tmp.
    const QString recordings = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/velta/grabaciones");
    EXPECT_EQ(QDir(recordings).entryList({QStringLiteral("*.m4a")}).size(), 1);
    EXPECT_EQ(QFileInfo(recordings).permissions() & 0x0077, 0) << "others can enter the recordings folder";
    EXPECT_TRUE(QDir::temp().entryList({QStringLiteral("velta-*.m4a")}).isEmpty());

    // Half-scale sine: an average power of about −9 dBFS.
    mic->feed(test::sine(1.0, 44100));
    EXPECT_TRUE(test::waitUntil([&] { return levels.count() > 0; }));
    EXPECT_NEAR(recorder.level(), (-9.03f + 50) / 50, 0.01);

    recorder.pass(std::chrono::milliseconds(75900));
    recorder.markQuote();
    recorder.pass(std::chrono::seconds(10));
    recorder.markQuote();
    EXPECT_EQ(recorder.marks(), (QList<double>{75.9, 85.9}));
    mic->feed(test::sine(1.0, 44100, 880, 0.05));

    recorder.toggle();
    EXPECT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::transcribing);
    EXPECT_FALSE(mic->running);
    EXPECT_EQ(recorder.liveChanges, 2);
    recorder.toggle(); // ignored while saving: never two recordings
    EXPECT_FALSE(mic->running);

    ASSERT_TRUE(settled());
    ASSERT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::idle) << recorder.failureMessage().toStdString();
    EXPECT_EQ(recorder.liveChanges, 3);
    EXPECT_EQ(recorder.saves, QStringList{QStringLiteral("2025-03-04 09.15")});
    EXPECT_FALSE(recorder.startDate());
    const QString audio = notes() + QStringLiteral("/2025-03-04 09.15.m4a");
    ASSERT_EQ(recorder.lastNote(), notes() + QStringLiteral("/2025-03-04 09.15.md"));
    EXPECT_NEAR(test::probedDuration(audio), 2.0, 0.1);
    EXPECT_TRUE(QDir::temp().entryList({QStringLiteral("velta-*.m4a")}).isEmpty()) << "the recording was moved";

    // No Spanish model here, and the English one that is installed must not stand in.
    EXPECT_EQ(read(*recorder.lastNote()),
              QStringLiteral("# Nota de voz · 4 de marzo de 2025, 9:15\n\n"
                             "Audio: [2025-03-04 09.15.m4a](<2025-03-04 09.15.m4a>)\n\n"
                             "> Transcripción no disponible: Este ordenador no tiene el modelo de dictado en el "
                             "dispositivo para español.\n\n"
                             "## Citas marcadas\n\n- 01:15\n- 01:25\n"));
}

// The wall clock stepped mid-recording (a sync after a wrong RTC, summer time, a trip
// across zones) moves neither the marks nor the running clock: they follow the audio.
// The note keeps the date the recording started at.
TEST_F(VoiceNotes, MarksAndTheRunningClockFollowTheAudioWhateverTheWallClockDoes)
{
    const struct {
        const char *name;
        std::function<QDateTime(const QDateTime &)> step;
    } steps[] = {
        {"forward an hour", [](const QDateTime &d) { return d.addSecs(3600); }},
        {"back a day", [](const QDateTime &d) { return d.addDays(-1); }},
        {"another time zone", [](const QDateTime &d) { return d.toTimeZone(QTimeZone("Pacific/Auckland")); }},
    };
    for (const auto &c : steps) {
        SCOPED_TRACE(c.name);
        recorder.toggle();
        ASSERT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::recording);
        const QDateTime started = recorder.date;
        mic->feed(test::sine(3.0, 44100));
        recorder.pass(std::chrono::seconds(3));
        recorder.markQuote();
        recorder.date = c.step(recorder.date);
        recorder.pass(std::chrono::seconds(4));
        EXPECT_EQ(VoiceNoteRecorder::clock(recorder.elapsed(recorder.now())), QStringLiteral("00:07"));
        recorder.markQuote();
        EXPECT_EQ(recorder.marks(), (QList<double>{3, 7}));
        mic->feed(test::sine(4.0, 44100));
        recorder.toggle();
        ASSERT_TRUE(settled());
        ASSERT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::idle) << recorder.failureMessage().toStdString();
        const QString note = read(*recorder.lastNote());
        EXPECT_TRUE(note.startsWith(QStringLiteral("# Nota de voz · ") +
                                    QLocale(QLocale::Spanish).toString(started.date(), QStringLiteral("d 'de' MMMM"))))
            << note.toStdString();
        EXPECT_TRUE(note.endsWith(QStringLiteral("## Citas marcadas\n\n- 00:03\n- 00:07\n"))) << note.toStdString();
        EXPECT_NEAR(test::probedDuration(recorder.lastNote()->chopped(3) + QStringLiteral(".m4a")), 7.0, 0.1);
        recorder.date = started.addSecs(120); // the next note gets a name of its own
    }
}

// An input that goes away on its own: its teardown hands over the last samples and, like
// the sound library's, turns the event loop, where the loss itself comes in once more.
class VanishingMicrophone : public test::FakeMicrophone {
public:
    void stop() override
    {
        if (!running)
            return;
        feed(test::sine(0.5, 44100));
        running = false;
        Q_EMIT interrupted();
    }
};

// The sound server ends mid-recording: what was captured (up to the input's last samples)
// is saved as a note and the page says why the recording stopped; a stop by the person
// meeting the same loss saves one note, as a plain stop.
TEST_F(VoiceNotes, AnInputThatGoesAwaySavesWhatWasCapturedAndSaysWhy)
{
    for (const bool lostOnItsOwn : {true, false}) {
        SCOPED_TRACE(lostOnItsOwn ? "lost on its own" : "stopped by the person as it went");
        auto *vanishing = new VanishingMicrophone;
        Recorder cut(home.documents(), std::unique_ptr<test::FakeMicrophone>(vanishing));
        cut.date = cut.date.addSecs(lostOnItsOwn ? 0 : 60);
        cut.toggle();
        ASSERT_EQ(cut.phase(), VoiceNoteRecorder::Phase::recording);
        vanishing->feed(test::sine(1.0, 44100));
        if (lostOnItsOwn)
            Q_EMIT vanishing->interrupted();
        else
            cut.toggle();
        ASSERT_TRUE(test::waitUntil([&] { return cut.phase() != VoiceNoteRecorder::Phase::transcribing; }, 30000));
        ASSERT_TRUE(cut.lastNote());
        EXPECT_EQ(cut.saves.size(), 1);
        if (lostOnItsOwn) {
            EXPECT_EQ(cut.phase(), VoiceNoteRecorder::Phase::failed);
            EXPECT_EQ(cut.failureMessage(), VoiceNoteRecorder::inputLostMessage);
        } else {
            EXPECT_EQ(cut.phase(), VoiceNoteRecorder::Phase::idle) << cut.failureMessage().toStdString();
        }
        EXPECT_NEAR(test::probedDuration(cut.lastNote()->chopped(3) + QStringLiteral(".m4a")), 1.5, 0.1);
    }
}

TEST_F(VoiceNotes, ASecondNoteInTheSameMinuteKeepsTheFirst)
{
    for (int i = 0; i < 2; ++i) {
        recorder.toggle();
        mic->feed(test::sine(0.3, 44100));
        recorder.toggle();
        ASSERT_TRUE(settled());
        ASSERT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::idle);
    }
    EXPECT_EQ(recorder.saves, (QStringList{QStringLiteral("2025-03-04 09.15"), QStringLiteral("2025-03-04 09.15 (2)")}));
    EXPECT_EQ(QDir(notes()).entryList(QDir::Files, QDir::Name),
              (QStringList{QStringLiteral("2025-03-04 09.15 (2).m4a"), QStringLiteral("2025-03-04 09.15 (2).md"),
                           QStringLiteral("2025-03-04 09.15.m4a"), QStringLiteral("2025-03-04 09.15.md")}));
}

TEST_F(VoiceNotes, AMissingOrBrokenMicrophoneFailsWithItsMessage)
{
    const struct {
        Microphone::StartResult answer;
        QString message;
    } cases[] = {{Microphone::StartResult::unavailable, VoiceNoteRecorder::microphoneMessage},
                 {Microphone::StartResult::failed, VoiceNoteRecorder::startMessage}};
    for (const auto &c : cases) {
        mic->answer = c.answer;
        recorder.toggle();
        EXPECT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::failed);
        EXPECT_EQ(recorder.failureMessage(), c.message);
        EXPECT_FALSE(recorder.startDate());
        EXPECT_EQ(recorder.liveChanges, 0);
    }
    EXPECT_TRUE(QDir::temp().entryList({QStringLiteral("velta-*.m4a")}).isEmpty()) << "no empty file is left behind";
    EXPECT_FALSE(QDir(notes()).exists());

    mic->answer = Microphone::StartResult::started;
    recorder.toggle();
    EXPECT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::recording) << "the next press starts again";
    EXPECT_TRUE(recorder.failureMessage().isEmpty());
}

// Opening the input waits on the sound server, off the main thread: the recording begins
// with its answer, and presses meanwhile start nothing more.
TEST_F(VoiceNotes, ARecordingBeginsWhenTheMicrophoneAnswers)
{
    mic->answersLater = true;
    recorder.toggle();
    ASSERT_TRUE(mic->opening);
    EXPECT_NE(recorder.phase(), VoiceNoteRecorder::Phase::recording);
    EXPECT_FALSE(recorder.startDate());
    recorder.toggle();
    EXPECT_TRUE(mic->opening) << "a press while the input opens stopped or restarted it";

    mic->open();
    EXPECT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::recording);
    EXPECT_TRUE(recorder.startDate());
    mic->feed(test::sine(0.5, mic->sampleRate));
    recorder.toggle();
    ASSERT_TRUE(settled());
    EXPECT_EQ(recorder.saves.size(), 1);
}

TEST_F(VoiceNotesUnloaded, WithoutItsPluginRecordingFailsWithTheMissingPartsMessage)
{
    // An empty plugin folder: the voice plugin is not there to load.
    qputenv("VELTA_PLUGINS", home.path().toUtf8());
    test::ExpectedQtWarning missing(QStringLiteral("libvelta-voice.so did not load"));
    recorder.toggle();
    ASSERT_TRUE(test::waitUntil([&] { return recorder.phase() == VoiceNoteRecorder::Phase::failed; }));
    EXPECT_EQ(recorder.failureMessage(), VoiceNoteRecorder::codecsMessage);
    EXPECT_EQ(mic->sampleRate, 0) << "the microphone is not opened for a recording that cannot be written";
    EXPECT_TRUE(QDir::temp().entryList({QStringLiteral("velta-*.m4a")}).isEmpty());
    EXPECT_FALSE(AudioFileReader::readMono(home.path() + QStringLiteral("/any.m4a"), 16000));
    qunsetenv("VELTA_PLUGINS");
}

// The recording libraries are loaded at the first press, not when the page shows: the
// press returns at once, the recording begins when they are in, and a press meanwhile or a
// recorder gone meanwhile starts nothing more.
TEST_F(VoiceNotesUnloaded, TheFirstRecordingBeginsOnceItsLibrariesHaveLoaded)
{
    auto *gone = new Recorder(home.documents());
    gone->toggle();
    delete gone;

    recorder.toggle();
    EXPECT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::idle) << "the press waited for the libraries";
    recorder.toggle(); // while they load: ignored, not a stop and not a second start
    ASSERT_TRUE(test::waitUntil([&] { return recorder.phase() != VoiceNoteRecorder::Phase::idle; }))
        << "the recording never began";
    ASSERT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::recording) << recorder.failureMessage().toStdString();
    EXPECT_TRUE(mic->running);
    EXPECT_EQ(recorder.liveChanges, 1);
    mic->feed(test::sine(0.5, 44100));
    recorder.toggle();
    ASSERT_TRUE(settled());
    ASSERT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::idle) << recorder.failureMessage().toStdString();
    ASSERT_TRUE(recorder.lastNote());
    EXPECT_GT(test::probedDuration(recorder.lastNote()->chopped(3) + QStringLiteral(".m4a")), 0.3);
}

TEST_F(VoiceNotes, AFailedSaveSaysWhereTheRecordingIsAndTheNextPressStartsAgain)
{
    // A file where the notes folder should go.
    ASSERT_TRUE(QDir().mkpath(home.documents() + QStringLiteral("/Velta")));
    QFile blocker(notes());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    recorder.toggle();
    mic->feed(test::sine(0.3, 44100));
    recorder.pass(std::chrono::seconds(5));
    recorder.markQuote();
    const QDateTime started = *recorder.startDate();
    recorder.toggle();
    ASSERT_TRUE(settled());
    ASSERT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::failed);
    const QString message = recorder.failureMessage();
    EXPECT_TRUE(message.startsWith(VoiceNoteRecorder::saveMessage)) << message.toStdString();
    const QString kept = message.section(QStringLiteral("La grabación está en "), 1).chopped(1);
    EXPECT_GT(test::probedDuration(kept), 0.2) << message.toStdString();
    EXPECT_EQ(recorder.startDate(), started);
    EXPECT_FALSE(recorder.lastNote());
    EXPECT_TRUE(recorder.saves.isEmpty());
    QFile::remove(kept);

    recorder.toggle();
    EXPECT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::recording);
    EXPECT_TRUE(recorder.marks().isEmpty()) << "a new recording clears the old marks when it starts";
}

TEST_F(VoiceNotes, WithAModelTheNoteCarriesTheTranscriptAndTheQuotes)
{
    QTemporaryDir dir;
    const QString wav = test::speak(dir, QStringLiteral("i want to go home now"));
    ASSERT_FALSE(wav.isEmpty()) << "espeak-ng is needed";
    const auto speech = AudioFileReader::readMono(wav, 44100);
    ASSERT_TRUE(speech);

    // Only this test uses the English model, in place of the Spanish one.
    recorder.m_locale = QStringLiteral("en-US");
    const struct {
        double limit;
        const char *expected;
    } cases[] = {{60, "## Transcripción\n\n"}, {0, "> Transcripción no disponible: No se pudo transcribir el audio.\n"}};
    for (const auto &c : cases) {
        recorder.m_transcriptionLimit = c.limit;
        recorder.m_transcriptionLimitPerSecond = c.limit;
        recorder.toggle();
        mic->feed(*speech);
        recorder.pass(std::chrono::seconds(2));
        recorder.markQuote();
        recorder.toggle();
        ASSERT_TRUE(settled());
        ASSERT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::idle);
        const QString note = read(*recorder.lastNote());
        EXPECT_TRUE(note.contains(QString::fromUtf8(c.expected))) << note.toStdString();
        if (c.limit > 0) {
            EXPECT_TRUE(note.contains(QStringLiteral("## Citas\n\n> «"))) << note.toStdString();
            EXPECT_TRUE(note.contains(QStringLiteral("want"))) << note.toStdString();
        }
    }
}

// The whole way from the desktop's default input: speech played into a PipeWire source,
// recorded through the sound server, saved and noted.
TEST(VoiceNoteRecording, SpeechFromTheDefaultInputEndsUpInTheNotesFolder)
{
    test::TempHome home;
    TempFolder tmp{home.path() + QStringLiteral("/tmp")};
    test::HeadlessPipeWire pipewire(test::HeadlessPipeWire::Pulse::On);
    VELTA_REQUIRE_PIPEWIRE(pipewire);
    ASSERT_TRUE(pipewire.addLoopbackSource(QStringLiteral("microfono"), QStringLiteral("microfono-entrada")));
    ASSERT_TRUE(pipewire.setDefaultSource(QStringLiteral("microfono")));
    QTemporaryDir dir;
    const QString wav = test::speak(dir, QStringLiteral("i want to go home now"));
    ASSERT_FALSE(wav.isEmpty()) << "espeak-ng is needed";

    VoiceNoteRecorder recorder; // the default input and the user's Documents
    float loudest = 0;
    QObject::connect(&recorder, &VoiceNoteRecorder::levelChanged, [&] { loudest = std::max(loudest, recorder.level()); });
    const QDateTime before = QDateTime::currentDateTime();
    recorder.toggle(); // begins once the recording libraries are in
    ASSERT_TRUE(test::waitUntil([&] { return recorder.phase() != VoiceNoteRecorder::Phase::idle; }));
    ASSERT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::recording) << recorder.failureMessage().toStdString();

    QProcess play; // in the test's PipeWire: its environment points there
    play.start(QStringLiteral("pw-play"), {QStringLiteral("--target"), QStringLiteral("microfono-entrada"), wav});
    ASSERT_TRUE(test::waitUntil([&] { return play.state() == QProcess::NotRunning; }, 15000));
    ASSERT_EQ(play.exitCode(), 0) << play.readAllStandardError().toStdString();
    EXPECT_GT(loudest, 0.3) << "the meter followed the speech";

    recorder.toggle();
    ASSERT_TRUE(test::waitUntil([&] { return recorder.phase() != VoiceNoteRecorder::Phase::transcribing; }, 30000));
    ASSERT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::idle) << recorder.failureMessage().toStdString();

    // Named by the minute the recording started, in Documents/Velta/Notas.
    const QString notes = home.documents() + QStringLiteral("/Velta/Notas/");
    const QString stamp = before.toString(QStringLiteral("yyyy-MM-dd HH.mm"));
    const QString stampAfter = before.addSecs(60).toString(QStringLiteral("yyyy-MM-dd HH.mm"));
    const QString name = QFile::exists(notes + stamp + QStringLiteral(".md")) ? stamp : stampAfter;
    ASSERT_EQ(recorder.lastNote(), notes + name + QStringLiteral(".md"));
    const QString audio = notes + name + QStringLiteral(".m4a");
    EXPECT_GT(test::probedDuration(audio), 1.5);

    // The speech is in it, not silence: a loud stretch as long as the spoken words.
    const auto decoded = AudioFileReader::readMono(audio, 16000);
    ASSERT_TRUE(decoded);
    int loudWindows = 0; // of 0.1 s
    for (std::size_t at = 0; at + 1600 <= decoded->size(); at += 1600) {
        double sum = 0;
        for (std::size_t i = at; i < at + 1600; ++i)
            sum += double((*decoded)[i]) * (*decoded)[i];
        loudWindows += std::sqrt(sum / 1600) > 1000 ? 1 : 0;
    }
    EXPECT_GE(loudWindows, 8) << "at least 0.8 s of speech";

    // Spanish has no model here, and the English one must not stand in.
    const QString note = read(*recorder.lastNote());
    EXPECT_TRUE(note.startsWith(QStringLiteral("# Nota de voz · "))) << note.toStdString();
    EXPECT_TRUE(note.endsWith(QStringLiteral("\n\nAudio: [%1.m4a](<%1.m4a>)\n\n> Transcripción no disponible: %2\n")
                                  .arg(name, SpeechTranscriber::noModelReason)))
        << note.toStdString();
}

// The microphone's libraries are a plugin of their own: without it a recording does not
// start, and says which part of Velta is missing.
TEST(VoiceNoteRecording, WithoutTheMediaPluginARecordingFailsWithItsMessage)
{
    test::TempHome home;
    QString voicePlugin;
    for (const QString &folder : Platform::featurePluginFolders())
        if (QFileInfo::exists(folder + QStringLiteral("/libvelta-voice.so")))
            voicePlugin = folder + QStringLiteral("/libvelta-voice.so");
    ASSERT_FALSE(voicePlugin.isEmpty());
    QTemporaryDir onlyVoice;
    ASSERT_TRUE(QFile::link(voicePlugin, onlyVoice.filePath(QStringLiteral("libvelta-voice.so"))));
    qputenv("VELTA_PLUGINS", onlyVoice.path().toUtf8());
    test::ExpectedQtWarning missing(QStringLiteral("libvelta-media.so did not load"));

    VoiceNoteRecorder recorder;
    recorder.toggle();
    ASSERT_TRUE(test::waitUntil([&] { return recorder.phase() == VoiceNoteRecorder::Phase::failed; }));
    EXPECT_EQ(recorder.failureMessage().toStdString(), VoiceNoteRecorder::soundComponentMessage.toStdString());
    qunsetenv("VELTA_PLUGINS");
}
