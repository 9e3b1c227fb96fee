#include "music/system_now_playing_observer.h"

#include "platform/dbus_value.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "platform/io_pool.h"
#include "platform/log.h"
#include "platform/outside_file.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <utility>

namespace velta {

namespace {

const QString kPlayerPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString kRootInterface = QStringLiteral("org.mpris.MediaPlayer2");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kNoTrack = QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack");

std::size_t index(ScriptablePlayer player)
{
    return player == ScriptablePlayer::music ? 0 : 1;
}

// The process that owns `name` on `bus`, 0 when it cannot be told.
void askProcessId(const QDBusConnection &bus, const QString &name, std::function<void(int)> answer)
{
    const QString dbus = QStringLiteral("org.freedesktop.DBus");
    QDBusMessage ask = QDBusMessage::createMethodCall(dbus, QStringLiteral("/org/freedesktop/DBus"), dbus,
                                                      QStringLiteral("GetConnectionUnixProcessID"));
    ask << name;
    auto *asking = new QDBusPendingCallWatcher(bus.asyncCall(ask, SystemNowPlayingObserver::callTimeoutMs));
    QObject::connect(asking, &QDBusPendingCallWatcher::finished, [answer = std::move(answer)](auto *reply) {
        reply->deleteLater();
        QDBusPendingReply<uint> pid = *reply;
        answer(pid.isError() ? 0 : int(pid.value()));
    });
}

// More names than any bus holds; a list past it is cut.
constexpr qsizetype maxListedNames = 1 << 20;

bool isObjectPath(const QString &path)
{
    static const QRegularExpression pattern(QStringLiteral("^/$|^(/[A-Za-z0-9_]+)+$"));
    return pattern.match(path).hasMatch();
}

// A desktop entry is a file name the player chose; anything that could name another
// folder is refused.
bool isPlainEntryName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.+-]*$"));
    return name.size() <= 255 && pattern.match(name).hasMatch();
}

} // namespace

SystemNowPlayingObserver::SystemNowPlayingObserver(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{
    m_pollTimer.setInterval(pollIntervalMs);
    m_pollTimer.setTimerType(Qt::CoarseTimer);
    connect(&m_pollTimer, &QTimer::timeout, this, &SystemNowPlayingObserver::onTick);
    m_gap.setSingleShot(true);
    connect(&m_gap, &QTimer::timeout, this, &SystemNowPlayingObserver::poll);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &SystemNowPlayingObserver::poll);
    m_reader.setObjectName(QStringLiteral("velta-mpris-reader"));
}

SystemNowPlayingObserver::~SystemNowPlayingObserver()
{
    m_reader.quit();
    m_reader.wait();
}

