#pragma once

#include "models/now_playing_info.h"
#include "music/mpris_answer.h"
#include "music/scriptable_player.h"
#include "platform/tap_backend.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QThread>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <array>
#include <functional>
#include <optional>
#include <vector>

class QDBusMessage;

namespace velta {

class HttpTransfer;

// Finds out what the two players play, over MPRIS on the session bus.
//
// spotify is the bus name org.mpris.MediaPlayer2.spotify. Every other
// org.mpris.MediaPlayer2.* name may be music (a browser, a music player, a video
// player): each poll asks them all and music is one that plays, else one that is
// paused, else the first in name order, so a paused browser never hides a playing
// player. Only names that have an owner are considered and every call goes out with
// auto-start off, so a player that is not running is never started. All calls are asynchronous with a short timeout: a hung
// player delays a poll by at most that timeout and never blocks the main thread.
//
// A poll asks both players, then reports on the main thread, music first: the first
// answer that plays, else the first that answers, else nothing. It runs at start, on
// PropertiesChanged or Seeked of a player it follows (at most one poll per
// minPollGapMs however many arrive), when an MPRIS name comes or goes, and every second
// while the chosen player plays (asking only the chosen names; one that no longer plays
// brings a full poll). Polls never overlap; a trigger that arrives during a poll runs one
// more poll after it. The bus names are listed at the first poll and again after an
// MPRIS name comes or goes (or a listed player fails to answer other than by timing out);
// other polls reuse them. A listed player that does not answer in time is asked again,
// with back-off, until it answers. A poll whose ListNames fails or times out reports
// nothing, so the last track stays. Answers are read on a thread of the observer's own,
// bounded, so a player's oversized metadata never holds the main thread. Artwork files
// are read on a worker and reach the report of the poll that follows; artwork that
// cannot be had is tried again with back-off while its track lasts, and a new address
// for the track is followed.
class SystemNowPlayingObserver : public QObject {
    Q_OBJECT
public:
    using UpdateHandler = std::function<void(const NowPlayingInfo &, std::optional<ScriptablePlayer>)>;

    static constexpr int callTimeoutMs = 1000;
    static constexpr int pollIntervalMs = 1000;
    static constexpr int minPollGapMs = 250;
    static constexpr int firstRetryMs = 500;
    static constexpr int maxRetryMs = 8000;
    static constexpr int firstArtworkRetryMs = 1000;
    static constexpr int maxArtworkRetryMs = 30000;
    // Read of a player's answer at most: entries of each property map (their values are
    // read only for the keys shown), and artist names.
    static constexpr int maxPropertyEntries = 200000;
    static constexpr int maxArtists = 64;
    // Title, artist and album are cut to this many bytes as they are read: more than the
    // store's 1,000 characters of up to four bytes each, so its cut stays the one seen.
    static constexpr std::size_t maxTextBytes = 4 * 1000 + 4;
    static constexpr qint64 maxArtworkBytes = 10 * 1024 * 1024;
    static inline const QString spotifyBusName = QStringLiteral("org.mpris.MediaPlayer2.spotify");
    static inline const QString mprisPrefix = QStringLiteral("org.mpris.MediaPlayer2.");

    explicit SystemNowPlayingObserver(const QDBusConnection &bus, QObject *parent = nullptr);
    ~SystemNowPlayingObserver() override;

    // Receives every poll result, changed or not.
    UpdateHandler onUpdate;

    // Subscribes to the players' signals and polls once. Call once.
    void start();
    // Asks every listed player now (or once the poll under way ends).
    void poll();
    // A poll as soon as the gap since the last one allows; requests meanwhile are one.
    void requestPoll();
    bool isTicking() const { return m_pollTimer.isActive(); }

    // The player's desktop entry name as it reported it, checked to be a plain file name;
    // empty when unknown.
    QString desktopEntry(ScriptablePlayer player) const;
    // The bus name the last poll chose for the player (org.mpris.MediaPlayer2.mpv); empty
    // when none. What the logs call the player.
    QString busName(ScriptablePlayer player) const;

    // Sends a command to the bus name the last poll chose for the player, at once, so
    // commands reach a player in the order they were sent. `position` is the current
    // playback position, for players that seek only by offset.
    void send(ScriptablePlayer player, const PlaybackCommand &command, double position);

