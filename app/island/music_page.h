#pragma once

#include "platform/continuous_clock.h"

#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace velta {

class ArtworkView;
class EqualizerBarsView;
class LyricsView;
class NowPlayingStore;
class Preferences;
class ProgressBarView;
class SymbolButton;

// The open island's music page: the artwork next to the title and artist with the
// level bars, or next to the lyric lines when lyrics are loaded and wanted; a progress
// bar that seeks; the transport buttons between the lyrics-stage button and the lyrics
// toggle. With no track loaded it shows the weather card when one is set and has a
// forecast, else the same layout with two hint lines and disabled controls. It only
// reads the store and the preferences; every button goes through them.
class MusicPage : public QWidget {
    Q_OBJECT
public:
    MusicPage(NowPlayingStore &store, Preferences &prefs, QWidget *parent = nullptr);

    // The weather card's place: `card` (the page takes it) is shown alone while no
    // track is loaded and `hasForecast` answers true. Call weatherChanged() when the
    // answer may have changed.
    void setWeatherCard(QWidget *card, std::function<bool()> hasForecast);
    void weatherChanged();

    // What the page shows now, as a person reads it.
    QString titleText() const;
    QString artistText() const;
    bool showsLyrics() const;
    bool showsWeather() const;

    static constexpr double rowHeight = 40;
    static constexpr double artworkSize = 40;
    // Row, progress bar and controls with their spacing.
    static constexpr double contentHeight = 102;

    ArtworkView *artwork() const { return m_artwork; }
    ProgressBarView *progressBar() const { return m_progress; }
    LyricsView *lyricsView() const { return m_lyricsView; }
    EqualizerBarsView *bars() const { return m_bars; }
    SymbolButton *previousButton() const { return m_previous; }
    SymbolButton *playPauseButton() const { return m_playPause; }
    SymbolButton *nextButton() const { return m_next; }
    SymbolButton *stageButton() const { return m_stage; }
    SymbolButton *lyricsToggle() const { return m_toggle; }

    // Switching between the lyrics and the title blurs one out and the other in; this
    // moves that to `now` (the frame clock does, tests choose the time).
    void stepSwap(ContinuousClock::time_point now);
    bool isSwapping() const { return m_swapStart.has_value(); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    bool trackLoaded() const;
    void refresh();
    void refreshAccent();
    void layoutChildren();
    QRectF textRect() const;
    // Where the two alternatives take turns: right of the artwork, the row's height.
    QRect swapRect() const;
    bool reduceMotion() const;
    void drawTexts(QPainter &p, const QString &title, const QString &artist) const;

    NowPlayingStore &m_store;
    Preferences &m_prefs;
    ArtworkView *m_artwork;
    LyricsView *m_lyricsView = nullptr;
    EqualizerBarsView *m_bars;
    ProgressBarView *m_progress;
    SymbolButton *m_previous;
    SymbolButton *m_playPause;
    SymbolButton *m_next;
    SymbolButton *m_stage;
    SymbolButton *m_toggle;
    QPointer<QWidget> m_weatherCard;
    std::function<bool()> m_hasForecast;
    bool m_lyricsShown = false;
    QString m_drawnTitle;
    QString m_drawnArtist;
    QPixmap m_leaving; // the alternative that left, while it blurs away
    std::optional<ContinuousClock::time_point> m_swapStart;
    double m_swapT = 0;
};

} // namespace velta
