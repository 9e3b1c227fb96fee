#pragma once

#include <QByteArray>
#include <QImage>
#include <QWidget>

namespace velta {

// The track's artwork as a rounded square, or a music-note placeholder when there is
// none or it does not decode.
class ArtworkView : public QWidget {
    Q_OBJECT
public:
    ArtworkView(const QByteArray &bytes, double size, double radius, QWidget *parent = nullptr);

    void setData(const QByteArray &bytes);
    bool hasImage() const { return !m_image.isNull(); }

    // Bytes from outside (a player, the network): images that would need more than this
    // to decode are refused.
    static constexpr int allocationLimitMB = 64;
    static QImage decode(const QByteArray &data);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QByteArray m_data;
    // Decoded once per bytes rather than on every paint.
    QImage m_image;
    double m_size;
    double m_radius;
};

} // namespace velta