void SystemNowPlayingObserver::start()
{
    struct Subscription {
        QString service, path, interface, name;
    };
    const Subscription subscriptions[] = {
        {QString(), kPlayerPath, kProperties, QStringLiteral("PropertiesChanged")},
        {QString(), kPlayerPath, kPlayerInterface, QStringLiteral("Seeked")},
        {QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
         QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged")},
    };
    for (const Subscription &s : subscriptions) {
        if (!m_bus.connect(s.service, s.path, s.interface, s.name, this, SLOT(onBusSignal(QDBusMessage))))
            qCWarning(lcApp) << "cannot follow" << s.name << "on the session bus:" << m_bus.lastError().message();
    }
    poll();
}

void SystemNowPlayingObserver::onBusSignal(const QDBusMessage &message)
{
    if (message.member() == QStringLiteral("NameOwnerChanged")) {
        const QString name = DBusValue::first(message, u"sss", "NameOwnerChanged").text().value_or(QString());
        if (!name.startsWith(mprisPrefix))
            return;
        // The players' names change only here: the next poll lists them again.
        m_listed.reset();
        ++m_namesGeneration;
    } else {
        // Only the players followed, and only their Player interface; a player not yet
        // followed is found by the listing its name brings, or by the retry.
        if (!std::any_of(m_owners.cbegin(), m_owners.cend(),
                         [&](const QString &owner) { return owner == message.service(); }))
            return;
        // What changed is read by the poll this brings; the signal only has to be well formed.
        if (message.member() == QStringLiteral("PropertiesChanged")
            && DBusValue::first(message, u"sa{sv}as", "a player's PropertiesChanged").text() != kPlayerInterface)
            return;
        if (message.member() == QStringLiteral("Seeked") && !DBusValue::arguments(message, u"x", "a player's Seeked"))
            return;
    }
    requestPoll();
}

void SystemNowPlayingObserver::requestPoll()
{
    if (m_gap.isActive())
        return;
    const qint64 since = m_sinceLastPoll.isValid() ? m_sinceLastPoll.elapsed() : minPollGapMs;
    if (since >= minPollGapMs)
        return poll();
    m_gap.start(int(minPollGapMs - since));
}

void SystemNowPlayingObserver::onTick()
{
    if (m_polling)
        return;
    startPoll(true);
}

void SystemNowPlayingObserver::call(QDBusMessage message, std::function<void(const QDBusMessage &)> done)
{
    message.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(message, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        if (done)
            done(watcher->reply());
    });
}

PlayerProcessLookup SystemNowPlayingObserver::processLookup(const QDBusConnection &bus)
{
    return [bus](const QString &bundleID, std::function<void(int)> answer) {
        const auto player = scriptablePlayerFromRaw(bundleID);
        // The tap waits for an answer before it judges a player, so every question gets one.
        if (!player) {
            answer(0);
            return;
        }
        const auto index = std::size_t(std::find(allScriptablePlayers.begin(), allScriptablePlayers.end(), *player)
                                       - allScriptablePlayers.begin());
        const QString dbus = QStringLiteral("org.freedesktop.DBus");
        QDBusMessage list = QDBusMessage::createMethodCall(dbus, QStringLiteral("/org/freedesktop/DBus"), dbus,
                                                           QStringLiteral("ListNames"));
        auto *listing = new QDBusPendingCallWatcher(bus.asyncCall(list, callTimeoutMs));
        QObject::connect(listing, &QDBusPendingCallWatcher::finished, [bus, index, answer](auto *call) {
            call->deleteLater();
            QDBusPendingReply<QStringList> names = *call;
            const QString name = names.isError() ? QString() : resolve(names.value()).at(index);
            if (name.isEmpty()) {
                answer(0);
                return;
            }
            askProcessId(bus, name, answer);
        });
    };
}

SystemNowPlayingObserver::Names SystemNowPlayingObserver::resolve(QStringList busNames)
{
    Names names;
    if (busNames.contains(spotifyBusName))
        names[index(ScriptablePlayer::spotify)] = spotifyBusName;
    names[index(ScriptablePlayer::music)] = musicCandidates(std::move(busNames)).value(0);
    return names;
}

QStringList SystemNowPlayingObserver::musicCandidates(QStringList busNames)
{
    busNames.sort();
    QStringList candidates;
    for (const QString &name : std::as_const(busNames)) {
        if (candidates.size() == maxMusicCandidates)
            break;
        if (name != spotifyBusName && name.startsWith(mprisPrefix) && name.size() > mprisPrefix.size())
            candidates << name;
    }
    return candidates;
}

void SystemNowPlayingObserver::listNames(std::function<void(const std::optional<QStringList> &)> then)
{
    // ListNames lists only names that have an owner: a player that is merely installed
    // (activatable) is never among them.
    QDBusMessage list = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames"));
    call(list, [then = std::move(then)](const QDBusMessage &reply) {
        if (reply.type() != QDBusMessage::ReplyMessage)
            return then(std::nullopt);
        then(DBusValue::first(reply, u"as", "ListNames").texts(maxListedNames).value_or(QStringList()));
    });
}

