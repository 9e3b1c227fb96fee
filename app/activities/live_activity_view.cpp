/*
 * Draws the current activity as one row: a symbol on the left, a title over a subtitle, and
 * battery rings or a percentage on the right. setActivity() compares the new value with the old
 * one and notes when a symbol bounce or a level count begins. While either runs, a 16 ms timer
 * asks for repaints, and paint() works out the scale and the figure from the time elapsed. No
 * animation value is stored between frames, so a late or dropped frame does not change where a
 * motion ends.
 */
#include "activities/live_activity_view.h"

#include "design/outside_text.h"
#include "design/island_font.h"
#include "design/symbol.h"
#include "design/tabular_digits.h"
#include "animation/spring.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace velta {

namespace {

// White at 153 of 255, which is 60 % opacity.
const QColor secondary(255, 255, 255, 153);

// Title over subtitle, vertically centred in `box`, each on one line and elided.
void drawTexts(QPainter &p, const QRectF &box, const QFont &base, const QString &title, const QString &subtitle,
               double subtitleOpacity)
{
    const QFont titleFont = islandFont(base, 12.5, QFont::DemiBold);
    const QFont subtitleFont = islandFont(base, 11, QFont::Normal);
    const QFontMetricsF tm(titleFont);
    const QFontMetricsF sm(subtitleFont);
    // Both line heights count even when the subtitle is hidden, so the title stays at the same
    // height either way.
    const double height = tm.height() + 1 + sm.height();
    const double top = box.center().y() - height / 2;
    p.setFont(titleFont);
    p.setPen(Qt::white);
    p.drawText(QRectF(box.left(), top, box.width(), tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               OutsideText::elided(tm, title, Qt::ElideRight, box.width()));
    if (subtitleOpacity <= 0)
        return;
    // The opacity is confined to the subtitle; without the save and restore it would carry over to
    // whatever the caller draws next.
    p.save();
    p.setOpacity(subtitleOpacity);
    p.setFont(subtitleFont);
    p.setPen(secondary);
    p.drawText(QRectF(box.left(), top + tm.height() + 1, box.width(), sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               OutsideText::elided(sm, subtitle, Qt::ElideRight, box.width()));
    p.restore();
}

// One battery ring. A symbol takes precedence over the label in the middle, and with both empty
// the middle stays blank, as for a whole-device level.
struct Ring {
    int level;
    QString label;
    QString symbol;
};

constexpr double ringWidth = 28; // wide enough for "100%" under the 24-point ring

void drawRing(QPainter &p, const QRectF &box, const QFont &base, const Ring &ring)
{
    const QFont levelFont = islandFont(base, 9, QFont::DemiBold);
    const double levelHeight = QFontMetricsF(levelFont).height();
    // Ring, 2-point gap and figure are centred as one block, not the ring alone.
    const double top = box.center().y() - (24 + 2 + levelHeight) / 2;
    const QRectF circle(box.center().x() - 12, top, 24, 24);
    // Drawn in by half of the 3-point pen, so the stroke's outer edge stays within the 24-point
    // circle.
    const QRectF stroke = circle.adjusted(1.5, 1.5, -1.5, -1.5);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, 38), 3, Qt::SolidLine, Qt::FlatCap));
    p.drawEllipse(stroke);
    // Only the arc is limited: a level of 120 fills the ring but is still written as "120%". A
    // level of 25 sweeps 0.25 * 360 * 16 = 1440 units, and 0 leaves just the faint track.
    const double fraction = std::clamp(ring.level / 100.0, 0.0, 1.0);
    if (fraction > 0) {
        p.setPen(QPen(LiveActivityView::ringColour(ring.level), 3, Qt::SolidLine, Qt::RoundCap));
        // From the top, clockwise (Qt counts angles counter-clockwise in 1/16 degrees).
        p.drawArc(stroke, 90 * 16, -int(std::lround(fraction * 360 * 16)));
    }
    const QColor inner(255, 255, 255, 204);
    if (!ring.symbol.isEmpty()) {
        Symbol::draw(p, ring.symbol, circle, 9, inner);
    } else if (!ring.label.isEmpty()) {
        p.setFont(islandFont(base, 9, QFont::Bold));
        p.setPen(inner);
        p.drawText(circle, Qt::AlignCenter, ring.label);
    }
    p.setFont(levelFont);
    p.setPen(QColor(255, 255, 255, 191));
    // The figure starts at 26, the ring's 24 plus the gap of 2, and may spread 4 points past the
    // box on each side.
    TabularDigits::draw(p, QRectF(box.left() - 4, top + 26, box.width() + 8, levelHeight), Qt::AlignHCenter,
                        QString::number(ring.level) + QLatin1Char('%'));
}

} // namespace

