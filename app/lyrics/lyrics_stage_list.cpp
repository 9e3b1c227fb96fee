// LyricsStageView's lyric list: the lines laid out on a worker, their blurred pictures,
// the scrolling and focus, the sung line lit word by word, and the list's kept layer.

#include "lyrics/lyrics_stage_view.h"

#include "design/outside_text.h"
#include "design/banded_image.h"
#include "design/blur_replace.h"
#include "design/island_font.h"
#include "music/now_playing_store.h"

#include <QCoreApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPointer>
#include <QTextLayout>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace velta {

namespace {

const QString gapText = QStringLiteral("• • •");
constexpr int sungMargin = 4;
// Rows per fill on the main thread: Qt's raster engine hands a fill of more (counting the
// spans of edges) to its global pool, waking its threads for a few microseconds' work.
constexpr double fillBand = 30;

} // namespace

double LyricsStageView::lineBlur(int distance)
{
    return distance == 0 ? 0 : std::min(2.5, 0.7 * std::abs(distance));
}

double LyricsStageView::lineOpacity(int distance)
{
    return distance == 0 ? 1 : distance < 0 ? 0.28 : 0.4;
}

double LyricsStageView::lineScale(int distance)
{
    return distance == 0 ? 1 : 0.96;
}

std::vector<LyricsStageView::Segment> LyricsStageView::karaoke(const Lyrics &lyrics, std::size_t index, double t)
{
    if (index >= lyrics.lines.size())
        return {};
    const LyricLine &line = lyrics.lines[index];
    if (line.isGap())
        return {{gapText, 0.32}};
    const std::vector<double> fills = lyrics.wordProgress(index, t);
    std::vector<Segment> out;
    out.reserve(line.words().size());
    for (std::size_t k = 0; k < line.words().size(); ++k) {
        const double f = k < fills.size() ? fills[k] : 0;
        QString text = QString::fromStdString(line.words()[k].text);
        if (k + 1 < line.words().size())
            text += u' ';
        out.push_back({text, f >= 1 ? 1.0 : 0.32 + (1 - 0.32) * f});
    }
    return out;
}

QFont LyricsStageView::lineFont() const
{
    return islandFont(font(), linePx, QFont::Bold);
}

// `text` wrapped at `width` onto at most LyricsStageView::maxRowsPerLine rows; when it
// needs more, the words that fit are kept and an ellipsis ends them.
LyricsStageView::LineLayout LyricsStageView::wrapped(QString text, const QFont &font, double width)
{
    QTextOption option(Qt::AlignLeft);
    // A word wider than the column breaks too, rather than running off its edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    const QString ellipsis = QStringLiteral("…");
    bool cut = false;
    if (const QString bounded = OutsideText::cut(text); bounded.size() != text.size() || bounded != text) {
        text = bounded.chopped(1); // without the cut's own ellipsis: the rows add theirs
        cut = true;
    }
    while (true) {
        auto layout = std::make_shared<QTextLayout>(cut ? text + ellipsis : text, font);
        layout->setTextOption(option);
        layout->beginLayout();
        double h = 0;
        int rows = 0;
        int end = 0;
        bool more = false;
        while (true) {
            QTextLine row = layout->createLine();
            if (!row.isValid())
                break;
            row.setLineWidth(width);
            if (rows == LyricsStageView::maxRowsPerLine) {
                more = true;
                break;
            }
            row.setPosition(QPointF(0, h));
            h += row.height();
            end = row.textStart() + row.textLength();
            ++rows;
        }
        layout->endLayout();
        if (!more || text.isEmpty())
            return {0, h, std::move(layout), int(text.size()), {}, {}};
        // Keep the words of the rows that fit, less one to make room for the ellipsis.
        text.truncate(std::min<qsizetype>(end, text.size()));
        const qsizetype space = text.trimmed().lastIndexOf(u' ');
        text.truncate(space > 0 ? space : text.size() * 7 / 8);
        cut = true;
    }
}

