#include "lyrics/lyrics_view.h"

#include "design/island_font.h"
#include "music/now_playing_store.h"
#include "platform/frame_clock.h"
#include "platform/spring.h"
#include "shell/preferences.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QTextStream>

#include <algorithm>
#include <functional>
#include <utility>

namespace velta {

namespace {

constexpr double rowSpacing = 2;
constexpr Spring lineSpring{0.35, 1.0};
const QString note = QStringLiteral("♪");

// Where a line's runs go: shrunk down to minimumScale when too long, then cut short
// with an ellipsis. Measuring shapes the text, so each line is measured once and kept.
const LyricsView::LineLayout &layOut(const QRectF &row, const QFont &font, std::vector<LyricsView::Segment> &runs,
                                     LyricsView::LineLayouts &layouts)
{
    // One row never shows more than this even at its smallest scale: what lies beyond
    // is not measured at all, so a line of thousands of words costs what a short one does.
    constexpr qsizetype maxShownCharacters = 400;
    qsizetype characters = 0;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        if (characters + runs[k].text.size() > maxShownCharacters) {
            runs[k].text.truncate(maxShownCharacters - characters);
            runs.resize(k + 1);
            break;
        }
        characters += runs[k].text.size();
    }
    QString key = font.key() + u'\x1f' + QString::number(row.width(), 'g', 17);
    for (const auto &r : runs)
        key += u'\x1e' + r.text;
    if (auto it = layouts.constFind(key); it != layouts.constEnd())
        return *it;
    if (layouts.size() >= 16)
        layouts.clear(); // the rows on screen and the ones sliding away are a handful

    LyricsView::LineLayout layout;
    const QFontMetricsF fm(font);
    std::vector<double> advances;
    advances.reserve(runs.size());
    double natural = 0;
    for (const auto &r : runs)
        natural += advances.emplace_back(fm.horizontalAdvance(r.text));
    if (natural > 0 && row.width() > 0) {
        layout.scale = natural > row.width() ? std::max(LyricsView::minimumScale, row.width() / natural) : 1.0;
        const double room = row.width() / layout.scale;
        const QString ellipsis = QStringLiteral("…");
        const double limit = room - fm.horizontalAdvance(ellipsis);
        for (std::size_t k = 0; k < runs.size(); ++k) {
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
            cut = cut.trimmed() + ellipsis;
            const double w = fm.horizontalAdvance(cut);
            layout.runs.push_back({cut, layout.width, w});
            layout.width += w;
            break;
        }
    }
    return *layouts.insert(key, std::move(layout));
}

// Where drawLine keeps the runs that stay as they are from frame to frame: the accent
// runs, and the white runs of one opacity.
struct KeptRuns {
    LyricsView::KeptText *accent = nullptr;
    LyricsView::KeptText *still = nullptr;
    double stillOpacity = 0;
};

// Draws styled runs on one line at the left of `row`, laid out by layOut; a cut run
// keeps the style of the run it cuts.
void drawLine(QPainter &p, const QRectF &row, const QFont &font, std::vector<LyricsView::Segment> runs,
              const std::function<QBrush(const QRectF &)> &accent, LyricsView::LineLayouts &layouts,
              const KeptRuns &kept)
{
    const LyricsView::LineLayout &layout = layOut(row, font, runs, layouts);
    if (layout.runs.empty())
        return;
    const QFontMetricsF fm(font);
    p.save();
    p.translate(row.left(), row.center().y());
    p.scale(layout.scale, layout.scale);
    p.setFont(font);
    const double baseline = -fm.height() / 2 + fm.ascent();
    const QBrush accentBrush = accent(QRectF(0, -fm.height() / 2, layout.width, fm.height()));
    std::vector<LyricsView::LineLayout::Run> accented;
    std::vector<LyricsView::LineLayout::Run> still;
    for (std::size_t k = 0; k < layout.runs.size(); ++k) {
        const LyricsView::LineLayout::Run &run = layout.runs[k];
        if (runs[k].accent && kept.accent) {
            accented.push_back(run);
        } else if (!runs[k].accent && kept.still && runs[k].opacity == kept.stillOpacity) {
            still.push_back(run);
        } else {
            p.setPen(runs[k].accent ? QPen(accentBrush, 0) : QPen(whiteAt(runs[k].opacity)));
            p.drawText(QPointF(run.x, baseline), run.text);
        }
    }
    if (!accented.empty())
        kept.accent->draw(p, fm, accentBrush, baseline, accented);
    if (!still.empty())
        kept.still->draw(p, fm, QBrush(whiteAt(kept.stillOpacity)), baseline, still);
    p.restore();
}

} // namespace

