#pragma once

// What the renderer's styles share: the palette, gradient and pixel helpers; and the
// marble style, drawn in wallpaper_marmol.cpp.

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QSizeF>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <numbers>
#include <utility>
#include <vector>

namespace velta::WallpaperRenderer {

inline constexpr double pi = std::numbers::pi;

inline QColor rgb8(int r, int g, int b)
{
    return QColor(r, g, b);
}

inline const QColor blue = rgb8(10, 100, 255);
inline const QColor light = rgb8(92, 160, 255);
inline const QColor pale = rgb8(196, 222, 255);
inline const QColor deep = rgb8(0, 62, 200);
inline const QColor ink = rgb8(4, 18, 46);
inline const QColor night = rgb8(1, 6, 18);

inline QColor unit(double r, double g, double b)
{
    return QColor::fromRgbF(float(r), float(g), float(b));
}

inline QColor withOpacity(QColor c, double opacity)
{
    c.setAlphaF(float(c.alphaF() * opacity));
    return c;
}

inline void background(QPainter &p, QSizeF size, QPointF from, QPointF to, std::initializer_list<std::pair<double, QColor>> stops)
{
    QLinearGradient g(from, to);
    for (const auto &[at, colour] : stops)
        g.setColorAt(at, colour);
    p.fillRect(QRectF(QPointF(0, 0), size), g);
}

// A premultiplied colour over one opaque pixel: the colour plus what it lets through.
[[gnu::always_inline]] inline void blendOver(quint32 &pixel, quint32 over)
{
    const quint32 keep = 255 - (over >> 24);
    quint32 rb = (pixel & 0xff00ff) * keep;
    rb = ((rb + ((rb >> 8) & 0xff00ff) + 0x800080) >> 8) & 0xff00ff;
    quint32 g = ((pixel >> 8) & 0xff) * keep;
    g = ((g + (g >> 8) + 0x80) >> 8) & 0xff;
    pixel = 0xff000000 | ((over & 0xffffff) + (rb | g << 8));
}

inline quint32 premultiplied(float r, float g, float b, float a)
{
    const auto byte = [](float v) { return quint32(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
    return byte(a) << 24 | byte(r * a) << 16 | byte(g * a) << 8 | byte(b * a);
}

// A background that changes only from top to bottom, one colour per row, as `paint`
// draws it over a canvas of `size`: painted into a single column, so the colours are
// the full drawing's, for the cost of one column.
inline std::vector<quint32> backgroundColumn(QSize size, const std::function<void(QPainter &)> &paint)
{
    QImage column(1, size.height(), QImage::Format_RGB32);
    {
        QPainter p(&column);
        paint(p);
    }
    std::vector<quint32> colours(static_cast<std::size_t>(size.height()));
    for (int y = 0; y < size.height(); ++y)
        colours[std::size_t(y)] = reinterpret_cast<const quint32 *>(column.constScanLine(y))[0];
    return colours;
}

// "marmol" with the painter, as the stills are drawn.
void marmol(QPainter &p, double W, double H, double t);
// "marmol" straight into an RGB32 image's pixels; `inBlocks` false lays each line on one
// pixel at a time.
void marmolPixels(QImage &frame, double t, bool inBlocks = true);

} // namespace velta::WallpaperRenderer
