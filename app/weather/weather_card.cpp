/*
 * Paints one weather value, or a problem text in its place, and keeps the accessible name in step
 * with it. The setters store a changed value, rebuild the name and ask for a repaint; paintEvent()
 * then lays out the row from the stored state alone. The static text functions serve both the
 * painting and the accessible name, so the two use the same words.
 */
#include "weather/weather_card.h"

#include "design/outside_text.h"
#include "design/tabular_digits.h"
#include "weather/weather_symbol.h"

#include <QPainter>

namespace velta {

namespace {

constexpr double symbolFrame = 40;
constexpr double cardSymbolSize = 30;
constexpr double cardSpacing = 12;
constexpr double minimumSpacer = 4;

QFont sized(const QFont &base, double px, QFont::Weight weight)
{
    QFont f = base;
    // QFont takes only pixel sizes above zero, hence the floor of 1. Fractions round to whole
    // pixels: 12.5 becomes 13.
    f.setPixelSize(std::max(1, qRound(px)));
    f.setWeight(weight);
    return f;
}

} // namespace

WeatherCard::WeatherCard(const Weather &weather, QWidget *parent)
    : QWidget(parent)
    , m_weather(weather)
{
    setAttribute(Qt::WA_TranslucentBackground);
    updateAccessibleName();
}

void WeatherCard::setWeather(const Weather &weather)
{
    // An equal value costs neither a repaint nor a change of the accessible name.
    if (weather == m_weather)
        return;
    m_weather = weather;
    updateAccessibleName();
    update();
}

QString WeatherCard::title(const Weather &weather)
{
    return weather.place ? *weather.place : Weather::describe(weather.code, weather.isDay).text;
}

QString WeatherCard::detail(const Weather &weather)
{
    // With a place, title() shows the place and the sky's description moves down here; without
    // one, title() already carries the description and only the extremes are left.
    if (weather.place) {
        return QStringLiteral("%1 · Máx. %2° Mín. %3°")
            .arg(Weather::describe(weather.code, weather.isDay).text)
            .arg(weather.high)
            .arg(weather.low);
    }
    return QStringLiteral("Máx. %1°  Mín. %2°").arg(weather.high).arg(weather.low);
}

QString WeatherCard::temperatureText(const Weather &weather)
{
    return QStringLiteral("%1°").arg(weather.temperature);
}

void WeatherCard::setProblem(const QString &problem)
{
    if (problem == m_problem)
        return;
    m_problem = problem;
    updateAccessibleName();
    update();
}

void WeatherCard::updateAccessibleName()
{
    // The same choice as in paintEvent(): a problem replaces the whole reading, not just a part of
    // it.
    if (!m_problem.isEmpty()) {
        setAccessibleName(m_problem);
        return;
    }
    setAccessibleName(title(m_weather) + QStringLiteral(", ") + detail(m_weather) + QStringLiteral(", ")
                      + temperatureText(m_weather));
}

QSize WeatherCard::sizeHint() const
{
    return {260, 48};
}

void WeatherCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF box = rect();

    if (!m_problem.isEmpty()) {
        p.setFont(sized(font(), 11, QFont::Normal));
        p.setPen(QColor(255, 255, 255, 166));
        p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, m_problem);
        return;
    }

    // Right to left: the temperature takes what it needs, the texts what is left.
    const QFont bigFont = sized(font(), 30, QFont::Light);
    const QString temperature = temperatureText(m_weather);
    // Measured in the font it is drawn with further down, because this width decides where the
    // texts must end.
    const double temperatureWidth = TabularDigits::width(temperature, bigFont);
    const QRectF temperatureBox(box.right() - temperatureWidth, box.top(), temperatureWidth, box.height());

    // The frame is 40 wide and 30 high; the symbol fills a centred 30-pixel square, which leaves 5
    // pixels free on each side.
    const QRectF symbolBox(box.left(), box.center().y() - cardSymbolSize / 2, symbolFrame, cardSymbolSize);
    WeatherSymbol::draw(p, Weather::describe(m_weather.code, m_weather.isDay).symbol, symbolBox);

    const double textLeft = symbolBox.right() + cardSpacing;
    // On a card 260 wide with a temperature 50 wide, 210 - 4 - 12 - 52 leaves 142 for the texts.
    // On a very narrow card the sum goes negative, so it stops at 0.
    const double textWidth = std::max(0.0, temperatureBox.left() - minimumSpacer - cardSpacing - textLeft);
    const QFont titleFont = sized(font(), 12.5, QFont::DemiBold);
    const QFont detailFont = sized(font(), 11, QFont::Normal);
    const QFontMetricsF tm(titleFont);
    const QFontMetricsF dm(detailFont);
    const double textHeight = tm.height() + 1 + dm.height();
    // Centres the two lines as one block, with the 1-pixel gap between them counted in its height.
    const double top = box.center().y() - textHeight / 2;
    p.setFont(titleFont);
    p.setPen(Qt::white);
    p.drawText(QRectF(textLeft, top, textWidth, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               OutsideText::elided(tm, title(m_weather), Qt::ElideRight, textWidth));
    p.setFont(detailFont);
    p.setPen(QColor(255, 255, 255, 166));
    p.drawText(QRectF(textLeft, top + tm.height() + 1, textWidth, dm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               OutsideText::elided(dm, detail(m_weather), Qt::ElideRight, textWidth));

    p.setFont(bigFont);
    p.setPen(Qt::white);
    TabularDigits::draw(p, temperatureBox, Qt::AlignRight, temperature);
}

} // namespace velta