LyricsView::LyricsView(NowPlayingStore &store, Preferences &prefs, Lyrics lyrics, QWidget *parent)
    : QWidget(parent)
    , m_store(store)
    , m_prefs(prefs)
    , m_lyrics(std::move(lyrics))
{
    setAccessibleName(QStringLiteral("Letra"));
    auto changed = [this] {
        updateTicking();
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
    // Other lyrics are another song: no slide from the old lines.
    m_everDrawn = false;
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

std::vector<LyricsView::Segment> LyricsView::karaoke(const Lyrics &lyrics, std::size_t index, double t)
{
    if (index >= lyrics.lines.size())
        return {};
    const LyricLine &line = lyrics.lines[index];
    if (line.isGap())
        return {{QStringLiteral("• • •"), false, 0.4}};
    const std::vector<double> fills = lyrics.wordProgress(index, t);
    std::vector<Segment> out;
    out.reserve(line.words().size());
    for (std::size_t k = 0; k < line.words().size(); ++k) {
        const double f = k < fills.size() ? fills[k] : 0;
        QString text = QString::fromStdString(line.words()[k].text);
        if (k + 1 < line.words().size())
            text += u' ';
        out.push_back({text, f >= 1, f >= 1 ? 1.0 : 0.4 + 0.6 * f});
    }
    return out;
}

QRectF LyricsView::currentRowRect() const
{
    const double h1 = QFontMetricsF(islandFont(font(), currentPx, QFont::Bold)).height();
    const double h2 = QFontMetricsF(islandFont(font(), nextPx, QFont::Medium)).height();
    const double top = (height() - (h1 + rowSpacing + h2)) / 2;
    return {0, top, double(width()), h1};
}

QRectF LyricsView::nextRowRect() const
{
    const QRectF current = currentRowRect();
    const double h2 = QFontMetricsF(islandFont(font(), nextPx, QFont::Medium)).height();
    return {0, current.bottom() + rowSpacing, double(width()), h2};
}

QBrush LyricsView::accentBrush(const QRectF &span) const
{
    const QList<QColor> colours = m_prefs.palette(m_store.palette());
    if (colours.size() < 2)
        return QBrush(colours.value(0, Qt::white));
    QLinearGradient g(span.left(), 0, std::max(span.right(), span.left() + 1), 0);
    for (qsizetype i = 0; i < colours.size(); ++i)
        g.setColorAt(double(i) / double(colours.size() - 1), colours[i]);
    return QBrush(g);
}

void LyricsView::drawCurrentRow(QPainter &p, const QRectF &row, std::optional<std::size_t> index, double t) const
{
    if (!index) {
        drawLine(p, row, islandFont(font(), currentPx, QFont::DemiBold), {{note, false, 0.4}},
                 [](const QRectF &) { return QBrush(); }, m_layouts, {nullptr, &m_comingText, 0.4});
        return;
    }
    drawLine(p, row, islandFont(font(), currentPx, QFont::Bold), karaoke(m_lyrics, *index, t),
             [this](const QRectF &span) { return accentBrush(span); }, m_layouts, {&m_accentText, &m_comingText, 0.4});
}

void LyricsView::drawNextRow(QPainter &p, const QRectF &row, std::size_t index) const
{
    const LyricLine &line = m_lyrics.lines[index];
    const QString text = line.isGap() ? note : QString::fromStdString(line.text());
    drawLine(p, row, islandFont(font(), nextPx, QFont::Medium), {{text, false, 0.42}},
             [](const QRectF &) { return QBrush(); }, m_layouts, {nullptr, &m_nextText, 0.42});
}

void LyricsView::KeptText::draw(QPainter &p, const QFontMetricsF &fm, const QBrush &brush, double baseline,
                                   const std::vector<LineLayout::Run> &runs)
{
    // Where the words land on the painter's untransformed surface, with room for the
    // glyphs' edges; kept on whole pixels so the glyphs fall where they would directly.
    const QFont &font = p.font();
    const QTransform world = p.worldTransform();
    const double right = runs.back().x + runs.back().width;
    const QRectF words(runs.front().x, baseline - fm.ascent(), right - runs.front().x, fm.height());
    const QRect area = world.mapRect(words).toAlignedRect().adjusted(-3, -3, 3, 3);
    const QTransform local = world * QTransform::fromTranslate(-area.left(), -area.top());
    const double ratio = p.device() ? p.device()->devicePixelRatioF() : 1.0;

    QString key;
    QTextStream out(&key);
    out << font.key() << u'|' << ratio << u'|' << area.width() << u'x' << area.height() << u'|' << local.m11() << u','
        << local.m12() << u',' << local.m21() << u',' << local.m22() << u',' << local.dx() << u',' << local.dy()
        << u'|' << baseline << u'|' << brush.style();
    if (const QGradient *g = brush.gradient()) {
        if (g->type() == QGradient::LinearGradient) {
            const auto *linear = static_cast<const QLinearGradient *>(g);
            out << u'|' << linear->start().x() << u',' << linear->finalStop().x();
        }
        for (const QGradientStop &stop : g->stops())
            out << u'|' << stop.first << u':' << stop.second.rgba64();
    } else {
        out << u'|' << brush.color().rgba64();
    }
    for (const LineLayout::Run &r : runs)
        out << u'|' << r.x << u':' << r.text;
    out.flush();

    if (key != m_key || m_image.isNull()) {
        m_image = QImage((QSizeF(area.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        m_image.setDevicePixelRatio(ratio);
        m_image.fill(Qt::transparent);
        QPainter ip(&m_image);
        ip.setRenderHints(p.renderHints());
        ip.setTransform(local);
        ip.setFont(font);
        ip.setPen(QPen(brush, 0));
        for (const LineLayout::Run &r : runs)
            ip.drawText(QPointF(r.x, baseline), r.text);
        ip.end();
        m_key = key;
        m_at = area.topLeft();
        ++renderCount;
    }
    p.save();
    p.setWorldTransform(QTransform());
    p.drawImage(m_at, m_image);
    p.restore();
}

void LyricsView::follow(const Rows &rows, ContinuousClock::time_point now)
{
    if (m_everDrawn && rows.current != m_shown.current && !m_reduceMotion) {
        m_replaced = m_shown;
        m_changeStart = now;
    }
    m_shown = rows;
    m_everDrawn = true;
}

double LyricsView::transitionProgress(ContinuousClock::time_point now) const
{
    if (!m_changeStart)
        return 1;
    const double t = std::max(0.0, seconds(now - *m_changeStart));
    const Spring::State s = lineSpring.evaluate(0, 0, 1, t);
    return Spring::isSettled(s, 1) ? 1 : std::clamp(s.value, 0.0, 1.0);
}

void LyricsView::paint(QPainter &p, ContinuousClock::time_point now)
{
    const double t = m_store.playbackTime(now);
    follow(rows(m_lyrics, t), now);
    const double progress = transitionProgress(now);
    if (progress >= 1)
        m_changeStart.reset();

    p.save();
    p.setClipRect(rect());
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF current = currentRowRect();
    const QRectF next = nextRowRect();
    const double step = current.height() + rowSpacing;
    if (m_changeStart) {
        // The old line leaves upwards while the new one pushes in from below; the next
        // row cross-fades.
        p.setOpacity(1 - progress);
        drawCurrentRow(p, current.translated(0, -step * progress), m_replaced.current, t);
        if (m_replaced.next)
            drawNextRow(p, next, *m_replaced.next);
        p.setOpacity(progress);
        drawCurrentRow(p, current.translated(0, step * (1 - progress)), m_shown.current, t);
        if (m_shown.next)
            drawNextRow(p, next, *m_shown.next);
    } else {
        drawCurrentRow(p, current, m_shown.current, t);
        if (m_shown.next)
            drawNextRow(p, next, *m_shown.next);
    }
    p.restore();
    updateTicking();
}

void LyricsView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paint(p, ContinuousClock::now());
}

void LyricsView::updateTicking()
{
    FrameClock &clock = FrameClock::shared();
    const bool run = isVisible() && (m_store.info().isPlaying || m_changeStart);
    if (run && !clock.isRunning(this)) {
        clock.start(
            this,
            [this](ContinuousClock::time_point now) {
                // Others may ask the clock for more frames than the lyrics need.
                if (!m_lastFrame || seconds(now - *m_lastFrame) >= frameInterval * 0.9) {
                    m_lastFrame = now;
                    update();
                }
            },
            1 / frameInterval);
    } else if (!run && clock.isRunning(this)) {
        clock.stop(this);
        m_lastFrame.reset();
    }
}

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
    event->setAccepted(m_pressedLine.has_value());
}

void LyricsView::mouseReleaseEvent(QMouseEvent *event)
{
    const std::optional<std::size_t> pressed = std::exchange(m_pressedLine, std::nullopt);
    if (!pressed || event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
        return;
    if (*pressed < m_lyrics.lines.size())
        m_store.send(PlaybackCommand::seek(m_lyrics.lines[*pressed].time));
}

void LyricsView::showEvent(QShowEvent *)
{
    updateTicking();
}

void LyricsView::hideEvent(QHideEvent *)
{
    updateTicking();
}

} // namespace velta
