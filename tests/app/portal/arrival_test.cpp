/*
 * Checks an animated card that arrives on screen, floats at a target point and is swallowed by the
 * notch, from the arithmetic up to the real window. ArrivalFX gives position, opacity and shape
 * for a time in seconds, so the first tests compare numbers at chosen moments. Later ones render
 * an ArrivalView at a frozen time and probe its pixels, often at points taken from the same
 * geometry. Blur, ribbon and liquid drawing are measured against slower references, and the last
 * tests place the card on screens and follow the overlay's window through several arrivals.
 */
#include "portal/arrival_fx.h"

#include "design/island_state.h"
#include "portal/arrival_card.h"
#include "portal/arrival_layers.h"
#include "portal/arrival_overlay.h"
#include "support/fake_motion_settings.h"
#include "wait.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QTest>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace velta {
namespace {

using portal::PortalTransition;
using Side = PortalReceiver::Side;
namespace C = ArrivalCurves;

constexpr double W = 1512, H = 982;

// Supplies one geometry for the numeric tests: a 1512 by 982 screen, the notch point at (756, 12),
// half the width across, and a 150 by 150 card. Expected values further down, such as (700, 500),
// come from these defaults.
ArrivalFX effect(PortalTransition transition, Side side = Side::left, QPointF target = {700, 500})
{
    return ArrivalFX{transition, side, target, QPointF(756, 12), QSizeF(W, H), QSizeF(150, 150)};
}

void expectPoint(QPointF actual, QPointF expected, double tolerance = 1e-9)
{
    EXPECT_NEAR(actual.x(), expected.x(), tolerance);
    EXPECT_NEAR(actual.y(), expected.y(), tolerance);
}

TEST(ArrivalCurves, MatchTheirDefinitions)
{
    EXPECT_EQ(C::clamp01(-1), 0);
    EXPECT_EQ(C::clamp01(2), 1);
    // ease is cubic at both ends: 4x³ gives 0.0625 at 0.25, and the mirrored half gives 0.9375 at
    // 0.75. smooth is x²(3 - 2x), so 0.15625 at 0.25, and out(0.5, 3) is 1 - 0.5³.
    EXPECT_DOUBLE_EQ(C::ease(0.25), 4 * 0.25 * 0.25 * 0.25);
    EXPECT_DOUBLE_EQ(C::ease(0.75), 1 - std::pow(0.5, 3) / 2);
    EXPECT_DOUBLE_EQ(C::smooth(0.25), 0.0625 * 2.5);
    EXPECT_DOUBLE_EQ(C::out(0.5, 3), 0.875);
    EXPECT_EQ(C::fadeOut(-1), 1);
    EXPECT_DOUBLE_EQ(C::fadeOut(0.25), 0.75);
    EXPECT_EQ(C::fadeOut(3), 0);
    // The ink card's spring: ζω₀ = 7.791149780902687, ω_d = 9.859597127112737.
    for (double x : {0.05, 0.2, 0.6}) {
        // Step response of an underdamped spring with response 0.5 and damping 0.62. ω₀ is 2π /
        // 0.5 ≈ 12.566; times 0.62 it gives the decay rate 7.791, and times √(1 - 0.62²) the
        // frequency 9.860. At x = 0 the product is 1, so the curve starts at 0.
        const double expected = 1 - std::exp(-7.791149780902687 * x) *
                                        (std::cos(9.859597127112737 * x) +
                                         7.791149780902687 / 9.859597127112737 * std::sin(9.859597127112737 * x));
        EXPECT_NEAR(C::spring(x, 0.5, 0.62), expected, 1e-12) << x;
    }
    EXPECT_EQ(C::spring(0, 0.5, 0.62), 0);
    EXPECT_EQ(C::spring(-1, 0.5, 0.62), 0);
}

TEST(ArrivalFX, RandIsAFixedHashInTheUnitInterval)
{
    // Exact results pin the hash itself: a different hash could pass the range check below and
    // still scatter things differently.
    EXPECT_DOUBLE_EQ(ArrivalFX::rand(0, 0x62E26), 0.9791);
    EXPECT_DOUBLE_EQ(ArrivalFX::rand(5, 0xB1FDE), 0.2918);
    EXPECT_DOUBLE_EQ(ArrivalFX::rand(69, 0x13C6E0), 0.9518);
    for (std::uint64_t k = 0; k < 500; ++k) {
        const double value = ArrivalFX::rand(k, 0xED528);
        EXPECT_GE(value, 0);
        EXPECT_LE(value, 0.9999);
    }
}

TEST(ArrivalFX, EachCardAppearsAtItsOwnTime)
{
    struct Case {
        PortalTransition transition;
        double t;
        double opacity;
    };
    // Ink, plane and volcano cards switch from hidden to opaque within a hundredth of a second, so
    // the times on both sides of the switch are tested. The rainbow card fades in evenly instead:
    // 0.075 of 0.15 s is half opacity.
    const Case cases[] = {
        {PortalTransition::ink, 0, 0},         {PortalTransition::ink, 0.98, 0},        {PortalTransition::ink, 0.99, 1},
        {PortalTransition::paperPlane, 0, 0},  {PortalTransition::paperPlane, 1.12, 0}, {PortalTransition::paperPlane, 1.13, 1},
        {PortalTransition::volcano, 0, 0},     {PortalTransition::volcano, 0.48, 0},    {PortalTransition::volcano, 0.49, 1},
        {PortalTransition::rainbow, 0, 0},     {PortalTransition::rainbow, 0.075, 0.5}, {PortalTransition::rainbow, 0.15, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(portal::rawValue(c.transition)) + " at " + std::to_string(c.t));
        EXPECT_NEAR(effect(c.transition).card(c.t, false).opacity, c.opacity, 1e-9);
    }
}

TEST(ArrivalFX, TransitionsHaveTheirShapesAtKeyMoments)
{
    // At 1.12 s the plane's card is turned 90 degrees, edge-on, just before it becomes visible.
    // Arriving from the other side mirrors the signs of both the flip and the tilt.
    const auto left = effect(PortalTransition::paperPlane, Side::left).card(1.12, false);
    EXPECT_DOUBLE_EQ(left.flip, 90);
    EXPECT_DOUBLE_EQ(left.rotation, -4);
    const auto right = effect(PortalTransition::paperPlane, Side::right).card(1.12, false);
    EXPECT_DOUBLE_EQ(right.flip, -90);
    EXPECT_DOUBLE_EQ(right.rotation, 4);

    const auto volcano = effect(PortalTransition::volcano).card(0.48, false);
    // The volcano's card waits 150 points below the bottom edge, at y = 1132. With a height of 150
    // even the unscaled card would be wholly off the screen there.
    expectPoint(volcano.position, QPointF(700, H + 150));
    EXPECT_DOUBLE_EQ(volcano.scale, 0.8);

    // The rainbow's card reaches its target at 0.9 s while still small and with its full colour
    // split, which has died away by 1.4 s.
    const auto landed = effect(PortalTransition::rainbow).card(0.9, false);
    expectPoint(landed.position, QPointF(700, 500));
    EXPECT_DOUBLE_EQ(landed.chroma, 16);
    EXPECT_DOUBLE_EQ(landed.scale, 0.6);
    EXPECT_NEAR(effect(PortalTransition::rainbow).card(1.4, false).chroma, 0, 1e-9);

    // Ink uncovers its card gradually: the card is already opaque at 1.0 s, but nothing of it is
    // revealed until later, and all of it is by 1.45 s.
    const auto ink = effect(PortalTransition::ink).card(1.0, false);
    EXPECT_DOUBLE_EQ(ink.scale, 0.72);
    EXPECT_DOUBLE_EQ(ink.reveal, 0);
    EXPECT_DOUBLE_EQ(effect(PortalTransition::ink).card(1.45, false).reveal, 1);
}

TEST(ArrivalFX, EveryCardFloatsThenIsSwallowedByTheNotch)
{
    for (PortalTransition transition : portal::allPortalTransitions) {
        SCOPED_TRACE(std::string(portal::rawValue(transition)));
        const ArrivalFX fx = effect(transition);
        // At 2.0 s the card bobs around its target: 2.5 · sin(1.04) is about 2.16, so y should be
        // near 502.16.
        const auto floating = fx.card(2.0, false);
        // The volcano's looser spring is still settling by a fraction of a point.
        EXPECT_NEAR(floating.position.y(), 500 + 2.5 * std::sin(2.6 * 0.4), 1.0);
        EXPECT_DOUBLE_EQ(floating.titleOpacity, 1);
        // Nothing is gulped at 2.85 itself.
        const auto before = fx.card(2.85, false);
        EXPECT_NEAR(before.position.x(), 700, 1e-9);
        EXPECT_DOUBLE_EQ(before.stretch, 1);
        // The end state must hold after the swallow is over, so a late frame at 5.0 s matches the
        // one at 3.4 s. The final scale is relative to the scale at 2.85 s, where the swallow
        // begins.
        for (double t : {3.4, 5.0}) {
            const auto gone = fx.card(t, false);
            expectPoint(gone.position, QPointF(756, 12));
            EXPECT_NEAR(gone.scale, 0.07 * fx.card(2.85, false).scale, 1e-4);
            EXPECT_NEAR(gone.opacity, 0, 1e-9);
            EXPECT_NEAR(gone.titleOpacity, 0, 1e-9);
        }
        // The title comes in later than the card, which by 1.3 s is already visible in all four
        // transitions.
        EXPECT_DOUBLE_EQ(fx.card(1.3, false).titleOpacity, 0);
    }
}

TEST(ArrivalFX, ReducedMotionOnlyFadesTheCardAtItsPlace)
{
    const ArrivalFX fx = effect(PortalTransition::volcano);
    // The times cover the start, both fades and the rest between them. The volcano is used because
    // its normal path moves and shakes the most, so leftover motion would show.
    for (double t : {0.0, 0.125, 1.0, 3.05, 3.3}) {
        const auto state = fx.card(t, true);
        expectPoint(state.position, QPointF(700, 500));
        EXPECT_EQ(state.titleOpacity, state.opacity);
        EXPECT_EQ(state.rotation, 0);
        EXPECT_EQ(state.glowAmount, 0);
    }
    // Halfway points of the two fades: in at 0.125 s and out at 3.05 s.
    EXPECT_DOUBLE_EQ(fx.card(0.125, true).opacity, 0.5);
    EXPECT_NEAR(fx.card(3.05, true).opacity, 0.5, 1e-9);
}

TEST(ArrivalFX, OnlyTheVolcanoShakes)
{
    const ArrivalFX volcano = effect(PortalTransition::volcano);
    // Sideways and vertical shaking run at different rates, 97 and 71, with the vertical amplitude
    // at 0.6 of the sideways one. Before and after the eruption the offset must be exactly
    // nothing, or the scene would stay displaced.
    expectPoint(volcano.shake(0.6), QPointF(14 * std::sin(97 * 0.6), 8.4 * std::cos(71 * 0.6)));
    expectPoint(volcano.shake(0.05), {});
    expectPoint(volcano.shake(1.5), {});
    for (PortalTransition other : {PortalTransition::ink, PortalTransition::paperPlane, PortalTransition::rainbow})
        expectPoint(effect(other).shake(0.6), {});
}

TEST(ArrivalFX, FlightsStartOffTheSideAndEndAtTheTarget)
{
    // A flight starts 70 points outside the chosen edge and 90 points above the target: 500 - 90 =
    // 410. For the target at y = 150 that would be 60, so the lower limit of 90 takes over.
    expectPoint(effect(PortalTransition::ink, Side::left).flight(0, 340), QPointF(-70, 410));
    expectPoint(effect(PortalTransition::ink, Side::right).flight(0, 340), QPointF(W + 70, 410));
    expectPoint(effect(PortalTransition::ink).flight(1, 340), QPointF(700, 500));
    // A target high on the screen: the start stays 90 points below the top edge.
    expectPoint(effect(PortalTransition::ink, Side::left, {400, 150}).flight(0, 170), QPointF(-70, 90));
    // The plane's loop runs between 0.38 and 0.72 and goes up.
    const ArrivalFX plane = effect(PortalTransition::paperPlane);
    // Outside the loop the plane follows the plain flight. At 0.55 it is halfway through the loop,
    // (0.55 - 0.38) / 0.34 = 0.5, where 1 - cos π is 2 and the plane is 236 points higher; y grows
    // downwards, hence the subtraction.
    expectPoint(plane.planePoint(0.3), plane.flight(0.3, 170));
    EXPECT_NEAR(plane.planePoint(0.55).y(), plane.flight(0.55, 170).y() - 118 * (1 - std::cos(2 * std::numbers::pi * 0.5)), 1e-9);
}

TEST(ArrivalFX, InkBlobsFollowTheirSchedule)
{
    const ArrivalFX fx = effect(PortalTransition::ink);
    EXPECT_TRUE(fx.inkBlobs(0).empty());
    EXPECT_EQ(fx.inkBlobs(0.033).size(), 2u) << "stream blob 1 joins after 0.032 s";
    EXPECT_EQ(fx.inkBlobs(0.9).size(), 16u) << "the splash has not begun";
    EXPECT_EQ(fx.inkBlobs(1.2).size(), 16u + 12u + 14u) << "stream, splash and spray";
    // Twelve is the splash alone, so the sixteen blobs of the stream have gone by now as well.
    EXPECT_EQ(fx.inkBlobs(1.8).size(), 12u) << "the spray is gone";
    EXPECT_TRUE(fx.inkBlobs(2.05).empty()) << "the splash has shrunk to nothing";
}

// Renders what the view shows at t, on a transparent screen-sized image.
QImage frame(const ArrivalView::Setup &setup, double t, QSize size = QSize(int(W), int(H)))
{
    ArrivalView view(setup);
    view.resize(size);
    view.setFrozen(t);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels; without this the checks for zero alpha would read
    // garbage.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    view.render(painter, t);
    return image;
}

ArrivalView::Setup setupFor(PortalTransition transition, QImage preview = {})
{
    // Target and notch repeat those of effect(), which lets tests ask ArrivalFX where something
    // should be and look at that pixel in the frame. The empty preview gives the 150 by 150 card,
    // and the last value leaves motion on.
    return {transition, Side::left, QPointF(700, 500), QPointF(756, 12), std::move(preview), QStringLiteral("foto.jpg"), false};
}

int alphaAt(const QImage &image, QPointF point)
{
    // The point is rounded to the nearest pixel and must lie inside the image.
    return qAlpha(image.pixel(point.toPoint()));
}

TEST(ArrivalView, DrawsEachTransitionAroundTheCardAndEndsClear)
{
    QImage red(400, 300, QImage::Format_RGB32);
    red.fill(QColor(220, 20, 20));
    for (PortalTransition transition : portal::allPortalTransitions) {
        SCOPED_TRACE(std::string(portal::rawValue(transition)));
        const auto setup = setupFor(transition, red);
        const QImage landed = frame(setup, 2.0);
        // Twenty points above the target is still well inside the card even while it bobs by a few
        // points. The colour limits are loose so that shading over the preview does not fail the
        // test.
        const QColor centre = landed.pixelColor(700, 500 - 20);
        EXPECT_GT(centre.red(), 150);
        EXPECT_LT(centre.green(), 90);
        EXPECT_EQ(alphaAt(landed, {W - 20, 20}), 0);
        const QImage gone = frame(setup, 3.55);
        EXPECT_EQ(alphaAt(gone, {700, 500}), 0);
        // The volcano's smoke lingers to the end; the rest is clear.
        if (transition != PortalTransition::volcano) {
            EXPECT_EQ(alphaAt(gone, {756, 12}), 0);
        }
    }
}

TEST(ArrivalView, DrawingsShowOnlyInTheirWindowsOfTime)
{
    // The notch glow between 3.15 and 3.5, brightest at 3.35.
    const auto ink = setupFor(PortalTransition::ink);
    // Eighteen points below the notch point, the glow must be absent just before its window opens
    // and clearly visible at its peak.
    EXPECT_EQ(alphaAt(frame(ink, 3.1), {756, 30}), 0);
    EXPECT_GT(alphaAt(frame(ink, 3.35), {756, 30}), 60);
    // The ink stream in flight, off the card.
    const ArrivalFX fx = effect(PortalTransition::ink);
    EXPECT_GT(alphaAt(frame(ink, 0.5), fx.inkBlobs(0.5).front().centre), 200);
    // At 1.2 the plane, fading, has become the card's rectangle around the target.
    const auto plane = setupFor(PortalTransition::paperPlane);
    const QImage unfolded = frame(plane, 1.2);
    // The card reaches 75 points from the target on every side. A probe 70 points out is therefore
    // inside its corner, and one at 90 and 95 points is outside.
    EXPECT_GT(alphaAt(unfolded, {700 - 70, 500 - 70}), 120);
    EXPECT_EQ(alphaAt(unfolded, {700 - 90, 500 - 95}), 0);
    // The volcano's mountain at the bottom, unless motion is reduced.
    auto volcano = setupFor(PortalTransition::volcano);
    // Five points above the bottom edge the mountain is solid. The same probe must be clear with
    // reduced motion, which leaves the card as the thing drawn.
    EXPECT_EQ(alphaAt(frame(volcano, 1.0), {700, H - 5}), 255);
    volcano.reduceMotion = true;
    const QImage reduced = frame(volcano, 1.0);
    EXPECT_EQ(alphaAt(reduced, {700, H - 5}), 0);
    EXPECT_GT(alphaAt(reduced, {700, 480}), 200) << "the card still shows";
    // The rainbow's bands trail behind its head.
    const auto rainbow = setupFor(PortalTransition::rainbow);
    const ArrivalFX arc = effect(PortalTransition::rainbow);
    // The head is at ease(0.8 / 0.9) ≈ 0.995 of the flight, so going back by 0.15 lands at about
    // 0.845, on the bands behind it.
    EXPECT_GT(alphaAt(frame(rainbow, 0.8), arc.flight(C::ease(0.8 / 0.9) - 0.15, 340)), 200);
    EXPECT_EQ(alphaAt(frame(rainbow, 2.2), arc.flight(0.5, 340)), 0);
}

// Three box passes along rows then columns, straight from their definition, one channel.
std::vector<double> referenceBlur(std::vector<double> plane, int w, int h, int radius)
{
    // Reads plane and writes to a separate buffer, then replaces plane, so a pass never reads
    // values it has already blurred.
    auto pass = [&](bool rows) {
        std::vector<double> out(plane.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double sum = 0;
                for (int d = -radius; d <= radius; ++d) {
                    const int xx = rows ? x + d : x, yy = rows ? y : y + d;
                    // Neighbours outside the image count as zero while the divisor stays 2r + 1,
                    // so edges fade: in a row of ones with radius 1, the first value becomes 2/3.
                    if (xx >= 0 && xx < w && yy >= 0 && yy < h)
                        sum += plane[std::size_t(yy * w + xx)];
                }
                out[std::size_t(y * w + x)] = sum / (2 * radius + 1);
            }
        plane = out;
    };
    for (int k = 0; k < 3; ++k) {
        pass(true);
        pass(false);
    }
    return plane;
}

TEST(ArrivalLayers, BlurIsThreeBoxPassesOverEveryChannelAndRowPadding)
{
    // Rows padded past the image's width, as in a part of a larger buffer.
    constexpr int w = 23, h = 17, stride = 32;
    struct Case {
        double sigma;
        int radius; // what three boxes of that variance make
    };
    // Three boxes of radius r have a variance of r(r + 1). For sigma 3 that must be near 9, which
    // gives r ≈ 2.54 and rounds to 3; sigma 1 gives 0.62, hence 1, and sigma 6 gives 5.52, hence
    // 6.
    for (const Case c : {Case{1.0, 1}, Case{3.0, 3}, Case{6.0, 6}}) {
        SCOPED_TRACE(c.sigma);
        // Each row takes 128 bytes, of which the image uses 92. The other 36 keep this marker
        // value, so a write past the row's end shows up in the last loop.
        std::vector<uchar> buffer(std::size_t(stride * 4 * h), 0x5a);
        // The image works directly on the buffer, which is declared first and so outlives it.
        QImage image(buffer.data(), w, h, stride * 4, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            // The inner block ends the painter before the pixels are read and blurred. The
            // rectangles differ in colour and place, so swapped channels or axes would be noticed.
            QPainter p(&image);
            p.fillRect(QRect(3, 4, 6, 5), QColor(200, 100, 40, 220));
            p.fillRect(QRect(14, 9, 4, 6), QColor(0, 0, 250, 250));
        }
        // One plane per byte of the pixel, from blue at index 0 to alpha at 3, copied before the
        // blur overwrites the image in place.
        std::vector<std::vector<double>> channels(4, std::vector<double>(std::size_t(w * h)));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < 4; ++k)
                    channels[std::size_t(k)][std::size_t(y * w + x)] = (image.pixel(x, y) >> (8 * k)) & 0xff;
        ArrivalLayers::blurImage(image, c.sigma);
        for (int k = 0; k < 4; ++k) {
            // The reference keeps fractions through all six passes while the image stores whole
            // bytes, so the comparison leaves a margin of 3 levels.
            const std::vector<double> expected = referenceBlur(channels[std::size_t(k)], w, h, c.radius);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_NEAR(double((image.pixel(x, y) >> (8 * k)) & 0xff), expected[std::size_t(y * w + x)], 3.0)
                        << "channel " << k << " at " << x << "," << y;
        }
        // Nothing spills into the padding.
        for (int y = 0; y < h; ++y)
            for (int x = w * 4; x < stride * 4; ++x)
                ASSERT_EQ(buffer[std::size_t(y * stride * 4 + x)], 0x5a);
    }
}

