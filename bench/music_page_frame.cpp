// One software frame of the open island's music page, with the track's title or with
// its lyrics being sung.
#include "island/music_page.h"
#include "frame_bench_support.h"
#include "music/lyrics_provider.h"
#include "lyrics/lyrics_view.h"
#include "music/now_playing_store.h"
#include "platform/linux/files/json_file_defaults.h"
#include "shell/preferences.h"

#include <QApplication>
#include <QBuffer>
#include <QDBusConnection>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>
#include <QUrl>

#include <benchmark/benchmark.h>

using namespace velta;

namespace {

// Artwork as a player hands it over: a 300 × 300 PNG.
ArtworkBytes artwork()
{
    return bench::gradientArtwork(300, QColor(200, 40, 90), QColor(30, 60, 200));
}

struct Page : bench::BenchSettings {
    // Never started: nothing reaches the bus or the lyrics service.
    LyricsProvider provider{dir.filePath(QStringLiteral("lyrics")), QUrl(QStringLiteral("http://127.0.0.1:9"))};
    NowPlayingStore store{QDBusConnection::sessionBus(), provider, defaults, prefs};

    Page()
    {
        // Paused, so every frame draws the same instant.
        store.setInfo(NowPlayingInfo{"Bésame mucho", "Consuelo Velázquez", "Disco", 215, 72, false, artwork()});
    }
};

template <typename Widget>
void renderFrames(benchmark::State &state, Widget &widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::black);
        widget.render(&image, {}, {}, QWidget::DrawChildren);
        benchmark::DoNotOptimize(image.constBits());
    }
}

} // namespace

// The page as the open island shows it at 1×: artwork, title, artist, bar and controls.
static void BM_MusicPageFrame(benchmark::State &state)
{
    Page page;
    MusicPage view(page.store, page.prefs);
    view.resize(278, int(MusicPage::contentHeight));
    renderFrames(state, view);
}
BENCHMARK(BM_MusicPageFrame)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// The lyric rows that take the title's place, mid-line with words half sung.
static void BM_LyricsRowsFrame(benchmark::State &state)
{
    Page page;
    const Lyrics lyrics = Lyrics::fromLrc("[01:10.00]<01:10.00>Bésame, <01:11.00>bésame <01:12.00>mucho\n"
                                          "[01:14.00]como si fuera esta noche la última vez");
    LyricsView view(page.store, page.prefs, lyrics);
    view.resize(228, 40);
    renderFrames(state, view);
}
BENCHMARK(BM_LyricsRowsFrame)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

int main(int argc, char **argv)
{
    return bench::runOffscreen(argc, argv);
}
