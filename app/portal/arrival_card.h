#pragma once

#include "portal/arrival_fx.h"

#include <QImage>
#include <QSizeF>
#include <QString>

class QPainter;

namespace velta {

// The card of an arrival: the item's picture (or a document placeholder) with its name
// below, dressed and placed as a CardState says.
struct ArrivalCard {
    static constexpr double cornerRadius = 18, titleGap = 10, titleMaxWidth = 220;

    // The face size for a preview, in points: 150 × 150 without a usable one, else the long
    // side 300 and the short side at least 90.
    static QSizeF size(const QImage &preview);
    // The face with its title below, centred on the origin, before any state is applied.
    static QSizeF stackSize(const QImage &preview, const QString &title);
    static void paint(QPainter &painter, const QImage &preview, const QString &title, const ArrivalFX::CardState &state);
};

} // namespace velta
