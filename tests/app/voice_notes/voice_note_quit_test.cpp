// Voice notes and the program's copies where a home fills up, a session ends or a second
// session starts: a recording is never lost.
#include "voice_notes/voice_note_recorder.h"
#include "child_signal.h"

#include "headless_pipewire.h"
#include "private_bus.h"
#include "qt_messages.h"
#include "support/fake_microphone.h"
#include "support/speech.h"
#include "temp_home.h"
#include "wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velta;

namespace {

bool ownMountNamespace()
{
    struct stat mine {}, init {};
    return ::stat("/proc/self/ns/mnt", &mine) == 0 && ::stat(QByteArray("/proc/" + QByteArray::number(::getppid()) + "/ns/mnt").constData(), &init) == 0 && mine.st_ino != init.st_ino;
}

QStringList notesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

} // namespace

// Documents on a full disk: the copy out of the private recordings folder fails, and the
// recording stays where the page's message says, whole.
TEST(VoiceNoteOnAFullDisk, TheRecordingIsKeptAndThePageSaysWhere)
{
    if (!ownMountNamespace())
        GTEST_SKIP() << "needs a mount namespace of its own: run it through ctest";
    test::TempHome home;
    VoiceNoteRecorder::loadRecordingLibraries();
    const QString notes = home.documents() + QStringLiteral("/Velta/Notas");
    ASSERT_TRUE(QDir().mkpath(home.documents()));
    const QByteArray documents = QFile::encodeName(home.documents());
    ASSERT_EQ(::mount("tmpfs", documents.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k"), 0) << std::strerror(errno);
    ASSERT_TRUE(QDir().mkpath(notes));
    {
        const int fd = ::open(QFile::encodeName(home.documents() + QStringLiteral("/relleno")).constData(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const QByteArray block(4096, 'x');
        while (::write(fd, block.constData(), size_t(block.size())) > 0) {
        }
        ::close(fd);
    }

    auto *mic = new test::FakeMicrophone;
    VoiceNoteRecorder recorder(std::unique_ptr<Microphone>(mic), home.documents());
    recorder.toggle();
    ASSERT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::recording);
    mic->feed(test::sine(2.0, VoiceNoteRecorder::sampleRate));
    {
        test::ExpectedQtWarning logged(QStringLiteral("cannot copy the recording"));
        recorder.toggle();
        ASSERT_TRUE(test::waitUntil([&] { return recorder.phase() != VoiceNoteRecorder::Phase::transcribing; }, 30000));
    }
    ASSERT_EQ(recorder.phase(), VoiceNoteRecorder::Phase::failed);
    const QString message = recorder.failureMessage();
    ASSERT_TRUE(message.startsWith(VoiceNoteRecorder::saveMessage + QLatin1Char(' ') + VoiceNoteRecorder::keptMessage))
        << message.toStdString();
    const QString kept = message.section(VoiceNoteRecorder::keptMessage, 1).chopped(1);
    EXPECT_NEAR(test::probedDuration(kept), 2.0, 0.1) << "the recording was not kept whole";
    EXPECT_EQ(notesIn(notes), QStringList()) << "nothing half-copied stands in the notes folder";
    ::umount2(documents.constData(), MNT_DETACH);
}

// A logout sends SIGTERM, a closed terminal SIGHUP, and an X session may simply end its
// X server: a recording running from the default input is finished and lands as a
// playable note with its Markdown. The sound server may go at the same moment (it is
// ended by the same logout) or just before; and while the process ends, the sound
// library's own thread is held in the middle of its work, as a loaded machine holds it.
TEST(VoiceNoteAtQuit, ARecordingInProgressIsSavedWhenASignalOrTheSessionEndsVelta)
{
    constexpr int displayGoes = 0;
    enum class Server { stays, goesAtTheSignal, wentBefore };
    const struct {
        const char *name;
        int signal;
        Server server;
    } cases[] = {
        {"SIGTERM", SIGTERM, Server::stays},
        {"SIGHUP", SIGHUP, Server::stays},
        {"SIGINT", SIGINT, Server::stays},
        {"the X server goes away", displayGoes, Server::stays},
        {"SIGTERM as the sound server ends", SIGTERM, Server::goesAtTheSignal},
        {"SIGHUP as the sound server ends", SIGHUP, Server::goesAtTheSignal},
        {"SIGTERM after the sound server ended", SIGTERM, Server::wentBefore},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int signal = c.signal;
        test::TempHome home;
        test::HeadlessPipeWire pipewire(test::HeadlessPipeWire::Pulse::On);
        VELTA_REQUIRE_PIPEWIRE(pipewire);
        ASSERT_TRUE(pipewire.addLoopbackSource(QStringLiteral("microfono"), QStringLiteral("microfono-entrada")));
        ASSERT_TRUE(pipewire.setDefaultSource(QStringLiteral("microfono")));
        QTemporaryDir dir;
        const QString wav = test::speak(dir, QStringLiteral("a note at the end of the day"));
        ASSERT_FALSE(wav.isEmpty()) << "espeak-ng is needed";

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VELTA_HELD_SOUND_THREAD));
        // The held thread's library loads before the sanitizer's runtime.
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
        // An X server of the case's own, which it can end.
        QProcess xvfb;
        QProcess probe;
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (signal == displayGoes) {
            xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                                                QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                                                QStringLiteral("640x480x24")});
            QByteArray display;
            ASSERT_TRUE(test::waitUntil(
                [&] {
                    display += xvfb.readAllStandardOutput();
                    return display.contains('\n');
                },
                20000));
            environment.insert(QStringLiteral("DISPLAY"), QLatin1Char(':') + QString::fromLatin1(display.trimmed()));
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
            probe.setProcessEnvironment(environment);
            probe.start(QStringLiteral(VELTA_VOICE_QUIT_PROBE), {QStringLiteral("display")});
        } else {
            probe.setProcessEnvironment(environment);
            probe.start(QStringLiteral(VELTA_VOICE_QUIT_PROBE), QStringList());
        }
        QByteArray out;
        ASSERT_TRUE(test::waitUntil(
            [&] {
                out += probe.readAllStandardOutput();
                return out.contains('\n');
            },
            30000));
        ASSERT_EQ(out, QByteArray("recording\n"));
        // Speech into the microphone before the signal, played to its end.
        QProcess play; // in the test's PipeWire: its environment points there
        play.start(QStringLiteral("pw-play"), {QStringLiteral("--target"), QStringLiteral("microfono-entrada"), wav});
        ASSERT_TRUE(test::waitUntil([&] { return play.state() == QProcess::NotRunning; }, 15000));
        ASSERT_EQ(play.exitCode(), 0) << play.readAllStandardError().toStdString();
        const QString recordings = pipewire.runtimeDir() + QStringLiteral("/velta/grabaciones");

        if (c.server != Server::stays) {
            ASSERT_TRUE(pipewire.stopDaemon(QStringLiteral("pipewire-pulse")));
        }
        if (c.server == Server::wentBefore) {
            // The recording ends with its input; the note is saved and the page says why.
            const QByteArray cut = "failed: " + VoiceNoteRecorder::inputLostMessage.toUtf8() + '\n';
            ASSERT_TRUE(test::waitUntil(
                [&] {
                    out += probe.readAllStandardOutput();
                    return out.contains(cut) || probe.state() == QProcess::NotRunning;
                },
                20000))
                << out.toStdString();
            ASSERT_EQ(probe.state(), QProcess::Running) << out.toStdString();
        }
        if (signal == displayGoes) {
            xvfb.terminate();
            ASSERT_TRUE(xvfb.waitForFinished(20000));
        } else {
            test::signalChild(probe, signal);
        }
        ASSERT_TRUE(probe.waitForFinished(20000));
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << "it crashed on the way out";
        // Qt ends a program whose X server went away with exit(1).
        EXPECT_EQ(probe.exitCode(), signal == displayGoes ? 1 : 0);

        const QString notes = home.documents() + QStringLiteral("/Velta/Notas");
        const QStringList saved = notesIn(notes);
        ASSERT_EQ(saved.size(), 2) << saved.join(u' ').toStdString();
        const QString audio = notes + QLatin1Char('/') + saved.at(0);
        ASSERT_TRUE(audio.endsWith(QStringLiteral(".m4a")));
        EXPECT_GT(test::probedDuration(audio), 1.0) << "not a playable recording of the speech";
        QFile note(notes + QLatin1Char('/') + saved.at(1));
        ASSERT_TRUE(note.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(note.readAll());
        EXPECT_TRUE(text.startsWith(QStringLiteral("# Nota de voz · "))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("Audio: [%1](<%1>)").arg(saved.at(0)))) << text.toStdString();
        EXPECT_EQ(QDir(recordings).entryList({QStringLiteral("*.m4a")}), QStringList()) << "the recording was moved";
    }
}

