/*
 * Draws a text whose changed characters roll to their new values. setText() keeps the previous
 * text and a start time, and a frame callback asks for repaints until the spring has settled.
 * Progress is worked out from that start and the time passed in, so draw() changes nothing in the
 * object and can be called for any moment. A settled text is drawn plainly; a rolling one is laid
 * out twice, old and new, and each character is moved or faded between the two.
 */
#include "design/rolling_digits.h"

#include "design/tabular_digits.h"
#include "animation/frame_clock.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QWidget>

#include <algorithm>

namespace velta {

namespace {

// How far a rolling character travels, as a share of the line's height.
constexpr double travel = 0.6;

// Flags with neither right nor horizontal centre fall back to the left edge.
double textLeft(const QRectF &box, Qt::Alignment alignment, double width)
{
    if (alignment & Qt::AlignRight)
        return box.right() - width;
    if (alignment & Qt::AlignHCenter)
        return box.center().x() - width / 2;
    return box.left();
}

} // namespace

RollingDigits::RollingDigits(Direction direction, Spring spring, QWidget *view)
    : QObject(view)
    , m_direction(direction)
    , m_spring(spring)
    , m_view(view)
{
}

void RollingDigits::setText(const QString &text, bool animate, ContinuousClock::time_point now)
{
    if (text == m_text)
        return;
    // From or to an empty text there is nothing to roll against, so the change is immediate.
    if (animate && !m_text.isEmpty() && !text.isEmpty()) {
        // A change mid-roll starts from what is fully there now.
        m_old = m_text;
        m_start = now;
        // The last frame clears the start and still asks for a repaint, so the roll ends on the
        // plainly drawn text.
        FrameClock::shared().start(this, [this](ContinuousClock::time_point at) {
            if (!isRolling(at)) {
                m_start.reset();
                FrameClock::shared().stop(this);
            }
            if (m_view)
                m_view->update();
        });
    } else {
        // This branch asks for no repaint; that is left to the caller.
        m_start.reset();
        FrameClock::shared().stop(this);
    }
    m_text = text;
}

bool RollingDigits::isRolling(ContinuousClock::time_point now) const
{
    if (!m_start)
        return false;
    const double t = seconds(now - *m_start);
    // A time before the start counts as rolling, and progress() then holds it at 0.
    return t < 0 || !Spring::isSettled(m_spring.evaluate(0, 0, 1, t), 1);
}

double RollingDigits::progress(ContinuousClock::time_point now) const
{
    if (!isRolling(now))
        return 1;
    return m_spring.evaluate(0, 0, 1, std::max(0.0, seconds(now - *m_start))).value;
}

void RollingDigits::draw(QPainter &painter, const QRectF &box, Qt::Alignment alignment,
                         ContinuousClock::time_point now) const
{
    if (!isRolling(now)) {
        TabularDigits::draw(painter, box, alignment, m_text);
        return;
    }
    const double p = progress(now);
    // The raw progress may pass 1 on a bouncy spring and lets the characters overshoot; opacity
    // and sliding use the clamped one.
    const double in = std::clamp(p, 0.0, 1.0);
    const QFontMetricsF metrics(painter.font());
    const auto advance = [&metrics](QChar c) { return metrics.horizontalAdvance(c); };
    // Cells are looked up by character index below, so layout() has to give one for each QChar.
    const QList<TabularDigits::Cell> oldCells = TabularDigits::layout(m_old, advance);
    const QList<TabularDigits::Cell> newCells = TabularDigits::layout(m_text, advance);
    auto leftOf = [&](const QList<TabularDigits::Cell> &cells) {
        return cells.isEmpty() ? box.left() : textLeft(box, alignment, cells.last().left + cells.last().width);
    };
    const double oldLeft = leftOf(oldCells);
    const double newLeft = leftOf(newCells);

    // A character stays when it is the same at the same place; when the length changes
    // only the common beginning stays ("Cita · 9" to "Cita · 10") and slides to its new place.
    const bool sameLength = m_old.size() == m_text.size();
    // With equal lengths the loop is skipped and stays() compares place by place: from "12:09" to
    // "12:10" only the last two characters roll.
    qsizetype prefix = 0;
    while (!sameLength && prefix < m_old.size() && prefix < m_text.size() && m_old[prefix] == m_text[prefix])
        ++prefix;
    auto stays = [&](qsizetype i) {
        return sameLength ? m_old[i] == m_text[i] : i < prefix;
    };

    // Counting down the old value leaves downwards and the new one arrives from above.
    const double distance = travel * box.height() * (m_direction == Direction::down ? 1 : -1);
    // Digits roll inside their line, as on a counter's drum.
    painter.save();
    // The clip is exact above and below but a line's height wider at both sides, so text reaching
    // past the box is not cut there.
    painter.setClipRect(QRectF(box.left() - box.height(), box.top(), box.width() + 2 * box.height(), box.height()),
                        Qt::IntersectClip);
    // Multiplied into each glyph's own opacity, so a fade the caller has set still applies.
    const double opacity = painter.opacity();
    auto glyph = [&](QChar c, const TabularDigits::Cell &cell, double x, double dy, double alpha) {
        if (alpha <= 0)
            return;
        painter.setOpacity(opacity * alpha);
        painter.drawText(QRectF(x, box.top() + dy, cell.width, box.height()), Qt::AlignCenter, QString(c));
    };
    for (qsizetype i = 0; i < m_old.size(); ++i)
        if (!stays(i))
            glyph(m_old[i], oldCells[i], oldLeft + oldCells[i].left, distance * p, 1 - in);
    for (qsizetype i = 0; i < m_text.size(); ++i) {
        const double x = newLeft + newCells[i].left;
        // A character that stays slides from its old place to its new one: from 10 to 4 it stands
        // at 7 halfway.
        if (stays(i))
            glyph(m_text[i], newCells[i], x + (oldLeft + oldCells[i].left - x) * (1 - in), 0, 1);
        else
            glyph(m_text[i], newCells[i], x, -distance * (1 - p), in);
    }
    painter.restore();
}

} // namespace velta