    // The process that plays for a player: the owner of the bus name the last poll chose
    // for it, 0 when none.
    void lookupProcess(const QString &bundleID, std::function<void(int)> answer) const;

    // What one player's Player properties say (mpris_answer.h), from a GetAll reply,
    // reading no more than the bounds above. Any thread.
    using Answer = MprisAnswer;
    static std::optional<Answer> readAnswer(const QDBusMessage &reply);

    // Which bus name stands for each player, in the order of allScriptablePlayers, by
    // names alone: music is the first candidate.
    using Names = std::array<QString, 2>;
    static Names resolve(QStringList busNames);
    // The names that may stand for music, in name order; at most maxMusicCandidates, a
    // bound on what one poll asks, far above what a desktop runs.
    static constexpr int maxMusicCandidates = 256;
    static QStringList musicCandidates(QStringList busNames);

    // Tells the audio tap which process plays for a player: the owner of the bus name
    // that stands for it by names alone on `bus`, 0 when none. The store asks its
    // observer's lookupProcess() instead, which knows which player plays.
    static PlayerProcessLookup processLookup(const QDBusConnection &bus);

private Q_SLOTS:
    void onBusSignal(const QDBusMessage &message);

private:
    struct Artwork {
        QString key;
        QString url;
        SharedArtwork bytes;
        quint64 generation = 0; // of this track and address
        int retryMs = 0;        // the next try's delay after a failure
        bool fetching = false;
    };

    struct Candidates {
        QString spotify;
        QStringList music;
    };
    void call(QDBusMessage message, std::function<void(const QDBusMessage &)> done);
    // Nothing when the bus gave no answer.
    void listNames(std::function<void(const std::optional<QStringList> &)> then);
    // `listedNow`: the candidates come from this poll's own ListNames.
    void query(const Candidates &candidates, bool listedNow);
    void finishPoll(const Candidates &candidates, const std::vector<std::optional<Answer>> &answers, bool unanswered);
    void startPoll(bool chosenOnly);
    void onTick();
    void read(const QDBusMessage &reply, std::function<void(std::optional<Answer>)> then);
    void retryArtwork(ScriptablePlayer player, quint64 generation);
    void readDesktopEntries();
    void setTicking(bool on);
    SharedArtwork artwork(ScriptablePlayer player, const QString &key, const QString &url);
    void fetchArtwork(ScriptablePlayer player);
    void readLocal(ScriptablePlayer player, const QString &path, quint64 generation);
    void download(ScriptablePlayer player, const QUrl &url, quint64 generation);
    void artworkArrived(ScriptablePlayer player, quint64 generation, std::optional<ArtworkBytes> bytes);
    static std::optional<ArtworkBytes> readArtworkFile(const QString &path);

    QDBusConnection m_bus;
    QTimer m_pollTimer;
    QTimer m_gap;      // a requested poll waiting for minPollGapMs to pass
    QTimer m_retry;    // asks again a player that did not answer
    int m_retryMs = 0; // the back-off, 0 while every player answers
    QElapsedTimer m_sinceLastPoll;
    bool m_polling = false;
    bool m_pollAgain = false;
    bool m_chosenOnly = false; // the poll under way asks only the chosen names
    // Players followed: the unique bus name behind each listed name that answered.
    // Signals from anyone else are not ours to poll for.
    QHash<QString, QString> m_owners;
    QThread m_reader;
    QObject m_readerContext; // lives on m_reader
    std::optional<Candidates> m_listed; // none until listed, and again after a name changes
    quint64 m_namesGeneration = 0;
    std::array<Artwork, 2> m_artwork;
    quint64 m_artworkGeneration = 0;
    Names m_names; // chosen by the last poll
    std::array<QString, 2> m_trackIds;
    std::array<QString, 2> m_entryNames;    // the bus name each desktop entry was read from
    std::array<QString, 2> m_desktopEntries;
    // A player's artwork download under way; a new track's replaces (and ends) it.
    std::array<std::unique_ptr<HttpTransfer>, 2> m_downloads;
};

} // namespace velta
