#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QString>

namespace velta {

class SpringAnimator;

// A button of the open island drawn as one symbol centred in its frame; the whole frame
// takes clicks. While pressed it shrinks to 0.86 and fades to 0.7, springing back on
// release. A disabled button is drawn at `disabledOpacity`.
class SymbolButton : public QAbstractButton {
    Q_OBJECT
public:
    SymbolButton(const QString &symbol, double px, QSize frame, QWidget *parent = nullptr);

    void setSymbol(const QString &symbol);
    QString symbol() const { return m_symbol; }
    void setColour(const QColor &colour);
    QColor colour() const { return m_colour; }
    void setDisabledOpacity(double opacity);
    // Under reduced motion the press look changes at once.
    void setReduceMotion(bool reduce) { m_reduceMotion = reduce; }
    double pressScale() const;

    QSize sizeHint() const override { return m_frame; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void pressedChanged();

    QString m_symbol;
    double m_px;
    QSize m_frame;
    QColor m_colour = Qt::white;
    double m_disabledOpacity = 1;
    bool m_reduceMotion = false;
    // 0 at rest, 1 fully pressed.
    SpringAnimator *m_press;
};

} // namespace velta