void SystemNowPlayingObserver::poll()
{
    if (m_polling) {
        m_pollAgain = true;
        return;
    }
    startPoll(false);
}

void SystemNowPlayingObserver::startPoll(bool chosenOnly)
{
    m_gap.stop();
    m_polling = true;
    m_sinceLastPoll.start();
    m_chosenOnly = chosenOnly && m_listed;
    // A tick asks only the chosen names: a retry still due is for the others.
    if (!m_chosenOnly)
        m_retry.stop();
    if (m_chosenOnly) {
        Candidates chosen{m_listed->spotify, {}};
        if (const QString &music = m_names[index(ScriptablePlayer::music)]; !music.isEmpty())
            chosen.music << music;
        return query(chosen, false);
    }
    // The names listed last stay right until a NameOwnerChanged of a player: a poll
    // asks the players alone, one round trip instead of two.
    if (m_listed)
        return query(*m_listed, false);
    listNames([this, generation = m_namesGeneration](const std::optional<QStringList> &names) {
        if (names) {
            Candidates candidates;
            if (names->contains(spotifyBusName))
                candidates.spotify = spotifyBusName;
            candidates.music = musicCandidates(*names);
            if (generation == m_namesGeneration)
                m_listed = candidates;
            return query(candidates, true);
        }
        // The bus did not answer: that says nothing about the players, so the current
        // track stays until an answer lists none.
        m_polling = false;
        if (std::exchange(m_pollAgain, false))
            poll();
    });
}

void SystemNowPlayingObserver::query(const Candidates &candidates, bool listedNow)
{
    // Answer 0 is spotify's, then one per music candidate.
    QStringList asked{candidates.spotify};
    asked << candidates.music;
    struct Round {
        std::vector<std::optional<Answer>> answers;
        int pending = 0;
        bool relist = false;
        bool unanswered = false;
    };
    auto round = std::make_shared<Round>();
    round->answers.resize(std::size_t(asked.size()));
    auto settle = [this, round, candidates] {
        if (--round->pending > 0)
            return;
        if (!round->relist)
            return finishPoll(candidates, round->answers, round->unanswered);
        m_listed.reset();
        m_polling = false;
        poll();
    };
    for (qsizetype i = 0; i < asked.size(); ++i) {
        if (asked[i].isEmpty())
            continue;
        ++round->pending;
        QDBusMessage getAll = QDBusMessage::createMethodCall(asked[i], kPlayerPath, kProperties, QStringLiteral("GetAll"));
        getAll << kPlayerInterface;
        call(getAll, [this, i, round, settle, listedNow, name = asked[i]](const QDBusMessage &reply) {
            if (reply.type() == QDBusMessage::ReplyMessage) {
                m_owners[name] = reply.service();
                return read(reply, [round, i, settle](std::optional<Answer> a) {
                    round->answers[std::size_t(i)] = std::move(a);
                    settle();
                });
            }
            // A player that does not answer in time is asked again later; any other
            // failure with names listed earlier (the bus gone, a name just released) is
            // judged as a poll that lists them first would judge it.
            if (reply.errorName() == QDBusError::errorString(QDBusError::NoReply))
                round->unanswered = true;
            else if (!listedNow)
                round->relist = true;
            settle();
        });
    }
    if (round->pending == 0)
        finishPoll(candidates, round->answers, false);
}

void SystemNowPlayingObserver::read(const QDBusMessage &reply, std::function<void(std::optional<Answer>)> then)
{
    if (!m_reader.isRunning()) {
        m_readerContext.moveToThread(&m_reader);
        m_reader.start();
    }
    // The destructor ends the reader before the observer goes, so what it sends back
    // lands on a live observer or is dropped with it.
    QMetaObject::invokeMethod(&m_readerContext, [observer = this, reply, then = std::move(then)]() mutable {
        std::optional<Answer> a = readAnswer(reply);
        QMetaObject::invokeMethod(
            observer, [a = std::move(a), then = std::move(then)]() mutable { then(std::move(a)); },
            Qt::QueuedConnection);
    });
}

