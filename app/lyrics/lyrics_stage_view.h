#pragma once

#include "lyrics/stage_pictures.h"
#include "models/lyrics.h"
#include "platform/continuous_clock.h"
#include "animation/spring.h"

#include <QByteArray>
#include <QColor>
#include <QDate>
#include <QDateTime>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QList>
#include <QRectF>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QPainter;
class QTextLayout;

namespace velta {

class NowPlayingStore;
class Preferences;
class PressableButton;
class ProgressBarView;
class SymbolButton;

// The content of the full-screen lyrics stage: a dark background made from the artwork
// and its colours, the clock with the Spanish date, the now-playing column with its
// controls and, while lyrics are loaded, the scrolling list of lines in which the sung
// line is sharp and glowing and the others dim, blur and shrink with their distance.
// Everything is read from the store when drawn (paint() takes the instant, so tests draw
// any moment). The store's artwork is scaled and blurred once per change, on a worker, and
// every other picture that takes long to make (the background at the screen's size, the
// artwork with its shadow, the lines blurred, the sung line and its glow) comes from
// StagePictures. A frame redraws only what changed: while the blobs move, the background
// steps a few times a second, each step made ahead on a worker; between steps a frame
// redraws the sung line, or the list while it scrolls.
// The background, the clock and the lyric list are drawn in lyrics_stage_background.cpp,
// lyrics_stage_clock.cpp and lyrics_stage_list.cpp.
class LyricsStageView : public QWidget {
    Q_OBJECT
public:
    LyricsStageView(NowPlayingStore &store, Preferences &prefs, std::function<void()> close, QWidget *parent = nullptr);
    ~LyricsStageView() override;

    // Where things sit in a content area of `size`; `lyrics` is how far the lyric list
    // has come in (0 none … 1 shown).
    struct Layout {
        double artwork = 0;    // the artwork's side
        double clockSize = 0;  // the time's point size
        double dateSize = 0;   // the date line's point size
        double rowSpacing = 0; // between the now-playing column and the lyrics
        QRectF clock;          // the date line and the time
        QRectF column;         // the now-playing column
        QRectF lyrics;         // the lyric list's frame
    };
    Layout layout(QSizeF size, double lyrics) const;

    // "Lunes, 3 de marzo".
    static QString dateLine(const QDate &date);
    // The time as the user's locale writes hours and minutes, without AM/PM.
    static QString timeText(const QTime &time);

    // A line never wraps onto more rows than this: the list shows fewer at once, and
    // what lies beyond is cut off with an ellipsis rather than laid out.
    static constexpr int maxRowsPerLine = 12;

    // How a line `distance` lines below the sung one (negative: above) is drawn.
    static double lineBlur(int distance);
    static double lineOpacity(int distance);
    static double lineScale(int distance);

    // The sung line at time `t`: its words, each white at the opacity its fill gives.
    struct Segment {
        QString text;
        double opacity = 1;
    };
    static std::vector<Segment> karaoke(const Lyrics &lyrics, std::size_t index, double t);

    // The three colour blobs of the background at blob time `T` in an area of `size`.
    struct Blob {
        QPointF centre;
        double diameter = 0;
        QColor colour;
    };
    static std::array<Blob, 3> blobs(QSizeF size, const QList<QColor> &palette, double T);
    // Seconds since 1 January 2001 (UTC) divided by 9.
    static double blobTime(const QDateTime &at);

    // Draws everything but the buttons and the progress bar as at `now` (playback) and
    // `wall` (clock, blobs), inside `dirty` (the whole view when empty).
    void paint(QPainter &painter, ContinuousClock::time_point now, const QDateTime &wall, const QRect &dirty = {});
    // What a frame at `now` and `wall` has to redraw since the last one drawn: empty when
    // nothing changed, the whole view when the background stepped.
    QRect frameArea(ContinuousClock::time_point now, const QDateTime &wall);
    // Seconds of the wall clock between two steps of the moving background.
    static constexpr double blobStepSeconds = 0.25;

