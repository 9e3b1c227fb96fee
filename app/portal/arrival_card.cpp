/*
 * Draws the card of an arriving item in two stages. What does not change from frame to frame comes
 * first: prepare() sizes the face and the title, draws the face once and tints two copies of it.
 * paint() then runs per frame: it takes the face group and the combined shadows from the Prepared
 * card and lays them under one painter transform made from the CardState. The Prepared card fills
 * its image caches from const methods without a lock, so one card must not be painted from two
 * threads at once.
 */
#include "portal/arrival_card.h"

#include "design/outside_text.h"
#include "shell/velta_style.h"
#include "portal/arrival_layers.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velta {

namespace {

QFont titleFont()
{
    QFont font;
    font.setPixelSize(12);
    font.setWeight(QFont::DemiBold);
    return font;
}

// The padding counts within titleMaxWidth: of its 220 points, 2 × 12 go to the padding and 196 are
// left for text.
constexpr double titlePadX = 12, titlePadY = 6;

// Only the two ends of a long name can show in the capsule, so no more than them is ever
// measured: a name may be megabytes long.
QString shortened(const QString &title)
{
    return OutsideText::cut(title, Qt::ElideMiddle);
}

QSizeF titleSize(const QString &fullTitle)
{
    const QString title = shortened(fullTitle);
    const QFontMetricsF metrics(titleFont());
    const double width = std::min(ArrivalCard::titleMaxWidth, metrics.horizontalAdvance(title) + 2 * titlePadX);
    return {std::ceil(width), std::ceil(metrics.height() + 2 * titlePadY)};
}

// The picture scaled to fill w × h, or the placeholder.
void paintFace(QPainter &painter, const QImage &preview, QRectF box)
{
    if (!preview.isNull() && preview.width() > 0 && preview.height() > 0) {
        const QSizeF source = preview.size();
        // The larger ratio covers the box and lets the other side run over, to be cut by the
        // caller's clip. A 1000 × 100 preview in a 300 × 90 box gives max(0.3, 0.9), so it is
        // drawn 900 × 90 and loses 300 points at either end.
        const double fill = std::max(box.width() / source.width(), box.height() / source.height());
        const QSizeF shown = source * fill;
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(box.center() - QPointF(shown.width() / 2, shown.height() / 2), shown), preview);
        return;
    }
    QLinearGradient gradient(box.topLeft(), box.bottomRight());
    gradient.setColorAt(0, QColor::fromRgbF(0.25f, 0.6f, 1.0f));
    gradient.setColorAt(1, VeltaStyle::blue());
    painter.fillRect(box, gradient);
    // The document symbol: a sheet with a folded corner, white.
    const double s = 54;
    const QRectF sheet(box.center().x() - s * 0.36, box.center().y() - s / 2, s * 0.72, s);
    const double fold = s * 0.26;
    QPainterPath path;
    path.moveTo(sheet.topLeft());
    path.lineTo(sheet.right() - fold, sheet.top());
    path.lineTo(sheet.right(), sheet.top() + fold);
    path.lineTo(sheet.bottomRight());
    path.lineTo(sheet.bottomLeft());
    path.closeSubpath();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(path, Qt::white);
    QPainterPath corner;
    corner.moveTo(sheet.right() - fold, sheet.top());
    corner.lineTo(sheet.right() - fold, sheet.top() + fold);
    corner.lineTo(sheet.right(), sheet.top() + fold);
    corner.closeSubpath();
    painter.fillPath(corner, QColor::fromRgbF(0.75f, 0.85f, 1.0f));
}

QImage tinted(const QImage &face, const QColor &colour)
{
    QImage ghost = face;
    QPainter painter(&ghost);
    // Multiply also puts colour where the face is transparent, such as its rounded corners. The
    // DestinationIn pass after it multiplies by the face's own alpha and so brings the outline
    // back; the two cannot be swapped.
    painter.setCompositionMode(QPainter::CompositionMode_Multiply);
    painter.fillRect(ghost.rect(), colour);
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.drawImage(0, 0, face);
    return ghost;
}

