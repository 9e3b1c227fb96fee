#pragma once

#include <QGraphicsEffect>
#include <QImage>
#include <QPixmap>

class QPainter;

namespace velta {

// The island content's way in and out: it sharpens, brightens and grows slightly into
// place, and leaves the opposite way, shrinking as it blurs and fades.
namespace BlurReplace {

constexpr double duration = 0.3;
constexpr double maxRadius = 8;
constexpr double smallScale = 0.94;

struct Look {
    double opacity = 1;
    double radius = 0;
    double scale = 1;
    // Extra horizontal scale about the centre (the island's squash).
    double squash = 1;
    bool operator==(const Look &) const = default;
};

// `t` seconds after the content came in or went.
Look entering(double t);
Look leaving(double t);

// A soft blur of about `radius` pixels: scaled down and smoothly back up.
QImage blurred(const QImage &image, double radius);
// Draws `pixmap` with its top left at `topLeft`, as `look` says, scaled about its centre.
void draw(QPainter &painter, const QPixmap &pixmap, QPointF topLeft, const Look &look);

} // namespace BlurReplace

// Draws a widget with a BlurReplace look; the widget draws plainly while disabled.
class BlurReplaceEffect : public QGraphicsEffect {
    Q_OBJECT
public:
    using QGraphicsEffect::QGraphicsEffect;
    void setLook(const BlurReplace::Look &look);
    const BlurReplace::Look &look() const { return m_look; }

protected:
    void draw(QPainter *painter) override;

private:
    BlurReplace::Look m_look;
};

} // namespace velta
