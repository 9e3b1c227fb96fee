/*
 * Shows the line being sung and the one after it, in step with playback. A paint reads the
 * playback time, picks the two rows, lays out their text and puts pictures of it on the surface.
 * Those pictures are kept, so words that only brighten need no glyph drawn again. The frame clock
 * sets the pace: a tick works out the smallest area that changed, and the paint that follows
 * reuses the tick's moment, so both see the same words. They share the rows last shown, the styles
 * last drawn and, during a slide, its start.
 */
#include "lyrics/lyrics_view.h"

#include "design/island_font.h"
#include "design/paint_ratio.h"
#include "design/underlay.h"
#include "music/now_playing_store.h"
#include "animation/frame_clock.h"
#include "animation/spring.h"
#include "shell/preferences.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>

#include <algorithm>
#include <utility>

namespace velta {

namespace {

constexpr double rowSpacing = 2;
constexpr Spring lineSpring{0.35, 1.0};
// Also serves as a marker: kindsOf() takes a run for dim only when its opacity equals this value
// exactly.
constexpr double dimWords = 0.4;
constexpr double dimNext = 0.42;
const QString note = QStringLiteral("♪");

// Segments of one line from its words and their fills: complete words take the accent,
// the others brighten from 0.4 to full white as they are sung.
std::vector<LyricsView::Segment> styledWords(const std::vector<QString> &words, const std::vector<double> &fills)
{
    std::vector<LyricsView::Segment> out;
    out.reserve(words.size());
    for (std::size_t k = 0; k < words.size(); ++k) {
        // There may be fewer fills than words; a word without one counts as not sung yet.
        const double f = k < fills.size() ? fills[k] : 0;
        // A fill of 0.5 gives 0.4 + 0.6 * 0.5 = 0.7 white. A fill of 0 gives exactly dimWords,
        // which the comparison in kindsOf() depends on.
        out.push_back({words[k], f >= 1, f >= 1 ? 1.0 : dimWords + (1 - dimWords) * f});
    }
    return out;
}

std::vector<QString> wordsOf(const LyricLine &line)
{
    std::vector<QString> out;
    out.reserve(line.words().size());
    for (std::size_t k = 0; k < line.words().size(); ++k) {
        QString text = QString::fromStdString(line.words()[k].text);
        // The space stays with the word before it, so the runs joined together give the whole
        // line, and drawLine() can put a style edge inside that space.
        if (k + 1 < line.words().size())
            text += u' ';
        out.push_back(std::move(text));
    }
    return out;
}

} // namespace

LyricsView::LyricsView(NowPlayingStore &store, Preferences &prefs, Lyrics lyrics, QWidget *parent)
    : QWidget(parent)
    , m_store(store)
    , m_prefs(prefs)
    , m_lyrics(std::move(lyrics))
{
    setAccessibleName(QStringLiteral("Letra"));
    // The pictures need no clearing here: a new palette gives another brush, and prepare() renders
    // again when the brush differs.
    auto changed = [this] {
        updateTicking();
        repaintAlone(rect());
        update();
    };
    connect(&store, &NowPlayingStore::infoChanged, this, changed);
    connect(&store, &NowPlayingStore::paletteChanged, this, changed);
    connect(&prefs, &Preferences::accentSourceChanged, this, changed);
    connect(&prefs, &Preferences::customAccentChanged, this, changed);
}

void LyricsView::setLyrics(const Lyrics &lyrics)
{
    if (lyrics == m_lyrics)
        return;
    m_lyrics = lyrics;
    // These are kept by line index alone, so old entries would show the former song's words. The
    // layouts are found by their text and can stay.
    m_lineTexts.clear();
    m_drawn.reset();
    // Other lyrics are another song: no slide from the old lines.
    m_everDrawn = false;
    // A slide still running would use m_replaced, whose indices belong to the old lyrics and may
    // lie past the end of the new ones.
    m_changeStart.reset();
    update();
}

LyricsView::Rows LyricsView::rows(const Lyrics &lyrics, double t)
{
    Rows rows;
    rows.current = lyrics.lineIndex(t);
    const std::size_t next = rows.current ? *rows.current + 1 : 0;
    if (next < lyrics.lines.size())
        rows.next = next;
    return rows;
}

// Works from the given lyrics alone, without the view's kept texts, and answers an index past the
// end with no segments. currentSegments() is its counterpart for painting.
std::vector<LyricsView::Segment> LyricsView::karaoke(const Lyrics &lyrics, std::size_t index, double t)
{
    if (index >= lyrics.lines.size())
        return {};
    const LyricLine &line = lyrics.lines[index];
    if (line.isGap())
        return {{QStringLiteral("• • •"), false, dimWords}};
    return styledWords(wordsOf(line), lyrics.wordProgress(index, t));
}

// Converts a line's text once and keeps it by index, which must be in range. The reference points
// into the container, so use it before asking for another line: a miss may clear or move the
// entries.
const LyricsView::LineTexts &LyricsView::lineTexts(std::size_t index) const
{
    if (auto it = m_lineTexts.constFind(index); it != m_lineTexts.constEnd())
        return *it;
    if (m_lineTexts.size() >= 8)
        m_lineTexts.clear(); // the lines on screen are a handful
    const LyricLine &line = m_lyrics.lines[index];
    return *m_lineTexts.insert(index, {wordsOf(line), QString::fromStdString(line.text())});
}

const LyricsView::Fonts &LyricsView::fonts() const
{
    // A height of 0 means nothing has been built yet. Comparing the base font rebuilds the set
    // after the widget's font changes.
    if (m_fonts.sungHeight > 0 && m_fonts.base == font())
        return m_fonts;
    m_fonts.base = font();
    m_fonts.sung = islandFont(font(), currentPx, QFont::Bold);
    m_fonts.note = islandFont(font(), currentPx, QFont::DemiBold);
    m_fonts.next = islandFont(font(), nextPx, QFont::Medium);
    m_fonts.sungHeight = QFontMetricsF(m_fonts.sung).height();
    m_fonts.nextHeight = QFontMetricsF(m_fonts.next).height();
    return m_fonts;
}

QRectF LyricsView::currentRowRect() const
{
    const Fonts &f = fonts();
    // Both rows are centred as one block. In a view 60 high with rows of 24 and 18, top is (60 -
    // 44) / 2 = 8 and the next row starts at 34. In a view too low for them, top is negative and
    // both ends overflow equally.
    const double top = (height() - (f.sungHeight + rowSpacing + f.nextHeight)) / 2;
    return {0, top, double(width()), f.sungHeight};
}

QRectF LyricsView::nextRowRect() const
{
    const QRectF current = currentRowRect();
    return {0, current.bottom() + rowSpacing, double(width()), fonts().nextHeight};
}

QBrush LyricsView::accentBrush(const QRectF &span) const
{
    const QList<QColor> colours = m_prefs.palette(m_store.palette());
    // No colour gives white and a single one a plain brush, so the division by size - 1 below
    // never meets zero.
    if (colours.size() < 2)
        return QBrush(colours.value(0, Qt::white));
    // Keeps the gradient at least one unit long, even for an empty span.
    const double right = std::max(span.right(), span.left() + 1);
    if (m_accent && m_accent->colours == colours && m_accent->left == span.left() && m_accent->right == right)
        return m_accent->brush;
    QLinearGradient g(span.left(), 0, right, 0);
    // Spreads the colours evenly: three of them sit at 0, 0.5 and 1.
    for (qsizetype i = 0; i < colours.size(); ++i)
        g.setColorAt(double(i) / double(colours.size() - 1), colours[i]);
    m_accent = KeptBrush{colours, span.left(), right, QBrush(g)};
    return m_accent->brush;
}

// Trims runs in place, then finds or makes the measurement for font, width and texts. The result
// can hold fewer runs than were passed, but run k still belongs to runs[k]. The reference lasts
// only until the next call, which may clear or grow m_layouts.
const LyricsView::LineLayout &LyricsView::layOut(const QRectF &row, const QFont &font,
                                                 std::vector<Segment> &runs) const
{
    // One row never shows more than this even at its smallest scale: what lies beyond
    // is not measured at all, so a line of thousands of words costs what a short one does.
    constexpr qsizetype maxShownCharacters = 400;
    qsizetype characters = 0;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        // With runs of 390 and 25 characters, the second is cut to 10 and all later ones are
        // dropped. This comes before the lookup, so kept texts are compared with equally trimmed
        // ones.
        if (characters + runs[k].text.size() > maxShownCharacters) {
            runs[k].text.truncate(maxShownCharacters - characters);
            runs.resize(k + 1);
            break;
        }
        characters += runs[k].text.size();
    }
    // Measuring shapes the text, so each line is measured once and kept.
    const double width = row.width();
    // Accent and opacity are not compared, so a line keeps its layout while its words are being
    // sung.
    for (const KeptLayout &kept : m_layouts) {
        if (kept.width != width || kept.texts.size() != runs.size() || !(kept.font == font))
            continue;
        bool same = true;
        for (std::size_t k = 0; k < runs.size() && same; ++k)
            same = kept.texts[k] == runs[k].text;
        if (same)
            return kept.layout;
    }
    if (m_layouts.size() >= 16)
        m_layouts.clear(); // the rows on screen and the ones sliding away are a handful

