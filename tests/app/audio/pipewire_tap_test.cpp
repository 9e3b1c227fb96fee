#include "platform/linux/pipewire/pipewire_tap_backend.h"
#include "child_signal.h"
#include "audio/process_tap.h"
#include "music/lyrics_provider.h"
#include "music/now_playing_store.h"
#include "music/system_now_playing_observer.h"
#include "platform/linux/files/json_file_defaults.h"
#include "shell/preferences.h"
#include "support/fake_login_item.h"
#include "support/fake_motion_settings.h"

#include "headless_pipewire.h"
#include "temp_home.h"
#include "wait.h"
#include "qt_messages.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <deque>
#include <functional>
#include <mutex>
#include <numbers>
#include <vector>

#include <signal.h>

namespace velta {
namespace {

const QString kMusic = QStringLiteral("com.apple.Music");
const QString kPlayerName = QStringLiteral("org.mpris.MediaPlayer2.tonos");
constexpr double kRate = 48000;
// 200 ms: a whole number of periods of both tones, so each lands in one bin.
constexpr int kWindow = 9600;

// The amplitudes of the two test tones in one window of a sink's monitor.
struct Tones {
    double at1k = 0;
    double at125 = 0;
};

// The amplitude of `frequency` in `count` samples (Goertzel); exact when the window
// holds a whole number of its periods.
double toneAmplitude(const float *samples, std::size_t count, double frequency)
{
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / kRate);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double s0 = double(samples[i]) + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coefficient * s1 * s2)) / double(count);
}

// Listens to a sink's monitor from the test process, handing each buffer with the
// graph clock's frame at its first sample to `heard` on PipeWire's data thread.
class MonitorCapture {
public:
    using Heard = std::function<void(const float *samples, std::uint32_t count, std::uint64_t clock)>;

    MonitorCapture(const QString &sink, Heard heard)
        : m_heard(std::move(heard))
    {
        pw_init(nullptr, nullptr);
        m_loop = pw_thread_loop_new("meter", nullptr);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = onProcess;
            e.io_changed = onIoChanged;
            return e;
        }();
        const QByteArray target = sink.toUtf8();
        // A real-time data thread, as a player's own would have: a loaded machine should
        // not open gaps in what is measured.
        m_context = pw_context_new(pw_thread_loop_get_loop(m_loop),
                                   pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        m_core = pw_context_connect(m_context, nullptr, 0);
        m_stream = pw_stream_new(
            m_core, "meter",
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Music",
                              PW_KEY_TARGET_OBJECT, target.constData(), PW_KEY_STREAM_CAPTURE_SINK, "true",
                              PW_KEY_NODE_DONT_RECONNECT, "true", nullptr));
        pw_stream_add_listener(m_stream, &m_listener, &events, this);
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = std::uint32_t(kRate);
        info.channels = 1;
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        const spa_pod *params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        pw_stream_connect(m_stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS
                                          | PW_STREAM_FLAG_RT_PROCESS),
                          params, 1);
        pw_thread_loop_start(m_loop);
    }
    ~MonitorCapture()
    {
        pw_thread_loop_stop(m_loop);
        pw_stream_destroy(m_stream);
        pw_core_disconnect(m_core);
        pw_context_destroy(m_context);
        pw_thread_loop_destroy(m_loop);
    }
    // The graph's cycle in frames, 0 before the first.
    std::uint64_t quantum() const { return m_quantum; }

private:
    static void onIoChanged(void *data, uint32_t id, void *area, uint32_t)
    {
        if (id == SPA_IO_Position)
            static_cast<MonitorCapture *>(data)->m_position = static_cast<spa_io_position *>(area);
    }
    static void onProcess(void *data)
    {
        auto *self = static_cast<MonitorCapture *>(data);
        pw_buffer *b = pw_stream_dequeue_buffer(self->m_stream);
        if (!b)
            return;
        const spa_data &d = b->buffer->datas[0];
        const spa_io_position *position = self->m_position;
        if (d.data && position) {
            self->m_quantum = position->clock.duration;
            self->m_heard(static_cast<const float *>(SPA_PTROFF(d.data, d.chunk->offset, void)),
                          d.chunk->size / sizeof(float), position->clock.position);
        }
        pw_stream_queue_buffer(self->m_stream, b);
    }

    Heard m_heard;
    pw_thread_loop *m_loop = nullptr;
    pw_context *m_context = nullptr;
    pw_core *m_core = nullptr;
    pw_stream *m_stream = nullptr;
    spa_hook m_listener{};
    std::atomic<spa_io_position *> m_position = nullptr;
    std::atomic<std::uint64_t> m_quantum = 0;
};

// Keeps the last few 200 ms windows of a sink's monitor. On a loaded machine a window
// may miss a few cycles, which lowers both tones alike; the fullest of a few windows is
// the one to judge by.
class SinkMeter {
public:
    explicit SinkMeter(const QString &sink)
        : m_capture(sink, [this](const float *samples, std::uint32_t count, std::uint64_t) { collect(samples, count); })
    {
    }