    // Whether the artwork as it is now has been decoded and blurred.
    bool artworkReady() const { return m_artworkReady; }
    bool hasBackdrop() const { return !m_backdrop.isNull(); }
    // Whether the lines or a picture the last frame asked for are still being made on a worker.
    bool picturesPending() const { return m_layingOut || m_pictures.pending(); }
    // Whether the background's blobs move now.
    bool blobsMoving() const;
    // The line under a point of the view, as last drawn.
    std::optional<std::size_t> lineAt(QPointF point) const;
    // The frame of line `index` as last drawn, in view coordinates.
    QRectF lineRect(std::size_t index) const;

    PressableButton *closeButton() const { return m_close; }
    SymbolButton *previousButton() const { return m_previous; }
    SymbolButton *playPauseButton() const { return m_playPause; }
    SymbolButton *nextButton() const { return m_next; }
    ProgressBarView *progressBar() const { return m_progress; }

    static constexpr double lyricsPadding = 40;
    static constexpr double lineSpacing = 20;
    static constexpr double topSpacer = 120;
    static constexpr double bottomSpacer = 300;
    static constexpr double linePx = 30;
    static constexpr double anchor = 0.32;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    struct LineLayout {
        double top = 0; // from the top of the list's content
        double height = 0;
        std::shared_ptr<QTextLayout> text;
        // Characters of the line's text that are laid out; a line too long to show ends
        // there with an ellipsis.
        int shown = 0;
        QString source;               // the whole text
        std::vector<int> wordLengths; // in UTF-16 units, the words split at single spaces
    };
    // What a worker needs to lay out line `index` again on its own.
    struct LineSource {
        QString text;
        QFont font;
        double width = 0;
        qreal dpr = 1;
        std::vector<int> wordLengths; // in UTF-16 units, the words split at single spaces
    };
    struct Motion {
        double from = 0, velocity = 0, target = 0;
        std::optional<ContinuousClock::time_point> start;
        Spring spring;
        double value(ContinuousClock::time_point now) const;
        double speed(ContinuousClock::time_point now) const;
        bool moving(ContinuousClock::time_point now) const;
        void retarget(double to, ContinuousClock::time_point now, bool animate);
    };

    bool reduceMotion() const;
    void refresh();
    void lyricsChanged();
    void artworkChanged();
    void placeChildren();
    void updateTicking();
    void frame(ContinuousClock::time_point now);
    void layoutLines(double width);
    QFont lineFont() const;
    double scrollTarget(std::optional<std::size_t> current) const;
    void follow(std::optional<std::size_t> current, ContinuousClock::time_point now);

    void drawBackground(QPainter &p, const QDateTime &wall, const QRect &dirty);
    double backgroundTime(const QDateTime &wall);
    QString backgroundKey(double T) const;
    StagePictures::Make backgroundMaker(double T) const;
    bool refreshBackground(const QDateTime &wall);
    void pictureArrived(const QString &key);
    QRect clockArea() const;
    double focusStep(ContinuousClock::time_point now) const;
    // The sung line's word opacities at `t`, in 1/255 steps.
    std::vector<int> sungLevels(std::size_t index, double t) const;
    static QImage backgroundLayer(QSize size, double T, bool withBlobs, const QImage &backdrop,
                                  const QList<QColor> &palette);
    void drawClock(QPainter &p, const Layout &l, const QDateTime &wall);
    void drawColumn(QPainter &p, const Layout &l, ContinuousClock::time_point now);
    void drawLyrics(QPainter &p, const QRectF &frame, double opacity, ContinuousClock::time_point now,
                    const QRect &dirty);
    LineSource lineSource(std::size_t index) const;
    void forgetLines();
    QString lineKey(const char *kind, std::size_t index) const;
    // Line `index` blurred by about `blur` and its margin, or the nearest blur already made.
    // `shrunk`: made at the scale of a line at rest, to be drawn without scaling.
    std::optional<std::pair<QImage, int>> lineImage(std::size_t index, double blur, double opacity,
                                                    bool shrunk = false);
    std::optional<QImage> glowImage(std::size_t index);
    // Draws the part `area` (in the layer's coordinates) of the list framed by `frame`
    // again into the kept layer, before its opacity.
    void drawList(const QRect &area, const QRectF &frame, double t, double focus);
    // What the sung line's words cover, with room for their glow's edge.
    QRect sungArea(std::size_t index) const;
    // After layout(): uses what it measured.
    double columnHeight(double artwork) const;
    // The clock's and the column texts' heights for a font and a view height.
    struct Measured {
        QFont font;
        double height = -1;
        double clock = 0;
        double texts = 0;
    };
    mutable Measured m_measured;

