// The island's drawing cost and what it costs while it rests.
#include "audio/equalizer_bars_view.h"
#include "island/compact_island_view.h"
#include "island/island_controller.h"
#include "island/island_pages.h"
#include "island/island_root_view.h"
#include "island/island_window.h"
#include "platform/linux/files/json_file_defaults.h"
#include "frame_bench_support.h"
#include "music/lyrics_provider.h"
#include "music/now_playing_store.h"
#include "animation/frame_clock.h"
#include "platform/pointer_state.h"
#include "platform/session_events.h"
#include "shell/modules.h"
#include "shell/preferences.h"
#include "services/services.h"
#include "support/fake_hot_key_backend.h"
#include "support/memory_secret_store.h"

#include <QApplication>
#include <QBuffer>
#include <QDBusConnection>
#include <QPainter>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

using namespace velta;

namespace {

struct AwayPointer final : PointerState {
    QPointF position() const override { return {5, 800}; }
    bool leftButtonDown() const override { return false; }
};

struct Island : bench::BenchSettings {
    Modules modules{defaults};
    AwayPointer pointer;
    IslandController controller{{}, modules, prefs, pointer, NotchMetrics{190, 24, false}};
};

// The island with its stores, a track playing with its artwork, in the compact state.
struct PlayingIsland : bench::BenchSettings {
    Modules modules{defaults};
    AwayPointer pointer;
    test::MemorySecretStore secrets;
    SessionEvents sessionEvents;
    Services services{modules, Services::Environment{defaults, secrets, sessionEvents, prefs,
                                                     std::make_unique<test::FakeHotKeyBackend>(), dir.path(),
                                                     dir.path()}};
    // Never started: nothing reaches the bus or the lyrics service.
    LyricsProvider provider{dir.filePath(QStringLiteral("lyrics")), QUrl(QStringLiteral("http://127.0.0.1:9"))};
    NowPlayingStore store{QDBusConnection(QStringLiteral("velta-no-bus")), provider, defaults, prefs};
    IslandContext context{store, services, IslandPages{}};
    IslandController controller{{[this] { return !store.info().title.empty(); }, {}, nullptr}, modules, prefs,
                                pointer, NotchMetrics{190, 24, false}, IslandState::compact};

    PlayingIsland()
    {
        const QColor red(200, 40, 90);
        store.setInfo(NowPlayingInfo{"Canción", "Banda", "Disco", 215, 72, true, bench::gradientArtwork(300, red, red)});
    }
};

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop for a second per iteration, as the application runs it (no
// polling of our own), and gives the seconds of CPU and of wall time it took.
std::pair<double, double> idleSeconds(benchmark::State &state)
{
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const double before = cpuSeconds();
        QEventLoop loop;
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
        cpu += cpuSeconds() - before;
        wall += double(clock.nsecsElapsed()) / 1e9;
    }
    return {cpu, wall};
}

struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

} // namespace

// One frame of the open island at 1×, painted in software.
static void BM_ExpandedFrame(benchmark::State &state)
{
    Island island;
    IslandRootView view(island.controller);
    view.resize(422, 216);
    island.controller.toggle();
    view.finishAnimations();
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::transparent);
        view.render(&image, {}, {}, QWidget::DrawChildren);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_ExpandedFrame)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// A shown, resting island left alone: CPU time and repaints per second of waiting.
static void BM_IdleRestingIsland(benchmark::State &state)
{
    Island island;
    IslandWindow window(island.controller, ScreenInfo{{0, 0, 1440, 900}, {0, 24, 1440, 876}, {}, {}});
    window.show();
    island.controller.startTracking();
    QTest::qWait(300); // let the first paint and the set-up settle
    PaintCounter counter;
    window.rootView()->installEventFilter(&counter);
    const auto [cpu, wall] = idleSeconds(state);
    state.counters["cpu_percent"] = 100 * cpu / wall;
    state.counters["paints_per_s"] = counter.paints / wall;
}
BENCHMARK(BM_IdleRestingIsland)->Iterations(3)->Unit(benchmark::kMillisecond);

// One frame of the compact island with the artwork and moving bars, painted in software.
static void BM_CompactFrameWithBars(benchmark::State &state)
{
    PlayingIsland island;
    IslandRootView view(island.controller, &island.context);
    view.resize(422, 216);
    view.show();
    view.finishAnimations();
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::transparent);
        view.render(&image, {}, {}, QWidget::DrawChildren);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_CompactFrameWithBars)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// The compact island on screen while a track plays, left alone: CPU time, repaints of the
// island and of the bars, and frame-clock ticks per second of waiting.
static void BM_IdleCompactWhilePlaying(benchmark::State &state)
{
    PlayingIsland island;
    IslandWindow window(island.controller, ScreenInfo{{0, 0, 1440, 900}, {0, 24, 1440, 876}, {}, {}},
                        &island.context);
    window.show();
    QTest::qWait(1000); // the state change's motions end
    PaintCounter rootPaints;
    PaintCounter barPaints;
    window.rootView()->installEventFilter(&rootPaints);
    window.rootView()->compactView()->bars()->installEventFilter(&barPaints);
    const quint64 ticksBefore = FrameClock::shared().tickCount();
    const auto [cpu, wall] = idleSeconds(state);
    const double ticks = double(FrameClock::shared().tickCount() - ticksBefore);
    state.counters["cpu_percent"] = 100 * cpu / wall;
    state.counters["island_paints_per_s"] = rootPaints.paints / wall;
    state.counters["bar_paints_per_s"] = barPaints.paints / wall;
    state.counters["clock_ticks_per_s"] = ticks / wall;
}
BENCHMARK(BM_IdleCompactWhilePlaying)->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    return bench::runOffscreen(argc, argv);
}