    // The tones in the last full window; zeros before one.
    Tones last() const
    {
        std::lock_guard guard(m_lock);
        // Asked in a tight loop: each window is measured once.
        if (m_measured != m_count) {
            m_lastTones = m_windows.empty() ? Tones{} : measure(m_windows.back());
            m_measured = m_count;
        }
        return m_lastTones;
    }
    double amplitude1k() const { return last().at1k; }

    // The tones of the fullest of `count` windows that begin after now; nullopt when
    // they do not come.
    std::optional<Tones> fullest(int count = 4) const
    {
        const int from = windows();
        if (!test::waitUntil([&] { return windows() >= from + count + 1; }, 10000))
            return std::nullopt;
        std::lock_guard guard(m_lock);
        Tones best;
        for (std::size_t k = m_windows.size() - std::size_t(count); k < m_windows.size(); ++k) {
            const Tones t = measure(m_windows[k]);
            if (t.at125 >= best.at125)
                best = t;
        }
        return best;
    }
    int windows() const { return m_count; }
    // Samples heard that were not numbers or infinite.
    int nonFinite() const { return m_nonFinite; }

private:
    static constexpr std::size_t kKept = 8;

    static double amplitude(const std::vector<float> &window, double frequency)
    {
        return toneAmplitude(window.data(), window.size(), frequency);
    }
    static Tones measure(const std::vector<float> &window) { return {amplitude(window, 1000), amplitude(window, 125)}; }

    void collect(const float *samples, std::uint32_t count)
    {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!std::isfinite(samples[i]))
                ++m_nonFinite;
            m_collecting.push_back(samples[i]);
            if (m_collecting.size() == kWindow) {
                std::lock_guard guard(m_lock);
                m_windows.push_back(std::move(m_collecting));
                if (m_windows.size() > kKept)
                    m_windows.pop_front();
                m_collecting = {};
                ++m_count;
            }
        }
    }

    mutable std::mutex m_lock;
    std::vector<float> m_collecting;
    std::deque<std::vector<float>> m_windows;
    std::atomic<int> m_count = 0;
    std::atomic<int> m_nonFinite = 0;
    mutable int m_measured = 0;
    mutable Tones m_lastTones;
    // Last: its data thread stops before the rest goes.
    MonitorCapture m_capture;
};

double db(double ratio)
{
    return 20 * std::log10(ratio);
}

EQSettings cutAt1k(bool enabled)
{
    std::vector<float> gains(10, 0.0f);
    gains[5] = -12;
    return EQSettings{enabled, gains};
}

QJsonArray pwDump(const test::HeadlessPipeWire &pipewire)
{
    return QJsonDocument::fromJson(pipewire.run(QStringLiteral("pw-dump"), {}).value_or(QByteArray())).array();
}

// The node id of the test player's output stream, 0 when there is none.
int playerStream(const test::HeadlessPipeWire &pipewire)
{
    for (const QJsonValue &object : pwDump(pipewire)) {
        const QJsonValue props = object[QStringLiteral("info")][QStringLiteral("props")];
        if (object[QStringLiteral("type")].toString() == QLatin1String("PipeWire:Interface:Node")
            && props[QStringLiteral("media.class")].toString() == QLatin1String("Stream/Output/Audio")
            && props[QStringLiteral("application.name")].toString() == QLatin1String("tap_test_player"))
            return object[QStringLiteral("id")].toInt();
    }
    return 0;
}

// target.object of every subject in the "default" metadata.
QHash<int, QString> metadataTargets(const test::HeadlessPipeWire &pipewire)
{
    QHash<int, QString> found;
    for (const QJsonValue &object : pwDump(pipewire)) {
        if (object[QStringLiteral("type")].toString() != QLatin1String("PipeWire:Interface:Metadata")
            || object[QStringLiteral("props")][QStringLiteral("metadata.name")].toString() != QLatin1String("default"))
            continue;
        for (const QJsonValue &entry : object[QStringLiteral("metadata")].toArray()) {
            if (entry[QStringLiteral("key")].toString() == QLatin1String("target.object"))
                found.insert(entry[QStringLiteral("subject")].toInt(), entry[QStringLiteral("value")].toVariant().toString());
        }
    }
    return found;
}

// "from>to" for each link between two nodes, by node name.
QSet<QString> nodeLinks(const test::HeadlessPipeWire &pipewire)
{
    const QJsonArray objects = pwDump(pipewire);
    QHash<int, QString> names;
    for (const QJsonValue &object : objects) {
        if (object[QStringLiteral("type")].toString() == QLatin1String("PipeWire:Interface:Node"))
            names.insert(object[QStringLiteral("id")].toInt(),
                         object[QStringLiteral("info")][QStringLiteral("props")][QStringLiteral("node.name")].toString());
    }
    QSet<QString> links;
    for (const QJsonValue &object : objects) {
        if (object[QStringLiteral("type")].toString() != QLatin1String("PipeWire:Interface:Link"))
            continue;
        const QJsonValue info = object[QStringLiteral("info")];
        links.insert(names.value(info[QStringLiteral("output-node-id")].toInt()) + QLatin1Char('>')
                     + names.value(info[QStringLiteral("input-node-id")].toInt()));
    }
    return links;
}