LiveActivityView::LiveActivityView(const NotchMetrics &metrics, double ears, QWidget *parent)
    : QWidget(parent)
    , m_metrics(metrics)
    , m_ears(ears)
{
    // Mouse events go to whatever lies beneath, so the view cannot take clicks itself.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_frames.setTimerType(Qt::PreciseTimer);
    m_frames.setInterval(16);
    // The timer stops itself once both motions are over, but that last timeout still repaints, so
    // the resting scale and the final level reach the screen.
    connect(&m_frames, &QTimer::timeout, this, [this] {
        if (!isAnimating(ContinuousClock::now()))
            m_frames.stop();
        update();
    });
}

void LiveActivityView::setActivity(const LiveActivity &activity, ContinuousClock::time_point now)
{
    // Setting an equal activity again neither restarts a running motion nor repaints.
    if (m_activity == activity)
        return;
    // The previous activity is needed for both comparisons, so this must run before m_activity is
    // replaced below.
    if (m_activity && !m_reduceMotion) {
        if (bounces(*m_activity, activity))
            m_bounceStart = now;
        const auto *before = std::get_if<PowerStatus>(&*m_activity);
        const auto *after = std::get_if<PowerStatus>(&activity);
        // Only a change between two power levels counts. Going from 40 to 60, the figure 0.1 s in
        // is 53; if 30 arrives then, the new count runs from 53 to 30 with no jump.
        if (before && after && before->level != after->level) {
            // A change mid-count starts from the figure on screen.
            m_countFrom = m_countStart ? countedLevel(m_countFrom, before->level, seconds(now - *m_countStart))
                                       : before->level;
            m_countStart = now;
        } else if (!after) {
            // Another kind of activity ends the count. A power status with an unchanged level, say
            // when only charging differs, lets a running count finish.
            m_countStart.reset();
        }
    }
    // Clears start times left from before, so turning on reduced motion ends a running bounce or
    // count at the next change of activity.
    if (m_reduceMotion || !m_activity) {
        m_bounceStart.reset();
        m_countStart.reset();
    }
    m_activity = activity;
    // Has to follow the assignment, since it reads m_activity without checking that it holds a
    // value.
    updateAccessibleText();
    // If nothing moves, a timer still running from an earlier motion is left to stop itself at its
    // next timeout.
    if (isAnimating(now))
        m_frames.start();
    update();
}

void LiveActivityView::clearActivity()
{
    m_activity.reset();
    m_bounceStart.reset();
    m_countStart.reset();
    m_frames.stop();
    setAccessibleName(QString());
    update();
}

bool LiveActivityView::bounces(const LiveActivity &before, const LiveActivity &after)
{
    // Besides ruling out a bounce between kinds, this makes the std::get calls on `after` valid;
    // with a different kind inside they would throw.
    if (before.index() != after.index())
        return false;
    // Levels are left out on purpose of the comparison: a bud going from 80 to 79 does not bounce
    // the symbol.
    if (const auto *a = std::get_if<AirPodsStatus>(&before))
        return a->name != std::get<AirPodsStatus>(after).name;
    if (const auto *p = std::get_if<PowerStatus>(&before))
        return p->pluggedIn != std::get<PowerStatus>(after).pluggedIn;
    return std::get<Notice>(before).title != std::get<Notice>(after).title;
}

double LiveActivityView::bounceScale(double t)
{
    // Written as a negation so that a NaN time also gives the resting scale.
    if (!(t > 0) || t >= bounceDuration)
        return 1;
    // A kick of the scale's speed on a lively spring at rest: it swells to about 1.2
    // in 0.06 s, dips a little below 1 and is still by the end.
    constexpr Spring spring{0.3, 0.5};
    // Start and target are both 1, so the starting speed of 7.5 is all that moves the scale.
    return spring.evaluate(1, 7.5, 1, t).value;
}

