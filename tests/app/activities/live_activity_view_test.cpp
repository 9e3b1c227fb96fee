/*
 * Checks what the live activity view shows for headphones, power and notices. Choices such as
 * texts, colours, bounce scale and counted level are tested through static functions, and the
 * drawn result through images. One helper renders a fresh view as it is now; another keeps its
 * view and paints it at a time the test picks, so animations are examined at exact moments without
 * sleeping. Images are then searched for a colour, measured for the symbol's width or compared
 * whole with a view at rest.
 */
#include "activities/live_activity_view.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

using namespace velta;

namespace {

// These must equal the view's own colours exactly, since both the direct comparisons and the pixel
// search allow no tolerance.
const QColor green = QColor::fromRgb(52, 199, 89);
const QColor red = QColor::fromRgb(255, 59, 48);

// One exact match is enough. Blended pixels at antialiased edges do not count, so the colour has
// to be drawn opaque somewhere.
bool shows(const QImage &image, const QColor &colour)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == colour)
                return true;
    return false;
}

QImage renderActivity(const LiveActivity &activity)
{
    LiveActivityView view(NotchMetrics{190, 24, false}, 10);
    view.resize(326, 78);
    view.setActivity(activity);
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, which might contain the colour being looked for.
    image.fill(Qt::black);
    view.render(&image);
    return image;
}

} // namespace

// "Max" is matched in any case and wins over "Pro", so "MAX PRO buds" gets airpods.max. A name
// with neither, even of another make, falls back to airpods.
TEST(LiveActivityTest, HeadphoneSymbolByName)
{
    auto symbol = [](const char *name) { return AirPodsStatus{QString::fromUtf8(name), {}, {}, {}}.symbol(); };
    EXPECT_EQ(symbol("AirPods Max"), QStringLiteral("airpods.max"));
    EXPECT_EQ(symbol("MAX PRO buds"), QStringLiteral("airpods.max"));
    EXPECT_EQ(symbol("Ana's AirPods Pro"), QStringLiteral("airpods.pro"));
    EXPECT_EQ(symbol("WH-1000"), QStringLiteral("airpods"));
}

TEST(LiveActivityTest, NoticesDifferingOnlyInTintAreDifferent)
{
    const Notice a{QStringLiteral("timer"), QStringLiteral("Listo"), QStringLiteral("Temporizador"), Qt::red};
    Notice b = a;
    b.tint = Qt::blue;
    EXPECT_NE(LiveActivity(a), LiveActivity(b));
}

TEST(LiveActivityTest, PowerTextsAndColours)
{
    struct Row {
        PowerStatus status;
        QColor colour;
        const char *title;
        const char *subtitle;
        bool subtitleVisible;
        const char *symbol;
    };
    // The status fields are level, plugged in and charging. 20 is still low and 21 is not; at 21
    // the subtitle keeps its text but is hidden. Being plugged in outranks a low level, so 5 % on
    // the charger is green.
    const Row rows[] = {
        {{20, false, false}, red, "Batería baja", "Conecta el cargador pronto", true, "battery.25percent"},
        {{21, false, false}, Qt::white, "Con batería", "Conecta el cargador pronto", false, "battery.25percent"},
        {{5, true, true}, green, "Cargando", "Portátil", true, "bolt.fill"},
        {{100, true, false}, green, "Conectado a la corriente", "Portátil", true, "bolt.fill"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.title);
        const auto look = LiveActivityView::powerLook(row.status);
        EXPECT_EQ(look.colour, row.colour);
        EXPECT_EQ(look.title, QString::fromUtf8(row.title));
        EXPECT_EQ(look.subtitle, QString::fromUtf8(row.subtitle));
        EXPECT_EQ(look.subtitleVisible, row.subtitleVisible);
        EXPECT_EQ(look.symbol, QString::fromUtf8(row.symbol));
        EXPECT_EQ(look.level, QString::number(row.status.level) + QStringLiteral(" %"));
    }
}

