#pragma once

#include "design/paint_ratio.h"

#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QPixmap>
#include <QTransform>

namespace velta {

// Qt's drop shadow around `widget`, kept between repaints: Qt's own effect renders the
// widget again and blurs it again on every repaint that touches the shadow, so a
// neighbour redrawing 30 times a second (a lyric line beside the artwork) would do both
// 30 times a second. It draws exactly what Qt's effect draws. The widget's owner calls
// invalidate() when the widget's picture changes; a resize does it by itself.
class StillDropShadowEffect : public QGraphicsDropShadowEffect {
    Q_OBJECT
public:
    explicit StillDropShadowEffect(QWidget *widget);

    void invalidate();
    // How many times the widget was rendered and its shadow blurred.
    int renderCount() const { return m_renderCount; }

protected:
    void draw(QPainter *painter) override;
    void sourceChanged(ChangeFlags flags) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Placement {
        // The painter's transform without its whole-pixel move, and the device's ratio.
        QTransform shape;
        double pixelRatio = 1;
        bool operator==(const Placement &) const = default;
    };
    struct Picture {
        Placement placement;
        QPixmap source;
        QImage shadow;
        QPointF at; // where the picture goes, from the painter's whole-pixel move
    };
    PerRatio<Picture> m_pictures;
    int m_renderCount = 0;
};

} // namespace velta