void SystemNowPlayingObserver::readDesktopEntries()
{
    for (std::size_t i = 0; i < m_names.size(); ++i) {
        if (m_entryNames[i] == m_names[i])
            continue;
        m_entryNames[i] = m_names[i];
        m_desktopEntries[i].clear();
        if (m_names[i].isEmpty())
            continue;
        QDBusMessage get = QDBusMessage::createMethodCall(m_names[i], kPlayerPath, kProperties, QStringLiteral("Get"));
        get << kRootInterface << QStringLiteral("DesktopEntry");
        call(get, [this, i, name = m_names[i]](const QDBusMessage &reply) {
            const QString entry =
                DBusValue::first(reply, u"v", "a player's desktop entry").variant().text().value_or(QString());
            if (m_entryNames[i] == name && isPlainEntryName(entry))
                m_desktopEntries[i] = entry;
        });
    }
}

std::optional<SystemNowPlayingObserver::Answer> SystemNowPlayingObserver::readAnswer(const QDBusMessage &reply)
{
    return readMprisAnswer(reply, {maxPropertyEntries, maxArtists, maxTextBytes});
}

void SystemNowPlayingObserver::finishPoll(const Candidates &candidates,
                                          const std::vector<std::optional<Answer>> &all, bool unanswered)
{
    // Music's slot goes to a candidate that plays, else one that is paused (a stopped or
    // untitled player gives no answer), else the first by name.
    std::optional<std::size_t> music;
    for (std::size_t k = 1; k < all.size() && !music; ++k) {
        if (all[k] && all[k]->info.isPlaying)
            music = k;
    }
    for (std::size_t k = 1; k < all.size() && !music; ++k) {
        if (all[k])
            music = k;
    }
    m_names[index(ScriptablePlayer::spotify)] = candidates.spotify;
    m_names[index(ScriptablePlayer::music)] = music ? candidates.music.value(qsizetype(*music - 1))
                                                    : candidates.music.value(0);
    readDesktopEntries();

    std::array<std::optional<Answer>, 2> answers;
    answers[index(ScriptablePlayer::spotify)] = all.at(0);
    if (music)
        answers[index(ScriptablePlayer::music)] = all[*music];

    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < answers.size() && !chosen; ++i) {
        if (answers[i] && answers[i]->info.isPlaying)
            chosen = i;
    }
    for (std::size_t i = 0; i < answers.size() && !chosen; ++i) {
        if (answers[i])
            chosen = i;
    }

    NowPlayingInfo info = NowPlayingInfo::empty;
    std::optional<ScriptablePlayer> player;
    if (chosen) {
        // Artwork only for the chosen answer, so two players never take turns in one cache.
        player = allScriptablePlayers[*chosen];
        const Answer &a = *answers[*chosen];
        m_trackIds[*chosen] = a.trackId;
        info = a.info;
        const QString key = QString::fromStdString(a.info.title + a.info.artist + a.info.album);
        info.artworkData = artwork(*player, key, a.artUrl);
    }
    m_polling = false;
    const bool chosenOnly = std::exchange(m_chosenOnly, false);
    if (chosenOnly && !(chosen && info.isPlaying)) {
        // The chosen player stopped playing: who plays now is for a poll of all to say.
        m_pollAgain = false;
        return poll();
    }
    for (auto it = m_owners.begin(); it != m_owners.end();) {
        if (it.key() != candidates.spotify && !candidates.music.contains(it.key()) && !chosenOnly)
            it = m_owners.erase(it);
        else
            ++it;
    }
    if (onUpdate)
        onUpdate(info, player);
    setTicking(chosen && info.isPlaying);
    // A listed player that gave no answer in time may only be slow to start: it is asked
    // again, less and less often, until it answers.
    if (unanswered) {
        m_retryMs = m_retryMs ? std::min(2 * m_retryMs, maxRetryMs) : firstRetryMs;
        m_retry.start(m_retryMs);
    } else if (!chosenOnly) {
        m_retryMs = 0;
    }
    if (m_pollAgain) {
        m_pollAgain = false;
        poll();
    }
}

