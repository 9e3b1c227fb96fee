/*
 * Sizes and paints a capsule button whose drawn scale follows a spring while it is held. Press and
 * release both lead to one handler, which reads the button's state and gives the animator a new
 * target; each value the animator reports then triggers a repaint that reads the scale back. The
 * scale touches the painting only, so the layout size and the clickable area stay the same. The
 * size hint and the painting measure the text with the same font and constants, and have to change
 * together.
 */
#include "design/chip.h"

#include "design/symbol.h"
#include "animation/spring.h"
#include "animation/spring_animator.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace velta {

namespace {
constexpr double horizontalPadding = 9;
constexpr double symbolSize = 11;
constexpr double symbolGap = 4;
const Spring pressSpring{0.2, 0.7};
} // namespace

Chip::Chip(const QString &text, bool prominent, QWidget *parent)
    : QAbstractButton(parent)
    , m_prominent(prominent)
    , m_scale(new SpringAnimator(1, this))
{
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
    connect(this, &QAbstractButton::pressed, this, &Chip::pressedChanged);
    connect(this, &QAbstractButton::released, this, &Chip::pressedChanged);
    // QWidget::update is overloaded; qOverload<>() picks the one without arguments, which repaints
    // the whole chip.
    connect(m_scale, &SpringAnimator::valueChanged, this, qOverload<>(&QWidget::update));
}

double Chip::scale() const
{
    return m_scale->value();
}

void Chip::pressedChanged()
{
    const double target = isDown() ? pressedScale : 1.0;
    if (m_reduceMotion)
        m_scale->jumpTo(target);
    else
        m_scale->animateTo(target, pressSpring);
    update();
}

void Chip::setProminent(bool prominent)
{
    if (m_prominent != prominent) {
        m_prominent = prominent;
        update();
    }
}

void Chip::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    // A symbol adds 15 to the width in sizeHint(), so the layout has to ask again; setProminent()
    // changes only colours and just repaints.
    updateGeometry();
    update();
}

QSize Chip::sizeHint() const
{
    const QFontMetricsF fm(islandFont(font(), 11, QFont::DemiBold));
    const double symbolWidth = m_symbol.isEmpty() ? 0 : symbolSize + symbolGap;
    // Rounded up so the text is not cut: an advance of 40.2 with a symbol gives 40.2 + 15 + 18 =
    // 73.2, so 74.
    return QSize(int(std::ceil(fm.horizontalAdvance(text()) + symbolWidth + 2 * horizontalPadding)), int(chipHeight));
}

void Chip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    const double s = scale();
    // Moving the origin to the centre and back makes the chip shrink about its middle, not its top
    // left corner.
    p.translate(box.center());
    p.scale(s, s);
    p.translate(-box.center());
    QPainterPath capsule;
    capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
    p.fillPath(capsule, m_prominent ? QColor(Qt::white) : QColor(255, 255, 255, 36));
    const QFont font = islandFont(this->font(), 11, QFont::DemiBold);
    const QColor ink = m_prominent ? QColor(Qt::black) : QColor(255, 255, 255, 230);
    p.setFont(font);
    p.setPen(ink);
    if (m_symbol.isEmpty()) {
        p.drawText(box, Qt::AlignCenter, text());
        return;
    }
    const double textWidth = QFontMetricsF(font).horizontalAdvance(text());
    const double left = box.center().x() - (symbolSize + symbolGap + textWidth) / 2;
    Symbol::draw(p, m_symbol, QRectF(left, box.top(), symbolSize, box.height()), symbolSize, ink);
    p.drawText(QRectF(left + symbolSize + symbolGap, box.top(), textWidth + 1, box.height()),
               Qt::AlignLeft | Qt::AlignVCenter, text());
}

} // namespace velta
