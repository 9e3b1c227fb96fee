#include "music/now_playing_store.h"

#include "audio/defaults_key_value_store.h"
#include "shell/velta_style.h"
#include "music/lyrics_provider.h"
#include "design/artwork_view.h"
#include "music/artwork_palette.h"
#include "music/desktop_entry_icon.h"
#include "music/system_now_playing_observer.h"
#include "platform/platform.h"
#include "shell/preferences.h"
#include "platform/io_pool.h"

#include <QCoreApplication>
#include <QIcon>
#include <QPixmap>

#include <cmath>

namespace velta {

NowPlayingStore::NowPlayingStore(const Preferences &preferences, QObject *parent)
    : NowPlayingStore(QDBusConnection::sessionBus(), LyricsProvider::shared(), Platform::standardDefaults(), preferences,
                      parent)
{
}

NowPlayingStore::NowPlayingStore(const QDBusConnection &bus, LyricsProvider &lyricsProvider, Defaults &defaults,
                                 const Preferences &preferences, QObject *parent)
    : QObject(parent)
    // The tap follows the bus name the observer chose, which is built just below and
    // lives as long as the tap.
    , m_tap([this](const QString &bundleID, std::function<void(int)> answer) {
        if (m_observer)
            m_observer->lookupProcess(bundleID, std::move(answer));
    })
    , m_observer(std::make_unique<SystemNowPlayingObserver>(bus))
    , m_lyricsProvider(lyricsProvider)
    , m_defaults(defaults)
    , m_preferences(preferences)
{
    // The identifiers key stored settings only; the log says which program plays.
    m_tap.nameOf = [this](const QString &bundleID) {
        const std::optional<ScriptablePlayer> player = scriptablePlayerFromRaw(bundleID);
        const QString name = player ? m_observer->busName(*player) : QString();
        return name.isEmpty() ? QStringLiteral("an MPRIS player") : name;
    };
}

NowPlayingStore::~NowPlayingStore()
{
    if (m_lyricsTask)
        m_lyricsTask->cancel();
}

void NowPlayingStore::start()
{
    m_observer->onUpdate = [self = QPointer(this)](const NowPlayingInfo &info, std::optional<ScriptablePlayer> player) {
        if (self)
            self->update(info, player);
    };
    m_observer->start();
}

void NowPlayingStore::setInfo(const NowPlayingInfo &info)
{
    m_elapsedStamp = ContinuousClock::now();
    if (info == m_info)
        return;
    m_info = info;
    Q_EMIT infoChanged();
}

void NowPlayingStore::setSource(std::optional<ScriptablePlayer> source)
{
    if (source == m_source)
        return;
    m_source = source;
    Q_EMIT sourceChanged();
    if (m_source) {
        DefaultsKeyValueStore store(m_defaults);
        setEqualizer(EqualizerSettingsStore::load(rawValue(*m_source).toStdString(), store));
    } else {
        setEqualizer(EQSettings::disabledFlat());
    }
}

void NowPlayingStore::setEqualizer(const EQSettings &equalizer)
{
    if (equalizer == m_equalizer)
        return;
    m_equalizer = equalizer;
    Q_EMIT equalizerChanged();
    if (m_source) {
        DefaultsKeyValueStore store(m_defaults);
        EqualizerSettingsStore::save(m_equalizer, rawValue(*m_source).toStdString(), store);
        applyTap();
    }
}

void NowPlayingStore::setPalette(const QList<QColor> &palette)
{
    if (palette == m_palette)
        return;
    m_palette = palette;
    Q_EMIT paletteChanged();
}

void NowPlayingStore::setLyrics(const std::optional<Lyrics> &lyrics)
{
    if (lyrics == m_lyrics)
        return;
    m_lyrics = lyrics;
    Q_EMIT lyricsChanged();
}

double NowPlayingStore::playbackTime(ContinuousClock::time_point at) const
{
    if (!m_info.isPlaying)
        return m_info.elapsed;
    const double t = m_info.elapsed + seconds(at - m_elapsedStamp);
    return m_info.duration > 0 ? std::min(t, m_info.duration) : t;
}

void NowPlayingStore::send(const PlaybackCommand &command)
{
    if (!m_source)
        return;
    const ContinuousClock::time_point now = ContinuousClock::now();
    NowPlayingInfo info = m_info;
    switch (command.kind) {
    case PlaybackCommand::Kind::seek:
        if (!std::isfinite(command.seconds))
            return;
        m_observer->send(*m_source, command, playbackTime(now));
        info.elapsed = command.seconds;
        setInfo(info);
        break;
    case PlaybackCommand::Kind::playPause:
        // Freeze the interpolated position, then show the new state before the next poll.
        info.elapsed = playbackTime(now);
        setInfo(info);
        m_observer->send(*m_source, command, info.elapsed);
        info.isPlaying = !info.isPlaying;
        setInfo(info);
        break;
    case PlaybackCommand::Kind::setVolume:
    case PlaybackCommand::Kind::next:
    case PlaybackCommand::Kind::previous:
        m_observer->send(*m_source, command, playbackTime(now));
        break;
    }
}

QColor NowPlayingStore::accent() const
{
    switch (m_preferences.accentSource()) {
    case Preferences::AccentSource::artwork:
        return m_palette.value(0, Qt::white);
    case Preferences::AccentSource::velta:
        return VeltaStyle::blue();
    case Preferences::AccentSource::custom:
        return m_preferences.customAccent();
    }
    return VeltaStyle::blue();
}

std::optional<QIcon> NowPlayingStore::sourceIcon() const
{
    return m_source ? m_sourceIcon : std::nullopt;
}

void NowPlayingStore::loadSourceIcon()
{
    const QString entry = m_source ? m_observer->desktopEntry(*m_source) : QString();
    if (m_iconEntry == entry)
        return;
    m_iconEntry = entry;
    const quint64 generation = ++m_iconGeneration;
    if (entry.isEmpty()) {
        if (m_sourceIcon) {
            m_sourceIcon.reset();
            Q_EMIT sourceIconChanged();
        }
        return;
    }
    // Searching the application folders and the icon theme is file work: a worker does it.
    IoPool::shared().start([self = QPointer(this), entry, generation] {
        const std::optional<QString> name = desktopEntryIconName(entry);
        // Large enough for the island's small icon on a screen scaled 3x.
        std::optional<QImage> image = name ? desktopEntryIcon(*name, 48) : std::nullopt;
        QMetaObject::invokeMethod(
            qApp, [self, generation, image = std::move(image)] {
                if (!self || self->m_iconGeneration != generation)
                    return;
                self->m_sourceIcon = image ? std::optional<QIcon>(QPixmap::fromImage(*image)) : std::nullopt;
                Q_EMIT self->sourceIconChanged();
            },
            Qt::QueuedConnection);
    });
}

void NowPlayingStore::setArtwork(const QImage &artwork)
{
    if (artwork.cacheKey() == m_artwork.cacheKey())
        return;
    m_artwork = artwork;
    Q_EMIT artworkChanged();
}

void NowPlayingStore::loadArtwork(const SharedArtwork &artwork)
{
    const quint64 generation = ++m_artworkGeneration;
    if (!artwork) {
        setArtwork({});
        setPalette({Qt::white, Qt::white});
        return;
    }
    // Decoding can take most of a second: it happens once per artwork, on a worker, for
    // the palette and every view at once. The newest artwork wins.
    IoPool::shared().start([self = QPointer(this), artwork, generation] {
        // The shared bytes outlive the decode: no copy of them is needed.
        const QImage decoded = ArtworkView::decode(
            QByteArray::fromRawData(reinterpret_cast<const char *>(artwork->data()), qsizetype(artwork->size())));
        QList<QColor> palette = ArtworkPalette::colors(decoded).value_or(QList<QColor>{Qt::white, Qt::white});
        QImage forViews = ArtworkView::forViews(decoded);
        QMetaObject::invokeMethod(
            qApp, [self, generation, palette = std::move(palette), forViews = std::move(forViews)] {
                if (!self || self->m_artworkGeneration != generation)
                    return;
                self->setArtwork(forViews);
                self->setPalette(palette);
            },
            Qt::QueuedConnection);
    });
}

std::string NowPlayingStore::cut(const std::string &text)
{
    // Counted in characters, cut between two of them: a UTF-8 sequence is never split.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (characters++ == maxTextLength)
            return text.substr(0, i);
    }
    return text;
}

