/*
 * Draws one symbol as a button's label: the callback given to the base class reads symbol, colour
 * and opacity at each paint, so a setter only stores its value and asks for a repaint.
 */
#include "design/symbol_button.h"

#include "design/symbol.h"

#include <QPainter>

namespace velta {

SymbolButton::SymbolButton(const QString &symbol, double px, QSize frame, QWidget *parent)
    : PressableButton({}, parent)
    , m_symbol(symbol)
    , m_px(px)
{
    setFixedSize(frame);
    setDrawLabel([this](QPainter &p, const QRectF &box) {
        // Multiplied in, so an opacity the painter already has still counts.
        if (!isEnabled())
            p.setOpacity(p.opacity() * m_disabledOpacity);
        Symbol::draw(p, m_symbol, box, m_px, m_colour);
    });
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

} // namespace velta
