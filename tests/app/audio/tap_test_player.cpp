// A music player for the tap tests: owns an MPRIS name on the session bus and plays a
// sine from the same process, as a PulseAudio client (through PipeWire's pulse server,
// the way desktop players do) or as a native PipeWire stream. Runs until killed or
// until its standard input closes.
//
//   tap_test_player pulse|pipewire|none <mpris-name> [frequency,frequency…|clicks:period] [amplitude]
//
// "child:pulse" or "child:pipewire" owns the MPRIS name and plays from a child process
// of its own (as browsers do); the child runs a copy of this program under another
// name, so only its lineage tells it is the player's. A name of "-" owns none.
//
// "none" plays nothing: an MPRIS player alone, for trying the program by hand. Its
// title, status and a late first answer come from TAP_TEST_PLAYER_TITLE (said
// TAP_TEST_PLAYER_TITLE_TIMES times over), TAP_TEST_PLAYER_STATUS and
// TAP_TEST_PLAYER_LATE_MS.
//
// "clicks:N" (native only) plays one sample at the amplitude wherever the graph's clock is
// a multiple of N frames and silence between: every node under one driver reads
// the same clock, so a listener elsewhere in the graph can tell how late each click
// arrives, in frames.
//
// An "n" on standard input makes one sample of both channels NaN, as a broken
// decoder would; the player answers "nan" once it has handed that sample over.
// A "p" pauses (the stream stays and plays silence, its MPRIS status says Paused and
// PropertiesChanged goes out), an "r" resumes the sound at once and tells so 150 ms
// later. "P" and "R" do the same closing the stream and opening a new one (native only).

#include "support/fake_mpris_player.h"

#include <pipewire/pipewire.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <spa/param/audio/format-utils.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;
std::atomic<bool> g_running{true};
std::atomic<bool> g_nan{false};
std::atomic<bool> g_paused{false};

// Called once the frames are handed over.
void reportNan(bool written)
{
    if (written) {
        std::printf("nan\n");
        std::fflush(stdout);
    }
}

// One or more sines of the same amplitude, summed.
struct Tone {
    std::vector<double> frequencies{1000};
    float amplitude = 0.5f;
    long long frame = 0;
    std::uint64_t clickPeriod = 0; // frames; 0 plays the sines

    // Interleaved stereo; `clock` is the graph's frame at the first one. True when a NaN
    // was asked for and is among them.
    bool fill(float *frames, int count, std::uint64_t clock = 0)
    {
        if (g_paused) {
            std::fill_n(frames, 2 * count, 0.0f);
        } else if (clickPeriod) {
            for (int j = 0; j < count; ++j)
                frames[2 * j] = frames[2 * j + 1] = (clock + std::uint64_t(j)) % clickPeriod == 0 ? amplitude : 0.0f;
        } else {
            for (int j = 0; j < count; ++j, ++frame) {
                double v = 0;
                for (double f : frequencies)
                    v += std::sin(2 * std::numbers::pi * f * double(frame % kRate) / kRate);
                frames[2 * j] = frames[2 * j + 1] = amplitude * float(v);
            }
        }
        if (count == 0 || !g_nan.exchange(false))
            return false;
        frames[0] = frames[1] = NAN;
        return true;
    }
};

void playPulse(Tone tone)
{
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
    int error = 0;
    pa_simple *s = pa_simple_new(nullptr, "tap_test_player", PA_STREAM_PLAYBACK, nullptr, "Tono", &spec, nullptr,
                                 nullptr, &error);
    if (!s) {
        std::fprintf(stderr, "pulse: %s\n", pa_strerror(error));
        std::exit(3);
    }
    std::vector<float> frames(2 * 480);
    while (g_running) {
        const bool nan = tone.fill(frames.data(), 480);
        if (pa_simple_write(s, frames.data(), frames.size() * sizeof(float), &error) < 0)
            break;
        reportNan(nan);
    }
    pa_simple_free(s);
}

struct Native {
    pw_thread_loop *loop = nullptr;
    pw_stream *stream = nullptr;
    spa_hook listener{};
    Tone tone;
    std::atomic<spa_io_position *> position{nullptr};
};

void onNativeIoChanged(void *data, uint32_t id, void *area, uint32_t)
{
    if (id == SPA_IO_Position)
        static_cast<Native *>(data)->position = static_cast<spa_io_position *>(area);
}

void onNativeProcess(void *data)
{
    auto *n = static_cast<Native *>(data);
    pw_buffer *b = pw_stream_dequeue_buffer(n->stream);
    if (!b)
        return;
    spa_buffer *buf = b->buffer;
    auto *dst = static_cast<float *>(buf->datas[0].data);
    if (!dst)
        return;
    const int stride = 2 * sizeof(float);
    int frames = int(buf->datas[0].maxsize / stride);
    if (b->requested)
        frames = std::min<int>(frames, int(b->requested));
    const spa_io_position *position = n->position;
    bool nan = false;
    if (n->tone.clickPeriod && !position) {
        // No clock yet to place the clicks by.
        std::fill_n(dst, 2 * frames, 0.0f);
    } else {
        nan = n->tone.fill(dst, frames, position ? position->clock.position : 0);
    }
    buf->datas[0].chunk->offset = 0;
    buf->datas[0].chunk->stride = stride;
    buf->datas[0].chunk->size = frames * stride;
    pw_stream_queue_buffer(n->stream, b);
    reportNan(nan);
}

