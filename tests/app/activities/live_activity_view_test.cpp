#include "activities/live_activity_view.h"

#include <QImage>

#include <gtest/gtest.h>

using namespace velta;

namespace {

const QColor green = QColor::fromRgb(52, 199, 89);
const QColor red = QColor::fromRgb(255, 59, 48);

bool shows(const QImage &image, const QColor &colour)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == colour)
                return true;
    return false;
}

QImage render(const LiveActivity &activity)
{
    LiveActivityView view(NotchMetrics{190, 24, false}, 10);
    view.resize(326, 78);
    view.setActivity(activity);
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    view.render(&image);
    return image;
}

} // namespace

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
    const Row rows[] = {
        {{20, false, false}, red, "Batería baja", "Conecta el cargador pronto", true, "battery.25percent"},
        {{21, false, false}, Qt::white, "Con batería", "Conecta el cargador pronto", false, "battery.25percent"},
        {{5, true, true}, green, "Cargando", "MacBook", true, "bolt.fill"},
        {{100, true, false}, green, "Conectado a la corriente", "MacBook", true, "bolt.fill"},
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
    EXPECT_EQ(LiveActivityView::ringAccessibleName(QStringLiteral("I"), false), QStringLiteral("Izquierdo"));
    EXPECT_EQ(LiveActivityView::ringAccessibleName(QStringLiteral("D"), false), QStringLiteral("Derecho"));
    EXPECT_EQ(LiveActivityView::ringAccessibleName(QString(), true), QStringLiteral("Estuche"));

    EXPECT_TRUE(shows(render(AirPodsStatus{QStringLiteral("AirPods"), 15, 150, {}}), red));
    EXPECT_TRUE(shows(render(AirPodsStatus{QStringLiteral("AirPods"), 15, 150, {}}), green));
    const QImage noLevels = render(AirPodsStatus{QStringLiteral("AirPods"), {}, {}, {}});
    EXPECT_FALSE(shows(noLevels, red));
    EXPECT_FALSE(shows(noLevels, green));
}

TEST(LiveActivityTest, ViewsDrawInTheirColoursBelowTheNotch)
{
    const QImage low = render(PowerStatus{12, false, false});
    EXPECT_TRUE(shows(low, red));
    EXPECT_FALSE(shows(low.copy(0, 0, 326, 24), red)); // nothing behind the notch
    EXPECT_TRUE(shows(render(PowerStatus{80, true, true}), green));
    EXPECT_TRUE(shows(render(Notice{QStringLiteral("calendar"), QStringLiteral("Reunión"), QStringLiteral("Empieza en 5 min"),
                                    QColor(0, 0, 255)}),
                      QColor(0, 0, 255)));
}
