#pragma once

#include "wallpapers/wallpaper.h"

#include <QImage>
#include <QPointF>
#include <QSizeF>

#include <cstdint>
#include <vector>

class QPainter;

// The six styles drawn from the canvas size and a time only: no images, no state, no
// randomness between frames, so two screens showing one style at one moment draw the
// same picture at their sizes. Plain functions, so tests and the still-picture tool
// draw any instant.
namespace velta::WallpaperRenderer {

// Seconds since 1 January 2001 00:00 UTC, the time the styles are written against.
double timeNow();

// One frame of `style` over (0, 0, size) at time t. An empty size draws nothing.
void draw(QPainter &painter, Wallpaper style, QSizeF size, double t);
QImage render(Wallpaper style, QSize size, double t);

// How much smaller than the canvas a live frame of `style` is drawn before it is smoothed
// up to it: the styles made only of soft gradients look the same from a quarter of the
// size; the ones with sharp edges are drawn at full size.
int liveScale(Wallpaper style);
// One live frame over all of `frame`, drawn at the style's live scale. `scratch` holds
// the smaller canvas from frame to frame.
void drawLive(QImage &frame, Wallpaper style, double t, QImage &scratch);

// The pieces tests look at.
struct Star {
    QPointF centre;
    double radius = 0;
    double opacity = 0; // at the given time
};
// The star hash: a draw in [0, 1) for star seed `seed` and key `key`.
double starDraw(std::uint64_t seed, std::uint64_t key);
Star star(int index, QSizeF size, double t);
// The radii of the rings of "ondas", innermost first.
std::vector<double> ringRadii(QSizeF size, double t);
// The top edge of tide band 0…3 of "mareas" at x.
double bandY(int band, double x, QSizeF size, double t);
// A live "marmol" frame (an RGB32 image) with its lines laid on one pixel at a time: the
// live frame lays them on in blocks and must come out the same.
void drawMarmolOneByOne(QImage &frame, double t);

} // namespace velta::WallpaperRenderer
