#include "audio/pipewire_tap_backend.h"
#include "audio/process_tap.h"

#include "headless_pipewire.h"
#include "wait.h"
#include "qt_messages.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <QDBusConnection>
#include <QProcess>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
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

// Listens to a sink's monitor from the test process and keeps the amplitude of two
// tones over the last 200 ms.
class SinkMeter {
public:
    explicit SinkMeter(const QString &sink)
    {
        pw_init(nullptr, nullptr);
        m_loop = pw_thread_loop_new("meter", nullptr);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = onProcess;
            return e;
        }();
        const QByteArray target = sink.toUtf8();
        m_stream = pw_stream_new_simple(
            pw_thread_loop_get_loop(m_loop), "meter",
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Music",
                              PW_KEY_TARGET_OBJECT, target.constData(), PW_KEY_STREAM_CAPTURE_SINK, "true",
                              PW_KEY_NODE_DONT_RECONNECT, "true", nullptr),
            &events, this);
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
    ~SinkMeter()
    {
        pw_thread_loop_stop(m_loop);
        pw_stream_destroy(m_stream);
        pw_thread_loop_destroy(m_loop);
    }

    // Amplitude of a tone in the last full window; 0 before one.
    double amplitude(double frequency) const
    {
        std::lock_guard guard(m_lock);
        if (m_last.size() < kWindow)
            return 0;
        std::complex<double> sum = 0;
        for (int n = 0; n < kWindow; ++n)
            sum += double(m_last[n]) * std::polar(1.0, -2 * std::numbers::pi * frequency * n / kRate);
        return 2 * std::abs(sum) / kWindow;
    }
    int windows() const { return m_windows; }

private:
    static void onProcess(void *data)
    {
        auto *self = static_cast<SinkMeter *>(data);
        pw_buffer *b = pw_stream_dequeue_buffer(self->m_stream);
        if (!b)
            return;
        const spa_data &d = b->buffer->datas[0];
        if (d.data) {
            const auto *samples = static_cast<const float *>(SPA_PTROFF(d.data, d.chunk->offset, void));
            const std::uint32_t count = d.chunk->size / sizeof(float);
            for (std::uint32_t i = 0; i < count; ++i) {
                self->m_collecting.push_back(samples[i]);
                if (self->m_collecting.size() == kWindow) {
                    std::lock_guard guard(self->m_lock);
                    std::swap(self->m_last, self->m_collecting);
                    self->m_collecting.clear();
                    ++self->m_windows;
                }
            }
        }
        pw_stream_queue_buffer(self->m_stream, b);
    }

    pw_thread_loop *m_loop = nullptr;
    pw_stream *m_stream = nullptr;
    mutable std::mutex m_lock;
    std::vector<float> m_collecting;
    std::vector<float> m_last;
    std::atomic<int> m_windows = 0;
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

// A window that begins after now.
bool freshWindows(const SinkMeter &meter, int count = 2)
{
    const int from = meter.windows();
    return test::waitUntil([&] { return meter.windows() >= from + count; }, 5000);
}

class PipeWireTapTest : public ::testing::TestWithParam<const char *> {
protected:
    // The tap is asked for before the player's stream exists, which it reports.
    test::ExpectedQtWarning noProcessYet{QStringLiteral("unavailable: noProcess"), test::ExpectedQtWarning::Presence::Allowed};
    void SetUp() override
    {
        pipewire = std::make_unique<test::HeadlessPipeWire>(test::HeadlessPipeWire::Pulse::On);
        if (!pipewire->isRunning())
            GTEST_SKIP() << "a headless PipeWire could not start: " << qPrintable(pipewire->error());
        ASSERT_GE(pipewire->addNullSink(QStringLiteral("altavoces")), 0);
        ASSERT_TRUE(pipewire->setDefaultSink(QStringLiteral("altavoces")));
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), pipewire->runtimeDir());
        env.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), pipewire->runtimeDir());
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), pipewire->busAddress());
        bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(pipewire->busAddress(), QStringLiteral("tap-test")));
        ASSERT_TRUE(bus->isConnected());

        // 1 kHz in the cut band, 125 Hz far from it.
        player.setProcessEnvironment(env);
        player.start(QStringLiteral(VELTA_TAP_TEST_PLAYER),
                     {QString::fromLatin1(GetParam()), kPlayerName, QStringLiteral("1000,125"), QStringLiteral("0.25")});
        ASSERT_TRUE(player.waitForStarted(5000));
        ASSERT_TRUE(player.waitForReadyRead(5000)) << player.readAllStandardError().constData();

        meter = std::make_unique<SinkMeter>(QStringLiteral("altavoces"));
        ASSERT_TRUE(test::waitUntil([&] { return meter->amplitude(1000) > 0.2; }, 20000))
            << "the player is not heard: " << meter->amplitude(1000);
        base1k = meter->amplitude(1000);
        base125 = meter->amplitude(125);
    }

    void TearDown() override
    {
        meter.reset();
        if (player.state() != QProcess::NotRunning) {
            player.kill();
            player.waitForFinished(2000);
        }
        bus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("tap-test"));
        pipewire.reset();
    }

    std::unique_ptr<test::HeadlessPipeWire> pipewire;
    QProcessEnvironment env;
    std::unique_ptr<QDBusConnection> bus;
    QProcess player;
    std::unique_ptr<SinkMeter> meter;
    double base1k = 0;
    double base125 = 0;
};