constexpr double groupMargin = 90; // room for the shadows to spread

// The face's shadow in `colour`, blurred by `radius`, at a quarter of the face's resolution
// with room around it for the blur: groupMargin on every side.
QImage shadowOf(const QImage &face, QSizeF faceSize, const QColor &colour, double radius, double dpr)
{
    const double s = dpr / 4;
    const QSizeF padded = faceSize + QSizeF(2 * groupMargin, 2 * groupMargin);
    // This image keeps a pixel ratio of 1, so the painter below works in its pixels, not in
    // points. At dpr 2, s is 0.5: a 300 × 300 face is padded to 480 × 480 points and takes 240 ×
    // 240 pixels.
    QImage shadow((padded * s).toSize(), QImage::Format_ARGB32_Premultiplied);
    shadow.fill(Qt::transparent);
    {
        QPainter painter(&shadow);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(QPointF(groupMargin, groupMargin) * s, faceSize * s), face);
        // SourceIn keeps the alpha drawn so far and replaces the colour, turning the picture into
        // a flat silhouette. The block ends the painter before blurImage() works on the pixels.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(shadow.rect(), colour);
    }
    ArrivalLayers::blurImage(shadow, radius * dpr / 4 / 2);
    return shadow;
}

} // namespace

QSizeF ArrivalCard::size(const QImage &preview)
{
    if (preview.isNull() || preview.width() <= 0 || preview.height() <= 0)
        return {150, 150};
    // A 1600 × 900 preview gives 300 × 168.75. A 1000 × 100 one would be 30 high, is held at 90
    // and so loses the preview's proportions; paintFace() makes up for it by cropping.
    const double aspect = double(preview.width()) / preview.height();
    if (aspect >= 1)
        return {300, std::max(90.0, 300 / aspect)};
    return {std::max(90.0, 300 * aspect), 300};
}

QSizeF ArrivalCard::stackSize(const QImage &preview, const QString &title)
{
    const QSizeF face = size(preview);
    const QSizeF label = titleSize(title);
    return {std::max(face.width(), label.width()), face.height() + titleGap + label.height()};
}

