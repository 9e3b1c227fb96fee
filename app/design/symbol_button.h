#pragma once

#include "design/pressable_button.h"

#include <QColor>
#include <QString>

namespace velta {

// A PressableButton whose label is one symbol centred in its fixed frame; the whole
// frame takes clicks. A disabled button is drawn at `disabledOpacity`.
class SymbolButton : public PressableButton {
    Q_OBJECT
public:
    SymbolButton(const QString &symbol, double px, QSize frame, QWidget *parent = nullptr);

    void setSymbol(const QString &symbol);
    QString symbol() const { return m_symbol; }
    void setColour(const QColor &colour);
    QColor colour() const { return m_colour; }
    void setDisabledOpacity(double opacity);

private:
    QString m_symbol;
    double m_px;
    QColor m_colour = Qt::white;
    double m_disabledOpacity = 1;
};

} // namespace velta