// Whether `parent` has started the sound keeper: a child of it runs the keeper's program.
// The keeper holds the moves it was told and gives them back once its parent is gone.
bool keeperStartedBy(qint64 parent)
{
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs);
    return std::any_of(pids.cbegin(), pids.cend(), [parent](const QString &pid) {
        if (!QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().endsWith(QLatin1String("velta-sound-keeper")))
            return false;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        // pid (comm) state ppid ...: the name may hold spaces, so read after its ')'.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        return fields.size() > 1 && fields[1].toLongLong() == parent;
    });
}

bool namesASinkOfOurs(const QHash<int, QString> &entries)
{
    return std::any_of(entries.begin(), entries.end(),
                       [](const QString &value) { return value.startsWith(QLatin1String("velta.equalizer.")); });
}

// A headless PipeWire whose default sink is "altavoces", a private session bus, and the
// test player on both.
class TapGraphTest : public ::testing::Test {
protected:
    // The player plays before the tap is asked for, so no "unavailable" warning may come,
    // also while the tap still looks up the player's process.
    void SetUp() override
    {
        pipewire = std::make_unique<test::HeadlessPipeWire>(pulse);
        if (!pipewire->isRunning())
            GTEST_SKIP() << "a headless PipeWire could not start: " << qPrintable(pipewire->error());
        ASSERT_GE(pipewire->addNullSink(QStringLiteral("altavoces")), 0);
        ASSERT_TRUE(pipewire->setDefaultSink(QStringLiteral("altavoces")));
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), pipewire->runtimeDir());
        env.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), pipewire->runtimeDir());
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), pipewire->busAddress());
        // The player's data thread is real-time, as a desktop player's is.
        env.insert(QStringLiteral("PIPEWIRE_CONFIG_NAME"), QStringLiteral("client-rt.conf"));
        bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(pipewire->busAddress(), QStringLiteral("tap-test")));
        ASSERT_TRUE(bus->isConnected());
    }

    void startPlayer(const QString &api, const QString &sound, const QString &amplitude)
    {
        player.setProcessEnvironment(env);
        player.start(QStringLiteral(VELTA_TAP_TEST_PLAYER), {api, kPlayerName, sound, amplitude});
        ASSERT_TRUE(player.waitForStarted(5000));
        ASSERT_TRUE(player.waitForReadyRead(5000)) << player.readAllStandardError().constData();
    }

    void TearDown() override
    {
        if (player.state() != QProcess::NotRunning) {
            player.kill();
            player.waitForFinished(2000);
        }
        bus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("tap-test"));
        pipewire.reset();
    }

    test::HeadlessPipeWire::Pulse pulse = test::HeadlessPipeWire::Pulse::On;
    std::unique_ptr<test::HeadlessPipeWire> pipewire;
    QProcessEnvironment env;
    std::unique_ptr<QDBusConnection> bus;
    QProcess player;
};

class PipeWireTapTest : public TapGraphTest, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override
    {
        TapGraphTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // 1 kHz in the cut band, 125 Hz far from it.
        startPlayer(QString::fromLatin1(GetParam()), QStringLiteral("1000,125"), QStringLiteral("0.25"));
        if (HasFatalFailure())
            return;

        meter = std::make_unique<SinkMeter>(QStringLiteral("altavoces"));
        ASSERT_TRUE(test::waitUntil([&] { return meter->amplitude1k() > 0.2; }, 20000))
            << "the player is not heard: " << meter->amplitude1k();
        // Not the first window that hears it: that one may have begun before the sound.
        const std::optional<Tones> heard = meter->fullest(8);
        ASSERT_TRUE(heard);
        base = *heard;
    }

    // Waits for a window in which 1 kHz is `cut` dB from where it was at the start and
    // 125 Hz where it was. On a loaded machine some windows miss a few cycles and read
    // low; a wrong filter, a missing channel or a direct copy beside ours never gives
    // such a window.
    bool hears(const SinkMeter &m, double cut, int timeoutMs = 20000) const
    {
        return test::waitUntil(
            [&] {
                const Tones t = m.last();
                return std::abs(db(t.at1k / base.at1k) - cut) < 1 && std::abs(db(t.at125 / base.at125)) < 1;
            },
            timeoutMs);
    }
    std::string levels(const SinkMeter &m) const
    {
        const Tones t = m.last();
        return QStringLiteral("1 kHz %1 dB, 125 Hz %2 dB")
            .arg(db(t.at1k / base.at1k), 0, 'f', 2)
            .arg(db(t.at125 / base.at125), 0, 'f', 2)
            .toStdString();
    }

    // The tap alone in a process, equalizing the player at the default sink until it is
    // killed with SIGKILL.
    void equalizeInAProbeAndKillIt()
    {
        QProcess probe;
        // However the test ends, the probe does not outlive it.
        const auto stopProbe = qScopeGuard([&] {
            probe.kill();
            probe.waitForFinished(2000);
        });
        probe.setProcessEnvironment(env);
        probe.start(QStringLiteral(VELTA_TAP_PROBE), {kMusic, QStringLiteral("-12")});
        ASSERT_TRUE(probe.waitForStarted(5000));
        // A fresh process under the sanitizers on a loaded machine needs a while to connect.
        ASSERT_TRUE(hears(*meter, -12, 30000)) << levels(*meter) << probe.readAllStandardError().constData();
        // Killed only once its keeper runs: a keeper still starting when the probe dies
        // gives the sound back only after its own start.
        ASSERT_TRUE(test::waitUntil([&] { return keeperStartedBy(probe.processId()); }, 30000))
            << "no sound keeper started by the probe";
        test::signalChild(probe, SIGKILL);
        probe.waitForFinished(2000);
    }

    void TearDown() override
    {
        meter.reset();
        TapGraphTest::TearDown();
    }

    std::unique_ptr<SinkMeter> meter;
    Tones base;
};

