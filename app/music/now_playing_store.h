#pragma once

#include "audio/process_tap.h"
#include "models/eq_settings.h"
#include "models/lyrics.h"
#include "models/now_playing_info.h"
#include "music/scriptable_player.h"
#include "platform/continuous_clock.h"

#include <QColor>
#include <QDBusConnection>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace velta {

class Defaults;
class LyricsLookup;
class LyricsProvider;
class Preferences;
class SystemNowPlayingObserver;

// What plays now: the track, its source player, the artwork's palette, the source
// player's equalizer settings and the track's synchronised lyrics. It owns the player
// observer and the audio tap and runs the playback commands. Each change signal fires
// only when the value really changes. Nothing depends on start() having been called,
// so a preview can fill a store by hand. Main thread only.
class NowPlayingStore : public QObject {
    Q_OBJECT
public:
    // The session bus, the shared lyrics provider and the standard user defaults.
    explicit NowPlayingStore(const Preferences &preferences, QObject *parent = nullptr);
    // `preferences` give the accent colour.
    NowPlayingStore(const QDBusConnection &bus, LyricsProvider &lyricsProvider, Defaults &defaults,
                    const Preferences &preferences, QObject *parent = nullptr);
    ~NowPlayingStore() override;

    // Hands poll results to update() and starts the observer, which polls at once.
    void start();

    const NowPlayingInfo &info() const { return m_info; }
    // Every assignment stamps the time of the report, equal or not.
    void setInfo(const NowPlayingInfo &info);
    const QList<QColor> &palette() const { return m_palette; }
    // The track's artwork, decoded once on a worker and scaled for the views; null when
    // there is none or it does not decode.
    const QImage &artwork() const { return m_artwork; }
    // The observer sets it from the artwork; a preview sets its own.
    void setPalette(const QList<QColor> &palette);
    std::optional<ScriptablePlayer> source() const { return m_source; }
    const std::optional<Lyrics> &lyrics() const { return m_lyrics; }
    const EQSettings &equalizer() const { return m_equalizer; }
    // Saved under the source player, then handed to the tap; without a source only kept.
    void setEqualizer(const EQSettings &equalizer);

    ProcessTap &tap() { return m_tap; }
    SystemNowPlayingObserver &observer() { return *m_observer; }
    ContinuousClock::time_point elapsedStamp() const { return m_elapsedStamp; }

    // The reported position plus the time since the report while playing, at most the
    // duration when one is known.
    double playbackTime(ContinuousClock::time_point at) const;
    void send(const PlaybackCommand &command);

    QColor accent() const;
    // The source player's icon from its desktop entry, once it has been looked up;
    // sourceIconChanged() tells when it arrives.
    std::optional<QIcon> sourceIcon() const;

    // Called after a change of track (title or artist).
    std::function<void()> onPlaybackChange;

    // The observer's report: source, palette, info, lyrics and the tap, in that order.
    // The report is bounded() first.
    void update(const NowPlayingInfo &info, std::optional<ScriptablePlayer> player);

    // Longer titles, artists and albums are cut to this many characters; a length over
    // a day counts as unknown (0).
    static constexpr std::size_t maxTextLength = 1000;
    static constexpr double maxDuration = 86400;
    static std::string cut(const std::string &text);
    static NowPlayingInfo bounded(NowPlayingInfo info);

Q_SIGNALS:
    void infoChanged();
    void paletteChanged();
    void artworkChanged();
    void sourceChanged();
    void sourceIconChanged();
    void lyricsChanged();
    void equalizerChanged();

private:
    void setSource(std::optional<ScriptablePlayer> source);
    void setLyrics(const std::optional<Lyrics> &lyrics);
    void loadLyrics(const NowPlayingInfo &info);
    void applyTap();
    void loadArtwork(const SharedArtwork &artwork);
    void setArtwork(const QImage &artwork);
    void loadSourceIcon();

    NowPlayingInfo m_info = NowPlayingInfo::empty;
    QList<QColor> m_palette{Qt::white, Qt::white};
    QImage m_artwork;
    std::optional<ScriptablePlayer> m_source;
    std::optional<Lyrics> m_lyrics;
    EQSettings m_equalizer = EQSettings::disabledFlat();
    ProcessTap m_tap;
    std::unique_ptr<SystemNowPlayingObserver> m_observer;
    ContinuousClock::time_point m_elapsedStamp = ContinuousClock::now();
    QPointer<LyricsLookup> m_lyricsTask;
    // Artwork and icon results of older requests are dropped.
    quint64 m_artworkGeneration = 0;
    quint64 m_iconGeneration = 0;
    std::optional<QString> m_iconEntry; // the desktop entry the icon was asked for
    std::optional<QIcon> m_sourceIcon;
    LyricsProvider &m_lyricsProvider;
    Defaults &m_defaults;
    const Preferences &m_preferences;
};

} // namespace velta