NowPlayingInfo NowPlayingStore::bounded(NowPlayingInfo info)
{
    info.title = cut(info.title);
    info.artist = cut(info.artist);
    info.album = cut(info.album);
    // Players send lengths near 2^63 µs for "unknown".
    if (!std::isfinite(info.duration) || info.duration > maxDuration || info.duration < 0)
        info.duration = 0;
    return info;
}

void NowPlayingStore::update(const NowPlayingInfo &reported, std::optional<ScriptablePlayer> player)
{
    // Players are outside input: a megabyte title would be laid out on every frame.
    const NowPlayingInfo info = bounded(reported);
    setSource(player);
    loadSourceIcon();
    if (info.artworkData != m_info.artworkData)
        loadArtwork(info.artworkData);
    const bool trackChanged = info.title != m_info.title || info.artist != m_info.artist;
    if (info != m_info)
        setInfo(info);
    if (trackChanged) {
        loadLyrics(info);
        if (onPlaybackChange)
            onPlaybackChange();
    }
    applyTap();
}

void NowPlayingStore::loadLyrics(const NowPlayingInfo &info)
{
    if (m_lyricsTask)
        m_lyricsTask->cancel();
    m_lyricsTask = nullptr;
    setLyrics(std::nullopt);
    if (info.title.empty())
        return;
    const std::string title = info.title;
    m_lyricsTask = m_lyricsProvider.lyrics(
        QString::fromStdString(info.title), QString::fromStdString(info.artist), QString::fromStdString(info.album),
        info.duration, [self = QPointer(this), title](std::optional<Lyrics> result) {
            // A result for a track that is no longer shown is dropped.
            if (!self || self->m_info.title != title)
                return;
            self->setLyrics(result);
        });
}

void NowPlayingStore::applyTap()
{
    std::optional<QString> bundle;
    // A paused player keeps its equalized route: one rebuilt at the resume would come
    // after the player's first sound, which would reach the output unfiltered. It goes
    // when the player does or the equalizer is turned off.
    if (m_source && (m_info.isPlaying || m_equalizer.enabled))
        bundle = rawValue(*m_source);
    m_tap.follow(bundle, m_equalizer);
}

} // namespace velta