// Two sessions of one person over the same home: whatever the buses, one copy runs; the
// other says so and ends, handing its request over where the running copy can hear it.
TEST(OneCopyPerHome, ASecondCopyOverTheSameHomeNeverRuns)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs an X server (DISPLAY)";
    test::TempHome home;
    test::PrivateBus first;
    test::PrivateBus second;
    ASSERT_TRUE(first.isRunning() && second.isRunning());
    const auto environmentOn = [](const QString &bus) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus);
        return environment;
    };

    QProcess running;
    running.setProcessEnvironment(environmentOn(first.address()));
    running.setProcessChannelMode(QProcess::MergedChannels);
    running.start(QStringLiteral(VELTA_PROGRAM), QStringList());
    ASSERT_TRUE(running.waitForStarted());
    const QString lock = home.configHome() + QStringLiteral("/velta/velta.lock");
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(lock); }, 20000));

    const struct {
        const char *name;
        QString bus;
        int exitCode;
        const char *says;
    } cases[] = {
        {"another bus", second.address(), 1, "no respondió a la petición"},
        {"no bus", QStringLiteral("unix:path=/nonexistent/bus"), 1, "sin un bus de sesión"},
        {"the same bus", first.address(), 0, "se abren sus ajustes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QProcess later;
        later.setProcessEnvironment(environmentOn(c.bus));
        later.start(QStringLiteral(VELTA_PROGRAM), QStringList());
        ASSERT_TRUE(later.waitForFinished(30000)) << "a second copy is running";
        EXPECT_EQ(later.exitCode(), c.exitCode);
        const QString said = QString::fromLocal8Bit(later.readAllStandardError());
        EXPECT_TRUE(said.contains(QString::fromUtf8(c.says))) << said.toStdString();
    }

    // The home turns read-only under the running copy (remounted after a disk error): the
    // lock file cannot be opened for writing any more, yet the next start still reaches
    // the running copy on its bus, and ends.
    const QByteArray config = QFile::encodeName(home.configHome());
    if (::mount(config.constData(), config.constData(), nullptr, MS_BIND, nullptr) != 0) {
        const int error = errno;
        test::signalChild(running, SIGTERM);
        running.waitForFinished(20000);
        GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(error);
    }
    ASSERT_EQ(::mount(nullptr, config.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    EXPECT_LT(::open(QFile::encodeName(lock).constData(), O_RDWR | O_CLOEXEC), 0) << "the folder is read-only";
    QProcess later;
    later.setProcessEnvironment(environmentOn(first.address()));
    later.start(QStringLiteral(VELTA_PROGRAM), QStringList());
    const bool ended = later.waitForFinished(30000);
    if (!ended) {
        test::signalChild(later, SIGTERM);
        later.waitForFinished(20000);
    }
    ::umount2(config.constData(), MNT_DETACH);
    ASSERT_TRUE(ended) << "a second copy runs over the read-only home";
    EXPECT_EQ(later.exitCode(), 0);
    const QString said = QString::fromLocal8Bit(later.readAllStandardError());
    EXPECT_TRUE(said.contains(QStringLiteral("se abren sus ajustes"))) << said.toStdString();
    EXPECT_TRUE(running.state() == QProcess::Running);
    test::signalChild(running, SIGTERM);
    EXPECT_TRUE(running.waitForFinished(20000));
}
