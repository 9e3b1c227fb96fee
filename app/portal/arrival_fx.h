#pragma once

#include "portal/portal_receiver.h"
#include "portal/portal_transition.h"

#include <QColor>
#include <QPointF>
#include <QSizeF>

#include <cstdint>
#include <vector>

class QPainter;

namespace velta {

// The easing and spring curves of the arrival animation, all of an elapsed fraction or time.
namespace ArrivalCurves {
double clamp01(double x);
double ease(double x);   // in-out cubic
double smooth(double x); // smoothstep
double out(double x, double k);
// The unit step response of a damped spring, 0 before x = 0.
double spring(double x, double response, double damping);
double fadeOut(double x);
} // namespace ArrivalCurves

// The motion and the drawings of one arrival: the fixed geometry of the screen and the card,
// and for any elapsed time t (seconds) where the card is, how the screen shakes and what the
// transition draws behind and in front of the card. Everything is a function of t alone, so
// any frame can be drawn on its own; particles take their randomness from rand().
// View coordinates: origin at the top-left of the screen, y downwards.
struct ArrivalFX {
    portal::PortalTransition transition = portal::PortalTransition::ink;
    PortalReceiver::Side side = PortalReceiver::Side::left;
    QPointF target;
    QPointF notch;
    QSizeF size;     // the screen
    QSizeF cardSize; // the card face

    struct CardState {
        QPointF position;
        double scale = 1;
        double stretch = 1;
        double rotation = 0; // degrees
        double flip = 0;     // degrees around the vertical axis
        double opacity = 1;
        double reveal = 1;
        double chroma = 0;
        QColor glow = Qt::transparent;
        double glowAmount = 0;
        double titleOpacity = 0;
    };
    struct Blob {
        QPointF centre;
        double radius = 0;
    };

    CardState card(double t, bool reduceMotion) const;
    QPointF shake(double t) const;
    QPointF flight(double p, double lift) const;
    QPointF planePoint(double p) const;
    std::vector<Blob> inkBlobs(double t) const;

    // Per-particle randomness in [0, 1): the same particle and salt always give the same value.
    static double rand(std::uint64_t k, std::uint64_t salt);

    // What the background and foreground layers draw for t (none under reduced motion).
    void drawBackground(QPainter &painter, double t) const;
    void drawForeground(QPainter &painter, double t) const;

    void drawInk(QPainter &painter, double t) const;
    void drawPlaneTrail(QPainter &painter, double t) const;
    void drawPlane(QPainter &painter, double t) const;
    void drawVolcanoBack(QPainter &painter, double t) const;
    void drawMountain(QPainter &painter, double t) const;
    void drawEmbers(QPainter &painter, double t) const;
    void drawRainbow(QPainter &painter, double t) const;
    void drawSparkles(QPainter &painter, double t) const;
    void drawNotchGulp(QPainter &painter, double t) const;

    // The counts of the particle systems, fixed so that every frame costs the same.
    static constexpr int inkStream = 16, inkSplash = 11, inkSpray = 14, trailDots = 60, smokePuffs = 22,
                         lavaBlobs = 60, embers = 160, trailSparkles = 70, burstStars = 14;
    // The card is swallowed at this time; the notch glow is gone a little later.
    static constexpr double swallowed = 3.4, glowEnds = 3.5;
};

} // namespace velta
