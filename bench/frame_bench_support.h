#pragma once
// What the frame benchmarks share: settings stand-ins that keep motion on and never
// touch the login items, artwork as a player hands it over, and an offscreen main.
#include "models/now_playing_info.h"
#include "platform/linux/files/json_file_defaults.h"
#include "platform/login_item.h"
#include "platform/motion_settings.h"
#include "shell/preferences.h"

#include <QApplication>
#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace velta::bench {

struct StillMotion final : MotionSettings {
    bool reduceMotion() const override { return false; }
};

struct NoLoginItem final : LoginItem {
    bool isEnabled() const override { return false; }
    bool setEnabled(bool) override { return false; }
};

// Preferences over a throw-away defaults file; a bench's rig derives from it, so these
// exist before the rig's own members.
struct BenchSettings {
    QTemporaryDir dir;
    JsonFileDefaults defaults{dir.filePath(QStringLiteral("defaults.json"))};
    StillMotion motion;
    NoLoginItem loginItem;
    Preferences prefs{defaults, motion, loginItem};
};

// A square PNG filled with a diagonal gradient (one colour when both are equal).
inline ArtworkBytes gradientArtwork(int side, const QColor &from, const QColor &to)
{
    QImage image(side, side, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, side, side);
    g.setColorAt(0, from);
    g.setColorAt(1, to);
    p.fillRect(image.rect(), g);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return ArtworkBytes(bytes.begin(), bytes.end());
}

// Runs the registered benchmarks in a widget application on the offscreen platform.
inline int runOffscreen(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace velta::bench