ArrivalCard::Prepared ArrivalCard::prepare(const QImage &preview, const QString &title, double dpr)
{
    Prepared card;
    card.face = size(preview);
    card.label = titleSize(title);
    card.stack = {std::max(card.face.width(), card.label.width()), card.face.height() + titleGap + card.label.height()};
    const QFontMetricsF metrics(titleFont());
    card.shownTitle = metrics.elidedText(shortened(title), Qt::ElideMiddle, card.label.width() - 2 * titlePadX);
    card.dpr = dpr;
    card.plain = QImage((card.face * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    card.plain.setDevicePixelRatio(dpr);
    // A new QImage holds undefined pixels, and the clip below leaves the corners unpainted, so
    // they must be cleared first.
    card.plain.fill(Qt::transparent);
    {
        const QRectF box(QPointF(0, 0), card.face);
        QPainterPath rounded;
        rounded.addRoundedRect(box, cornerRadius, cornerRadius);
        QPainter p(&card.plain);
        p.setRenderHint(QPainter::Antialiasing);
        p.setClipPath(rounded);
        paintFace(p, preview, box);
    }
    card.redGhost = tinted(card.plain, QColor::fromRgbF(1.0f, 0.2f, 0.4f));
    card.blueGhost = tinted(card.plain, QColor::fromRgbF(0.2f, 0.6f, 1.0f));
    return card;
}

namespace {

// The face group of `card` in a layer of its own: ghosts, face, circular mask, border.
QImage faceGroup(const ArrivalCard::Prepared &card, double reveal, double chroma)
{
    const double w = card.face.width(), h = card.face.height();
    // Only the ghosts reach past the face: the shadows are drawn from images of their own.
    const double margin = std::ceil(chroma) + 2;
    const double dpr = card.dpr;
    const QSizeF layerSize(w + 2 * margin, h + 2 * margin);
    QImage group((layerSize * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    group.setDevicePixelRatio(dpr);
    group.fill(Qt::transparent);
    const QRectF box(margin, margin, w, h);
    QPainter p(&group);
    if (chroma > 0.5) {
        p.setOpacity(0.55);
        p.drawImage(box.topLeft() + QPointF(-chroma, 0.4 * chroma), card.redGhost);
        p.drawImage(box.topLeft() + QPointF(chroma, -0.4 * chroma), card.blueGhost);
        p.setOpacity(1);
    }
    p.drawImage(box.topLeft(), card.plain);
    p.setRenderHint(QPainter::Antialiasing);
    if (reveal < 1) {
        // Only a circle of the group shows, growing with reveal.
        const double diameter = std::max(reveal, 0.001) * (std::hypot(w, h) + 4 * chroma);
        // The circle reaches the corners at full reveal: for 300 × 200 the diagonal is about 361,
        // and a spread of 16 adds 64 to take in the ghosts. At a reveal of 0.5 the diameter is
        // then about 212.
        QPainterPath mask;
        mask.addEllipse(box.center(), diameter / 2, diameter / 2);
        QPainterPath outside;
        outside.addRect(QRectF(QPointF(0, 0), layerSize));
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.fillPath(outside.subtracted(mask), Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    // Drawn after the mask, so the circle does not cut it; it fades in with the reveal instead.
    // The inset of 0.75 is half the pen's width and keeps the stroke inside the face.
    QPainterPath border;
    border.addRoundedRect(box.adjusted(0.75, 0.75, -0.75, -0.75), ArrivalCard::cornerRadius - 0.75,
                          ArrivalCard::cornerRadius - 0.75);
    QColor line = Qt::white;
    line.setAlphaF(float(std::clamp(0.6 * reveal, 0.0, 1.0)));
    p.setPen(QPen(line, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(border);
    return group;
}

} // namespace

QImage ArrivalCard::Prepared::group(double reveal, double chroma) const
{
    // Revealed and without ghosts is how the card spends most of an arrival; the reveal
    // and the ghosts' spread are kept to steps no eye tells apart, each made once.
    const int r = int(std::lround(std::clamp(reveal, 0.0, 1.0) * 64));
    const int c = int(std::lround(std::max(chroma, 0.0) * 2));
    // Unique as long as c stays below 1000, a spread just under 500. Reveal 0.5 and spread 16 give
    // r 32 and c 32, key 32032.
    const int key = r * 1000 + c;
    for (const auto &[k, image] : groups) {
        if (k == key)
            return image;
    }
    if (groups.size() >= 80)
        groups.erase(groups.begin() + 1, groups.end());
    QImage made = faceGroup(*this, r / 64.0, c / 2.0);
    groups.emplace_back(key, made);
    return made;
}

QImage ArrivalCard::Prepared::shadow(const QColor &colour, double radius) const
{
    // The colour's alpha is part of the key and nothing is dropped from this list, so callers keep
    // the colour and radius fixed and fade by painter opacity.
    const QRgb key = colour.rgba();
    for (const auto &[k, r, image] : m_shadows) {
        if (k == key && r == radius)
            return image;
    }
    QImage made = shadowOf(plain, face, colour, radius, dpr);
    m_shadows.emplace_back(key, radius, made);
    return made;
}

QImage ArrivalCard::Prepared::shadows(const QColor &glow, double glowOpacity, double dropOpacity) const
{
    // Both shadows laid into one small image, the drop shadow 16 points lower, so the
    // frame scales and turns one shadow image rather than two.
    const double lower = 16 * dpr / 4;
    const QImage drop = shadow(QColor::fromRgbF(0, 0, 0, 0.4f), 26);
    // Glow and drop shadow share one size, as both add groupMargin to the same face. At dpr 2 the
    // drop shadow sits 8 pixels lower, so 240 × 240 grows to 240 × 248.
    const QSize size = drop.size() + QSize(0, int(std::ceil(lower)));
    if (m_shadowLayer.size() != size)
        m_shadowLayer = QImage(size, QImage::Format_ARGB32_Premultiplied);
    m_shadowLayer.fill(Qt::transparent);
    QPainter painter(&m_shadowLayer);
    if (glowOpacity > 0) {
        painter.setOpacity(std::min(glowOpacity, 1.0));
        painter.drawImage(QPointF(0, 0), shadow(glow, 34));
    }
    if (dropOpacity > 0) {
        painter.setOpacity(std::min(dropOpacity, 1.0));
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QPointF(0, lower), drop);
    }
    painter.end();
    return m_shadowLayer;
}

void ArrivalCard::paint(QPainter &painter, const Prepared &card, const ArrivalFX::CardState &state)
{
    if (state.opacity <= 0)
        return;
    const double h = card.face.height();
    const QSizeF stack = card.stack;
    const QImage group = card.group(state.reveal, state.chroma);
    const QSizeF layerSize = group.deviceIndependentSize();

    painter.save();
    painter.translate(state.position);
    // Painter transforms act on the drawing in reverse order: flip, rotation, scale, then
    // position. A stretch of 0.78 makes the card 0.78 times as wide and about 1.28 times as high.
    // The floors keep the matrix invertible.
    painter.scale(std::max(state.scale * state.stretch, 0.01), std::max(state.scale / state.stretch, 0.01));
    painter.rotate(state.rotation);
    // The flip is a squeeze in width: 60 degrees halves it, 90 degrees would leave nothing and is
    // held at 0.02.
    painter.scale(std::max(std::abs(std::cos(state.flip * std::numbers::pi / 180)), 0.02), 1);
    painter.setOpacity(painter.opacity() * std::clamp(state.opacity, 0.0, 1.0));
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);

    // The face sits at the top of the stack, the title below it. The shadows are those of
    // the whole face, faded with the reveal rather than made again for every frame.
    const QPointF faceCentre(0, -stack.height() / 2 + h / 2);
    const double opacity = painter.opacity();
    const double glowOpacity = state.glowAmount > 0 && state.glow.alpha() > 0
        ? std::clamp(state.glowAmount * state.glow.alphaF(), 0.0, 1.0)
        : 0.0;
    const double dropOpacity = std::clamp(state.reveal, 0.0, 1.0);
    if (glowOpacity > 0 || dropOpacity > 0) {
        // The glow's alpha already went into glowOpacity; made opaque here, a glow colour keeps
        // one cached shadow however its strength changes.
        QColor glow = state.glow;
        glow.setAlpha(255);
        // The shadows' image has a quarter of the face's resolution.
        const QImage shadows = card.shadows(glow, glowOpacity, dropOpacity);
        // Pixels times 4 / dpr gives points again: 240 pixels at dpr 2 are 480, the 300 of the
        // face and 90 on either side. The extra height for the lowered drop shadow lies at the
        // bottom, so the top left corner still fits.
        painter.drawImage(QRectF(faceCentre - QPointF(card.face.width() / 2 + groupMargin, h / 2 + groupMargin),
                                 QSizeF(shadows.size()) * 4 / card.dpr),
                          shadows);
    }
    painter.setOpacity(opacity);
    painter.drawImage(QRectF(faceCentre - QPointF(layerSize.width() / 2, layerSize.height() / 2), layerSize), group);

    if (state.titleOpacity > 0 && !card.shownTitle.isEmpty()) {
        const QSizeF label = card.label;
        // The capsule slides down into place as it fades in: 8 points above its place at opacity
        // 0, 4 at 0.5, and titleGap below the face at 1.
        const QRectF capsule(-label.width() / 2, faceCentre.y() + h / 2 + titleGap - (1 - state.titleOpacity) * 8,
                             label.width(), label.height());
        painter.setOpacity(painter.opacity() * std::clamp(state.titleOpacity, 0.0, 1.0));
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(38, 38, 42, 215));
        painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
        painter.setFont(titleFont());
        painter.setPen(Qt::white);
        painter.drawText(capsule, Qt::AlignCenter, card.shownTitle);
    }
    painter.restore();
}

} // namespace velta
