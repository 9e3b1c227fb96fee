// The island's drawing cost and what it costs while it rests.
#include "island/island_controller.h"
#include "island/island_root_view.h"
#include "island/island_window.h"
#include "platform/linux/json_file_defaults.h"
#include "platform/login_item.h"
#include "platform/motion_settings.h"
#include "platform/pointer_state.h"
#include "settings/modules.h"
#include "settings/preferences.h"

#include <QApplication>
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

struct StillMotion final : MotionSettings {
    bool reduceMotion() const override { return false; }
};
struct NoLoginItem final : LoginItem {
    bool isEnabled() const override { return false; }
    bool setEnabled(bool) override { return false; }
};
struct AwayPointer final : PointerState {
    QPointF position() const override { return {5, 800}; }
    bool leftButtonDown() const override { return false; }
};

struct Island {
    QTemporaryDir dir;
    JsonFileDefaults defaults{dir.filePath(QStringLiteral("defaults.json"))};
    StillMotion motion;
    NoLoginItem loginItem;
    Preferences prefs{defaults, motion, loginItem};
    Modules modules{defaults};
    AwayPointer pointer;
    IslandController controller{{}, modules, prefs, pointer, NotchMetrics{190, 24, false}};
};

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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
BENCHMARK(BM_ExpandedFrame)->Unit(benchmark::kMicrosecond);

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
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const double before = cpuSeconds();
        // A plain event loop, as the application runs it: no polling of our own.
        QEventLoop loop;
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
        cpu += cpuSeconds() - before;
        wall += double(clock.nsecsElapsed()) / 1e9;
    }
    state.counters["cpu_percent"] = 100 * cpu / wall;
    state.counters["paints_per_s"] = counter.paints / wall;
}
BENCHMARK(BM_IdleRestingIsland)->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
