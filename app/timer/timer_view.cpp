/*
 * Draws the timer page and turns its clicks into calls on the TimerStore. The buttons do not
 * change the page themselves: they call the store, whose signals bring refresh(), and that picks
 * the idle or active page, the pause symbol and whether the tick runs. During a run the tick
 * repaints the ring twice a second, and each paint asks the store for the time left at that
 * moment. The stepper and the store's minutes update each other, a loop that ends because both
 * ignore an equal value.
 */
#include "timer/timer_view.h"

#include "design/chip.h"
#include "design/paint_ratio.h"
#include "design/rolling_digits.h"
#include "design/symbol.h"
#include "design/system_colors.h"
#include "design/tabular_digits.h"
#include "timer/timer_store.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velta {

namespace {

// The pixmap is made for the painter's pixel ratio, so it is centred by its device-independent
// size; its raw pixel size would push it off centre on a scaled screen.
void drawSymbolCentred(QPainter &p, const QString &name, const QPointF &centre, double px, const QColor &colour)
{
    const QPixmap pm = Symbol::pixmap(name, int(std::lround(px)), colour, paintRatio(p));
    const QSizeF s = pm.deviceIndependentSize();
    p.drawPixmap(QPointF(centre.x() - s.width() / 2, centre.y() - s.height() / 2), pm);
}

QString phaseLabel(TimerStore::Phase phase)
{
    switch (phase) {
    case TimerStore::Phase::countdown:
        return QStringLiteral("Temporizador");
    case TimerStore::Phase::work:
        return QStringLiteral("Concentración");
    case TimerStore::Phase::rest:
        return QStringLiteral("Descanso");
    }
    return {};
}

} // namespace

// ---- RoundButton

RoundButton::RoundButton(const QString &symbol, const QString &label, QWidget *parent)
    : QAbstractButton(parent)
{
    setSymbol(symbol, label);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void RoundButton::setSymbol(const QString &symbol, const QString &label)
{
    m_symbol = symbol;
    setAccessibleName(label);
    setToolTip(label);
    update();
}

void RoundButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, 30, 30);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 41));
    p.drawEllipse(box);
    drawSymbolCentred(p, m_symbol, box.center(), 12, Qt::white);
}

// ---- MinuteStepper

namespace {
constexpr double arrowsWidth = 13;
constexpr double arrowsGap = 5;
// Used for both measuring and drawing, so the width sizeHint() reserves fits the text paintEvent()
// draws.
QFont stepperFont(const QFont &base)
{
    return islandFont(base, 13, QFont::DemiBold);
}
QString minutesText(int minutes)
{
    return QStringLiteral("%1 min").arg(minutes);
}
} // namespace

MinuteStepper::MinuteStepper(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QStringLiteral("Minutos"));
}

void MinuteStepper::setValue(int minutes)
{
    // 0 becomes 1 and 200 becomes 180. Clamping before the comparison means a step past either end
    // is no change and emits nothing.
    minutes = std::clamp(minutes, minimum, maximum);
    if (minutes == m_value)
        return;
    m_value = minutes;
    updateGeometry();
    update();
    Q_EMIT valueChanged(m_value);
}

void MinuteStepper::stepBy(int steps)
{
    setValue(m_value + steps);
}

QSize MinuteStepper::sizeHint() const
{
    // Wide enough for the widest value, so the row does not move while stepping.
    const double text = TabularDigits::width(minutesText(maximum), stepperFont(font()));
    return QSize(int(std::ceil(text + arrowsGap + arrowsWidth)), 22);
}

// The right-hand box, 22 high and centred vertically; paintEvent() and mousePressEvent() share it,
// so the clickable area matches what is drawn.
QRectF MinuteStepper::arrowsRect() const
{
    return QRectF(width() - arrowsWidth, (height() - 22) / 2.0, arrowsWidth, 22);
}

