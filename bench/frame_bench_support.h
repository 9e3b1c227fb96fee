#pragma once
// What the frame benchmarks share: settings stand-ins that keep motion on and never
// touch the login items, and artwork as a player hands it over.
#include "models/now_playing_info.h"
#include "platform/login_item.h"
#include "platform/motion_settings.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

namespace velta::bench {

struct StillMotion final : MotionSettings {
    bool reduceMotion() const override { return false; }
};

struct NoLoginItem final : LoginItem {
    bool isEnabled() const override { return false; }
    bool setEnabled(bool) override { return false; }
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

} // namespace velta::bench