int connectNative(Native &n)
{
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = kRate;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod *params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    return pw_stream_connect(
        n.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
}

bool playNative(Native &n)
{
    pw_init(nullptr, nullptr);
    n.loop = pw_thread_loop_new("tone", nullptr);
    static pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = onNativeProcess;
        e.io_changed = onNativeIoChanged;
        return e;
    }();
    // The program's own name: a child's copy is not taken for its parent by name.
    const QByteArray appName = QCoreApplication::applicationName().toUtf8();
    n.stream = pw_stream_new_simple(pw_thread_loop_get_loop(n.loop), "Tono",
                                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                                      PW_KEY_MEDIA_ROLE, "Music", PW_KEY_APP_NAME, appName.constData(),
                                                      PW_KEY_NODE_NAME, "tap_test_player",
                                                      nullptr),
                                    &events, &n);
    if (connectNative(n) < 0)
        return false;
    return pw_thread_loop_start(n.loop) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr,
                     "usage: tap_test_player pulse|pipewire|none <mpris-name> [frequency,...|clicks:period] [amplitude]\n");
        return 2;
    }
    Tone tone;
    if (args.size() > 3 && args[3].startsWith(QLatin1String("clicks:"))) {
        tone.clickPeriod = args[3].mid(7).toULongLong();
        if (!tone.clickPeriod) {
            std::fprintf(stderr, "no click period\n");
            return 2;
        }
    } else if (args.size() > 3) {
        tone.frequencies.clear();
        for (const QString &f : args[3].split(QLatin1Char(',')))
            tone.frequencies.push_back(f.toDouble());
    }
    if (args.size() > 4)
        tone.amplitude = args[4].toFloat();

    // A child that plays for its parent ends with it.
    if (args[2] == QLatin1String("-"))
        prctl(PR_SET_PDEATHSIG, SIGKILL);
    velta::test::FakeMprisPlayer player(args[2] == QLatin1String("-") ? QDBusConnection(QString())
                                                                      : QDBusConnection::sessionBus(),
                                        args[2]);
    if (args[2] != QLatin1String("-") && !player.isRegistered()) {
        std::fprintf(stderr, "cannot own %s\n", qPrintable(args[2]));
        return 3;
    }
    if (qEnvironmentVariableIsSet("TAP_TEST_PLAYER_TITLE"))
        player.title = qEnvironmentVariable("TAP_TEST_PLAYER_TITLE");
    // The title said this many times over: megabytes of it, as a hostile player sends.
    if (const int times = qEnvironmentVariableIntValue("TAP_TEST_PLAYER_TITLE_TIMES"); times > 1)
        player.title = player.title.repeated(times);
    if (qEnvironmentVariableIsSet("TAP_TEST_PLAYER_STATUS"))
        player.status = qEnvironmentVariable("TAP_TEST_PLAYER_STATUS");
    if (const int late = qEnvironmentVariableIntValue("TAP_TEST_PLAYER_LATE_MS"); late > 0) {
        player.slowAnswers = 1;
        player.slowAnswerMs = late;
    }

    std::thread pulse;
    Native native;
    QProcess child;
    QTemporaryDir childDir;
    if (args[1].startsWith(QLatin1String("child:"))) {
        const QString copy = childDir.filePath(QStringLiteral("tap_test_child"));
        if (!QFile::copy(QCoreApplication::applicationFilePath(), copy)
            || !QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner)) {
            std::fprintf(stderr, "cannot copy the player for its child\n");
            return 3;
        }
        QStringList childArgs = args.mid(1);
        childArgs[0] = args[1].mid(6);
        childArgs[1] = QStringLiteral("-");
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(copy, childArgs);
        if (!child.waitForStarted(5000) || !child.waitForReadyRead(5000)) {
            std::fprintf(stderr, "the child did not start\n");
            return 3;
        }
    } else if (args[1] == QLatin1String("pulse")) {
        if (tone.clickPeriod) {
            std::fprintf(stderr, "clicks need the graph's clock: native stream only\n");
            return 2;
        }
        pulse = std::thread(playPulse, tone);
    } else if (args[1] != QLatin1String("none")) {
        native.tone = tone;
        if (!playNative(native)) {
            std::fprintf(stderr, "pipewire stream failed\n");
            return 3;
        }
    }

    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char c;
        if (read(0, &c, 1) <= 0)
            app.quit();
        else if (c == 'n')
            g_nan = true;
        else if ((c == 'P' || c == 'R') && native.loop) {
            // Players that close their stream at a pause and open a new one at the resume.
            pw_thread_loop_lock(native.loop);
            if (c == 'P')
                pw_stream_disconnect(native.stream);
            else
                connectNative(native);
            pw_thread_loop_unlock(native.loop);
            player.status = c == 'P' ? QStringLiteral("Paused") : QStringLiteral("Playing");
            QTimer::singleShot(c == 'R' ? 150 : 0, &player, [&player] { player.announce(); });
        } else if (c == 'p' || c == 'r') {
            g_paused = c == 'p';
            player.status = c == 'p' ? QStringLiteral("Paused") : QStringLiteral("Playing");
            // A resume is heard before it is told, as with players whose sound thread
            // runs ahead of their bus thread.
            QTimer::singleShot(c == 'r' ? 150 : 0, &player, [&player] { player.announce(); });
        }
    });
    std::printf("ready\n");
    std::fflush(stdout);
    app.exec();
    g_running = false;
    if (pulse.joinable())
        pulse.join();
    if (native.loop) {
        pw_thread_loop_stop(native.loop);
        pw_stream_destroy(native.stream);
        pw_thread_loop_destroy(native.loop);
    }
    return 0;
}