TEST_P(PipeWireTapTest, AnalysesWithoutTouchingTheSoundAndEqualizesInsteadOfIt)
{
    ProcessTap tap(SystemNowPlayingObserver::processLookup(*bus));
    // The first start may come before the player's process or stream is known: it must
    // retry by itself.
    tap.follow(kMusic, EQSettings::disabledFlat());
    ASSERT_TRUE(test::waitUntil([&] { return tap.running(); }, 20000));
    ASSERT_TRUE(test::waitUntil([&] { return tap.spectrum().snapshot().levels[2] > 0.02f; }, 5000))
        << tap.spectrum().snapshot().levels[2];
    EXPECT_TRUE(hears(*meter, 0)) << levels(*meter);

    // Equalizing: 1 kHz comes out 12 dB lower, 125 Hz as it was. A direct copy of the
    // player reaching the sink beside ours would keep 1 kHz near its level.
    tap.follow(kMusic, cutAt1k(true));
    ASSERT_TRUE(tap.running());
    ASSERT_TRUE(hears(*meter, -12)) << levels(*meter);
    EXPECT_GT(tap.spectrum().snapshot().levels[2], 0.02f);

    // Off again: the player's own sound is back, untouched.
    tap.follow(kMusic, cutAt1k(false));
    EXPECT_TRUE(hears(*meter, 0)) << levels(*meter);
}

TEST_P(PipeWireTapTest, ANewDefaultSinkGetsTheEqualizedSound)
{
    ProcessTap tap(SystemNowPlayingObserver::processLookup(*bus));
    tap.follow(kMusic, cutAt1k(true));
    ASSERT_TRUE(hears(*meter, -12)) << levels(*meter);

    ASSERT_GE(pipewire->addNullSink(QStringLiteral("auriculares")), 0);
    SinkMeter other(QStringLiteral("auriculares"));
    ASSERT_TRUE(pipewire->setDefaultSink(QStringLiteral("auriculares")));
    ASSERT_TRUE(hears(other, -12)) << levels(other) << "; "
                                   << QStringList(nodeLinks(*pipewire).values()).join(QLatin1Char(' ')).toStdString();
    // Nothing of the player is left on the old sink.
    const std::optional<Tones> old = meter->fullest();
    ASSERT_TRUE(old);
    EXPECT_LT(old->at1k, base.at1k / 100);
    EXPECT_LT(old->at125, base.at125 / 100);
}

// With no other sink the session manager makes the tap's private sink the default: the
// tap must not follow it, or it rebuilds around itself without end.
TEST_P(PipeWireTapTest, ItsOwnSinkIsNeverFollowedAsTheOutput)
{
    ProcessTap tap(SystemNowPlayingObserver::processLookup(*bus));
    tap.follow(kMusic, cutAt1k(true));
    ASSERT_TRUE(hears(*meter, -12)) << levels(*meter);
    meter.reset();
    ASSERT_TRUE(pipewire->removeNode(QStringLiteral("altavoces")));
    auto filters = [&] {
        static const QRegularExpression name(QStringLiteral("node.name = \"(velta\\.tap\\.[^\"]*)\""));
        QStringList found;
        const QString listing = QString::fromUtf8(
            pipewire->run(QStringLiteral("pw-cli"), {QStringLiteral("ls"), QStringLiteral("Node")}).value_or(QByteArray()));
        for (const QRegularExpressionMatch &m : name.globalMatch(listing))
            found << m.captured(1);
        return found;
    };
    test::waitUntil([] { return false; }, 1500);
    const QStringList settled = filters();
    ASSERT_EQ(settled.size(), 1) << settled.join(QLatin1Char(' ')).toStdString();
    test::waitUntil([] { return false; }, 1500);
    EXPECT_EQ(filters().join(QLatin1Char(' ')).toStdString(), settled.join(QLatin1Char(' ')).toStdString());
    EXPECT_TRUE(tap.running());
}

// The tap in a process of its own, killed while equalizing: PipeWire removes what it
// made and the player is heard untouched again.
TEST_P(PipeWireTapTest, KillingTheTapGivesTheSoundBack)
{
    ASSERT_NO_FATAL_FAILURE(equalizeInAProbeAndKillIt());
    EXPECT_TRUE(hears(*meter, 0)) << levels(*meter);
    // Nothing is left that sends the player to a sink that is gone.
    EXPECT_TRUE(test::waitUntil([&] { return !namesASinkOfOurs(metadataTargets(*pipewire)); }, 5000))
        << QStringList(metadataTargets(*pipewire).values()).join(QLatin1Char(' ')).toStdString();
}

