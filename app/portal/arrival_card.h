#pragma once

#include "portal/arrival_fx.h"

#include <QImage>
#include <QSizeF>
#include <QString>

#include <tuple>
#include <utility>
#include <vector>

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

    // What stays the same in every frame of one arrival, made once: the face drawn at the
    // screen's pixel ratio, its two colour ghosts, and the title measured and elided (a
    // long name costs more to measure than a frame may take).
    struct Prepared {
        QSizeF face;
        QSizeF stack;
        QSizeF label;
        QString shownTitle;
        double dpr = 1;
        QImage plain;
        QImage redGhost;
        QImage blueGhost;

        // The face group (ghosts, face, circular mask and border) for a reveal and a ghost
        // spread, and its shadow in a colour, each made on first use and kept.
        QImage group(double reveal, double chroma) const;
        QImage shadow(const QColor &colour, double radius) const;
        // The glow and the drop shadow at their opacities in one image, drawn anew into
        // the same buffer on every call.
        QImage shadows(const QColor &glow, double glowOpacity, double dropOpacity) const;

    private:
        mutable std::vector<std::pair<int, QImage>> groups;
        mutable std::vector<std::tuple<QRgb, double, QImage>> m_shadows;
        mutable QImage m_shadowLayer;
    };
    static Prepared prepare(const QImage &preview, const QString &title, double dpr);
    static void paint(QPainter &painter, const Prepared &card, const ArrivalFX::CardState &state);
};

} // namespace velta
