#include "holo_layer_view.h"

#include "hinge/lid_projection.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace velta {

namespace {

constexpr double kViewerDistance = 0.5;
constexpr double kEyeOffset = 0.06;
constexpr double kMaxApparentAngle = 34;
constexpr double kCornerRadius = 24;

double radians(double degrees)
{
    return degrees * std::numbers::pi / 180;
}

QImage fitted(const QImage &image, QSize size)
{
    if (image.isNull() || size.isEmpty())
        return {};
    QImage result = image.size() == size ? image : image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return result.convertToFormat(QImage::Format_RGB32);
}

QColor black(double alpha)
{
    return QColor::fromRgbF(0, 0, 0, static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
}

} // namespace

HoloLayerView::Look HoloLayerView::look(QSizeF size, double fold, double restAngle, double screenHeight)
{
    const double width = size.width();
    const double height = size.height();
    const double folded = fold > 0 ? fold : 0; // negative and not-a-number alike
    const double blackFrom = std::max(restAngle - 15, 55.0);
    Look result;
    result.apparentAngle = kMaxApparentAngle * std::tanh(folded / kMaxApparentAngle);
    const auto edge = LidProjection{kViewerDistance, kEyeOffset, screenHeight}.topEdge(
        restAngle, restAngle - result.apparentAngle);

    // Keeps the bottom (hinge) edge in place and brings the top edge to `top` points up
    // from the bottom, `edge.width` of the width wide and centred, with foreshortening
    // in between. Worked out with y growing upwards, then turned to widget coordinates.
    const double x0 = (1 - edge.width) * width / 2;
    const double top = edge.height * height;
    const double k = (1 - edge.width) / edge.width;
    const QTransform upward(1, 0, 0, x0 * (1 + k) / height, top * (1 + k) / height, k / height, 0, 0, 1);
    const QTransform flip(1, 0, 0, 0, -1, 0, 0, height, 1);
    result.pane = flip * upward * flip;

    const double corner = std::min(std::sin(radians(result.apparentAngle)) / std::sin(radians(30)), 1.0);
    result.cornerRadius = kCornerRadius * corner;
    result.borderWidth = corner > 0.02 ? 1 : 0;
    result.sharpTopAlpha = std::max(1 - 1.6 * corner, 0.0);
    result.frostedTopAlpha = std::max(1 - 1.6 * std::max(corner - 0.35, 0.0), 0.0);

    const double shading = std::min(folded / 60, 1.0);
    result.shadeTop = 0.7 * shading;
    result.shadeMiddle = 0.12 * shading;
    result.backdropShade = static_cast<float>(0.5 * shading + 0.45);
    const double blackout = (folded - 45) / (blackFrom - 45);
    result.blackout = static_cast<float>(std::isnan(blackout) ? 0 : std::clamp(blackout, 0.0, 1.0));
    return result;
}

HoloLayerView::HoloLayerView(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void HoloLayerView::setImages(const QImage &sharp, const QImage &frosted, const QImage &deep)
{
    m_sharp = sharp;
    m_frosted = frosted;
    m_deep = deep;
    fitImages();
    QWidget::update();
}

void HoloLayerView::update(double fold, double restAngle, double screenHeight)
{
    if (width() <= 0 || height() <= 0)
        return;
    m_look = look(size(), fold, restAngle, screenHeight);
    m_paneDirty = true;
    QWidget::update();
}

void HoloLayerView::fitImages()
{
    // The pane is put together at the picture's own size (the screen's pixels), and the
    // small blurred copies are stretched to it once per picture, not per frame.
    const QSize pixels = m_sharp.size();
    m_sharpFit = fitted(m_sharp, pixels);
    m_frostedFit = fitted(m_frosted, pixels);
    m_deepFit = fitted(m_deep, pixels);
    m_paneDirty = true;
}

// The pane's layers (strong blur, light blur, sharp picture, shade) flattened into one
// picture. Their masks and the shade vary only from top to bottom, so each row is one
// weighted sum of the three pictures.
void HoloLayerView::composePane()
{
    m_paneDirty = false;
    if (m_sharpFit.isNull() || m_frostedFit.isNull() || m_deepFit.isNull()) {
        m_pane = QImage();
        return;
    }
    if (m_pane.size() != m_sharpFit.size())
        m_pane = QImage(m_sharpFit.size(), QImage::Format_RGB32);

    const int rows = m_pane.height();
    const int columns = m_pane.width();
    for (int row = 0; row < rows; ++row) {
        const double t = (row + 0.5) / rows; // 0 at the top edge, 1 at the bottom
        const double sharpAlpha = m_look.sharpTopAlpha + (1 - m_look.sharpTopAlpha) * t;
        const double frostedAlpha = m_look.frostedTopAlpha + (1 - m_look.frostedTopAlpha) * t;
        const double shade = t < 0.5 ? m_look.shadeTop + (m_look.shadeMiddle - m_look.shadeTop) * (t / 0.5)
                                     : m_look.shadeMiddle * (1 - (t - 0.5) / 0.5);
        const double lit = 1 - shade;
        const auto weight = [](double w) { return static_cast<quint32>(std::lround(std::clamp(w, 0.0, 1.0) * 256)); };
        const quint32 total = weight(lit);
        const quint32 sharpWeight = std::min(weight(sharpAlpha * lit), total);
        const quint32 frostedWeight = std::min(weight(frostedAlpha * (1 - sharpAlpha) * lit), total - sharpWeight);
        const quint32 deepWeight = total - sharpWeight - frostedWeight;

        auto *out = reinterpret_cast<quint32 *>(m_pane.scanLine(row));
        const auto *sharp = reinterpret_cast<const quint32 *>(m_sharpFit.constScanLine(row));
        if (sharpWeight == 256) {
            std::memcpy(out, sharp, static_cast<size_t>(columns) * sizeof(quint32));
            continue;
        }
        const auto *frosted = reinterpret_cast<const quint32 *>(m_frostedFit.constScanLine(row));
        const auto *deep = reinterpret_cast<const quint32 *>(m_deepFit.constScanLine(row));
        // Two channels at a time in 16-bit lanes; the weights add up to at most 256.
        for (int x = 0; x < columns; ++x) {
            const quint32 s = sharp[x], f = frosted[x], d = deep[x];
            const quint32 redBlue = ((s & 0xFF00FF) * sharpWeight + (f & 0xFF00FF) * frostedWeight
                                     + (d & 0xFF00FF) * deepWeight) >> 8;
            const quint32 greenAlpha = ((s >> 8 & 0xFF00FF) * sharpWeight + (f >> 8 & 0xFF00FF) * frostedWeight
                                        + (d >> 8 & 0xFF00FF) * deepWeight);
            out[x] = 0xFF000000 | (redBlue & 0xFF00FF) | (greenAlpha & 0xFF00);
        }
    }
}

void HoloLayerView::paintFrame(QPainter &painter)
{
    const QRectF bounds(0, 0, width(), height());
    painter.fillRect(bounds, Qt::black);
    if (!m_deepFit.isNull())
        painter.drawImage(bounds, m_deepFit);
    painter.fillRect(bounds, black(m_look.backdropShade));

    // Flattened here, so a burst of updates costs one composition per frame drawn.
    if (m_paneDirty)
        composePane();
    if (!m_pane.isNull()) {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setTransform(m_look.pane, true);
        if (m_look.cornerRadius > 0) {
            QPainterPath outline;
            outline.addRoundedRect(bounds, m_look.cornerRadius, m_look.cornerRadius);
            painter.setClipPath(outline);
        }
        // Tilted, the picture is filtered; sampling stays half a pixel inside it, or the
        // filter wraps the top row into the hinge edge.
        const bool flat = m_look.pane.isIdentity() && m_pane.size() == bounds.size().toSize();
        const QRectF source = flat ? QRectF(m_pane.rect()) : QRectF(m_pane.rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.drawImage(bounds, m_pane, source);
        if (m_look.borderWidth > 0) {
            // Drawn inside the outline, over the pictures.
            const double half = m_look.borderWidth / 2;
            painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.16f), m_look.borderWidth));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(bounds.adjusted(half, half, -half, -half), std::max(m_look.cornerRadius - half, 0.0),
                                    std::max(m_look.cornerRadius - half, 0.0));
        }
        painter.restore();
    }
    painter.fillRect(bounds, black(m_look.blackout));
}

void HoloLayerView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintFrame(painter);
}

} // namespace velta