// The user sent the player to a second output: equalizing plays it on the default output,
// and it goes back to the second one when the equalizer goes off and when the equalizing
// process is killed.
TEST_P(PipeWireTapTest, APlayerSentToAnotherOutputGetsItBack)
{
    ASSERT_GE(pipewire->addNullSink(QStringLiteral("segunda")), 0);
    int stream = 0;
    ASSERT_TRUE(test::waitUntil([&] { return (stream = playerStream(*pipewire)) > 0; }, 5000));
    ASSERT_TRUE(pipewire->run(QStringLiteral("pw-metadata"), {QStringLiteral("-n"), QStringLiteral("default"),
                                                               QString::number(stream), QStringLiteral("target.object"),
                                                               QStringLiteral("segunda"), QStringLiteral("Spa:String")}));
    SinkMeter second(QStringLiteral("segunda"));
    ASSERT_TRUE(hears(second, 0)) << levels(second);
    auto backOnTheSecond = [&] {
        return hears(second, 0) && test::waitUntil([&] { return metadataTargets(*pipewire).value(stream) == QLatin1String("segunda"); }, 5000)
            && !namesASinkOfOurs(metadataTargets(*pipewire));
    };
    {
        ProcessTap tap(SystemNowPlayingObserver::processLookup(*bus));
        tap.follow(kMusic, cutAt1k(true));
        ASSERT_TRUE(hears(*meter, -12)) << levels(*meter);
        tap.follow(kMusic, cutAt1k(false));
        EXPECT_TRUE(backOnTheSecond()) << levels(second) << ", target " << metadataTargets(*pipewire).value(stream).toStdString();
    }

    ASSERT_NO_FATAL_FAILURE(equalizeInAProbeAndKillIt());
    EXPECT_TRUE(backOnTheSecond()) << levels(second) << ", target " << metadataTargets(*pipewire).value(stream).toStdString();
}

// One sample that is not a number, from a broken decoder: the equalized sound stays a
// sound, at its level.
TEST_P(PipeWireTapTest, ANaNFromThePlayerDoesNotSilenceTheEqualizer)
{
    ProcessTap tap(SystemNowPlayingObserver::processLookup(*bus));
    tap.follow(kMusic, cutAt1k(true));
    ASSERT_TRUE(hears(*meter, -12)) << levels(*meter);
    player.readAllStandardOutput();
    player.write("n");
    ASSERT_TRUE(test::waitUntil([&] { return player.canReadLine() && player.readLine() == "nan\n"; }, 5000));
    // A second: its sound has reached the sink and gone.
    const int from = meter->windows();
    ASSERT_TRUE(test::waitUntil([&] { return meter->windows() >= from + 5; }, 10000));
    EXPECT_EQ(meter->nonFinite(), 0);
    EXPECT_TRUE(hears(*meter, -12, 1000)) << levels(*meter);
}

INSTANTIATE_TEST_SUITE_P(Players, PipeWireTapTest, ::testing::Values("pulse", "pipewire"));

// Frames between the player's clicks: longer than any delay worth measuring, so a click
// is never taken for the one before it.
constexpr std::uint64_t kClickPeriod = 32768;

// Where the test player's clicks arrive on a sink's monitor. Each leaves the player where
// the graph's clock is a multiple of the period, so the clock where it is heard, modulo
// the period, is how long it took: frames, whatever the machine's load.
class ClickMeter {
public:
    explicit ClickMeter(const QString &sink)
        : m_capture(sink, [this](const float *samples, std::uint32_t count, std::uint64_t clock) {
            collect(samples, count, clock);
        })
    {
    }

    // The shortest delay of `count` clicks heard from now on; nullopt when they do not
    // come. A cycle lost on a loaded machine only ever makes a click later.
    std::optional<std::uint64_t> delay(int count = 3) const
    {
        const int from = m_count;
        // The first one may have been on its way before now.
        if (!test::waitUntil([&] { return m_count >= from + 1 + count; }, 20000))
            return std::nullopt;
        std::lock_guard guard(m_lock);
        return *std::min_element(m_delays.end() - count, m_delays.end());
    }
    std::uint64_t quantum() const { return m_capture.quantum(); }

private:
    void collect(const float *samples, std::uint32_t count, std::uint64_t clock)
    {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (std::abs(samples[i]) > 0.1f) {
                std::lock_guard guard(m_lock);
                m_delays.push_back((clock + i) % kClickPeriod);
                if (m_delays.size() > 16)
                    m_delays.pop_front();
                ++m_count;
            }
        }
    }

    mutable std::mutex m_lock;
    std::deque<std::uint64_t> m_delays;
    std::atomic<int> m_count = 0;
    MonitorCapture m_capture;
};

class PipeWireTapLatencyTest : public TapGraphTest {
protected:
    PipeWireTapLatencyTest() { pulse = test::HeadlessPipeWire::Pulse::Off; }
};

