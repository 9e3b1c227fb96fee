/*
 * Draws a playback bar between two time labels and turns a left-button drag on it into a single
 * seek. Elapsed time and duration give the resting fill; while a drag is on, its fraction takes
 * over the fill and the left label. Two springs, for the track's height and the fill, hold what is
 * painted, and each change of theirs asks for a repaint. A press starts the drag, moves update it,
 * and the release ends it before onSeek is called.
 */
#include "design/progress_bar_view.h"

#include "design/tabular_digits.h"
#include "animation/spring_animator.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velta {

namespace {

constexpr double labelWidth = 30;
constexpr double labelGap = 8;
constexpr double barHeight = 14;
constexpr double restHeight = 4;
constexpr double dragHeight = 6;
constexpr Spring dragSpring{0.25, 0.8};

} // namespace

// Both springs start at their resting values, so a new bar shows its position at once instead of
// filling up from 0.
ProgressBarView::ProgressBarView(double elapsed, double duration, std::function<void(double)> onSeek, QWidget *parent)
    : QWidget(parent)
    , m_elapsed(elapsed)
    , m_duration(duration)
    , m_onSeek(std::move(onSeek))
    , m_height(new SpringAnimator(restHeight, this))
    , m_fill(new SpringAnimator(fraction(elapsed, duration), this))
{
    for (SpringAnimator *a : {m_height, m_fill})
        connect(a, &SpringAnimator::valueChanged, this, qOverload<>(&QWidget::update));
    updateAccessibleText();
}

double ProgressBarView::trackHeight() const
{
    return m_height->value();
}

void ProgressBarView::advance(ContinuousClock::time_point now)
{
    for (SpringAnimator *a : {m_height, m_fill})
        if (a->isAnimating())
            a->step(now);
}

double ProgressBarView::restingFill() const
{
    return fraction(m_elapsed, m_duration);
}

void ProgressBarView::dragFlagChanged()
{
    // Without a spring, animateTo() gets the target alone, which is how reduced motion skips the
    // movement.
    const std::optional<Spring> spring = m_reduceMotion ? std::nullopt : std::optional<Spring>(dragSpring);
    m_height->animateTo(m_dragProgress ? dragHeight : restHeight, spring);
    m_fill->animateTo(m_dragProgress ? *m_dragProgress : restingFill(), spring);
}

void ProgressBarView::setElapsed(double elapsed)
{
    if (m_elapsed == elapsed)
        return;
    m_elapsed = elapsed;
    updateAccessibleText();
    // The new time is stored for the end of the drag, but until then the fill belongs to the
    // pointer.
    if (m_dragProgress)
        return;
    // A fill still moving, as just after a release, is sent on to the new target; one at rest
    // jumps, so ordinary playback updates start no animation.
    m_fill->isAnimating() ? m_fill->animateTo(restingFill(), dragSpring) : m_fill->jumpTo(restingFill());
    update();
}

void ProgressBarView::setDuration(double duration)
{
    if (m_duration == duration)
        return;
    m_duration = duration;
    updateAccessibleText();
    if (!m_dragProgress)
        m_fill->isAnimating() ? m_fill->animateTo(restingFill(), dragSpring) : m_fill->jumpTo(restingFill());
    update();
}

QString ProgressBarView::format(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        return QStringLiteral("0:00");
    // Far beyond any track, but a whole number must not overflow.
    constexpr double largest = 9.0e18;
    // Converting a double beyond the range of int64 is undefined, and the cap lies just below that
    // limit. Fractions are dropped: 125.9 gives "2:05". There is no hours field, so 3725 gives
    // "62:05".
    const auto t = std::int64_t(std::min(seconds, largest));
    return QStringLiteral("%1:%2").arg(t / 60).arg(int(t % 60), 2, 10, QLatin1Char('0'));
}

double ProgressBarView::fraction(double elapsed, double duration)
{
    // Written as a negation so that a NaN duration is turned away too. 30 of 120 seconds gives
    // 0.25; an elapsed time past the end stays at 1.
    if (!(duration > 0) || !std::isfinite(elapsed))
        return 0;
    return std::clamp(elapsed / duration, 0.0, 1.0);
}

