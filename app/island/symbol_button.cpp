/*
 * Draws a clickable symbol whose press look hangs on one animated value, from 0 at rest to 1 fully
 * pressed. Qt's pressed and released signals choose the value's target, every change of the value
 * schedules a repaint, and painting derives both scale and opacity from it.
 */
#include "island/symbol_button.h"

#include "design/symbol.h"
#include "platform/spring_animator.h"

#include <QPainter>

#include <cmath>

namespace velta {

namespace {

constexpr Spring pressSpring{0.22, 0.7};
constexpr double pressedScale = 0.86;
constexpr double pressedOpacity = 0.7;

} // namespace

SymbolButton::SymbolButton(const QString &symbol, double px, QSize frame, QWidget *parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
    , m_px(px)
    , m_frame(frame)
    , m_press(new SpringAnimator(0, this))
{
    setFixedSize(frame);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    connect(m_press, &SpringAnimator::valueChanged, this, qOverload<>(&QWidget::update));
    connect(this, &QAbstractButton::pressed, this, &SymbolButton::pressedChanged);
    connect(this, &QAbstractButton::released, this, &SymbolButton::pressedChanged);
}

void SymbolButton::setSymbol(const QString &symbol)
{
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    update();
}

void SymbolButton::setColour(const QColor &colour)
{
    if (colour == m_colour)
        return;
    m_colour = colour;
    update();
}

void SymbolButton::setDisabledOpacity(double opacity)
{
    m_disabledOpacity = opacity;
    update();
}

// Linear in the press value: halfway, at 0.5, the scale is 1 - 0.14 × 0.5 = 0.93, while the
// opacity in paintEvent is 0.85.
double SymbolButton::pressScale() const
{
    return 1 - (1 - pressedScale) * m_press->value();
}

void SymbolButton::pressedChanged()
{
    const double target = isDown() ? 1 : 0;
    m_press->animateTo(target, m_reduceMotion ? std::nullopt : std::optional<Spring>(pressSpring));
}

void SymbolButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    double opacity = 1 - (1 - pressedOpacity) * m_press->value();
    if (!isEnabled())
        opacity *= m_disabledOpacity;
    p.setOpacity(opacity);
    // Rendered for the screen's pixel ratio and centred by its device-independent size: 32 pixels
    // at ratio 2 measure 16 units and start 8 left of the middle. The origin moves to the middle
    // first, so the scaling shrinks towards it.
    const QPixmap pm = Symbol::pixmap(m_symbol, int(std::lround(m_px)), m_colour, devicePixelRatioF());
    const QSizeF s = pm.deviceIndependentSize();
    const double scale = pressScale();
    p.translate(width() / 2.0, height() / 2.0);
    if (scale != 1) {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.scale(scale, scale);
    }
    p.drawPixmap(QPointF(-s.width() / 2, -s.height() / 2), pm);
}

} // namespace velta