// Equalizing sends the player through a sink and a filter of ours before the real sink:
// that detour may cost at most one cycle of the graph over the player's own way there.
TEST_F(PipeWireTapLatencyTest, EqualizingDelaysTheSoundByAtMostOneCycle)
{
    startPlayer(QStringLiteral("pipewire"), QStringLiteral("clicks:%1").arg(kClickPeriod), QStringLiteral("0.5"));
    ClickMeter clicks(QStringLiteral("altavoces"));
    const std::optional<std::uint64_t> direct = clicks.delay();
    ASSERT_TRUE(direct) << "the player's clicks are not heard";

    ProcessTap tap(SystemNowPlayingObserver::processLookup(*bus));
    // Flat: the clicks come through unchanged.
    tap.follow(kMusic, EQSettings{true, std::vector<float>(10, 0.0f)});
    auto detoured = [&] {
        const QSet<QString> links = nodeLinks(*pipewire);
        // Node names, or the beginnings of them.
        auto any = [&](const QString &from, const QString &to) {
            return std::any_of(links.begin(), links.end(), [&](const QString &link) {
                return link.section(QLatin1Char('>'), 0, 0).startsWith(from)
                    && link.section(QLatin1Char('>'), 1).startsWith(to);
            });
        };
        return any(QStringLiteral("tap_test_player"), QStringLiteral("velta.equalizer."))
            && any(QStringLiteral("velta.tap."), QStringLiteral("altavoces"))
            && !any(QStringLiteral("tap_test_player"), QStringLiteral("altavoces"));
    };
    ASSERT_TRUE(test::waitUntil(detoured, 20000))
        << QStringList(nodeLinks(*pipewire).values()).join(QLatin1Char(' ')).toStdString();
    const std::optional<std::uint64_t> equalized = clicks.delay();
    ASSERT_TRUE(equalized) << "the equalized clicks are not heard";

    const std::uint64_t quantum = clicks.quantum();
    const auto added = std::int64_t(*equalized) - std::int64_t(*direct);
    RecordProperty("quantum", int(quantum));
    RecordProperty("direct", int(*direct));
    RecordProperty("equalized", int(*equalized));
    EXPECT_LE(added, std::int64_t(quantum)) << "direct " << *direct << " frames, equalized " << *equalized
                                            << " frames, a cycle is " << quantum;
}


// 20 ms windows of a sink's monitor: 1 kHz falls exactly on a bin, and a window that
// holds even half a window of unfiltered sound stands out from the equalized level.
class BurstMeter {
public:
    static constexpr std::size_t kShort = 960;

    explicit BurstMeter(const QString &sink)
        : m_capture(sink, [this](const float *samples, std::uint32_t count, std::uint64_t) { collect(samples, count); })
    {
    }
    // The loudest 1 kHz of the windows since the last reset().
    double loudest() const { return m_loudest; }
    double last() const { return m_last; }
    void reset() { m_loudest = 0; }
    int windows() const { return m_count; }
    bool waitWindows(int count) const
    {
        const int from = m_count;
        return test::waitUntil([&] { return m_count >= from + count; }, 10000);
    }

private:
    void collect(const float *samples, std::uint32_t count)
    {
        for (std::uint32_t i = 0; i < count; ++i) {
            m_collecting[m_filled++] = samples[i];
            if (m_filled < kShort)
                continue;
            m_filled = 0;
            const double level = toneAmplitude(m_collecting.data(), kShort, 1000);
            m_last = level;
            if (level > m_loudest)
                m_loudest = level;
            ++m_count;
        }
    }

    std::array<float, kShort> m_collecting{};
    std::size_t m_filled = 0;
    std::atomic<double> m_loudest = 0;
    std::atomic<double> m_last = 0;
    std::atomic<int> m_count = 0;
    MonitorCapture m_capture;
};

// The links of the test player's stream and of the tap's filters: the player has one
// path to the sink, through the equalizer, and there is one filter.
QString equalizedPathFault(const test::HeadlessPipeWire &pipewire, const QString &sink)
{
    const QSet<QString> links = nodeLinks(pipewire);
    QStringList fault;
    QSet<QString> filters;
    bool filterPlays = false;
    for (const QString &link : links) {
        const QString from = link.section(QLatin1Char('>'), 0, 0), to = link.section(QLatin1Char('>'), 1);
        if (from == QLatin1String("tap_test_player") && !to.startsWith(QLatin1String("velta.equalizer.")))
            fault << QStringLiteral("player straight to ") + to;
        if (from.startsWith(QLatin1String("velta.tap.")))
            filters.insert(from);
        filterPlays = filterPlays || (from.startsWith(QLatin1String("velta.tap.")) && to == sink);
    }
    if (!filterPlays)
        fault << QStringLiteral("no filter plays on ") + sink;
    if (filters.size() > 1)
        fault << QStringLiteral("%1 filters").arg(filters.size());
    const QString listing = QString::fromUtf8(
        pipewire.run(QStringLiteral("pw-cli"), {QStringLiteral("ls"), QStringLiteral("Node")}).value_or(QByteArray()));
    if (const qsizetype nodes = listing.count(QStringLiteral("node.name = \"velta.tap.")); nodes != 1)
        fault << QStringLiteral("%1 filter nodes").arg(nodes);
    return fault.join(QStringLiteral("; "));
}

// The whole chain a person uses: the store follows the player over MPRIS and routes it
// through the real tap on a headless PipeWire.
class EqualizedPlayerTest : public TapGraphTest {
protected:
    EqualizedPlayerTest() { pulse = test::HeadlessPipeWire::Pulse::Off; }