double ProgressBarView::fractionAt(double x, double width)
{
    // The clamp matters in a drag, where the pointer may leave the bar on either side and the
    // fraction holds at 0 or 1.
    if (!(width > 0) || !std::isfinite(x))
        return 0;
    return std::clamp(x / width, 0.0, 1.0);
}

double ProgressBarView::seekTarget(double f, double duration)
{
    // An endless duration is refused here, as multiplying by it could give infinity or NaN. A
    // fraction of 0.25 over 200 seconds seeks to 50.
    if (!(duration > 0) || !std::isfinite(duration) || !std::isfinite(f))
        return 0;
    return std::clamp(f, 0.0, 1.0) * duration;
}

QSize ProgressBarView::sizeHint() const
{
    return {240, int(barHeight)};
}

QRectF ProgressBarView::barRect() const
{
    // Each label and its gap take 38, so a width of 240 leaves a bar of 164. Below 76 the bar has
    // no width and presses find nothing to hit.
    const double w = std::max(0.0, width() - 2 * (labelWidth + labelGap));
    return {labelWidth + labelGap, (height() - barHeight) / 2, w, barHeight};
}

void ProgressBarView::updateAccessibleText()
{
    setAccessibleName(QStringLiteral("Progreso"));
    setAccessibleDescription(format(m_elapsed) + QStringLiteral(" de ") + format(m_duration));
}

void ProgressBarView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QFont f = font();
    f.setPixelSize(10);
    f.setWeight(QFont::Medium);
    p.setFont(f);
    p.setPen(QColor(255, 255, 255, 153));
    // During a drag the left label shows the time under the pointer; an infinite duration counts
    // as 0, since 0 times infinity would be NaN.
    const double shown = m_dragProgress ? *m_dragProgress * (std::isfinite(m_duration) ? m_duration : 0) : m_elapsed;
    TabularDigits::draw(p, QRectF(0, 0, labelWidth, height()), Qt::AlignHCenter, format(shown));
    TabularDigits::draw(p, QRectF(width() - labelWidth, 0, labelWidth, height()), Qt::AlignHCenter,
                        format(m_duration));

    const QRectF bar = barRect();
    const double h = m_height->value();
    const QRectF track(bar.left(), bar.center().y() - h / 2, bar.width(), h);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 56));
    p.drawRoundedRect(track, h / 2, h / 2);
    // A spring can overshoot its target, and the clamp keeps the white part inside the track.
    const double fill = std::clamp(m_fill->value(), 0.0, 1.0);
    if (fill > 0) {
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * fill, h), h / 2, h / 2);
    }
}

void ProgressBarView::mousePressEvent(QMouseEvent *event)
{
    // The area that takes a press is the 14-high box, not the thin track drawn in it. Other
    // presses are ignored so that Qt offers them to the parent.
    if (event->button() != Qt::LeftButton || !barRect().contains(event->position()))
        return event->ignore();
    m_dragProgress = fractionAt(event->position().x() - barRect().left(), barRect().width());
    dragFlagChanged();
}

void ProgressBarView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragProgress)
        return;
    m_dragProgress = fractionAt(event->position().x() - barRect().left(), barRect().width());
    // Within a gesture the fill follows the pointer; a spring still under way bends to it.
    m_fill->isAnimating() ? m_fill->animateTo(*m_dragProgress, dragSpring) : m_fill->jumpTo(*m_dragProgress);
}

void ProgressBarView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_dragProgress || event->button() != Qt::LeftButton)
        return;
    const double target = seekTarget(fractionAt(event->position().x() - barRect().left(), barRect().width()),
                                      m_duration);
    // Cleared first because dragFlagChanged() picks its targets by it, and so that a setElapsed()
    // made from within onSeek already moves the fill.
    m_dragProgress.reset();
    dragFlagChanged();
    if (m_onSeek)
        m_onSeek(target);
}

} // namespace velta
