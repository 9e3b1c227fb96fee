// Software frames of the full-screen lyrics stage at 1440 × 900 with 40 lines, in process
// CPU time (every thread: what the stage hands to workers or Qt's pool counts too): the
// whole view (as drawn when the moving background steps, or while paused), the lyric list
// (as drawn while it scrolls) and the sung line alone (as drawn between steps while a
// word fills). bench/playing.py measures the real program's mix of them.
#include "frame_bench_support.h"
#include "music/lyrics_provider.h"
#include "lyrics/lyrics_stage_view.h"
#include "music/now_playing_store.h"
#include "platform/linux/files/json_file_defaults.h"
#include "shell/preferences.h"

#include <QApplication>
#include <QBuffer>
#include <QDBusConnection>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>
#include <QUrl>

#include <benchmark/benchmark.h>

using namespace velta;

namespace {

ArtworkBytes artwork()
{
    return bench::gradientArtwork(600, QColor(230, 90, 30), QColor(60, 30, 220));
}

struct Stage : bench::BenchSettings {
    LyricsProvider provider{dir.filePath(QStringLiteral("lyrics")), QUrl(QStringLiteral("http://127.0.0.1:9"))};
    NowPlayingStore store{QDBusConnection::sessionBus(), provider, defaults, prefs};

    explicit Stage(bool playing)
    {
        const NowPlayingInfo info{"Luz de agosto", "Los Faros", "Verano", 200, 61, playing, artwork()};
        // The lyrics come from the cache, as they would on a second play.
        QString lrc;
        for (int i = 0; i < 40; ++i)
            lrc += QStringLiteral("[%1:%2.00]línea número %3 de una canción que se canta despacio\n")
                       .arg(i * 5 / 60, 2, 10, QLatin1Char('0'))
                       .arg(i * 5 % 60, 2, 10, QLatin1Char('0'))
                       .arg(i + 1);
        QDir().mkpath(provider.cacheDir());
        QFile file(provider.cacheDir() + u'/'
                   + LyricsProvider::fileName(LyricsProvider::cacheKey(QStringLiteral("Luz de agosto"),
                                                                       QStringLiteral("Los Faros"),
                                                                       QStringLiteral("Verano"), 200)));
        file.open(QIODevice::WriteOnly);
        file.write(lrc.toUtf8());
        file.close();
        store.update(info, ScriptablePlayer::music);
        QElapsedTimer waited;
        waited.start();
        while (!store.lyrics() && waited.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
};

enum class Part { whole, list, sungLine };

void renderFrames(benchmark::State &state, bool playing, Part part)
{
    Stage stage(playing);
    LyricsStageView view(stage.store, stage.prefs, {});
    view.resize(1440, 900);
    QElapsedTimer waited;
    waited.start();
    while (!view.artworkReady() && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    // What the stage makes on workers (its laid-out lines, the background, the blurred
    // lines) comes before the frames measured.
    for (int pass = 0; pass < 4; ++pass) {
        view.render(&image, {}, {}, QWidget::DrawChildren);
        waited.restart();
        while (view.picturesPending() && waited.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    const std::size_t sung = stage.store.lyrics() ? stage.store.lyrics()->lineIndex(61).value_or(0) : 0;
    const QRect area = part == Part::whole ? view.rect()
        : part == Part::list               ? view.layout(view.size(), 1).lyrics.toAlignedRect()
                                           : view.lineRect(sung).adjusted(-5, -5, 5, 5).toAlignedRect();
    for (auto _ : state) {
        view.render(&image, area.topLeft(), QRegion(area), QWidget::DrawChildren);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["pixels"] = double(area.width()) * area.height();
}

} // namespace

static void BM_StageWholePlaying(benchmark::State &state)
{
    renderFrames(state, true, Part::whole);
}
BENCHMARK(BM_StageWholePlaying)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

static void BM_StageWholePaused(benchmark::State &state)
{
    renderFrames(state, false, Part::whole);
}
BENCHMARK(BM_StageWholePaused)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

static void BM_StageListScrolling(benchmark::State &state)
{
    renderFrames(state, true, Part::list);
}
BENCHMARK(BM_StageListScrolling)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

static void BM_StageSungLine(benchmark::State &state)
{
    renderFrames(state, true, Part::sungLine);
}
BENCHMARK(BM_StageSungLine)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

int main(int argc, char **argv)
{
    return bench::runOffscreen(argc, argv);
}