    LineLayout layout;
    const QFontMetricsF fm(font);
    layout.height = fm.height();
    layout.ascent = fm.ascent();
    layout.halfSpace = fm.horizontalAdvance(u' ') / 2;
    std::vector<double> advances;
    advances.reserve(runs.size());
    double natural = 0;
    for (const auto &r : runs)
        natural += advances.emplace_back(fm.horizontalAdvance(r.text));
    // Empty text or a row without width leaves the layout without runs, and drawLine() then draws
    // nothing.
    if (natural > 0 && width > 0) {
        // Shrinks the line to fit, but not below minimumScale; room is the row's width in unscaled
        // units. A width of 300 for a natural 400 gives scale 0.75 and room 400, if the minimum
        // allows it.
        layout.scale = natural > width ? std::max(minimumScale, width / natural) : 1.0;
        const double room = width / layout.scale;
        const QString ellipsis = QStringLiteral("…");
        const double limit = room - fm.horizontalAdvance(ellipsis);
        for (std::size_t k = 0; k < runs.size(); ++k) {
            // A line that fits passes whole. Otherwise runs are taken only while space for the
            // ellipsis remains, and the first that would pass the limit is cut and ends the line.
            if (natural <= room || layout.width + advances[k] <= limit) {
                layout.runs.push_back({runs[k].text, layout.width, advances[k]});
                layout.width += advances[k];
                continue;
            }
            QString cut;
            for (const QChar c : runs[k].text) {
                if (layout.width + fm.horizontalAdvance(cut + c) > limit)
                    break;
                cut += c;
            }
            // Trimming puts the ellipsis right against the last letter. If no character fitted,
            // the run is the ellipsis alone.
            cut = cut.trimmed() + ellipsis;
            const double w = fm.horizontalAdvance(cut);
            layout.runs.push_back({cut, layout.width, w});
            layout.width += w;
            break;
        }
    }
    std::vector<QString> texts;
    texts.reserve(runs.size());
    for (const auto &r : runs)
        texts.push_back(r.text);
    // A fresh number for each measurement lets prepare() tell with one comparison whether text,
    // font or positions may have changed.
    layout.serial = ++m_layoutSerial;
    m_layouts.push_back({font, width, std::move(texts), std::move(layout)});
    return m_layouts.back().layout;
}