    void SetUp() override
    {
        TapGraphTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        startPlayer(QStringLiteral("pipewire"), QStringLiteral("1000"), QStringLiteral("0.25"));
        if (HasFatalFailure())
            return;
        meter = std::make_unique<BurstMeter>(QStringLiteral("altavoces"));
        ASSERT_TRUE(test::waitUntil([&] { return meter->last() > 0.2; }, 20000)) << "the player is not heard";
        ASSERT_TRUE(meter->waitWindows(10));
        base = meter->last();
    }
    void TearDown() override
    {
        meter.reset();
        TapGraphTest::TearDown();
    }
    // Waits until the sink hears 1 kHz `cut` dB from where it was.
    bool hearsCut(double cut, int timeoutMs = 20000) const
    {
        return test::waitUntil([&] { return std::abs(db(meter->last() / base) - cut) < 1; }, timeoutMs);
    }
    std::string level() const { return QString::number(db(meter->last() / base), 'f', 2).toStdString(); }

    // Made before PipeWire, whose runtime folder is then the one in effect.
    test::TempHome home;
    JsonFileDefaults defaults{JsonFileDefaults::standardFilePath()};
    test::FakeMotionSettings motion;
    test::FakeLoginItem loginItem;
    Preferences prefs{defaults, motion, loginItem};
    std::unique_ptr<BurstMeter> meter;
    double base = 0;
};

// Pausing keeps the equalized route, so the first moments of a resume are filtered too.
TEST_F(EqualizedPlayerTest, ResumingNeverPlaysUnfiltered)
{
    // No lyrics service: the lookups fail, which is not what is tested.
    test::ExpectedQtWarning noLyrics{QStringLiteral("LRCLIB"), test::ExpectedQtWarning::Presence::Allowed};
    LyricsProvider provider(home.cacheHome() + QStringLiteral("/lyrics"), QUrl(QStringLiteral("http://127.0.0.1:9")), 500);
    NowPlayingStore store(*bus, provider, defaults, prefs);
    store.start();
    ASSERT_TRUE(test::waitUntil([&] { return store.source() && store.info().isPlaying; }, 10000));
    store.setEqualizer(cutAt1k(true));
    ASSERT_TRUE(hearsCut(-12)) << level();
    meter->reset();
    // Half the cycles keep the stream, half close it and open a new one.
    for (int cycle = 0; cycle < 6; ++cycle) {
        player.write(cycle % 2 ? "P" : "p");
        ASSERT_TRUE(test::waitUntil([&] { return !store.info().isPlaying; }, 5000)) << "cycle " << cycle;
        // Long enough for anything a pause changes in the graph to be done.
        ASSERT_TRUE(meter->waitWindows(50));
        player.write(cycle % 2 ? "R" : "r");
        ASSERT_TRUE(test::waitUntil([&] { return store.info().isPlaying; }, 5000)) << "cycle " << cycle;
        // Long past a poll and a rebuilt route.
        ASSERT_TRUE(meter->waitWindows(25));
    }
    RecordProperty("loudest_db", QString::number(db(meter->loudest() / base), 'f', 1).toStdString());
    EXPECT_LT(db(meter->loudest() / base), -6) << "an unfiltered burst reached the sink";
    EXPECT_TRUE(hearsCut(-12, 5000)) << level();
}

// Quick toggles end with the player on one equalized path, through one filter.
TEST_F(EqualizedPlayerTest, QuickTogglesEndOnOnePath)
{
    ProcessTap tap(SystemNowPlayingObserver::processLookup(*bus));
    tap.follow(kMusic, cutAt1k(true));
    ASSERT_TRUE(hearsCut(-12)) << level();
    auto filterNode = [&] {
        const QSet<QString> links = nodeLinks(*pipewire);
        for (const QString &link : links)
            if (link.startsWith(QLatin1String("velta.tap.")))
                return link.section(QLatin1Char('>'), 0, 0);
        return QString();
    };
    const QString filter = filterNode();
    ASSERT_FALSE(filter.isEmpty());
    for (int toggle = 0; toggle < 50; ++toggle) {
        test::waitUntil([] { return false; }, 100);
        tap.follow(kMusic, cutAt1k(toggle % 2 == 1));
    }
    ASSERT_TRUE(tap.equalizing());
    QString fault;
    EXPECT_TRUE(test::waitUntil([&] { return (fault = equalizedPathFault(*pipewire, QStringLiteral("altavoces"))).isEmpty(); }, 10000))
        << fault.toStdString();
    EXPECT_TRUE(hearsCut(-12)) << level();
    // The same filter node all along.
    EXPECT_EQ(filterNode().toStdString(), filter.toStdString());
    // And it stays so.
    test::waitUntil([] { return false; }, 2000);
    EXPECT_EQ(equalizedPathFault(*pipewire, QStringLiteral("altavoces")).toStdString(), "");
    EXPECT_TRUE(hearsCut(-12, 2000)) << level();

    // A second path made behind the tap's back, as a session manager's unfinished move
    // leaves one, goes again.
    ASSERT_TRUE(pipewire->run(QStringLiteral("pw-link"), {QStringLiteral("tap_test_player:output_FL"),
                                                          QStringLiteral("altavoces:playback_FL")}));
    EXPECT_TRUE(test::waitUntil([&] { return (fault = equalizedPathFault(*pipewire, QStringLiteral("altavoces"))).isEmpty(); }, 10000))
        << fault.toStdString();
    EXPECT_TRUE(hearsCut(-12)) << level();
}


