#pragma once

#include "design/paint_ratio.h"
#include "models/lyrics.h"
#include "platform/continuous_clock.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QHash>
#include <QImage>
#include <QList>
#include <QTransform>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class QPainter;

namespace velta {

class NowPlayingStore;
class Preferences;

// The synchronised lyrics inside the open island: the line being sung, filled word by
// word, over the next line in smaller, dimmer type. Lines slide up as the song
// advances; clicking a line seeks the player to its start. Everything shown is derived
// from the store's playback time when drawn; the view redraws on the frame clock, at
// most 30 times a second, while the player plays and while a line change still moves.
class LyricsView : public QWidget {
    Q_OBJECT
public:
    LyricsView(NowPlayingStore &store, Preferences &prefs, Lyrics lyrics, QWidget *parent = nullptr);

    void setLyrics(const Lyrics &lyrics);
    const Lyrics &lyrics() const { return m_lyrics; }
    // Under reduced motion a new line replaces the old one at once.
    void setReduceMotion(bool reduce) { m_reduceMotion = reduce; }

    // Which lines the two rows show at playback time `t`. Before the first line the
    // current row is the note and the next row is line 0.
    struct Rows {
        std::optional<std::size_t> current;
        std::optional<std::size_t> next;
    };
    static Rows rows(const Lyrics &lyrics, double t);

    // One run of text in one style: a word (with its trailing space) of the sung line.
    struct Segment {
        QString text;
        // Complete words take the accent gradient; the others are white at `opacity`.
        bool accent = false;
        double opacity = 1;
    };
    // The sung line `index` at time `t`: "• • •" for a gap, else its words brightening
    // from 0.4 to full white as they are sung and taking the accent once complete.
    static std::vector<Segment> karaoke(const Lyrics &lyrics, std::size_t index, double t);

    // Where the two rows sit, for drawing and for clicks.
    QRectF currentRowRect() const;
    QRectF nextRowRect() const;

    // Draws the view as it is at `now`; the paint event draws it at the clock's time.
    void paint(QPainter &painter, ContinuousClock::time_point now);

    static constexpr double frameInterval = 1.0 / 30;
    static constexpr double currentPx = 13;
    static constexpr double nextPx = 11.5;
    // A long line shrinks to this share of its size before it is cut short.
    static constexpr double minimumScale = 0.75;

    // One row's line as measured: the scale it is drawn at and where its runs go.
    struct LineLayout {
        struct Run {
            QString text;
            double x = 0;
            double width = 0;
        };
        double scale = 1;
        double width = 0;
        // The font's line height and ascent, and half a space: where two runs' boxes meet.
        double height = 0;
        double ascent = 0;
        double halfSpace = 0;
        std::vector<Run> runs;
        // Tells this measurement from every other one the view made.
        quint64 serial = 0;
    };

    // A row's whole line drawn once in one brush (shaping is most of a text's cost, and a
    // gradient pen draws text glyph by glyph through Qt's general blending, which hands
    // each glyph to its worker threads), kept until something it depends on changes. A
    // frame lays on the boxes of the words that wear that brush, at their opacity.
    class LinePicture {
    public:
        // Makes the picture of `layout`'s runs (measured in `font`) at `baseline` in the
        // painter's transform with `brush`, unless the kept one is that picture; moved
        // by whole pixels it is kept.
        void prepare(QPainter &p, const QFont &font, const LineLayout &layout, const QBrush &brush, double baseline);
        // Lays on the part of the picture between the line positions `from` and `to`
        // (none: the picture's own edge) at `opacity` times the painter's, unless that
        // lies outside `bounds` (none: anywhere); answers where it goes on the painter's
        // untransformed surface.
        QRect draw(QPainter &p, std::optional<double> from, std::optional<double> to, double opacity,
                   const QRect &bounds = {}) const;
        int renderCount = 0;

    private:
        struct Kept {
            quint64 layout = 0;
            QTransform local;
            QBrush brush;
            QImage image;
            QRect area;
            QTransform world;
        };
        static int column(const Kept &kept, double x);