// Pixels at half opacity or more in one image and not the other.
int differing(const QImage &a, const QImage &b)
{
    // Both images must have the same size, since b is read at the coordinates of a. The inequality
    // of the two tests adds one for a pixel covered in exactly one image.
    int count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            count += (qAlpha(a.pixel(x, y)) >= 128) != (qAlpha(b.pixel(x, y)) >= 128);
    return count;
}

int covered(const QImage &image)
{
    // Serves as the base for the relative limits, so the permitted difference grows with the size
    // of the shape.
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(image.pixel(x, y)) >= 128;
    return count;
}

TEST(ArrivalLayers, RibbonCoversWhatARoundCappedStrokeDoes)
{
    std::vector<QPointF> arc;
    for (int i = 0; i <= 60; ++i)
        arc.emplace_back(40 + 5 * i, 200 - 120 * std::sin(i / 25.0));
    // Repeated points make segments of zero length, which have no direction to offset the edge
    // from; the ribbon must still come out whole at the start and in the middle.
    const std::vector<QPointF> repeated{{60, 60}, {60, 60}, {150, 90}, {150, 90}, {260, 70}};
    for (const auto &points : {arc, repeated}) {
        for (double half : {4.8, 20.0}) {
            SCOPED_TRACE(testing::Message() << points.size() << " points, " << half);
            QImage stroked(400, 300, QImage::Format_ARGB32_Premultiplied), filled = stroked;
            stroked.fill(Qt::transparent);
            filled.fill(Qt::transparent);
            {
                QPainterPath path(points.front());
                for (const QPointF &point : points)
                    path.lineTo(point);
                QPainter p(&stroked);
                p.setRenderHint(QPainter::Antialiasing);
                // The pen takes the full width and ribbon() the half width, hence the factor of 2.
                p.setPen(QPen(Qt::black, 2 * half, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
                p.drawPath(path);
            }
            {
                QPainter p(&filled);
                p.setRenderHint(QPainter::Antialiasing);
                p.setPen(Qt::NoPen);
                p.setBrush(Qt::black);
                // The outline can cross itself at bends and caps. Winding fill keeps such overlaps
                // solid, where the odd-even rule would leave holes.
                p.drawPolygon(ArrivalLayers::ribbon(points, half), Qt::WindingFill);
            }
            // Only the edge pixels and the joins' small bevels may differ.
            EXPECT_LE(differing(stroked, filled), 0.03 * covered(stroked));
        }
    }
}

// The liquid cut, made the slow way: the circles at full resolution, blurred, then cut.
QImage referenceLiquid(QSize size, const std::vector<ArrivalFX::Blob> &blobs, double blur)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // The colour does not matter here: the comparison looks at alpha, and the cut at half is
        // made by counting pixels of 128 or more.
        p.setBrush(Qt::black);
        for (const ArrivalFX::Blob &blob : blobs)
            p.drawEllipse(blob.centre, blob.radius, blob.radius);
    }
    // The blur value given to liquid() is twice the sigma, so 11 is compared with a sigma of 5.5.
    ArrivalLayers::blurImage(image, blur / 2);
    return image;
}

