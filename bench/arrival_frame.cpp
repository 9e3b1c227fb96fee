// One frame of each arrival transition at 1440 x 900, drawn in software as the overlay draws
// it, stepping through the whole arrival at 60 Hz, with a 1 MB name offered as the title.
// The time is the process's CPU time.
#include "portal/arrival_overlay.h"
#include "portal/portal_transition.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <string>

using namespace velta;

namespace {

void frame(benchmark::State &state, portal::PortalTransition transition)
{
    ArrivalView::Setup setup{transition, PortalReceiver::Side::left, QPointF(900, 500), QPointF(720, 12),
                             QImage(), QString(1 << 20, QLatin1Char('a')), false};
    ArrivalView view(setup);
    view.resize(1440, 900);
    view.setFrozen(0.0);
    QImage target(1440, 900, QImage::Format_ARGB32_Premultiplied);
    double t = 0;
    for (auto _ : state) {
        t = t >= ArrivalOverlay::lifetime ? 0 : t + 1.0 / 60;
        target.fill(Qt::transparent);
        QPainter painter(&target);
        view.render(painter, t);
        painter.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    for (portal::PortalTransition transition : portal::allPortalTransitions)
        benchmark::RegisterBenchmark(("arrival_frame/" + std::string(portal::rawValue(transition))).c_str(), frame,
                                     transition)
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