TEST(LiveActivityTest, BatteryRingsAreRedAtTwentyAndBelow)
{
    EXPECT_EQ(LiveActivityView::ringColour(20), red);
    EXPECT_EQ(LiveActivityView::ringColour(21), green);
    // The rings' letters are spelled out in full for assistive technology.
    EXPECT_EQ(LiveActivityView::ringAccessibleName(QStringLiteral("I"), false), QStringLiteral("Izquierdo"));
    EXPECT_EQ(LiveActivityView::ringAccessibleName(QStringLiteral("D"), false), QStringLiteral("Derecho"));
    EXPECT_EQ(LiveActivityView::ringAccessibleName(QString(), true), QStringLiteral("Estuche"));

    // Each ring takes its own colour, so one image holds both: 15 is red, and 150, though beyond
    // 100, must still draw a green ring.
    EXPECT_TRUE(shows(renderActivity(AirPodsStatus{QStringLiteral("AirPods"), 15, 150, {}}), red));
    EXPECT_TRUE(shows(renderActivity(AirPodsStatus{QStringLiteral("AirPods"), 15, 150, {}}), green));
    // Unknown levels must draw no ring at all, rather than a red one as if the level were 0.
    const QImage noLevels = renderActivity(AirPodsStatus{QStringLiteral("AirPods"), {}, {}, {}});
    EXPECT_FALSE(shows(noLevels, red));
    EXPECT_FALSE(shows(noLevels, green));

    // One level for the whole headset: one ring, named as the device's battery.
    AirPodsStatus headset{QStringLiteral("Cascos"), {}, {}, {}};
    headset.headset = 15;
    EXPECT_TRUE(shows(renderActivity(headset), red));
    LiveActivityView view(NotchMetrics{190, 24, false}, 10);
    view.setActivity(headset);
    EXPECT_EQ(view.accessibleName(), QStringLiteral("Cascos, Conectados, Batería 15 por ciento"));
}

TEST(LiveActivityTest, ViewsDrawInTheirColoursBelowTheNotch)
{
    const QImage low = renderActivity(PowerStatus{12, false, false});
    EXPECT_TRUE(shows(low, red));
    EXPECT_FALSE(shows(low.copy(0, 0, 326, 24), red)); // nothing behind the notch
    EXPECT_TRUE(shows(renderActivity(PowerStatus{80, true, true}), green));
    EXPECT_TRUE(shows(renderActivity(Notice{QStringLiteral("calendar"), QStringLiteral("Reunión"), QStringLiteral("Empieza en 5 min"),
                                    QColor(0, 0, 255)}),
                      QColor(0, 0, 255)));
}

namespace {

using namespace std::chrono_literals;

// Adding a double duration to the clock's time point would give a floating-point time point, which
// does not convert implicitly to the one paint takes. So 0.25 s becomes 250000000 whole
// nanoseconds.
std::chrono::nanoseconds after(double s)
{
    return std::chrono::nanoseconds(std::llround(s * 1e9));
}

// Keeps one view between paints, so a second setActivity counts as a change and can animate,
// unlike in renderActivity, where every activity is a view's first.
struct ViewAtTimes {
    LiveActivityView view{NotchMetrics{190, 24, false}, 10};
    ViewAtTimes() { view.resize(326, 78); }

    QImage at(ContinuousClock::time_point t) const
    {
        QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter p(&image);
        view.paint(p, t);
        return image;
    }
};

// Width of the lit pixels in the symbol's column (the text starts right of x 60).
int symbolInkWidth(const QImage &image)
{
    // These starting values let the first lit pixel set both ends. With no lit pixel the result is
    // negative: for a 326 wide image, -1 - 326 + 1 = -326.
    int left = image.width(), right = -1;
    // Rows behind the notch are skipped, and the grey threshold leaves out faint edge pixels that
    // would blur the measured width.
    for (int y = 24; y < image.height(); ++y)
        for (int x = 0; x < 60; ++x)
            if (qGray(image.pixel(x, y)) > 100) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    return right - left + 1;
}

} // namespace

TEST(LiveActivityTest, OnlyANewNamePlugStateOrTitleBounces)
{
    const AirPodsStatus buds{QStringLiteral("AirPods de Ana"), 80, 80, {}};
    const PowerStatus power{50, false, false};
    const Notice notice{QStringLiteral("timer"), QStringLiteral("Listo"), QStringLiteral("Temporizador"), Qt::red};
    // The value is taken by copy, so each row changes its own and the shared buds, power and
    // notice stay as they are for the next.
    auto with = [](auto value, auto change) {
        change(value);
        return LiveActivity(value);
    };
    struct Row {
        const char *what;
        LiveActivity before, after;
        bool bounces;
    };
    const Row rows[] = {
        {"new name", buds, with(buds, [](auto &b) { b.name = QStringLiteral("AirPods Pro"); }), true},
        {"new levels", buds, with(buds, [](auto &b) { b.left = 10; }), false},
        {"plugged in", power, with(power, [](auto &p) { p.pluggedIn = true; }), true},
        {"new level", power, with(power, [](auto &p) { p.level = 51; }), false},
        {"charging", power, with(power, [](auto &p) { p.charging = true; }), false},
        {"new title", notice, with(notice, [](auto &n) { n.title = QStringLiteral("Otro"); }), true},
        {"new subtitle and tint", notice, with(notice, [](auto &n) { n.subtitle = QStringLiteral("x"); n.tint = Qt::blue; }),
         false},
        {"another kind", power, notice, false},
    };
    for (const Row &row : rows)
        EXPECT_EQ(LiveActivityView::bounces(row.before, row.after), row.bounces) << row.what;
}

