#pragma once

#include <QImage>
#include <QTransform>
#include <QWidget>

namespace velta {

// The lid effect's overlay content: the captured screen drawn as a pane in perspective
// over a dark, strongly blurred copy of itself. Inside the pane the sharp picture gives
// way to blurred copies towards the top, a black gradient shades it from the top, and
// the whole view goes black near the end of a closing. Main thread only.
class HoloLayerView : public QWidget {
    Q_OBJECT
public:
    // Everything on screen that follows from the fold, the rest angle and the screen
    // height, for a view of a given size.
    struct Look {
        QTransform pane;           // the pane (the view's rectangle) onto the view
        double apparentAngle = 0;  // degrees, never more than 34
        double cornerRadius = 0;
        double borderWidth = 0;
        double sharpTopAlpha = 1;   // the sharp picture's opacity at the pane's top edge
        double frostedTopAlpha = 1; // the light blur's, likewise (both 1 at the bottom)
        double shadeTop = 0;        // black over the pane at its top and middle
        double shadeMiddle = 0;
        double backdropShade = 1;   // black over the blurred surroundings
        double blackout = 1;        // black over everything; a new view is black

        bool operator==(const Look &) const = default;
    };
    static Look look(QSizeF size, double fold, double restAngle, double screenHeight);

    explicit HoloLayerView(QWidget *parent = nullptr);

    // The screenshot, its light and its strong blur (the blurs at any size; all are
    // stretched to the view).
    // Null images clear the pictures.
    void setImages(const QImage &sharp, const QImage &frosted, const QImage &deep);
    // Takes a new state; a zero-sized view ignores it.
    void update(double fold, double restAngle, double screenHeight);
    using QWidget::update;

    const Look &currentLook() const { return m_look; }
    // The current state as the screen shows it, at the view's size in device pixels.
    const QImage &frame();
    // Draws frame() into a painter the view's size.
    void paintFrame(QPainter &painter);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void render();

    Look m_look;
    QImage m_sharp, m_frosted, m_deep; // 32-bit; the blurs at their own (small) size
    QImage m_paneDeep;                 // the strong blur at the light one's size
    QImage m_frame;
    bool m_frameDirty = true;
};

} // namespace velta
