#pragma once

#include "platform/continuous_clock.h"
#include "animation/spring.h"

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>

#include <optional>

class QPainter;
class QWidget;

namespace velta {

// A number drawn with tabular digits whose changed characters roll to their new value:
// the old one slides out and fades while the new one slides in from the other side.
// Counting down, digits fall (the new one comes from above); counting up, they rise.
// A change in length rolls the whole text. The roll is a function of time on the
// continuous clock; while it runs the view is redrawn on the frame clock.
class RollingDigits : public QObject {
    Q_OBJECT
public:
    enum class Direction { up, down };

    RollingDigits(Direction direction, Spring spring, QWidget *view);

    QString text() const { return m_text; }
    // Shows `text`; when it differs and `animate` holds, the changed characters roll
    // from the old text starting at `now`. Without `animate` (reduced motion, a fresh
    // page) it just replaces it.
    void setText(const QString &text, bool animate, ContinuousClock::time_point now = ContinuousClock::now());
    bool isRolling(ContinuousClock::time_point now = ContinuousClock::now()) const;

    // Like TabularDigits::draw, in the painter's font and pen, as the roll stands at `now`.
    void draw(QPainter &painter, const QRectF &box, Qt::Alignment alignment,
              ContinuousClock::time_point now = ContinuousClock::now()) const;

private:
    // 0 at the start of the roll, 1 at its end (a spring may pass it briefly).
    double progress(ContinuousClock::time_point now) const;

    Direction m_direction;
    Spring m_spring;
    QPointer<QWidget> m_view;
    QString m_text;
    QString m_old;
    std::optional<ContinuousClock::time_point> m_start;
};

} // namespace velta