TEST(ArrivalLayers, LiquidIsTheBlobsBlurredThenCutAtHalf)
{
    // Two blobs that merge, one apart, and drops of a few points and less.
    const std::vector<ArrivalFX::Blob> blobs{
        {{120, 150}, 60}, {{200, 140}, 35}, {{320, 90}, 25}, {{330, 220}, 6}, {{80, 250}, 3}};
    for (double blur : {11.0, 5.0}) {
        SCOPED_TRACE(blur);
        QImage liquid(400, 300, QImage::Format_ARGB32_Premultiplied);
        liquid.fill(Qt::transparent);
        {
            QPainter p(&liquid);
            ArrivalLayers::liquid(p, blobs, Qt::red, blur);
        }
        const QImage reference = referenceLiquid(liquid.size(), blobs, blur);
        EXPECT_GT(covered(liquid), 0.9 * covered(reference));
        EXPECT_LE(differing(liquid, reference), 0.04 * covered(reference));
        // Deep inside the largest blob the colour must be the pure one requested, with no softness
        // left from the blur.
        EXPECT_EQ(liquid.pixelColor(120, 150), QColor(Qt::red));
    }
}

// The sprites kept across frames are those of the screen drawn on: a view of another size
// or pixel ratio while an earlier one still plays draws what it would have drawn alone.
TEST(ArrivalView, KeptSpritesFollowTheScreenSizeAndScale)
{
    const auto volcano = setupFor(PortalTransition::volcano);
    auto draw = [&](ArrivalView &view, QSize size, double dpr) {
        // The image has the size in real pixels, 2000 by 1400 for 1000 by 700 at ratio 2, while
        // drawing goes on in points.
        QImage image(size * dpr, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        view.render(painter, 0.8);
        return image;
    };
    struct Case {
        QSize size;
        double dpr;
    };
    // From one case to the next either the size or the ratio changes alone, so sprites kept by too
    // narrow a key would be reused wrongly in at least one step.
    const Case cases[] = {{QSize(int(W), int(H)), 1}, {QSize(1000, 700), 1}, {QSize(1000, 700), 2}, {QSize(int(W), int(H)), 2}};
    // All the views play at once: none has ended and let go of the sprites.
    std::vector<std::unique_ptr<ArrivalView>> views;
    std::vector<QImage> kept;
    for (const Case c : cases) {
        views.push_back(std::make_unique<ArrivalView>(volcano));
        views.back()->resize(c.size);
        views.back()->setFrozen(0.8);
        kept.push_back(draw(*views.back(), c.size, c.dpr));
    }
    for (std::size_t i = 0; i < views.size(); ++i) {
        const Case c = cases[i];
        SCOPED_TRACE(testing::Message() << c.size.width() << "x" << c.size.height() << " @" << c.dpr);
        // Dropping the sprites forces a fresh drawing for this view alone. The earlier image, made
        // while sprites of other sizes might be kept, must equal it pixel for pixel.
        ArrivalLayers::dropSprites();
        EXPECT_TRUE(kept[i] == draw(*views[i], c.size, c.dpr));
    }
}

TEST(ArrivalCard, FaceSizeFollowsThePreview)
{
    // The longer side becomes 300 and the other follows in proportion, but not below 90: 4000 by
    // 1000 would give 75. Without a preview the face is a square of 150.
    const std::pair<QSize, QSizeF> cases[] = {
        {QSize(4000, 1000), QSizeF(300, 90)}, {QSize(1000, 2000), QSizeF(150, 300)}, {QSize(), QSizeF(150, 150)},
        {QSize(300, 300), QSizeF(300, 300)},  {QSize(900, 600), QSizeF(300, 200)},
    };
    for (const auto &[preview, face] : cases) {
        QImage image;
        if (!preview.isEmpty())
            image = QImage(preview, QImage::Format_RGB32);
        EXPECT_EQ(ArrivalCard::size(image), face) << preview.width() << "x" << preview.height();
    }
}

TEST(ArrivalOverlay, LandsWithinTheMarginsOfThePointersScreen)
{
    const QRectF main(0, 0, 1512, 982);
    // The landing point stays 210 points from the sides and 240 from top and bottom, so the far
    // corner gives 1512 - 210 = 1302 and 982 - 240 = 742.
    EXPECT_EQ(ArrivalOverlay::landing(main, {5, 5}), QPointF(210, 240));
    EXPECT_EQ(ArrivalOverlay::landing(main, {1511, 981}), QPointF(1302, 742));
    EXPECT_EQ(ArrivalOverlay::landing(main, {800, 400}), QPointF(800, 400));
    // On a screen 400 wide the limits cross, 210 from the left against 400 - 210 = 190.
    EXPECT_EQ(ArrivalOverlay::landing(QRectF(0, 0, 400, 900), {10, 400}).x(), 190) << "the upper bound wins";
    const QRectF leftOfMain(-1440, -100, 1440, 900);
    // The result is relative to the screen's own corner: the pointer is at (5, 5) there, and the
    // answer matches the main screen's.
    EXPECT_EQ(ArrivalOverlay::landing(leftOfMain, {-1435, -95}), QPointF(210, 240));

    ScreenInfo second;
    second.frame = QRectF(1512, 0, 1920, 1080);
    EXPECT_EQ(ArrivalOverlay::notchPoint(second), QPointF(960, 12));
    ScreenInfo notched;
    notched.frame = main;
    // The areas beside the notch end at 660 and begin again at 860, so its middle is 760 and not
    // the 756 of the screen's middle.
    notched.auxiliaryTopLeftArea = QRectF(0, 0, 660, 32);
    notched.auxiliaryTopRightArea = QRectF(860, 0, 652, 32);
    EXPECT_EQ(ArrivalOverlay::notchPoint(notched), QPointF(760, 12));
}

// The island shows its notice while the card plays: without a compositor, the card's own
// window must leave the notice in sight at every scale.
TEST(ArrivalOverlay, WithoutACompositorTheCardHangsBelowTheIslandsNotice)
{
    ScreenInfo plain;
    plain.frame = QRectF(1512, -200, 1920, 1080);
    // The visible part starts 32 points lower than the frame, as under a top panel. The second
    // screen has a notch and no panel.
    plain.visibleFrame = QRectF(1512, -168, 1920, 1048);
    ScreenInfo notched;
    notched.frame = QRectF(0, 0, 1512, 982);
    notched.visibleFrame = notched.frame;
    notched.auxiliaryTopLeftArea = QRectF(0, 0, 660, 38);
    notched.auxiliaryTopRightArea = QRectF(860, 0, 652, 38);
    QImage photo(1600, 900, QImage::Format_RGB32);
    photo.fill(Qt::darkCyan);
    for (const ScreenInfo &screen : {plain, notched}) {
        // notchPoint is relative to the screen while the card's frame is in desktop coordinates,
        // so the screen's left edge is added: 1512 + 960 = 2472.
        const double centre = screen.frame.left() + ArrivalOverlay::notchPoint(screen).x();
        for (const QImage &preview : {QImage(), photo}) {
            const QRect card = ArrivalOverlay::reducedFrame(screen, preview, QStringLiteral("Texto del iPhone"));
            EXPECT_NEAR(card.center().x(), centre, 1) << "under the notch";
            for (double scale : {1.0, 2.0}) {
                const QSizeF notice = size(IslandState::activity, NotchMetrics::of(screen), scale);
                // Below a top panel where there is one.
                const QRectF island(centre - notice.width() / 2, screen.islandAnchor().y(), notice.width(), notice.height());
                EXPECT_FALSE(QRectF(card).intersects(island)) << scale;
                // The extra point allows for the card's frame being in whole numbers while the
                // notice's size may be fractional.
                EXPECT_LE(card.top() - island.bottom(), ArrivalOverlay::reducedGap + 1) << "just below it";
            }
        }
    }
}

int arrivalWindows()
{
    // Hidden windows count too, so a window left behind out of sight would still be found.
    int windows = 0;
    for (QWidget *widget : QApplication::topLevelWidgets())
        windows += qobject_cast<ArrivalView *>(widget) != nullptr;
    return windows;
}

// Arrivals one after another play in one window: a newer one replaces what it shows, and
// once the last has played the window hides and lets go of its frames.
TEST(ArrivalOverlay, OneWindowServesEveryArrivalAndDrawsAhead)
{
    test::FakeMotionSettings motion;
    ArrivalOverlay overlay(motion, true);
    // Later counts are compared with this one, so views left by earlier tests do not matter.
    const int before = arrivalWindows();
    QImage photo(4000, 3000, QImage::Format_RGB32);
    photo.fill(QColor(20, 200, 20));
    overlay.play(PortalTransition::ink, Side::left, photo, QStringLiteral("foto.jpg"));
    ASSERT_TRUE(test::waitUntil([&] { return overlay.window() && overlay.window()->isVisible(); }));
    // A QPointer turns null when its widget is destroyed, which lets the later checks tell a
    // reused or hidden window from a deleted one.
    QPointer<QWidget> first = overlay.window();
    for (int i = 0; i < 5; ++i) {
        // Arrivals 50 ms apart interrupt one another long before any could finish, with changes of
        // transition, side and preview on the way.
        overlay.play(PortalTransition::volcano, Side::right, {}, QStringLiteral("%1 archivos").arg(i + 2));
        QTest::qWait(50);
    }
    ASSERT_TRUE(test::waitUntil([&] { return overlay.window() && overlay.window()->isVisible(); }));
    EXPECT_EQ(overlay.window(), first.data()) << "the window is reused";
    EXPECT_EQ(arrivalWindows(), before + 1);
    // Frames are drawn on the pool and shown when ready: the window shows one soon.
    const QImage shown = first->grab().toImage();
    EXPECT_FALSE(shown.isNull());
    // The lifetime is in seconds and the wait in milliseconds; three more seconds leave room for a
    // slow machine.
    ASSERT_TRUE(test::waitUntil([&] { return !first->isVisible(); }, int(ArrivalOverlay::lifetime * 1000) + 3000));
    EXPECT_TRUE(first) << "hidden, kept for the next arrival";
    EXPECT_EQ(arrivalWindows(), before + 1);
}

} // namespace
} // namespace velta