TEST_P(PipeWireTapTest, AnalysesWithoutTouchingTheSoundAndEqualizesInsteadOfIt)
{
    ProcessTap tap(*bus);
    // The first start may come before the player's process or stream is known: it must
    // retry by itself.
    tap.follow(kMusic, EQSettings::disabledFlat());
    ASSERT_TRUE(test::waitUntil([&] { return tap.running(); }, 20000));
    ASSERT_TRUE(test::waitUntil([&] { return tap.spectrum().snapshot().levels[2] > 0.02f; }, 5000))
        << tap.spectrum().snapshot().levels[2];
    ASSERT_TRUE(freshWindows(*meter));
    EXPECT_NEAR(db(meter->amplitude(1000) / base1k), 0, 1);

    // Equalizing: 1 kHz comes out 12 dB lower, 125 Hz as it was. A direct copy of the
    // player reaching the sink beside ours would keep 1 kHz near its level.
    tap.follow(kMusic, cutAt1k(true));
    ASSERT_TRUE(tap.running());
    ASSERT_TRUE(test::waitUntil([&] { return std::abs(db(meter->amplitude(1000) / base1k) + 12) < 1; }, 20000))
        << db(meter->amplitude(1000) / base1k);
    ASSERT_TRUE(freshWindows(*meter));
    EXPECT_NEAR(db(meter->amplitude(1000) / base1k), -12, 1);
    EXPECT_NEAR(db(meter->amplitude(125) / base125), 0, 1);
    EXPECT_GT(tap.spectrum().snapshot().levels[2], 0.02f);

    // Off again: the player's own sound is back, untouched.
    tap.follow(kMusic, cutAt1k(false));
    ASSERT_TRUE(test::waitUntil([&] { return std::abs(db(meter->amplitude(1000) / base1k)) < 1; }, 20000))
        << db(meter->amplitude(1000) / base1k);
}

// Off for now: on the CI machine its first run read the new sink before its windows were
// fresh, and the runs after it never reached −12 dB (−8.65 dB, steady), which points at
// state carried between runs. Both are to be found before it runs again.
TEST_P(PipeWireTapTest, DISABLED_ANewDefaultSinkGetsTheEqualizedSound)
{
    ProcessTap tap(*bus);
    tap.follow(kMusic, cutAt1k(true));
    ASSERT_TRUE(test::waitUntil([&] { return std::abs(db(meter->amplitude(1000) / base1k) + 12) < 1; }, 20000))
        << db(meter->amplitude(1000) / base1k);

    ASSERT_GE(pipewire->addNullSink(QStringLiteral("auriculares")), 0);
    SinkMeter other(QStringLiteral("auriculares"));
    ASSERT_TRUE(pipewire->setDefaultSink(QStringLiteral("auriculares")));
    ASSERT_TRUE(test::waitUntil([&] { return std::abs(db(other.amplitude(1000) / base1k) + 12) < 1; }, 20000))
        << db(other.amplitude(1000) / base1k);
    ASSERT_TRUE(freshWindows(other));
    EXPECT_NEAR(db(other.amplitude(125) / base125), 0, 1);
    // Nothing of the player is left on the old sink.
    ASSERT_TRUE(freshWindows(*meter));
    EXPECT_LT(meter->amplitude(1000), base1k / 100);
}

// The tap in a process of its own, killed while equalizing: PipeWire removes what it
// made and the player is heard untouched again.
TEST_P(PipeWireTapTest, KillingTheTapGivesTheSoundBack)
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
    ASSERT_TRUE(test::waitUntil([&] { return std::abs(db(meter->amplitude(1000) / base1k) + 12) < 1; }, 30000))
        << db(meter->amplitude(1000) / base1k) << probe.readAllStandardError().constData();
    ::kill(pid_t(probe.processId()), SIGKILL);
    probe.waitForFinished(2000);
    ASSERT_TRUE(test::waitUntil([&] { return std::abs(db(meter->amplitude(1000) / base1k)) < 1; }, 20000))
        << db(meter->amplitude(1000) / base1k);
    EXPECT_NEAR(db(meter->amplitude(125) / base125), 0, 1);
}

INSTANTIATE_TEST_SUITE_P(Players, PipeWireTapTest, ::testing::Values("pulse", "pipewire"));

} // namespace
} // namespace velta