// Sorts runs by the picture they are drawn from: fills of 1, 0.5 and 0 give accent, bright and
// dim. Two equal results for the same line can differ only in how bright the bright words are,
// which frame() builds on.
std::vector<LyricsView::Kind> LyricsView::kindsOf(const std::vector<Segment> &runs, double dimOpacity)
{
    std::vector<Kind> kinds;
    kinds.reserve(runs.size());
    for (const Segment &r : runs)
        kinds.push_back(r.accent ? Kind::accent : r.opacity == dimOpacity ? Kind::dim : Kind::bright);
    return kinds;
}

void LyricsView::drawLine(QPainter &p, const QRectF &row, const QFont &font, std::vector<Segment> runs,
                          double dimOpacity, RowPictures &pictures, QRect *brightBox) const
{
    // Trims runs too, so the kinds must be taken after this call.
    const LineLayout &layout = layOut(row, font, runs);
    if (layout.runs.empty())
        return;
    p.save();
    // With the origin at the row's left edge and middle height, scaling shrinks the line towards
    // the middle of the row.
    p.translate(row.left(), row.center().y());
    p.scale(layout.scale, layout.scale);
    // Measured from the row's middle: height 24 and ascent 19 put the baseline at -12 + 19 = 7.
    const double baseline = -layout.height / 2 + layout.ascent;
    // A cut run keeps the style of the run it cuts; neighbours of one style share a box.
    const std::vector<Kind> kinds = kindsOf(runs, dimOpacity);
    auto kindOf = [&](std::size_t k) { return kinds[k]; };
    // Each picture holds the entire line in one style, and only the styles in use are prepared.
    // The boxes below then cut the right words out of each.
    bool wanted[3] = {};
    for (std::size_t k = 0; k < layout.runs.size(); ++k)
        wanted[int(kindOf(k))] = true;
    if (wanted[int(Kind::accent)])
        pictures.accent.prepare(p, font, layout,
                                accentBrush(QRectF(0, -layout.height / 2, layout.width, layout.height)), baseline);
    if (wanted[int(Kind::dim)])
        pictures.dim.prepare(p, font, layout, QBrush(whiteAt(dimOpacity)), baseline);
    // Rendered in full white, with the opacity applied when it is laid on, so a brightening word
    // needs no new picture. The dim picture carries its opacity in the brush instead.
    if (wanted[int(Kind::bright)])
        pictures.bright.prepare(p, font, layout, QBrush(Qt::white), baseline);
    // Boxes meet halfway through the space that ends a word, clear of both words' ink.
    auto edgeBefore = [&](std::size_t k) -> std::optional<double> {
        // Without an edge, draw() goes to the end of the picture and keeps the margin for glyphs
        // that reach past their box.
        if (k == 0)
            return std::nullopt;
        // For a run starting at 50 after a space 6 wide, the edge lies at 50 - 3 = 47.
        const bool spaced = layout.runs[k - 1].text.endsWith(u' ');
        return layout.runs[k].x - (spaced ? layout.halfSpace : 0);
    };
    std::size_t first = 0;
    // Runs one step past the end so that the last group is drawn as well; the size check must come
    // first, since there is no kind to read there.
    for (std::size_t k = 1; k <= layout.runs.size(); ++k) {
        if (k < layout.runs.size() && kindOf(k) == kindOf(first) && runs[k].opacity == runs[first].opacity)
            continue;
        const std::optional<double> to = k < layout.runs.size() ? edgeBefore(k) : std::nullopt;
        switch (kindOf(first)) {
        case Kind::accent:
            pictures.accent.draw(p, edgeBefore(first), to, 1, m_paintBounds);
            break;
        case Kind::dim:
            pictures.dim.draw(p, edgeBefore(first), to, 1, m_paintBounds);
            break;
        case Kind::bright: {
            const QRect box = pictures.bright.draw(p, edgeBefore(first), to, runs[first].opacity, m_paintBounds);
            if (brightBox)
                *brightBox |= box;
            break;
        }
        }
        first = k;
    }
    p.restore();
}

