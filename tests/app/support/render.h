#pragma once

#include <QImage>
#include <QWidget>

namespace velta::test {

// The widget as drawn over the island's black, at its current size.
inline QImage renderOnBlack(QWidget &widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    widget.render(&image);
    return image;
}

} // namespace velta::test