// The lines are laid out on a worker: shaping a long line takes longer than a frame may.
// Until they come, the list is not drawn.
void LyricsStageView::layoutLines(double width)
{
    if (!m_lyrics || width == m_linesWidth)
        return;
    forgetLines();
    m_linesWidth = width;
    m_layingOut = true;
    QThreadPool::globalInstance()->start(
        [self = QPointer(this), lyrics = *m_lyrics, font = lineFont(), width, generation = m_linesGeneration] {
            std::vector<LineLayout> lines;
            lines.reserve(lyrics.lines.size());
            double y = topSpacer;
            for (const LyricLine &line : lyrics.lines) {
                const QString text = line.isGap() ? gapText : QString::fromStdString(line.text());
                LineLayout laid = wrapped(text, font, width);
                laid.source = text;
                if (!line.isGap()) {
                    laid.wordLengths.reserve(line.words().size());
                    for (const LyricWord &word : line.words())
                        laid.wordLengths.push_back(int(QString::fromStdString(word.text).size()));
                }
                laid.top = y;
                y += laid.height + lineSpacing;
                lines.push_back(std::move(laid));
            }
            QMetaObject::invokeMethod(
                qApp,
                [self, generation, lines = std::move(lines)]() mutable {
                    if (!self || self->m_linesGeneration != generation)
                        return;
                    self->m_lines = std::move(lines);
                    self->m_layingOut = false;
                    self->update();
                },
                Qt::QueuedConnection);
        });
}

double LyricsStageView::scrollTarget(std::optional<std::size_t> current) const
{
    const std::size_t i = current.value_or(0);
    if (i >= m_lines.size())
        return 0;
    return m_lines[i].top + anchor * m_lines[i].height - anchor * m_lyricsFrame.height();
}

void LyricsStageView::follow(std::optional<std::size_t> current, ContinuousClock::time_point now)
{
    if (!m_listShown) {
        m_listShown = true;
        m_current = current;
        m_scroll.retarget(scrollTarget(current), now, false);
        return;
    }
    if (current == m_current)
        return;
    m_previousCurrent = m_current;
    m_current = current;
    const bool animate = !reduceMotion();
    m_scroll.retarget(scrollTarget(current), now, animate);
    m_lineFocus.from = 0;
    m_lineFocus.velocity = 0;
    m_lineFocus.target = 1;
    m_lineFocus.start = animate ? std::optional(now) : std::nullopt;
    updateTicking();
}

void LyricsStageView::forgetLines()
{
    ++m_linesGeneration;
    m_lines.clear();
    m_listDrawn.reset();
    m_listLayer = QImage();
    m_linesWidth = -1;
    m_layingOut = false;
    m_pictures.forget(QStringLiteral("lyric-"));
}

LyricsStageView::LineSource LyricsStageView::lineSource(std::size_t index) const
{
    const LineLayout &line = m_lines[index];
    return {line.source, lineFont(), m_linesWidth, devicePixelRatioF(), line.wordLengths};
}

QString LyricsStageView::lineKey(const char *kind, std::size_t index) const
{
    return QStringLiteral("lyric-%1:%2:%3").arg(QLatin1String(kind)).arg(m_linesGeneration).arg(index);
}

namespace {

// Blur in quarter points: a line whose blur springs from one value to another asks for a
// handful of pictures, not one per frame.
constexpr int blurSteps = 4;

int blurMargin(int steps)
{
    return int(std::ceil(double(steps) / blurSteps * 3)) + 1;
}

} // namespace

