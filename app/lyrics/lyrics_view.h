#pragma once

#include "models/lyrics.h"
#include "platform/continuous_clock.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QHash>
#include <QImage>
#include <QList>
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

    // Runs of text in one brush, drawn into a picture that is kept until they change:
    // the sung line's complete words (a gradient pen draws text glyph by glyph through
    // Qt's general blending, which hands each glyph to its worker threads), its words
    // still to come and the next line. Only the word being sung is drawn each frame.
    // One row's line as measured: the scale it is drawn at and where its runs go.
    struct LineLayout {
        struct Run {
            QString text;
            double x = 0;
            double width = 0;
        };
        double scale = 1;
        double width = 0;
        std::vector<Run> runs;
    };
    using LineLayouts = QHash<QString, LineLayout>;

    struct KeptText {
        // Draws `runs` at `baseline` in the painter's font and transform with `brush`.
        void draw(QPainter &p, const QFontMetricsF &fm, const QBrush &brush, double baseline,
                  const std::vector<LineLayout::Run> &runs);
        int renderCount = 0;

    private:
        QString m_key;
        QImage m_image;
        QPoint m_at;
    };
    // How many times the kept pictures were drawn.
    int keptTextRenders() const
    {
        return m_accentText.renderCount + m_comingText.renderCount + m_nextText.renderCount;
    }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void updateTicking();
    // Notes a change of the sung line at `now` so the rows can slide.
    void follow(const Rows &rows, ContinuousClock::time_point now);
    double transitionProgress(ContinuousClock::time_point now) const;
    std::optional<std::size_t> lineAt(QPointF point) const;
    QBrush accentBrush(const QRectF &span) const;
    void drawCurrentRow(QPainter &p, const QRectF &row, std::optional<std::size_t> index, double t) const;
    void drawNextRow(QPainter &p, const QRectF &row, std::size_t index) const;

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
    mutable KeptText m_accentText;
    mutable KeptText m_comingText;
    mutable KeptText m_nextText;
    mutable LineLayouts m_layouts;
};

} // namespace velta