    NowPlayingStore &m_store;
    Preferences &m_prefs;
    std::function<void()> m_closeAction;
    PressableButton *m_close;
    SymbolButton *m_previous;
    SymbolButton *m_playPause;
    SymbolButton *m_next;
    ProgressBarView *m_progress;
    QTimer m_progressTick;
    QTimer m_clockTick;

    // The store's artwork: scaled for the column and blurred for the background, per change.
    qint64 m_artworkKey = 0;
    quint64 m_artworkGeneration = 0;
    bool m_artworkReady = true;
    QImage m_artwork;
    QImage m_backdrop; // small, blurred and saturated; scaled up when drawn
    // The background as last made, small, for a view of m_backgroundSize; kept while the
    // next one is made.
    QImage m_background;
    QSize m_backgroundSize;
    QString m_backgroundKey;
    double m_frozenBlobTime;
    // The last keys named, with what they name: asked for each frame, rarely new.
    struct NamedBackground {
        QSize size;
        double T = 0;
        qint64 backdrop = 0;
        QList<QColor> palette;
        QString key;
    };
    mutable std::array<NamedBackground, 2> m_backgroundNames;
    mutable std::size_t m_nextBackgroundName = 0;
    StagePictures m_pictures;
    // The sung line as last drawn: its index and its words' opacities.
    std::optional<std::size_t> m_sungIndex;
    std::vector<int> m_sungDrawn;
    double m_drawnFocus = 1;
    // The whole list as last drawn, before its opacity, and what it showed then (none when
    // a part of it is stale): a frame that only steps the background copies it instead of
    // drawing every line again. Kept at the list's size between frames.
    struct ListDrawn {
        QRect frame;
        qreal dpr = 1;
        quint64 generation = 0;
        std::size_t lines = 0;
        double scroll = 0;
        double focus = 0;
        std::optional<std::size_t> current;
        std::optional<std::size_t> previous;
        bool focusing = false;
        QRgb accent = 0;
        std::vector<int> sung;
        bool operator==(const ListDrawn &) const = default;
    };
    QImage m_listLayer;
    std::optional<ListDrawn> m_listDrawn;

    // The lyric list as laid out for the current lyrics and width.
    std::optional<Lyrics> m_lyrics;
    std::vector<LineLayout> m_lines;
    double m_linesWidth = -1;
    std::optional<std::size_t> m_current;
    std::optional<std::size_t> m_previousCurrent;
    bool m_listShown = false;
    Motion m_scroll{0, 0, 0, std::nullopt, Spring{0.7, 0.88}};
    Motion m_lineFocus{1, 0, 1, std::nullopt, Spring{0.5, 0.85}};
    Motion m_presence{0, 0, 0, std::nullopt, Spring{0.5, 1.0}};
    Motion m_artScale{0.92, 0, 0.92, std::nullopt, Spring{0.5, 0.75}};
    QRectF m_lyricsFrame;
    double m_scrollNow = 0;
    // Bumped whenever the lines are laid out anew: the key of every picture of a line.
    quint64 m_linesGeneration = 0;
    bool m_layingOut = false;
    static LineLayout wrapped(QString text, const QFont &font, double width);
    // The sung line in plain white with its shown words' boxes and rows: each frame
    // lights words by copying their boxes out of it at their opacity.
    static StagePictures::Picture sungPicture(const LineSource &source);
    void drawSungLine(QPainter &p, std::size_t index, double t, double opacity);
    std::optional<std::size_t> m_pressedLine;
    bool m_storeGone = false;
};

} // namespace velta