std::optional<std::pair<QImage, int>> LyricsStageView::lineImage(std::size_t index, double blur, double opacity,
                                                                  bool shrunk)
{
    const int steps = int(std::lround(blur * blurSteps));
    const bool dim = opacity < 0.35;
    auto keyOf = [&](int q) { return lineKey("line", index) + QStringLiteral(":%1:%2:%3").arg(q).arg(dim).arg(shrunk); };
    std::optional<StagePictures::Picture> exact = m_pictures.made(keyOf(steps));
    if (!exact) {
        exact = m_pictures.find(keyOf(steps), [source = lineSource(index), steps, opacity, shrunk] {
            const LineLayout line = wrapped(source.text, source.font, source.width);
            const int margin = blurMargin(steps);
            QImage image(QSize(int(std::ceil((source.width + 2 * margin) * source.dpr)),
                               int(std::ceil((line.height + 2 * margin) * source.dpr))),
                         QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(source.dpr);
            image.fill(Qt::transparent);
            {
                QPainter p(&image);
                p.setRenderHint(QPainter::TextAntialiasing);
                p.setPen(whiteAt(opacity));
                p.translate(margin, margin);
                if (shrunk) {
                    // Shrunk here about its leading middle, as drawn otherwise.
                    p.translate(0, line.height / 2);
                    p.scale(lineScale(1), lineScale(1));
                    p.translate(0, -line.height / 2);
                }
                line.text->draw(&p, QPointF(0, 0));
            }
            return StagePictures::Picture{BlurReplace::blurred(image, double(steps) / blurSteps * source.dpr), {}, {}};
        });
    }
    if (exact)
        return std::pair(exact->image, blurMargin(steps));
    // While it is made, the nearest blur of the same line stands in.
    for (int d = 1; d <= int(std::ceil(2.5 * blurSteps)); ++d) {
        for (int q : {steps - d, steps + d}) {
            if (q < 0)
                continue;
            if (const std::optional<StagePictures::Picture> near = m_pictures.made(keyOf(q)))
                return std::pair(near->image, blurMargin(q));
        }
    }
    return std::nullopt;
}

std::optional<QImage> LyricsStageView::glowImage(std::size_t index)
{
    QColor glow = m_store.accent();
    glow.setAlphaF(0.55f);
    const QString key = lineKey("glow", index) + u':' + QString::number(glow.rgba());
    std::optional<StagePictures::Picture> made = m_pictures.made(key);
    if (made)
        return made->image;
    made = m_pictures.find(key, [source = lineSource(index), glow] {
            const LineLayout line = wrapped(source.text, source.font, source.width);
            const int margin = 40;
            QImage image(QSize(int(std::ceil(source.width)) + 2 * margin, int(std::ceil(line.height)) + 2 * margin),
                         QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            {
                QPainter p(&image);
                p.setPen(glow);
                line.text->draw(&p, QPointF(margin, margin));
            }
            return StagePictures::Picture{BlurReplace::blurred(image, 18), {}, {}};
        });
    if (!made)
        return std::nullopt;
    return made->image;
}

StagePictures::Picture LyricsStageView::sungPicture(const LineSource &source)
{
    const LineLayout line = wrapped(source.text, source.font, source.width);
    StagePictures::Picture sung;
    const qreal dpr = source.dpr;
    sung.image = QImage(QSize(int(std::ceil((source.width + 2 * sungMargin) * dpr)),
                              int(std::ceil((line.height + 2 * sungMargin) * dpr))),
                        QImage::Format_ARGB32_Premultiplied);
    sung.image.setDevicePixelRatio(dpr);
    sung.image.fill(Qt::transparent);
    {
        QPainter p(&sung.image);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setPen(Qt::white);
        line.text->draw(&p, QPointF(sungMargin, sungMargin));
    }
    // Each shown word's box, from its first character to its last; the words are the
    // line's text split at single spaces.
    int at = 0;
    for (const int length : source.wordLengths) {
        if (at + length > line.shown)
            break;
        const QTextLine row = line.text->lineForTextPosition(at);
        if (!row.isValid())
            break;
        const double x0 = row.cursorToX(at);
        const double x1 = row.cursorToX(at + length);
        // A little room either side for glyphs that reach past their advance; half a
        // space at most, so neighbours never overlap.
        sung.boxes.push_back(QRectF(x0 - 3, row.y(), x1 - x0 + 6, row.height()));
        sung.rows.push_back(row.lineNumber());
        at += length + 1;
    }
    return sung;
}

void LyricsStageView::drawSungLine(QPainter &p, std::size_t index, double t, double opacity)
{
    m_sungIndex = index;
    m_sungDrawn = sungLevels(index, t);
    const QString key = lineKey("sung", index);
    std::optional<StagePictures::Picture> made = m_pictures.made(key);
    if (!made)
        made = m_pictures.find(key, [source = lineSource(index)] { return sungPicture(source); });
    if (!made)
        return;
    const StagePictures::Picture &sung = *made;
    const LineLayout &line = m_lines[index];
    const qreal dpr = sung.image.devicePixelRatio();
    auto blit = [&](const QRectF &area, double o) {
        p.setOpacity(opacity * o);
        // Whole pixels copied as they are, never filtered.
        const QRect box = area.toAlignedRect();
        const QRectF source((box.left() + sungMargin) * dpr, (box.top() + sungMargin) * dpr, box.width() * dpr,
                            box.height() * dpr);
        drawImageInBands(p, QRectF(box), sung.image, source);
    };
    const QRectF whole(-sungMargin, -sungMargin, m_linesWidth + 2 * sungMargin, line.height + 2 * sungMargin);
    if (m_lyrics->lines[index].isGap() || sung.boxes.empty()) {
        blit(whole, 0.32);
        p.setOpacity(1);
        return;
    }
    // What follows the shown words (the ellipsis of a cut line) is not sung yet.
    const QRectF &last = sung.boxes.back();
    if (int(sung.boxes.size()) < int(m_lyrics->lines[index].words().size())) {
        const QTextLine row = line.text->lineAt(sung.rows.back());
        blit(QRectF(last.right(), row.y(), m_linesWidth - last.right() + sungMargin, row.height()), 0.32);
    }
    // Neighbours on one row at one opacity are copied as one box: unsung words all share
    // the base opacity, so a frame costs a few copies per row however long the line.
    const std::vector<double> fills = m_lyrics->wordProgress(index, t);
    std::optional<QRectF> run;
    double runOpacity = 0;
    int runRow = -1;
    for (std::size_t k = 0; k < sung.boxes.size(); ++k) {
        const double f = k < fills.size() ? fills[k] : 0;
        const double o = f >= 1 ? 1.0 : 0.32 + (1 - 0.32) * f;
        const QRectF &box = sung.boxes[k];
        const int row = sung.rows[k];
        if (run && runRow == row && o == runOpacity) {
            run->setRight(box.right());
            continue;
        }
        if (run)
            blit(*run, runOpacity);
        run = box;
        runOpacity = o;
        runRow = row;
    }
    if (run)
        blit(*run, runOpacity);
    p.setOpacity(1);
}

void LyricsStageView::drawLyrics(QPainter &painter, const QRectF &laidOut, double opacity,
                                 ContinuousClock::time_point now, const QRect &dirty)
{
    // On whole pixels, so a part of the list redrawn matches the whole list drawn.
    const QRectF frame(QPointF(std::round(laidOut.left()), std::round(laidOut.top())), laidOut.size());
    m_lyricsFrame = frame;
    if (!m_lyrics || frame.isEmpty() || opacity <= 0)
        return;
    layoutLines(frame.width() - lyricsPadding);
    if (m_lines.empty())
        return;
    const double t = m_store.playbackTime(now);
    follow(m_lyrics->lineIndex(t), now);
    // In whole pixels, and the focus in steps of a 32nd: a frame that would move nothing
    // is not drawn (see frameArea()).
    m_scrollNow = std::round(m_scroll.value(now));

    // Only the part of the list inside `dirty` is drawn.
    const QRect whole = frame.toAlignedRect();
    const QRect area = whole.intersected(dirty);
    if (area.isEmpty())
        return;
    const qreal dpr = devicePixelRatioF();
    const double focus = focusStep(now);
    m_drawnFocus = focus;
    const ListDrawn shown{whole,
                          dpr,
                          m_linesGeneration,
                          m_lines.size(),
                          m_scrollNow,
                          focus,
                          m_current,
                          m_previousCurrent,
                          m_lineFocus.start.has_value(),
                          m_store.accent().rgba(),
                          m_current ? sungLevels(*m_current, t) : std::vector<int>{}};
    // The layer is kept between frames at the list's size: a frame draws again only what
    // changed, into it, and copies its part from it.
    const QSize layerSize = whole.size() * dpr;
    if (m_listLayer.size() != layerSize || m_listLayer.devicePixelRatio() != dpr) {
        m_listLayer = QImage(layerSize, QImage::Format_ARGB32_Premultiplied);
        m_listLayer.setDevicePixelRatio(dpr);
        m_listDrawn.reset();
    }
    if (!m_listDrawn || *m_listDrawn != shown) {
        ListDrawn sungOnly = m_listDrawn.value_or(shown);
        sungOnly.sung = shown.sung;
        const QRect sung = m_current ? sungArea(*m_current).intersected(whole) : QRect();
        if (m_listDrawn && sungOnly == shown && !sung.isEmpty() && area.contains(sung) && dpr == std::floor(dpr)) {
            // Only the sung line's words changed since the list was kept (the usual case
            // between scrolls): they alone are drawn again.
            drawList(sung.translated(-whole.topLeft()), frame, t, focus);
            m_listDrawn = shown;
        } else {
            drawList(area.translated(-whole.topLeft()), frame, t, focus);
            // A part drawn over a list that changed elsewhere leaves the rest stale.
            if (area == whole)
                m_listDrawn = shown;
            else
                m_listDrawn.reset();
        }
    }
    const QRect inLayer = area.translated(-whole.topLeft());
    painter.save();
    painter.setOpacity(opacity);
    drawImageInBands(painter, QRectF(area), m_listLayer,
                     QRectF(QPointF(inLayer.topLeft()) * dpr, QSizeF(inLayer.size()) * dpr));
    painter.restore();
}

void LyricsStageView::drawList(const QRect &area, const QRectF &frame, double t, double focus)
{
    // `area` in the layer's coordinates, whose origin is the frame's top left (a whole pixel).
    const QRectF visible(area);
    const qreal dpr = m_listLayer.devicePixelRatio();
    const QRect device = QRectF(QPointF(area.topLeft()) * dpr, QSizeF(area.size()) * dpr).toAlignedRect()
                             .intersected(m_listLayer.rect());
    // Cleared row by row: one fill of many rows Qt would split across its pool.
    for (int y = device.top(); y <= device.bottom(); ++y)
        std::memset(m_listLayer.scanLine(y) + std::size_t(device.left()) * 4, 0, std::size_t(device.width()) * 4);
    QPainter p(&m_listLayer);
    p.setClipRect(visible);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // No smooth transform unless a line is scaled: with it Qt copies no picture as it is,
    // but filters each, over its pool.

    const long current = m_current ? long(*m_current) : -1;
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        const LineLayout &line = m_lines[i];
        // On whole pixels: pictures drawn in between would be filtered, and Qt would split
        // that across its pool.
        const double top = std::round(line.top - m_scrollNow);
        if (top + line.height < -20 || top > frame.height() + 20)
            continue;
        // The glow reaches 40 points round a line.
        if (top + line.height + 40 < visible.top() || top - 40 > visible.bottom())
            continue;
        const int d = int(long(i) - current);
        // The line that just became current sharpens and grows; the one it replaced
        // blurs and shrinks.
        double c = d == 0 ? 1 : 0;
        if (m_lineFocus.start) {
            if (d == 0)
                c = focus;
            else if (m_previousCurrent && i == *m_previousCurrent)
                c = 1 - focus;
        }
        c = std::clamp(c, 0.0, 1.0);
        const double blur = (1 - c) * lineBlur(d == 0 ? 1 : d);
        const double scale = lineScale(1) + (1 - lineScale(1)) * c;
        if (d != 0 && c == 0) {
            // A line at rest is drawn shrunk already: a plain copy, no scaling per frame.
            if (const auto image = lineImage(i, blur, lineOpacity(d), true))
                drawImageInBands(p, QPointF(-image->second, top - image->second), image->first);
            continue;
        }
        p.save();
        if (scale == 1) {
            p.translate(0, top);
        } else {
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.translate(0, top + line.height / 2);
            p.scale(scale, scale);
            p.translate(0, -line.height / 2);
        }
        if (d == 0) {
            if (const std::optional<QImage> glow = glowImage(i))
                drawImageInBands(p, QPointF(-40, -40), *glow);
            if (c < 1) {
                if (const auto under = lineImage(i, (1 - c) * lineBlur(1), lineOpacity(1))) {
                    p.setOpacity(1 - c);
                    drawImageInBands(p, QPointF(-under->second, -under->second), under->first);
                    p.setOpacity(1);
                }
            }
            drawSungLine(p, i, t, c);
        } else if (const auto image = lineImage(i, blur, lineOpacity(d))) {
            drawImageInBands(p, QPointF(-image->second, -image->second), image->first);
        }
        p.restore();
    }
    // Lines fade out towards both edges, more over the bottom fifth. Filled in bands: one
    // fill of many rows Qt would split across its pool.
    QLinearGradient mask(0, 0, 0, frame.height());
    mask.setColorAt(0, Qt::transparent);
    mask.setColorAt(0.14, Qt::black);
    mask.setColorAt(0.8, Qt::black);
    mask.setColorAt(1, Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    // Between the stops at 0.14 and 0.8 the mask keeps everything.
    for (const auto &[from, to] : {std::pair(0.0, 0.14 * frame.height()), std::pair(0.8 * frame.height(), frame.height())}) {
        const double bottom = std::min(to, visible.bottom());
        for (double y = std::max(from, visible.top()); y < bottom; y += fillBand)
            p.fillRect(QRectF(visible.left(), y, visible.width(), std::min(fillBand, bottom - y)), mask);
    }
}

QRect LyricsStageView::sungArea(std::size_t index) const
{
    return lineRect(index)
        .adjusted(-sungMargin - 1, -sungMargin - 1, sungMargin + 1, sungMargin + 1)
        .toAlignedRect();
}

double LyricsStageView::focusStep(ContinuousClock::time_point now) const
{
    return std::round(m_lineFocus.value(now) * 32) / 32;
}

std::vector<int> LyricsStageView::sungLevels(std::size_t index, double t) const
{
    std::vector<int> levels;
    if (!m_lyrics || index >= m_lyrics->lines.size() || m_lyrics->lines[index].isGap())
        return levels;
    for (const double f : m_lyrics->wordProgress(index, t))
        levels.push_back(int(std::lround(255 * (f >= 1 ? 1.0 : 0.32 + (1 - 0.32) * f))));
    return levels;
}

std::optional<std::size_t> LyricsStageView::lineAt(QPointF point) const
{
    if (!m_lyrics || !m_lyricsFrame.contains(point))
        return std::nullopt;
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        if (lineRect(i).contains(point))
            return i;
    }
    return std::nullopt;
}

QRectF LyricsStageView::lineRect(std::size_t index) const
{
    if (index >= m_lines.size())
        return {};
    const LineLayout &line = m_lines[index];
    return QRectF(m_lyricsFrame.left(), m_lyricsFrame.top() + line.top - m_scrollNow, m_linesWidth, line.height);
}

} // namespace velta
