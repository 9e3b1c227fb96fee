#pragma once

#include <QPalette>
#include <QWidget>

namespace velta {

// Lets the island's surface show through a widget that would fill its background
// (a scroll area, its viewport, the widget inside).
inline void makeSeeThrough(QWidget *w)
{
    QPalette p = w->palette();
    p.setColor(QPalette::Window, Qt::transparent);
    p.setColor(QPalette::Base, Qt::transparent);
    w->setPalette(p);
    w->setAutoFillBackground(false);
}

} // namespace velta