void SystemNowPlayingObserver::setTicking(bool on)
{
    if (!on)
        m_pollTimer.stop();
    else if (!m_pollTimer.isActive())
        m_pollTimer.start();
}

SharedArtwork SystemNowPlayingObserver::artwork(ScriptablePlayer player, const QString &key,
                                                              const QString &url)
{
    Artwork &entry = m_artwork[index(player)];
    if (entry.key != key || entry.generation == 0)
        entry = Artwork{key, QString(), {}, ++m_artworkGeneration};
    // Fetched once per track and address; a player that names the artwork only in a
    // later report, or names another address mid-track, gets that fetched then. What
    // the old address gave stays until the new one's arrives.
    if (!url.isEmpty() && url != entry.url) {
        entry.url = url;
        entry.generation = ++m_artworkGeneration;
        entry.retryMs = 0;
        fetchArtwork(player);
    }
    return entry.bytes;
}

void SystemNowPlayingObserver::fetchArtwork(ScriptablePlayer player)
{
    Artwork &entry = m_artwork[index(player)];
    const QUrl address(entry.url);
    entry.fetching = true;
    if (address.isLocalFile())
        readLocal(player, address.toLocalFile(), entry.generation);
    else if (address.scheme() == QStringLiteral("http") || address.scheme() == QStringLiteral("https"))
        download(player, address, entry.generation);
    else
        entry.fetching = false; // nothing we can fetch, ever
}

void SystemNowPlayingObserver::artworkArrived(ScriptablePlayer player, quint64 generation,
                                              std::optional<ArtworkBytes> bytes)
{
    Artwork &entry = m_artwork[index(player)];
    if (entry.generation != generation)
        return; // the track or its address changed meanwhile
    entry.fetching = false;
    if (bytes) {
        entry.bytes = std::move(bytes);
        entry.retryMs = 0;
        poll();
        return;
    }
    // A file not written yet, a server's passing error: tried again while the track lasts.
    entry.retryMs = entry.retryMs ? std::min(2 * entry.retryMs, maxArtworkRetryMs) : firstArtworkRetryMs;
    QTimer::singleShot(entry.retryMs, this, [this, player, generation] {
        const Artwork &now = m_artwork[index(player)];
        if (now.generation == generation && !now.fetching)
            fetchArtwork(player);
    });
}

std::optional<ArtworkBytes> SystemNowPlayingObserver::readArtworkFile(const QString &path)
{
    // The player names any path: a FIFO or a device there must not block or flood the read.
    const OutsideFile file = OutsideFile::read(path, maxArtworkBytes);
    if (!file.ok()) {
        if (file.failure != OutsideFile::Failure::missing)
            qCInfo(lcApp).noquote() << QStringLiteral("Artwork file skipped: %1").arg(file.error);
        return std::nullopt;
    }
    if (file.bytes.isEmpty())
        return std::nullopt;
    return ArtworkBytes(file.bytes.begin(), file.bytes.end());
}

void SystemNowPlayingObserver::readLocal(ScriptablePlayer player, const QString &path, quint64 generation)
{
    // Up to 10 MiB from disk: read on a worker, reported by the poll after it arrives.
    IoPool::shared().start([self = QPointer(this), player, path, generation] {
        std::optional<ArtworkBytes> bytes = readArtworkFile(path);
        QMetaObject::invokeMethod(
            qApp, [self, player, generation, bytes = std::move(bytes)]() mutable {
                if (self)
                    self->artworkArrived(player, generation, std::move(bytes));
            },
            Qt::QueuedConnection);
    }, "artwork file");
}

