// One frame of the lid effect's overlay at 1440 x 900, drawn in software while the lid
// moves (the fold changes every frame, as at 60 Hz). Goal: well under 8 ms.
#include "hinge/hinge_controller.h"
#include "hinge/holo_layer_view.h"
#include "frame_bench_support.h"

#include <QApplication>
#include <QPainter>

#include <benchmark/benchmark.h>

using namespace velta;

namespace {

QImage screenshot()
{
    QImage image(1440, 900, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgb(x % 256, y % 256, (x ^ y) % 256);
    }
    return image;
}

void BM_HoloFrame(benchmark::State &state)
{
    const QImage sharp = screenshot();
    HoloLayerView view;
    view.resize(sharp.size());
    view.setImages(sharp, HingeController::frost(sharp, 12), HingeController::frost(sharp, 40));
    QImage target(sharp.size(), QImage::Format_RGB32);
    double fold = 0;
    for (auto _ : state) {
        fold = fold >= 40 ? 0.5 : fold + 0.5;
        view.update(fold, 110, 0.19);
        QPainter painter(&target);
        view.paintFrame(painter);
        painter.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}
// The frame may be drawn on several threads: the CPU column counts them all.
BENCHMARK(BM_HoloFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The picture's two blurred copies, made once per capture.
void BM_HoloFrost(benchmark::State &state)
{
    const QImage sharp = screenshot();
    for (auto _ : state) {
        benchmark::DoNotOptimize(HingeController::frost(sharp, 12));
        benchmark::DoNotOptimize(HingeController::frost(sharp, 40));
    }
}
BENCHMARK(BM_HoloFrost)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return bench::runOffscreen(argc, argv);
}