// Eases from one level to the other and rounds to whole percents. Halfway through, x = 0.5 gives 1
// - 0.125 = 0.875, so a count from 0 to 80 shows 70, and one from 80 to 0 shows 10. At or past the
// end it returns `to` exactly.
int LiveActivityView::countedLevel(int from, int to, double t)
{
    if (!(t > 0))
        return from;
    if (t >= countDuration)
        return to;
    const double x = t / countDuration;
    const double eased = 1 - (1 - x) * (1 - x) * (1 - x); // fast at first, gentle landing
    return int(std::lround(from + (to - from) * eased));
}

// Start times stay set after a motion ends, so the elapsed time decides here, not whether a start
// time exists.
bool LiveActivityView::isAnimating(ContinuousClock::time_point now) const
{
    return (m_bounceStart && seconds(now - *m_bounceStart) < bounceDuration) ||
           (m_countStart && seconds(now - *m_countStart) < countDuration);
}

LiveActivityView::PowerLook LiveActivityView::powerLook(const PowerStatus &s)
{
    // 20 itself counts as low, matching the switch to red in ringColour().
    const bool low = s.level <= 20;
    PowerLook look;
    look.symbol = s.pluggedIn ? QStringLiteral("bolt.fill") : QStringLiteral("battery.25percent");
    // Being plugged in wins over a low level: 10 % on the charger is green, not red.
    look.colour = s.pluggedIn ? QColor::fromRgb(52, 199, 89) : low ? QColor::fromRgb(255, 59, 48) : QColor(Qt::white);
    if (s.pluggedIn)
        look.title = s.charging ? QStringLiteral("Cargando") : QStringLiteral("Conectado a la corriente");
    else
        look.title = low ? QStringLiteral("Batería baja") : QStringLiteral("Con batería");
    look.subtitle = s.pluggedIn ? QStringLiteral("Portátil") : QStringLiteral("Conecta el cargador pronto");
    // The subtitle text is always filled in; on battery above 20 % this flag keeps the advice to
    // plug in from being shown or read out.
    look.subtitleVisible = s.pluggedIn || low;
    // Used for the accessible name. paint() builds its own text, because the figure on screen may
    // still be counting.
    look.level = QString::number(s.level) + QStringLiteral(" %");
    return look;
}

QColor LiveActivityView::ringColour(int level)
{
    return level > 20 ? QColor::fromRgb(52, 199, 89) : QColor::fromRgb(255, 59, 48);
}

QString LiveActivityView::ringAccessibleName(const QString &label, bool hasSymbol)
{
    if (hasSymbol)
        return QStringLiteral("Estuche");
    // Any label other than "I" is named as the right bud, so a whole-device level must not be
    // passed here; updateAccessibleText() words that one itself.
    return label == QStringLiteral("I") ? QStringLiteral("Izquierdo") : QStringLiteral("Derecho");
}

// Requires an activity to be set, as it dereferences m_activity in each branch.
void LiveActivityView::updateAccessibleText()
{
    QString text;
    if (const auto *a = std::get_if<AirPodsStatus>(&*m_activity)) {
        text = a->name + QStringLiteral(", Conectados");
        // Adds one phrase for each known level, for example ", Izquierdo 85 por ciento"; an
        // unknown level is left out instead of being read as zero.
        auto add = [&](const std::optional<int> &level, const QString &label, bool symbol) {
            if (level)
                text += QStringLiteral(", ") + ringAccessibleName(label, symbol) + QStringLiteral(" ") +
                        QString::number(*level) + QStringLiteral(" por ciento");
        };
        add(a->left, QStringLiteral("I"), false);
        add(a->right, QStringLiteral("D"), false);
        add(a->caseLevel, QString(), true);
        if (a->headset)
            text += QStringLiteral(", Batería ") + QString::number(*a->headset) + QStringLiteral(" por ciento");
    } else if (const auto *pw = std::get_if<PowerStatus>(&*m_activity)) {
        // Takes the new level directly, so the accessible name holds the final figure while the
        // drawn one is still counting.
        const PowerLook look = powerLook(*pw);
        text = look.title + (look.subtitleVisible ? QStringLiteral(", ") + look.subtitle : QString()) +
               QStringLiteral(", ") + look.level;
    } else if (const auto *n = std::get_if<Notice>(&*m_activity)) {
        text = n->title + QStringLiteral(", ") + n->subtitle;
    }
    setAccessibleName(text);
}

void LiveActivityView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paint(p, ContinuousClock::now());
}

