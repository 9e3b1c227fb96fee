// A large artwork arriving with a track (a 9 MB progressive JPEG, a 6 MB PNG) while the
// music page and the full-screen lyrics stage show: the longest turn of the main thread's
// event loop until every view has it, against a bound of 50 ms. Measured, never asserted.
#include "frame_bench_support.h"
#include "island/music_page.h"
#include "lyrics/lyrics_stage_view.h"
#include "music/lyrics_provider.h"
#include "music/now_playing_store.h"

#include <QBuffer>
#include <QDBusConnection>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <functional>

using namespace velta;

namespace {

// Noise does not compress: the bytes stay as large as a real scan's.
QByteArray encoded(QSize size, const char *format, bool progressive, int quality)
{
    QImage noise(size, QImage::Format_RGB32);
    for (int y = 0; y < noise.height(); ++y)
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(noise.scanLine(y)), noise.width());
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.setProgressiveScanWrite(progressive);
    writer.write(noise);
    return bytes;
}

struct Views : bench::BenchSettings {
    LyricsProvider provider{dir.filePath(QStringLiteral("lyrics")), QUrl(QStringLiteral("http://127.0.0.1:9"))};
    NowPlayingStore store{QDBusConnection::sessionBus(), provider, defaults, prefs};
    MusicPage page{store, prefs};
    LyricsStageView stage{store, prefs, {}};
};

void arrive(const char *label, const QByteArray &bytes, int track)
{
    Views views;
    views.page.resize(278, int(MusicPage::contentHeight));
    views.stage.resize(1440, 900);
    views.page.show();
    views.stage.show();
    // Waits, without spinning, until `done` or 20 s.
    auto waitFor = [](const std::function<bool()> &done) {
        QEventLoop loop;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (done())
                loop.quit();
        });
        check.start(10);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
    };
    // The views' own first frames come before the artwork does.
    QTimer::singleShot(200, [] {});
    waitFor([&, start = QDateTime::currentMSecsSinceEpoch()] {
        return !views.stage.picturesPending() && QDateTime::currentMSecsSinceEpoch() - start > 300;
    });

    qint64 longest = 0;
    QElapsedTimer sinceLast;
    QTimer tick;
    tick.setInterval(0);
    // The views draw what changes as their windows would, in turns of their own.
    QObject::connect(&tick, &QTimer::timeout, [&] { longest = std::max(longest, sinceLast.restart()); });
    // The bytes as a player's answer holds them, copied before the clock starts.
    NowPlayingInfo info{"Ruido " + std::to_string(track), "Banda", "", 200, 3, false,
                        ArtworkBytes(bytes.begin(), bytes.end())};
    QElapsedTimer wall;
    wall.start();
    sinceLast.start();
    tick.start();
    views.store.update(std::move(info), ScriptablePlayer::music);
    waitFor([&] {
        return !views.store.artwork().isNull() && views.stage.artworkReady() && !views.stage.picturesPending();
    });
    tick.stop();
    std::printf("%s (%.1f MB): every view had it after %lld ms; longest main-thread turn %lld ms (bound 50 ms: %s)\n",
                label, bytes.size() / 1e6, wall.elapsed(), longest, longest <= 50 ? "within" : "NOT within");
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QByteArray jpeg = encoded(QSize(3000, 3000), "jpeg", true, 97);
    const QByteArray png = encoded(QSize(1300, 1300), "png", false, 0);
    for (int run = 0; run < 3; ++run) {
        arrive("progressive JPEG", jpeg, 2 * run);
        arrive("PNG", png, 2 * run + 1);
    }
    return 0;
}