// The index must lie within the lyrics. No line yet, or a gap, gives a dim sign that never fills.
std::vector<LyricsView::Segment> LyricsView::currentSegments(std::optional<std::size_t> index, double t) const
{
    if (!index)
        return {{note, false, dimWords}};
    if (m_lyrics.lines[*index].isGap())
        return {{QStringLiteral("• • •"), false, dimWords}};
    return styledWords(lineTexts(*index).words, m_lyrics.wordProgress(*index, t));
}

void LyricsView::drawCurrentRow(QPainter &p, const QRectF &row, std::optional<std::size_t> index, double t,
                                RowPictures &pictures, QRect *brightBox) const
{
    drawLine(p, row, index ? fonts().sung : fonts().note, currentSegments(index, t), dimWords, pictures, brightBox);
}

void LyricsView::drawNextRow(QPainter &p, const QRectF &row, std::size_t index, RowPictures &pictures) const
{
    // An upcoming gap shows the note, whereas a gap in the current row shows dots.
    const QString &text = m_lyrics.lines[index].isGap() ? note : lineTexts(index).text;
    drawLine(p, row, fonts().next, {{text, false, dimNext}}, dimNext, pictures);
}

// Adds up the renders of the shown and the leaving rows; a sum that stays the same between two
// paints means their pictures were reused.
int LyricsView::keptTextRenders() const
{
    int n = 0;
    for (const RowPictures &r : m_currentPictures)
        n += r.renders();
    for (const RowPictures &r : m_nextPictures)
        n += r.renders();
    return n;
}