// A player whose sound comes from a child process of the one that owns its name, as
// browsers play: its streams are found, and equalized.
TEST_F(TapGraphTest, AStreamOfTheOwnersChildIsThePlayers)
{
    startPlayer(QStringLiteral("child:pipewire"), QStringLiteral("1000"), QStringLiteral("0.25"));
    BurstMeter meter(QStringLiteral("altavoces"));
    ASSERT_TRUE(test::waitUntil([&] { return meter.last() > 0.2; }, 20000)) << "the player is not heard";
    ASSERT_TRUE(meter.waitWindows(10));
    const double heard = meter.last();
    ProcessTap tap(SystemNowPlayingObserver::processLookup(*bus));
    tap.follow(kMusic, cutAt1k(true));
    EXPECT_TRUE(test::waitUntil([&] { return std::abs(db(meter.last() / heard) + 12) < 1; }, 20000))
        << db(meter.last() / heard) << " dB";
}

// The equalizer's sink is no device of the person's: turning it on and off leaves the
// default output and input where the session manager had them: with no microphone at all,
// with a sound card's output and microphone (properties and priorities as ALSA declares
// them) beside the saved default, and once that saved default is unplugged.
TEST_F(TapGraphTest, TheEqualizerNeverBecomesADefaultDevice)
{
    startPlayer(QStringLiteral("pipewire"), QStringLiteral("1000"), QStringLiteral("0.25"));
    ProcessTap tap(SystemNowPlayingObserver::processLookup(*bus));
    const auto playsInto = [&](const QString &sink) {
        const QSet<QString> links = nodeLinks(*pipewire);
        return std::any_of(links.begin(), links.end(), [&](const QString &link) {
            return link.startsWith(QLatin1String("tap_test_player>")) && link.section(QLatin1Char('>'), 1).startsWith(sink);
        });
    };
    // Once the player's stream has moved, the session manager has weighed our sink.
    const auto toggle = [&](bool on) {
        tap.follow(kMusic, cutAt1k(on));
        return test::waitUntil([&] { return tap.running() && playsInto(QStringLiteral("velta.equalizer.")) == on; }, 20000);
    };
    using Defaults = std::pair<std::string, std::string>; // output, input
    const auto defaults = [&] {
        return Defaults{pipewire->defaultSink().toStdString(), pipewire->defaultSource().toStdString()};
    };

    // Without a microphone the session manager offers a sink's monitor as the input: the
    // speakers' stays, never ours.
    const Defaults before = defaults();
    ASSERT_EQ(before.first, "altavoces");
    for (bool on : {true, false, true}) {
        ASSERT_TRUE(toggle(on)) << on;
        EXPECT_EQ(defaults(), before) << "equalizer " << on;
    }

    const QString card = QStringLiteral("alsa_output.pci-0000_00_1f.3.analog-stereo");
    const QString microphone = QStringLiteral("alsa_input.pci-0000_00_1f.3.analog-stereo");
    const QMap<QString, QString> device{{QStringLiteral("device.api"), QStringLiteral("alsa")},
                                       {QStringLiteral("device.class"), QStringLiteral("sound")},
                                       {QStringLiteral("node.description"), QStringLiteral("Audio interno")}};
    QMap<QString, QString> output = device, input = device;
    output.insert({{QStringLiteral("priority.session"), QStringLiteral("1009")},
                   {QStringLiteral("priority.driver"), QStringLiteral("1009")}});
    input.insert({{QStringLiteral("media.class"), QStringLiteral("Audio/Source")},
                  {QStringLiteral("priority.session"), QStringLiteral("2009")},
                  {QStringLiteral("priority.driver"), QStringLiteral("2009")}});
    ASSERT_GE(pipewire->addNullSink(card, output), 0);
    ASSERT_GE(pipewire->addNullSink(microphone, input), 0);
    ASSERT_TRUE(test::waitUntil([&] { return pipewire->defaultSource() == microphone; }, 5000)) << qPrintable(pipewire->defaultSource());
    for (bool on : {false, true}) {
        ASSERT_TRUE(toggle(on)) << on;
        EXPECT_EQ(defaults(), (Defaults{"altavoces", microphone.toStdString()})) << "equalizer " << on;
    }

    // The saved default unplugged while equalizing: the card takes over, and the tap follows.
    ASSERT_TRUE(pipewire->removeNode(QStringLiteral("altavoces")));
    ASSERT_TRUE(test::waitUntil([&] { return pipewire->defaultSink() == card; }, 5000)) << qPrintable(pipewire->defaultSink());
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const QSet<QString> links = nodeLinks(*pipewire);
            return std::any_of(links.begin(), links.end(), [&](const QString &link) {
                return link.startsWith(QLatin1String("velta.tap.")) && link.endsWith(QLatin1Char('>') + card);
            });
        },
        20000));
    EXPECT_EQ(defaults(), (Defaults{card.toStdString(), microphone.toStdString()}));
}

} // namespace
} // namespace velta