void SystemNowPlayingObserver::download(ScriptablePlayer player, const QUrl &url, quint64 generation)
{
    HttpRequest request;
    request.url = url;
    request.idleTimeoutMs = 10000;
    // A server that keeps trickling ends here too, and the artwork is tried again later.
    request.deadlineMs = 30000;
    request.maxBodyBytes = maxArtworkBytes; // too large is no artwork
    m_downloads[index(player)] = Platform::httpGet(request, [this, player, generation](HttpAnswer answer) {
        m_downloads[index(player)].reset();
        if (answer.failure == HttpAnswer::Failure::tooLarge) {
            // No artwork, and asking again would bring the same.
            if (m_artwork[index(player)].generation == generation)
                m_artwork[index(player)].fetching = false;
            return;
        }
        std::optional<ArtworkBytes> bytes;
        if (answer.failure == HttpAnswer::Failure::none && answer.status == 200 && !answer.body.isEmpty())
            bytes = ArtworkBytes(answer.body.begin(), answer.body.end());
        artworkArrived(player, generation, std::move(bytes));
    });
}

QString SystemNowPlayingObserver::desktopEntry(ScriptablePlayer player) const
{
    return m_desktopEntries[index(player)];
}

QString SystemNowPlayingObserver::busName(ScriptablePlayer player) const
{
    return m_names[index(player)];
}

void SystemNowPlayingObserver::send(ScriptablePlayer player, const PlaybackCommand &command, double position)
{
    // No bus round trip before sending: a command that waited for one could overtake an
    // earlier one, and the bus keeps the order of what one connection sends.
    const std::size_t i = index(player);
    const QString name = m_names[i];
    if (name.isEmpty())
        return;
    {
        auto method = [&](const QString &member) {
            return QDBusMessage::createMethodCall(name, kPlayerPath, kPlayerInterface, member);
        };
        QDBusMessage message;
        switch (command.kind) {
        case PlaybackCommand::Kind::seek: {
            if (!std::isfinite(command.seconds))
                return;
            const double target = std::max(0.0, command.seconds);
            if (target > 1e9)
                return;
            const QString &trackId = m_trackIds[i];
            if (isObjectPath(trackId) && trackId != kNoTrack) {
                message = method(QStringLiteral("SetPosition"));
                message << QVariant::fromValue(QDBusObjectPath(trackId)) << static_cast<qlonglong>(std::llround(target * 1e6));
            } else {
                if (!std::isfinite(position) || std::abs(position) > 1e9)
                    return;
                message = method(QStringLiteral("Seek"));
                message << static_cast<qlonglong>(std::llround((target - position) * 1e6));
            }
            break;
        }
        case PlaybackCommand::Kind::setVolume: {
            if (!std::isfinite(command.volume))
                return;
            // Whole percent, truncated, as the volume control steps.
            const double volume = std::trunc(std::clamp(command.volume, 0.0f, 1.0f) * 100.0f) / 100.0;
            message = QDBusMessage::createMethodCall(name, kPlayerPath, kProperties, QStringLiteral("Set"));
            message << kPlayerInterface << QStringLiteral("Volume") << QVariant::fromValue(QDBusVariant(volume));
            break;
        }
        case PlaybackCommand::Kind::playPause:
            message = method(QStringLiteral("PlayPause"));
            break;
        case PlaybackCommand::Kind::next:
            message = method(QStringLiteral("Next"));
            break;
        case PlaybackCommand::Kind::previous:
            message = method(QStringLiteral("Previous"));
            break;
        }
        call(message, nullptr);
    }
}

void SystemNowPlayingObserver::lookupProcess(const QString &bundleID, std::function<void(int)> answer) const
{
    const auto player = scriptablePlayerFromRaw(bundleID);
    const QString name = player ? m_names[index(*player)] : QString();
    if (name.isEmpty())
        return answer(0);
    askProcessId(m_bus, name, std::move(answer));
}

} // namespace velta
