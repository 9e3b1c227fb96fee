#pragma once

#include "design/island_font.h"

#include <QAbstractButton>

namespace velta {

class SpringAnimator;

// The small capsule button of the island's pages. A prominent chip is the main action
// of its row: black text on white; the others are white text on a faint capsule.
// Pressed, it shrinks to 0.93 of its size and springs back on release.
class Chip : public QAbstractButton {
    Q_OBJECT
public:
    explicit Chip(const QString &text, bool prominent = false, QWidget *parent = nullptr);

    bool prominent() const { return m_prominent; }
    void setProminent(bool prominent);
    // A symbol drawn before the text; none by default.
    void setSymbol(const QString &symbol);
    QString symbol() const { return m_symbol; }
    // The drawn scale now: 1 at rest, 0.93 held down, springing between.
    double scale() const;
    // Under reduced motion the scale jumps.
    void setReduceMotion(bool reduce) { m_reduceMotion = reduce; }

    static constexpr double pressedScale = 0.93;
    static constexpr double chipHeight = 22;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void pressedChanged();

    bool m_prominent;
    QString m_symbol;
    bool m_reduceMotion = false;
    SpringAnimator *m_scale;
};

} // namespace velta
