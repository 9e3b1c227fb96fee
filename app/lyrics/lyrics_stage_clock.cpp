// LyricsStageView's clock: the Spanish date line and the time with its shadow, made once
// a minute on a worker.

#include "lyrics/lyrics_stage_view.h"

#include "design/banded_image.h"
#include "design/blur_replace.h"
#include "design/island_font.h"

#include <QFontMetricsF>
#include <QLocale>
#include <QPainter>

#include <algorithm>
#include <utility>

namespace velta {

namespace {

// Room around the clock for the time's shadow.
constexpr int clockMargin = 40;

// The smallest rectangle outside which `image` (premultiplied) is wholly transparent.
QRect coveredArea(const QImage &image)
{
    int top = image.height(), bottom = -1, left = image.width(), right = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (row[x] == 0)
                continue;
            top = std::min(top, y);
            bottom = y;
            left = std::min(left, x);
            right = std::max(right, x);
        }
    }
    return bottom < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

// The horizontal middle of what `text` inks, from its pen's start, as drawn at `dpr`.
// Centring by the advance would put the time up to 4.5 px off when its first and last
// digits have unequal side bearings (a 1 and a 4 in DejaVu Serif): drawn and measured.
qreal clockInkMiddle(const QFont &font, const QString &text, qreal dpr)
{
    const QFontMetricsF metrics(font);
    const qreal pad = metrics.height();
    QImage scratch((QSizeF(metrics.horizontalAdvance(text) + 2 * pad, metrics.height()) * dpr).toSize(),
                   QImage::Format_ARGB32_Premultiplied);
    scratch.setDevicePixelRatio(dpr);
    scratch.fill(Qt::transparent);
    {
        QPainter p(&scratch);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(QPointF(pad, metrics.ascent()), text);
    }
    const QRect ink = coveredArea(scratch);
    if (ink.isEmpty())
        return metrics.horizontalAdvance(text) / 2;
    return (ink.left() + ink.right() + 1) / (2 * dpr) - pad;
}

} // namespace

QString LyricsStageView::dateLine(const QDate &date)
{
    QString text = QLocale(QLocale::Spanish, QLocale::Spain).toString(date, QStringLiteral("dddd, d 'de' MMMM"));
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

QString LyricsStageView::timeText(const QTime &time)
{
    return QLocale().toString(time, QStringLiteral("H:mm"));
}

QRect LyricsStageView::clockArea() const
{
    const Layout l = layout(size(), 0);
    return l.clock.adjusted(-clockMargin, -clockMargin, clockMargin, clockMargin).toAlignedRect();
}

void LyricsStageView::drawClock(QPainter &p, const Layout &l, const QDateTime &wall)
{
    const QFont dateFont = islandFont(font(), l.dateSize, QFont::DemiBold);
    QFont timeFont = islandFont(font(), l.clockSize, QFont::DemiBold);
    timeFont.setStyleHint(QFont::Serif);
    timeFont.setFamily(QStringLiteral("serif"));
    const QDateTime local = wall.toLocalTime();
    const QString date = dateLine(local.date());
    const QString time = timeText(local.time());
    // The date and the time with its shadow, made once a minute on a worker: the first
    // drawing of glyphs this large takes longer than a frame may.
    const QSizeF area = l.clock.size();
    const qreal dpr = devicePixelRatioF();
    const QString key = QStringLiteral("clock:%1:%2:%3:%4:%5x%6:%7")
                            .arg(date, time, dateFont.key(), timeFont.key())
                            .arg(area.width())
                            .arg(area.height())
                            .arg(dpr);
    const std::optional<StagePictures::Picture> clock =
        m_pictures.find(key, [dateFont, timeFont, date, time, area, dpr] {
            const QFontMetricsF dm(dateFont);
            const QFontMetricsF tm(timeFont);
            const QRectF dateRect(clockMargin, clockMargin, area.width(), dm.height());
            const QRectF timeRect(clockMargin, dateRect.bottom(), area.width(), tm.height());
            // Each line's ink, not its advance, sits on the middle.
            const QPointF datePen(dateRect.center().x() - clockInkMiddle(dateFont, date, dpr), dateRect.top() + dm.ascent());
            const QPointF timePen(timeRect.center().x() - clockInkMiddle(timeFont, time, dpr), timeRect.top() + tm.ascent());
            QImage image((QSizeF(area.width() + 2 * clockMargin, area.height() + 2 * clockMargin) * dpr).toSize(),
                         QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(dpr);
            image.fill(Qt::transparent);
            // The shadow: black at 0.25, 12 points soft, 4 down.
            const QSizeF textSize(tm.horizontalAdvance(time), tm.height());
            QImage shadow((QSizeF(textSize.width() + 48, textSize.height() + 48) * dpr).toSize(),
                          QImage::Format_ARGB32_Premultiplied);
            shadow.setDevicePixelRatio(dpr);
            shadow.fill(Qt::transparent);
            {
                QPainter s(&shadow);
                s.setFont(timeFont);
                s.setPen(QColor(0, 0, 0, 64));
                s.drawText(QRectF(QPointF(24, 24), textSize), Qt::AlignCenter, time);
            }
            shadow = BlurReplace::blurred(shadow, 12 * dpr);
            QPainter c(&image);
            c.setRenderHint(QPainter::Antialiasing);
            c.setRenderHint(QPainter::TextAntialiasing);
            c.setFont(dateFont);
            c.setPen(whiteAt(0.8));
            c.drawText(datePen, date);
            // The shadow's text starts 24 in, as the time's pen does.
            c.drawImage(QPointF(timePen.x() - 24, timeRect.center().y() + 4 - textSize.height() / 2 - 24), shadow);
            c.setFont(timeFont);
            c.setPen(whiteAt(0.92));
            c.drawText(timePen, time);
            c.end();
            // Kept to what it covers: the rest, most of the screen's width, would be blended
            // at each whole frame for nothing.
            const QRect covered = coveredArea(image);
            QImage kept = image.copy(covered);
            kept.setDevicePixelRatio(dpr);
            return StagePictures::Picture{std::move(kept), {QRectF(QPointF(covered.topLeft()) / dpr, QSizeF())}, {}};
        });
    if (clock && !clock->boxes.empty())
        drawImageInBands(p, l.clock.topLeft() - QPointF(clockMargin, clockMargin) + clock->boxes.front().topLeft(),
                         clock->image);
}

} // namespace velta