void MinuteStepper::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setFont(stepperFont(font()));
    p.setPen(Qt::white);
    TabularDigits::draw(p, QRectF(0, 0, width() - arrowsWidth - arrowsGap, height()), Qt::AlignLeft,
                        minutesText(m_value));

    const QRectF a = arrowsRect();
    QPainterPath box;
    box.addRoundedRect(a, 4, 4);
    p.fillPath(box, QColor(255, 255, 255, 36));
    // y grows downwards, so a positive dy puts the ends below the tip and the chevron points up. A
    // disabled one is only drawn fainter; the clamp in setValue() is what stops the step.
    auto chevron = [&](double y, bool up, bool enabled) {
        QPainterPath c;
        const double cx = a.center().x();
        const double dy = up ? 1.5 : -1.5;
        c.moveTo(cx - 3, y + dy);
        c.lineTo(cx, y - dy);
        c.lineTo(cx + 3, y + dy);
        p.setPen(QPen(QColor(255, 255, 255, enabled ? 230 : 77), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(c);
    };
    // In the 22-high box the chevrons sit 6.6 and 15.4 below its top, one in each clickable half.
    chevron(a.top() + a.height() * 0.3, true, m_value < maximum);
    chevron(a.top() + a.height() * 0.7, false, m_value > minimum);
}

void MinuteStepper::mousePressEvent(QMouseEvent *event)
{
    const QRectF a = arrowsRect();
    if (!a.contains(event->position()))
        return QWidget::mousePressEvent(event);
    // The upper half adds a minute and the rest takes one away: in a box starting at 0, y 5 gives
    // +1 and y 11, the exact middle, gives -1.
    stepBy(event->position().y() < a.center().y() ? 1 : -1);
}

void MinuteStepper::wheelEvent(QWheelEvent *event)
{
    // Only the sign counts: a delta of 120 or of 15 is one minute, and a purely sideways scroll
    // changes nothing.
    const int dy = event->angleDelta().y();
    if (dy != 0)
        stepBy(dy > 0 ? 1 : -1);
}

// ---- The ring and the time left

class TimerView::RingView : public QWidget {
public:
    // Being nested in TimerView lets the painting reach the page's private digits and motion
    // setting.
    explicit RingView(TimerView &page, QWidget *parent)
        : QWidget(parent)
        , m_page(page)
    {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    // Ring, gap and room for the text, with the same 54 and 16 that paintEvent() uses.
    QSize sizeHint() const override { return {54 + 16 + 120, 54}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const TimerStore &timer = m_page.timer();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);

        // Inset by half the 5-wide pen, so the stroke stays inside the 54 square: the circle
        // itself is 49 across.
        const QRectF ring = QRectF(0, (height() - 54) / 2.0, 54, 54).adjusted(2.5, 2.5, -2.5, -2.5);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(255, 255, 255, 38), 5));
        p.drawEllipse(ring);
        const bool rest = timer.phase() == TimerStore::Phase::rest;
        const double progress = m_page.progress();
        // Angles are in sixteenths of a degree and a negative span is clockwise: a quarter done is
        // 0.25 * 360 * 16 = 1440, drawn as -1440. At zero only the faint track shows.
        if (progress > 0) {
            p.setPen(QPen(rest ? SystemColor::green() : SystemColor::orange(), 5, Qt::SolidLine, Qt::RoundCap));
            // Starts at the top and runs clockwise.
            p.drawArc(ring, 90 * 16, -int(std::lround(progress * 360 * 16)));
        }
        drawSymbolCentred(p, rest ? QStringLiteral("cup.and.saucer.fill") : QStringLiteral("timer"), ring.center(), 16,
                          Qt::white);

        const double left = 54 + 16;
        const QFont labelFont = islandFont(font(), 11.5, QFont::DemiBold);
        const QFont timeFont = islandFont(font(), 30, QFont::Light);
        const double labelH = QFontMetricsF(labelFont).height();
        const double timeH = QFontMetricsF(timeFont).height();
        // Centres the label, a gap of 2 and the time as one block.
        const double top = (height() - labelH - 2 - timeH) / 2;
        p.setFont(labelFont);
        p.setPen(QColor(255, 255, 255, 166));
        p.drawText(QRectF(left, top, width() - left, labelH), Qt::AlignLeft | Qt::AlignVCenter, phaseLabel(timer.phase()));
        p.setFont(timeFont);
        p.setPen(Qt::white);
        // The running time is set here, at paint time, because a tick only asks for a repaint and
        // carries no value.
        m_page.m_time->setText(TimerStore::format(timer.remaining()), !m_page.m_reduceMotion);
        m_page.m_time->draw(p, QRectF(left, top + labelH + 2, width() - left, timeH), Qt::AlignLeft);
    }

private:
    TimerView &m_page;
};

// ---- TimerView

TimerView::TimerView(TimerStore &timer, QWidget *parent)
    : QWidget(parent)
    , m_timer(timer)
    , m_tick(new QTimer(this))
{
    setAttribute(Qt::WA_TranslucentBackground);
    m_pages = new QStackedLayout(this);
    // The order of adding fixes the indexes, idle 0 and active 1, that refresh() and
    // showsActivePage() rely on.
    m_pages->addWidget(buildIdlePage());
    m_pages->addWidget(buildActivePage());
    // Needs m_ring, which buildActivePage() creates, and must exist before the first refresh()
    // below, which clears it when the timer is idle.
    m_time = new RollingDigits(RollingDigits::Direction::down, Spring{0.3, 1}, m_ring);

    m_tick->setInterval(500);
    connect(m_tick, &QTimer::timeout, m_ring, qOverload<>(&QWidget::update));
    // Each of these can alter the page, the pause symbol or the ring. One store call may emit
    // several, so refresh() can run repeatedly and reads the state anew each time.
    for (auto signal : {&TimerStore::phaseChanged, &TimerStore::totalChanged, &TimerStore::endDateChanged,
                        &TimerStore::pausedRemainingChanged})
        connect(&m_timer, signal, this, &TimerView::refresh);
    connect(&m_timer, &TimerStore::minutesChanged, this, [this] { m_stepper->setValue(m_timer.minutes()); });
    refresh();
}

