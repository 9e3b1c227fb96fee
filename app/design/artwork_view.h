#pragma once

#include <QByteArray>
#include <QImage>
#include <QWidget>

namespace velta {

// The track's artwork as a rounded square, or a music-note placeholder when there is
// none or it did not decode. It never decodes: the now-playing store decodes each
// artwork once, on a worker, with forViews(), and every view draws that image.
class ArtworkView : public QWidget {
    Q_OBJECT
public:
    ArtworkView(double size, double radius, QWidget *parent = nullptr);

    void setImage(const QImage &image);
    bool hasImage() const { return !m_image.isNull(); }
    const QImage &image() const { return m_image; }

    // Bytes from outside (a player, the network): images that would need more than this
    // to decode are refused.
    static constexpr int allocationLimitMB = 64;
    static QImage decode(const QByteArray &data);
    // The shorter side of the largest artwork any view draws: the stage's 340 points on
    // a screen of twice the density.
    static constexpr int largestSide = 680;
    // Images of more pixels than this are decoded scaled down.
    static constexpr qint64 maxPixels = 4096 * 4096;
    // `image` with its longer side cut to twice the shorter, about the middle (the views
    // fill squares), scaled down (never up) so its shorter side is at most largestSide.
    static QImage forViews(const QImage &image);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_image;
    double m_size;
    double m_radius;
};

} // namespace velta
