#include "design/chip.h"

#include "platform/spring.h"
#include "platform/spring_animator.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace velta {

namespace {
constexpr double horizontalPadding = 9;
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

QSize Chip::sizeHint() const
{
    const QFontMetricsF fm(islandFont(font(), 11, QFont::DemiBold));
    return QSize(int(std::ceil(fm.horizontalAdvance(text()) + 2 * horizontalPadding)), int(chipHeight));
}

void Chip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    const double s = scale();
    p.translate(box.center());
    p.scale(s, s);
    p.translate(-box.center());
    QPainterPath capsule;
    capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
    p.fillPath(capsule, m_prominent ? QColor(Qt::white) : QColor(255, 255, 255, 36));
    p.setFont(islandFont(font(), 11, QFont::DemiBold));
    p.setPen(m_prominent ? QColor(Qt::black) : QColor(255, 255, 255, 230));
    p.drawText(box, Qt::AlignCenter, text());
}

} // namespace velta