// Brings the picture for this painter's pixel ratio up to date and renders only on a real change.
// Must run before draw(), which uses the ratio, area and transform left here. The layout needs at
// least one run.
void LyricsView::LinePicture::prepare(QPainter &p, const QFont &font, const LineLayout &layout, const QBrush &brush,
                                      double baseline)
{
    // Where the words land on the painter's untransformed surface, with room for the
    // glyphs' edges; kept on whole pixels so the glyphs fall where they would directly.
    const std::vector<LineLayout::Run> &runs = layout.runs;
    const QTransform world = p.worldTransform();
    const double right = runs.back().x + runs.back().width;
    const QRectF words(runs.front().x, baseline - layout.ascent, right - runs.front().x, layout.height);
    const QRect area = world.mapRect(words).toAlignedRect().adjusted(-3, -3, 3, 3);
    // Relative to the area's corner, so moving by whole pixels changes the area but not this
    // transform. A row going from 10.25 to 5.25 keeps its picture, while a shift by a fraction
    // renders it again.
    const QTransform local = world * QTransform::fromTranslate(-area.left(), -area.top());
    const double ratio = paintRatio(p);
    m_ratio = ratio;
    Kept &kept = m_kept[ratio];
    kept.world = world;
    // The measurement stands for the font, the runs and where they go.
    const bool same = !kept.image.isNull() && kept.layout == layout.serial && kept.area.size() == area.size() &&
                      kept.local == local && kept.brush == brush;
    // Set even when the image is reused, as world is above, because draw() places the picture by
    // them.
    kept.area = area;
    if (same)
        return;
    kept.layout = layout.serial;
    kept.local = local;
    kept.brush = brush;
    // Sized in device pixels: an area of 100 by 30 at ratio 2 needs 200 by 60.
    kept.image = QImage((QSizeF(area.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    kept.image.setDevicePixelRatio(ratio);
    kept.image.fill(Qt::transparent);
    QPainter ip(&kept.image);
    ip.setRenderHints(p.renderHints());
    ip.setTransform(local);
    ip.setFont(font);
    // A pen made from the brush lets the glyphs take the gradient, which runs across the line as a
    // whole and not anew in each word.
    ip.setPen(QPen(brush, 0));
    for (const LineLayout::Run &r : runs)
        ip.drawText(QPointF(r.x, baseline), r.text);
    ip.end();
    ++renderCount;
}

// Turns a position in the line into a pixel column of the picture. With the area starting at 10, a
// point landing on 57 at ratio 2 is column 94. Neighbouring boxes round the same edge to the same
// column, so they neither overlap nor leave a gap.
int LyricsView::LinePicture::column(const Kept &kept, double x)
{
    const double onSurface = kept.world.map(QPointF(x, 0)).x();
    return std::clamp(int(std::lround((onSurface - kept.area.left()) * kept.image.devicePixelRatio())), 0,
                      kept.image.width());
}

QRect LyricsView::LinePicture::draw(QPainter &p, std::optional<double> from, std::optional<double> to,
                                    double opacity, const QRect &bounds) const
{
    const Kept *kept = m_kept.find(m_ratio);
    if (!kept || kept->image.isNull())
        return {};
    const QImage &image = kept->image;
    const double ratio = image.devicePixelRatio();
    const int left = from ? column(*kept, *from) : 0;
    const int right = to ? column(*kept, *to) : image.width();
    if (right <= left)
        return {};
    const QRectF target(kept->area.left() + left / ratio, kept->area.top(), (right - left) / ratio,
                        image.height() / ratio);
    // Skips the drawing but still reports the box, so the bright box is complete even after a
    // paint of part of the view.
    if (!bounds.isNull() && !target.intersects(bounds))
        return target.toAlignedRect();
    p.save();
    // The area is already in surface coordinates; the row's transform would move and scale the
    // picture a second time.
    p.setWorldTransform(QTransform());
    // Multiplied with the painter's own opacity, so the cross-fade of a slide carries through.
    p.setOpacity(p.opacity() * opacity);
    p.drawImage(target.topLeft(), image, QRectF(left, 0, right - left, image.height()));
    p.restore();
    return target.toAlignedRect();
}

void LyricsView::follow(const Rows &rows, ContinuousClock::time_point now)
{
    // The first drawing, also after new lyrics, and reduced motion switch in place. Any other
    // change of the current line slides the same way, even a jump back, and one that comes during
    // a slide starts it over.
    if (m_everDrawn && rows.current != m_shown.current && !m_reduceMotion) {
        m_replaced = m_shown;
        m_changeStart = now;
        // The rows that leave take their pictures along.
        std::swap(m_currentPictures[0], m_currentPictures[1]);
        std::swap(m_nextPictures[0], m_nextPictures[1]);
    }
    m_shown = rows;
    m_everDrawn = true;
}

double LyricsView::transitionProgress(ContinuousClock::time_point now) const
{
    if (!m_changeStart)
        return 1;
    // A moment before the start counts as 0.
    const double t = std::max(0.0, seconds(now - *m_changeStart));
    const Spring::State s = lineSpring.evaluate(0, 0, 1, t);
    // Exactly 1 is what paint() takes for the end of a slide. The clamp keeps the value fit for
    // use as an opacity.
    return Spring::isSettled(s, 1) ? 1 : std::clamp(s.value, 0.0, 1.0);
}

void LyricsView::paint(QPainter &p, ContinuousClock::time_point now)
{
    const double t = m_store.playbackTime(now);
    // Must come before the progress is read, since it may start a slide at this very moment.
    follow(rows(m_lyrics, t), now);
    const double progress = transitionProgress(now);
    if (progress >= 1)
        m_changeStart.reset();

    p.save();
    if (p.device() != this)
        p.setClipRect(rect()); // a widget's own painter is clipped to it already
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF current = currentRowRect();
    const QRectF next = nextRowRect();
    const double step = current.height() + rowSpacing;
    if (m_changeStart) {
        // The old line leaves upwards while the new one pushes in from below; the next
        // row cross-fades. They move by whole pixels (Qt puts glyphs on whole pixel rows
        // anyway), so each row's pictures are laid on, not drawn again, every frame.
        const double moved = std::round(step * progress);
        p.setOpacity(1 - progress);
        drawCurrentRow(p, current.translated(0, -moved), m_replaced.current, t, m_currentPictures[1]);
        if (m_replaced.next)
            drawNextRow(p, next, *m_replaced.next, m_nextPictures[1]);
        p.setOpacity(progress);
        // Both offsets come from the same rounded step, so the lines keep their distance. A step
        // of 26.4 at progress 0.5 moves the old line up 13 and leaves the new one 26 - 13 = 13
        // below its place; at the end the offset is 0.
        drawCurrentRow(p, current.translated(0, std::round(step) - moved), m_shown.current, t, m_currentPictures[0]);
        if (m_shown.next)
            drawNextRow(p, next, *m_shown.next, m_nextPictures[0]);
        // A picture taken in mid-slide says nothing about the view at rest, so frame() must not
        // narrow its area by it.
        m_drawn.reset();
    } else {
        QRect bright;
        drawCurrentRow(p, current, m_shown.current, t, m_currentPictures[0], &bright);
        if (m_shown.next && (m_paintBounds.isNull() || next.intersects(m_paintBounds)))
            drawNextRow(p, next, *m_shown.next, m_nextPictures[0]);
        // Built with the same calls as in frame(), so the comparison there matches like with like.
        Drawn drawn{kindsOf(currentSegments(m_shown.current, t), dimWords), bright};
        // A paint of part of the view vouches for the rest only when the words kept their
        // styles since the last one.
        if (m_paintCoversView || (m_drawn && m_drawn->kinds == drawn.kinds))
            m_drawn = std::move(drawn);
        else
            m_drawn.reset();
    }
    p.restore();
    // A slide that has just begun may need the clock while playback is paused, and one that has
    // just ended may let it stop.
    updateTicking();
}

void LyricsView::paintEvent(QPaintEvent *event)
{
    // A paint that follows a tick shows the moment the tick measured, so it draws what
    // the tick chose to repaint.
    const auto now = ContinuousClock::now();
    // A tick older than two frames is ignored, and its moment is dropped after one use, so a late
    // or unrelated paint shows the current time.
    const auto at = m_frameAt && seconds(now - *m_frameAt) < 2 * frameInterval ? *m_frameAt : now;
    m_frameAt.reset();
    QPainter p(this);
    if (testAttribute(Qt::WA_OpaquePaintEvent)) {
        Underlay *under = Underlay::of(*this, event->rect());
        // A grab of the page takes the lines alone, as it would from a see-through view.
        if (under && Underlay::paintsWindow(p, *this))
            under->paintUnder(p, *this, event->rect());
        if (!under) {
            // An effect or a neighbour came under the piece since the frame was asked
            // for: its parents paint it again next.
            setAttribute(Qt::WA_OpaquePaintEvent, false);
            update();
        }
    }
    // Several rectangles can span the view and still leave holes, so only a single one counts as
    // covering it.
    m_paintCoversView = event->region().rectCount() == 1 && event->rect().contains(rect());
    m_paintBounds = m_paintCoversView ? QRect() : event->rect();
    paint(p, at);
    // Back to the values for a whole view, so a call to paint() outside a paint event is not taken
    // for a partial one.
    m_paintCoversView = true;
    m_paintBounds = QRect();
}

// Narrows the repaint to the bright words when rows and styles match the last paint, and asks for
// none when there is no bright word either. A slide, or a last paint that cannot vouch for the
// view, repaints everything.
void LyricsView::frame(ContinuousClock::time_point now)
{
    m_frameAt = now;
    std::optional<QRect> changed = rect();
    if (m_drawn && !m_changeStart) {
        const double t = m_store.playbackTime(now);
        const Rows r = rows(m_lyrics, t);
        if (r.current == m_shown.current && r.next == m_shown.next &&
            kindsOf(currentSegments(r.current, t), dimWords) == m_drawn->kinds) {
            // Only the sung word brightens, or nothing on screen moves.
            changed = m_drawn->brightBox.isEmpty() ? std::nullopt : std::optional(m_drawn->brightBox);
        }
    }
    if (!changed) {
        // No paint follows this tick, so its moment must not be left for an unrelated one.
        m_frameAt.reset();
        return;
    }
    repaintAlone(*changed);
    update(*changed);
}

// Only decides who paints the background for this area; it asks for no paint itself. Called before
// update(), so that the attribute is right when Qt gathers what to paint.
void LyricsView::repaintAlone(const QRect &area)
{
    // Opaque, Qt repaints this view alone: it paints what lies under it itself.
    const bool opaque = Underlay::of(*this, area) != nullptr;
    if (opaque != testAttribute(Qt::WA_OpaquePaintEvent))
        setAttribute(Qt::WA_OpaquePaintEvent, opaque);
}

void LyricsView::updateTicking()
{
    FrameClock &clock = FrameClock::shared();
    const bool run = isVisible() && (m_store.info().isPlaying || m_changeStart);
    if (run && !clock.isRunning(this)) {
        // The factor 0.9 lets slightly early ticks through: at an interval of 20 ms, one after
        // 18.5 ms still counts. Without the slack it would be skipped and the frame would come a
        // full tick late.
        clock.start(
            this,
            [this](ContinuousClock::time_point now) {
                // Others may ask the clock for more frames than the lyrics need.
                if (!m_lastFrame || seconds(now - *m_lastFrame) >= frameInterval * 0.9) {
                    m_lastFrame = now;
                    frame(now);
                }
            },
            1 / frameInterval);
    } else if (!run && clock.isRunning(this)) {
        clock.stop(this);
        // Lets the first tick after a restart draw at once.
        m_lastFrame.reset();
    }
}

// Works out the rows afresh from the playback time and tests them at their resting places, even
// during a slide.
std::optional<std::size_t> LyricsView::lineAt(QPointF point) const
{
    const Rows now = rows(m_lyrics, m_store.playbackTime(ContinuousClock::now()));
    if (currentRowRect().contains(point))
        return now.current; // the note before the first line seeks nowhere
    if (nextRowRect().contains(point))
        return now.next;
    return std::nullopt;
}

void LyricsView::mousePressEvent(QMouseEvent *event)
{
    m_pressedLine = event->button() == Qt::LeftButton ? lineAt(event->position()) : std::nullopt;
    // A press that hits no line is passed on to the parent widget.
    event->setAccepted(m_pressedLine.has_value());
}

void LyricsView::mouseReleaseEvent(QMouseEvent *event)
{
    // Clears the press whatever the outcome. The line is the one that was under the pointer at the
    // press, so lines moving on before the release do not change where playback goes.
    const std::optional<std::size_t> pressed = std::exchange(m_pressedLine, std::nullopt);
    if (!pressed || event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
        return;
    // The lyrics may have been replaced by shorter ones since the press.
    if (*pressed < m_lyrics.lines.size())
        m_store.send(PlaybackCommand::seek(m_lyrics.lines[*pressed].time));
}

void LyricsView::showEvent(QShowEvent *)
{
    repaintAlone(rect());
    updateTicking();
}

void LyricsView::hideEvent(QHideEvent *)
{
    // A tick's moment from before hiding must not date the first paint after the view is shown
    // again.
    m_frameAt.reset();
    updateTicking();
}

} // namespace velta