TEST(LiveActivityTest, TheSymbolPulsesWhenTheNameChangesExceptUnderReducedMotion)
{
    EXPECT_EQ(LiveActivityView::bounceScale(0), 1);
    // This is the moment the drawn test below samples. A scale above 1.15 there leaves room for
    // pixel rounding against its 1.1 limit: a symbol 20 wide grows to about 23, and 22 is enough.
    EXPECT_GT(LiveActivityView::bounceScale(0.06), 1.15);
    EXPECT_EQ(LiveActivityView::bounceScale(LiveActivityView::bounceDuration), 1);
    EXPECT_NEAR(LiveActivityView::bounceScale(LiveActivityView::bounceDuration - 0.001), 1, 0.01); // no jump at the end

    for (bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "reduced motion" : "motion");
        ViewAtTimes v;
        v.view.setReduceMotion(reduce);
        const auto t0 = ContinuousClock::now();
        v.view.setActivity(AirPodsStatus{QStringLiteral("AirPods"), 80, 80, {}}, t0);
        const int first = symbolInkWidth(v.at(t0 + 60ms)); // a first activity does not bounce
        // Only the name differs, so nothing but the bounce can change the symbol's width. The
        // bounce starts at the time passed here, which is t0 again.
        v.view.setActivity(AirPodsStatus{QStringLiteral("Cascos"), 80, 80, {}}, t0);
        const int mid = symbolInkWidth(v.at(t0 + 60ms));
        const int rest = symbolInkWidth(v.at(t0 + 1s));
        // Guards the comparisons below: if no symbol were drawn, all the widths would be the same
        // negative number and the equality checks would pass.
        EXPECT_GT(rest, 10);
        EXPECT_EQ(first, rest);
        if (reduce) {
            EXPECT_EQ(mid, rest);
        } else {
            EXPECT_GE(mid, rest * 1.1);
        }
    }
}

TEST(LiveActivityTest, ThePowerLevelCountsToItsNewValue)
{
    // Arguments are the old level, the new level and the seconds since the change. Counting works
    // in both directions and stops at the target: 10 s after going from 80 to 30 it shows 30, with
    // no overshoot.
    EXPECT_EQ(LiveActivityView::countedLevel(30, 80, 0), 30);
    EXPECT_EQ(LiveActivityView::countedLevel(30, 80, LiveActivityView::countDuration), 80);
    EXPECT_EQ(LiveActivityView::countedLevel(80, 30, 10), 30);
    const double half = LiveActivityView::countDuration / 2;
    const int mid = LiveActivityView::countedLevel(30, 80, half);
    EXPECT_GT(mid, 30);
    EXPECT_LT(mid, 80);
    EXPECT_LT(LiveActivityView::countedLevel(80, 30, half), 80);

    // Mid-count the view looks exactly like a view showing the intermediate figure.
    auto still = [](int level) {
        // A fresh view has no earlier level to count from, so it shows the given figure at once
        // and the time of painting does not matter.
        ViewAtTimes v;
        v.view.setActivity(PowerStatus{level, false, false});
        return v.at(ContinuousClock::now());
    };
    for (bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "reduced motion" : "motion");
        ViewAtTimes v;
        v.view.setReduceMotion(reduce);
        const auto t0 = ContinuousClock::now();
        v.view.setActivity(PowerStatus{30, false, false}, t0);
        // The plug state stays the same, so no bounce interferes and the count is the only
        // animation. Under reduced motion the figure must jump straight to 80.
        v.view.setActivity(PowerStatus{80, false, false}, t0);
        const QImage shown = v.at(t0 + after(half));
        EXPECT_EQ(shown, still(reduce ? 80 : mid));
        EXPECT_EQ(v.at(t0 + 1s), still(80));
    }

    // A new level mid-count starts from the figure on screen, not from the old level.
    ViewAtTimes v;
    const auto t0 = ContinuousClock::now();
    v.view.setActivity(PowerStatus{30, false, false}, t0);
    v.view.setActivity(PowerStatus{80, false, false}, t0);
    // Set and painted at the same instant, so no time has passed in the new count and the image
    // must show its starting figure. That is mid, neither 30 nor the 80 that was never reached.
    v.view.setActivity(PowerStatus{90, false, false}, t0 + after(half));
    EXPECT_EQ(v.at(t0 + after(half)), still(mid));
}