        PerRatio<Kept> m_kept;
        double m_ratio = 0; // of the latest prepare(), the picture draw() lays on
    };
    // The pictures one row draws its words from: the accent, the words still to come and
    // the word being sung.
    struct RowPictures {
        LinePicture accent;
        LinePicture dim;
        LinePicture bright;
        int renders() const { return accent.renderCount + dim.renderCount + bright.renderCount; }
    };
    // How many times the kept pictures were drawn.
    int keptTextRenders() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void updateTicking();
    // Opaque, and so repainted alone, while an ancestor can paint what lies under `area`.
    void repaintAlone(const QRect &area);
    // Notes a change of the sung line at `now` so the rows can slide.
    void follow(const Rows &rows, ContinuousClock::time_point now);
    double transitionProgress(ContinuousClock::time_point now) const;
    std::optional<std::size_t> lineAt(QPointF point) const;
    QBrush accentBrush(const QRectF &span) const;
    // Line `index` as drawn: its words, each but the last with its trailing space, and
    // its whole text.
    struct LineTexts {
        std::vector<QString> words;
        QString text;
    };
    const LineTexts &lineTexts(std::size_t index) const;
    void drawCurrentRow(QPainter &p, const QRectF &row, std::optional<std::size_t> index, double t,
                        RowPictures &pictures, QRect *brightBox = nullptr) const;
    void drawNextRow(QPainter &p, const QRectF &row, std::size_t index, RowPictures &pictures) const;
    // The sung row's runs at `t`: the note before the first line, dots for a gap, else
    // the karaoke words.
    std::vector<Segment> currentSegments(std::optional<std::size_t> index, double t) const;
    // Which picture each run is drawn from.
    enum class Kind : char { accent, dim, bright };
    static std::vector<Kind> kindsOf(const std::vector<Segment> &runs, double dimOpacity);
    // Draws styled runs on one line at the left of `row`; runs at `dimOpacity` come from
    // the row's dim picture. Adds where the bright runs went to `brightBox`.
    void drawLine(QPainter &p, const QRectF &row, const QFont &font, std::vector<Segment> runs, double dimOpacity,
                  RowPictures &pictures, QRect *brightBox = nullptr) const;
    // A tick of the frame clock: repaints what changes between the last frame and `now`.
    void frame(ContinuousClock::time_point now);
    const LineLayout &layOut(const QRectF &row, const QFont &font, std::vector<Segment> &runs) const;
    // The rows' fonts, made again only when the view's font changes.
    struct Fonts {
        QFont base;
        QFont sung;
        QFont note;
        QFont next;
        double sungHeight = 0;
        double nextHeight = 0;
    };
    const Fonts &fonts() const;

    NowPlayingStore &m_store;
    Preferences &m_prefs;
    Lyrics m_lyrics;
    bool m_reduceMotion = false;
    std::optional<ContinuousClock::time_point> m_lastFrame;
    // The rows as last drawn, and the ones they replaced while they slide.
    Rows m_shown;
    Rows m_replaced;
    bool m_everDrawn = false;
    std::optional<ContinuousClock::time_point> m_changeStart;
    std::optional<std::size_t> m_pressedLine;
    // Each row keeps its pictures while it slides away: [0] the shown rows, [1] the
    // replaced ones.
    mutable RowPictures m_currentPictures[2];
    mutable RowPictures m_nextPictures[2];
    struct KeptLayout {
        QFont font;
        double width = 0;
        std::vector<QString> texts;
        LineLayout layout;
    };
    mutable std::vector<KeptLayout> m_layouts;
    mutable quint64 m_layoutSerial = 0;
    mutable QHash<std::size_t, LineTexts> m_lineTexts;
    mutable Fonts m_fonts;
    struct KeptBrush {
        QList<QColor> colours;
        double left = 0;
        double right = 0;
        QBrush brush;
    };
    mutable std::optional<KeptBrush> m_accent;
    // The settled rows as last drawn: while only the sung word brightens a frame repaints
    // its box alone, and nothing when nothing changes.
    struct Drawn {
        std::vector<Kind> kinds;
        QRect brightBox;
    };
    std::optional<Drawn> m_drawn;
    bool m_paintCoversView = true;
    // What the paint under way repaints (none: all of it).
    QRect m_paintBounds;
    // The time of the frame the clock asked for, which the paint that follows shows.
    std::optional<ContinuousClock::time_point> m_frameAt;
};

} // namespace velta
