/*
 * Turns a press into a spring heading for 1 while held and back to 0 on release, and paints the
 * label through it. Each new spring value asks for a repaint, and paintEvent() reads the value to
 * scale and dim whatever the label callback draws.
 */
#include "design/pressable_button.h"

#include "animation/spring_animator.h"

#include <QPainter>

namespace velta {

PressableButton::PressableButton(DrawLabel drawLabel, QWidget *parent)
    : QAbstractButton(parent)
    , m_drawLabel(std::move(drawLabel))
    , m_pressed(new SpringAnimator(0, this))
{
    setCheckable(true);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    connect(m_pressed, &SpringAnimator::valueChanged, this, qOverload<>(&QWidget::update));
    connect(this, &QAbstractButton::pressed, this, [this] {
        m_pressed->animateTo(1, Spring{PressableStyle::response, PressableStyle::dampingFraction});
    });
    connect(this, &QAbstractButton::released, this, [this] {
        m_pressed->animateTo(0, Spring{PressableStyle::response, PressableStyle::dampingFraction});
    });
}

void PressableButton::setDrawLabel(DrawLabel drawLabel)
{
    m_drawLabel = std::move(drawLabel);
    update();
}

void PressableButton::setSelected(bool selected)
{
    if (selected != isChecked()) {
        setChecked(selected);
        update();
    }
}

double PressableButton::pressedAmount() const
{
    return m_pressed->value();
}

void PressableButton::paintEvent(QPaintEvent *)
{
    // Calling an empty std::function would throw, so a button without a label paints nothing.
    if (!m_drawLabel)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double pressed = m_pressed->value();
    if (pressed != 0) {
        // The origin moves to the centre and back, or the label would shrink towards the top left
        // corner. Fully held, a label 100 wide is drawn 86 wide, 7 in from each side.
        const QPointF c = QRectF(rect()).center();
        p.translate(c);
        p.scale(PressableStyle::scale(pressed), PressableStyle::scale(pressed));
        p.translate(-c);
        p.setOpacity(PressableStyle::opacity(pressed));
    }
    m_drawLabel(p, QRectF(rect()));
}

} // namespace velta