QWidget *TimerView::buildIdlePage()
{
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addStretch(1);

    auto *presetRow = new QHBoxLayout;
    presetRow->setSpacing(6);
    presetRow->addStretch(1);
    for (int m : presets) {
        auto *chip = new Chip(QStringLiteral("%1 min").arg(m), false, page);
        connect(chip, &QAbstractButton::clicked, this, [this, m] { m_timer.start(m, TimerStore::Phase::countdown); });
        presetRow->addWidget(chip);
    }
    presetRow->addStretch(1);
    column->addLayout(presetRow);

    auto *startRow = new QHBoxLayout;
    startRow->setSpacing(8);
    m_stepper = new MinuteStepper(page);
    // Set before the connection below, so filling in the stored value does not write back to the
    // store.
    m_stepper->setValue(m_timer.minutes());
    connect(m_stepper, &MinuteStepper::valueChanged, this, [this](int minutes) { m_timer.setMinutes(minutes); });
    startRow->addWidget(m_stepper);
    startRow->addStretch(1);
    auto *start = new Chip(QStringLiteral("Empezar"), true, page);
    connect(start, &QAbstractButton::clicked, this,
            [this] { m_timer.start(m_timer.minutes(), TimerStore::Phase::countdown); });
    startRow->addWidget(start);
    auto *pomodoro = new Chip(QStringLiteral("Pomodoro"), false, page);
    pomodoro->setToolTip(QStringLiteral("%1 min de concentración y %2 de descanso")
                             .arg(TimerStore::workMinutes)
                             .arg(TimerStore::restMinutes));
    connect(pomodoro, &QAbstractButton::clicked, this, [this] {
        // A fresh cycle counts from zero; the runs that follow on their own keep the count.
        m_timer.setCompletedPomodoros(0);
        m_timer.start(TimerStore::workMinutes, TimerStore::Phase::work);
    });
    startRow->addWidget(pomodoro);
    column->addLayout(startRow);
    column->addStretch(1);
    return page;
}

QWidget *TimerView::buildActivePage()
{
    auto *page = new QWidget;
    auto *row = new QHBoxLayout(page);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    m_ring = new RingView(*this, page);
    row->addWidget(m_ring, 1, Qt::AlignVCenter);

    auto *buttons = new QVBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    m_pause = new RoundButton(QStringLiteral("pause.fill"), QStringLiteral("Pausar"), page);
    connect(m_pause, &QAbstractButton::clicked, this, [this] { m_timer.togglePause(); });
    buttons->addWidget(m_pause);
    auto *cancel = new RoundButton(QStringLiteral("xmark"), QStringLiteral("Cancelar"), page);
    connect(cancel, &QAbstractButton::clicked, this, [this] { m_timer.reset(); });
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    row->addLayout(buttons);
    return page;
}

// Grows from 0 to 1 as the run passes: with a total of 600 and 450 left, 1 - 0.75 gives 0.25. An
// idle store has a total of 0, which must not become a divisor.
double TimerView::progress() const
{
    if (m_timer.total() <= 0)
        return 0;
    return std::clamp(1 - m_timer.remaining() / m_timer.total(), 0.0, 1.0);
}

bool TimerView::showsActivePage() const
{
    return m_pages->currentIndex() == 1;
}

void TimerView::refresh()
{
    const bool active = m_timer.isActive();
    m_pages->setCurrentIndex(active ? 1 : 0);
    // A new run shows its length at once rather than rolling from the last one.
    if (!active)
        m_time->setText({}, false);
    // An idle timer also takes the resume symbol, unseen because the page with the button is
    // hidden then; the next start brings the pause symbol back.
    if (m_timer.isRunning())
        m_pause->setSymbol(QStringLiteral("pause.fill"), QStringLiteral("Pausar"));
    else
        m_pause->setSymbol(QStringLiteral("play.fill"), QStringLiteral("Reanudar"));
    // Only a running timer changes between ticks; a paused one is redrawn on its signals.
    if (m_timer.isRunning() && !m_tick->isActive())
        m_tick->start();
    else if (!m_timer.isRunning())
        m_tick->stop();
    // Covers changes made while the tick is stopped, such as a pause.
    m_ring->update();
}

} // namespace velta
