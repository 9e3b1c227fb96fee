// One frame of each animated-wallpaper style at 1440 × 900, drawn in software as the
// window draws it: the live frame, on a thread of Qt's global pool. The time is the
// whole process's CPU time, so work Qt hands to other threads counts too. At 30 frames
// a second a frame of t ms costs 3 × t % of a core.
#include "wallpapers/wallpaper_renderer.h"

#include <QGuiApplication>
#include <QImage>
#include <QSemaphore>
#include <QThreadPool>

#include <benchmark/benchmark.h>

using namespace velta;

namespace {

void frame(benchmark::State &state, Wallpaper style)
{
    QImage canvas(1440, 900, QImage::Format_RGB32);
    QImage scratch;
    double t = 820000000.0;
    // Waited for with a semaphore: waitForDone() also ends the pool's threads, and making
    // a new one for every frame is not what the window pays.
    QSemaphore drawn;
    for (auto _ : state) {
        QThreadPool::globalInstance()->start([&] {
            WallpaperRenderer::drawLive(canvas, style, t, scratch);
            drawn.release();
        });
        drawn.acquire();
        benchmark::DoNotOptimize(canvas.constBits());
        t += 1.0 / 30;
    }
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    for (Wallpaper w : allWallpapers)
        benchmark::RegisterBenchmark(("wallpaper_frame/" + rawValue(w).toStdString()).c_str(), frame, w)
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