void LiveActivityView::paint(QPainter &p, ContinuousClock::time_point now) const
{
    if (!m_activity)
        return;
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const double inset = m_ears + 16;
    // The content starts below the notch's height and keeps the ears plus 16 points clear on both
    // sides. With ears of 10 and a width of 300, the inset is 26 and the row is 248 wide.
    const QRectF row(inset, m_metrics.height, width() - 2 * inset, height() - m_metrics.height);
    // A view too small for the row, such as one no taller than the notch, draws nothing.
    if (row.width() <= 0 || row.height() <= 0)
        return;
    const QFont base = font();
    constexpr double spacing = 12;
    const double symbolScale = m_bounceStart ? bounceScale(seconds(now - *m_bounceStart)) : 1;

    if (const auto *a = std::get_if<AirPodsStatus>(&*m_activity)) {
        // The order of the appends is the order on screen from left to right: left bud, right bud,
        // case, then the whole-device level.
        QList<Ring> rings;
        if (a->left)
            rings.append({*a->left, QStringLiteral("I"), QString()});
        if (a->right)
            rings.append({*a->right, QStringLiteral("D"), QString()});
        if (a->caseLevel)
            rings.append({*a->caseLevel, QString(), QStringLiteral("airpods.chargingcase")});
        if (a->headset)
            rings.append({*a->headset, QString(), QString()});
        const QRectF symbolBox(row.left(), row.top(), 26, row.height());
        Symbol::draw(p, a->symbol(), symbolBox, 24, Qt::white, symbolScale);
        // Gaps of 9 lie only between rings: three rings take 3 * 28 + 2 * 9 = 102 points.
        const double ringsWidth = rings.isEmpty() ? 0 : rings.size() * ringWidth + (rings.size() - 1) * 9;
        double x = row.right() - ringsWidth;
        for (const Ring &ring : rings) {
            drawRing(p, QRectF(x, row.top(), ringWidth, row.height()), base, ring);
            x += ringWidth + 9;
        }
        const double textLeft = symbolBox.right() + spacing;
        // With rings present the text ends 16 points before them; without any it may use the row
        // up to its right edge.
        const double textRight = row.right() - ringsWidth - (rings.isEmpty() ? 0 : spacing + 4);
        drawTexts(p, QRectF(textLeft, row.top(), textRight - textLeft, row.height()), base, a->name,
                  QStringLiteral("Conectados"), 1);
        return;
    }
    if (const auto *pw = std::get_if<PowerStatus>(&*m_activity)) {
        const PowerLook look = powerLook(*pw);
        const QRectF symbolBox(row.left(), row.top(), 26, row.height());
        Symbol::draw(p, look.symbol, symbolBox, 20, look.colour, symbolScale);
        // The count heads for the current level, and once its time is up countedLevel() returns
        // that level, so the old start time does no harm.
        const int shown = m_countStart ? countedLevel(m_countFrom, pw->level, seconds(now - *m_countStart)) : pw->level;
        const QString level = QString::number(shown) + QStringLiteral(" %");
        const QFont levelFont = islandFont(base, 22, QFont::DemiBold);
        // Measured from the figure being shown, so the text's room changes when a count gains or
        // loses a digit, as from 99 to 100.
        const double levelWidth = TabularDigits::width(level, levelFont);
        p.setFont(levelFont);
        p.setPen(look.colour);
        TabularDigits::draw(p, QRectF(row.right() - levelWidth, row.top(), levelWidth, row.height()), Qt::AlignRight,
                            level);
        const double textLeft = symbolBox.right() + spacing;
        drawTexts(p, QRectF(textLeft, row.top(), row.right() - levelWidth - spacing - 4 - textLeft, row.height()), base,
                  look.title, look.subtitle, look.subtitleVisible ? 1 : 0);
        return;
    }
    // The two branches above have returned for the other kinds, so a Notice is the one alternative
    // left and std::get cannot throw.
    const Notice &n = std::get<Notice>(*m_activity);
    const QRectF symbolBox(row.left(), row.top(), 26, row.height());
    Symbol::draw(p, n.symbol, symbolBox, 20, n.tint, symbolScale);
    const double textLeft = symbolBox.right() + spacing;
    drawTexts(p, QRectF(textLeft, row.top(), row.right() - textLeft, row.height()), base, n.title, n.subtitle, 1);
}

} // namespace velta
