#include "music/system_now_playing_observer.h"
#include "platform/stall_watchdog.h"

#include "hostile_http_server.h"
#include "http_server.h"
#include "private_bus.h"
#include "support/fake_mpris_player.h"
#include "wait.h"
#include "platform/io_pool.h"
#include "support/hostile_files.h"

#include <QBuffer>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <QDBusMetaType>

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include <mutex>

using namespace velta;
using velta::test::FakeMprisPlayer;

namespace {

QByteArray pngFile(QColor color)
{
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

ArtworkBytes bytesOf(const QByteArray &data)
{
    return ArtworkBytes(data.begin(), data.end());
}

struct Report {
    NowPlayingInfo info;
    std::optional<ScriptablePlayer> player;
};

class ObserverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning());
        observer = std::make_unique<SystemNowPlayingObserver>(bus.connection());
        observer->onUpdate = [this](const NowPlayingInfo &info, std::optional<ScriptablePlayer> player) {
            reports.push_back({info, player});
        };
    }

    std::unique_ptr<FakeMprisPlayer> player(const QString &name)
    {
        auto fake = std::make_unique<FakeMprisPlayer>(bus.newConnection(name), SystemNowPlayingObserver::mprisPrefix + name);
        EXPECT_TRUE(fake->isRegistered());
        return fake;
    }

    // Polls and waits for that poll's report.
    Report pollOnce()
    {
        const std::size_t before = reports.size();
        observer->poll();
        EXPECT_TRUE(test::waitUntil([&] { return reports.size() > before; }));
        return reports.empty() ? Report{} : reports.back();
    }

    test::PrivateBus bus;
    std::unique_ptr<SystemNowPlayingObserver> observer;
    std::vector<Report> reports;
};

TEST_F(ObserverTest, ReadsTheTrackFromMetadataPositionAndStatus)
{
    auto spotify = player(QStringLiteral("spotify"));
    spotify->artists = {QStringLiteral("Uno"), QStringLiteral("Dos")};
    Report r = pollOnce();
    ASSERT_EQ(r.player, ScriptablePlayer::spotify);
    EXPECT_EQ(r.info.title, "Canción");
    EXPECT_EQ(r.info.artist, "Uno, Dos");
    EXPECT_EQ(r.info.album, "Disco");
    EXPECT_DOUBLE_EQ(r.info.duration, 215.5);
    EXPECT_DOUBLE_EQ(r.info.elapsed, 12.25);
    EXPECT_TRUE(r.info.isPlaying);
    EXPECT_FALSE(r.info.artworkData);
}

TEST_F(ObserverTest, ChoosesMusicFirstAndPlayingOverPaused)
{
    // vlc is stopped, so "music" is amarok, the other name.
    auto vlc = player(QStringLiteral("vlc"));
    vlc->status = QStringLiteral("Stopped");
    auto amarok = player(QStringLiteral("amarok"));
    auto spotify = player(QStringLiteral("spotify"));
    amarok->title = QStringLiteral("A");
    vlc->title = QStringLiteral("V");
    spotify->title = QStringLiteral("S");

    struct Case {
        const char *music, *spotify;
        const char *title;
        std::optional<ScriptablePlayer> player;
        bool ticking;
    };
    const Case cases[] = {
        {"Paused", "Playing", "S", ScriptablePlayer::spotify, true},
        {"Paused", "Paused", "A", ScriptablePlayer::music, false},
        {"Playing", "Playing", "A", ScriptablePlayer::music, true},
        {"Stopped", "Paused", "S", ScriptablePlayer::spotify, false},
        {"Stopped", "Stopped", "", std::nullopt, false},
    };
    for (const Case &c : cases) {
        amarok->status = QString::fromLatin1(c.music);
        spotify->status = QString::fromLatin1(c.spotify);
        Report r = pollOnce();
        EXPECT_EQ(r.info.title, c.title) << c.music << " " << c.spotify;
        EXPECT_EQ(r.player, c.player) << c.music << " " << c.spotify;
        EXPECT_EQ(observer->isTicking(), c.ticking) << c.music << " " << c.spotify;
    }
    // A player without a title does not answer either.
    spotify->status = QStringLiteral("Playing");
    spotify->title.clear();
    Report none = pollOnce();
    EXPECT_EQ(none.info, NowPlayingInfo::empty);
    EXPECT_FALSE(none.player);
}

TEST_F(ObserverTest, AmongManyPlayersMusicIsTheOneThatPlays)
{
    // A browser sorts first; a music player plays behind it.
    auto browser = player(QStringLiteral("firefox.instance_1_23"));
    auto rhythmbox = player(QStringLiteral("rhythmbox"));
    browser->title = QStringLiteral("Vídeo");
    rhythmbox->title = QStringLiteral("Música");

    struct Case {
        const char *browser, *rhythmbox;
        const char *title;
        bool ticking;
    };
    const Case cases[] = {
        {"Paused", "Playing", "Música", true},
        {"Stopped", "Playing", "Música", true},
        {"Playing", "Paused", "Vídeo", true},
        {"Stopped", "Paused", "Música", false},
        {"Paused", "Paused", "Vídeo", false}, // neither plays: the first by name
        {"Stopped", "Stopped", "", false},
    };
    for (const Case &c : cases) {
        browser->status = QString::fromLatin1(c.browser);
        rhythmbox->status = QString::fromLatin1(c.rhythmbox);
        Report r = pollOnce();
        SCOPED_TRACE(std::string(c.browser) + " " + c.rhythmbox);
        EXPECT_EQ(QString::fromStdString(r.info.title), QString::fromUtf8(c.title));
        EXPECT_EQ(r.player, *c.title ? std::optional(ScriptablePlayer::music) : std::nullopt);
        EXPECT_EQ(observer->isTicking(), c.ticking);
    }

    // Commands go to the player that is shown.
    browser->status = QStringLiteral("Paused");
    rhythmbox->status = QStringLiteral("Playing");
    pollOnce();
    observer->send(ScriptablePlayer::music, PlaybackCommand::next(), 0);
    EXPECT_TRUE(test::waitUntil([&] { return rhythmbox->count(QStringLiteral("Next")) == 1; }));
    EXPECT_EQ(browser->count(QStringLiteral("Next")), 0);

    // A change of status is followed without a poll of our own.
    const std::size_t before = reports.size();
    observer->start();
    ASSERT_TRUE(test::waitUntil([&] { return reports.size() > before; }));
    rhythmbox->status = QStringLiteral("Paused");
    browser->status = QStringLiteral("Playing");
    browser->announce();
    rhythmbox->announce();
    EXPECT_TRUE(test::waitUntil([&] { return !reports.empty() && reports.back().info.title == "Vídeo"; }));
}

TEST_F(ObserverTest, CommandsReachThePlayerInTheOrderTheyWereSent)
{
    auto spotify = player(QStringLiteral("spotify"));
    pollOnce();
    // A pair at a time: the bus refuses a connection too many calls awaiting replies.
    constexpr int runs = 100;
    for (int i = 0; i < runs; ++i) {
        observer->send(ScriptablePlayer::spotify, PlaybackCommand::playPause(), 0);
        observer->send(ScriptablePlayer::spotify, PlaybackCommand::next(), 0);
        ASSERT_TRUE(test::waitUntil([&] { return spotify->count(QStringLiteral("Next")) == i + 1; }));
    }
    QStringList expected;
    for (int i = 0; i < runs; ++i)
        expected << QStringLiteral("PlayPause") << QStringLiteral("Next");
    EXPECT_EQ(spotify->calls.filter(QRegularExpression(QStringLiteral("^(?!Get)"))), expected);
}

TEST_F(ObserverTest, PollsEverySecondOnlyWhilePlaying)
{
    auto spotify = player(QStringLiteral("spotify"));
    observer->start();
    ASSERT_TRUE(test::waitUntil([&] { return !reports.empty(); }));
    EXPECT_TRUE(observer->isTicking());
    const qsizetype polled = spotify->count(QStringLiteral("GetAll"));
    spotify->positionUs = 13250000;
    ASSERT_TRUE(test::waitUntil([&] { return spotify->count(QStringLiteral("GetAll")) > polled; }, 1600));
    EXPECT_TRUE(test::waitUntil([&] { return reports.back().info.elapsed == 13.25; }));

    // The pause arrives as a signal; from then on nothing polls.
    spotify->status = QStringLiteral("Paused");
    spotify->announce();
    ASSERT_TRUE(test::waitUntil([&] { return !reports.back().info.isPlaying; }));
    EXPECT_FALSE(observer->isTicking());
    const qsizetype paused = spotify->count(QStringLiteral("GetAll"));
    QTest::qWait(1300);
    EXPECT_EQ(spotify->count(QStringLiteral("GetAll")), paused);
}

TEST_F(ObserverTest, PlayersComingAndGoingArePolled)
{
    observer->start();
    ASSERT_TRUE(test::waitUntil([&] { return !reports.empty(); }));
    EXPECT_FALSE(reports.back().player);

    auto music = player(QStringLiteral("rhythmbox"));
    music->status = QStringLiteral("Paused");
    ASSERT_TRUE(test::waitUntil([&] { return reports.back().player == ScriptablePlayer::music; }));

    music->quit();
    EXPECT_TRUE(test::waitUntil([&] { return !reports.back().player; }));
}

TEST_F(ObserverTest, APlayerThatAnswersWithAnErrorIsLeftOutWithoutPollingAgainAndAgain)
{
    auto broken = player(QStringLiteral("broken"));
    broken->refuse = true;
    auto spotify = player(QStringLiteral("spotify"));
    observer->start();
    ASSERT_TRUE(test::waitUntil([&] { return !reports.empty(); }));
    EXPECT_EQ(reports.back().player, ScriptablePlayer::spotify);
    EXPECT_EQ(reports.back().info.title, "Canción");
    // Each second's poll may list the names once more after the error, and no more.
    QTest::qWait(2100);
    EXPECT_TRUE(observer->isTicking());
    EXPECT_LE(spotify->count(QStringLiteral("GetAll")), 8);
    EXPECT_GE(spotify->count(QStringLiteral("GetAll")), 2);
}

TEST_F(ObserverTest, AHungPlayerDoesNotHoldTheOtherBack)
{
    auto music = player(QStringLiteral("hung"));
    music->hang = true;
    auto spotify = player(QStringLiteral("spotify"));
    spotify->status = QStringLiteral("Paused");
    QElapsedTimer clock;
    clock.start();
    Report r = pollOnce();
    EXPECT_EQ(r.player, ScriptablePlayer::spotify);
    EXPECT_LT(clock.elapsed(), SystemNowPlayingObserver::callTimeoutMs + 2000);
}

TEST_F(ObserverTest, APollWithoutAnAnswerFromTheBusKeepsTheTrack)
{
    auto spotify = player(QStringLiteral("spotify"));
    ASSERT_EQ(pollOnce().info.title, "Canción");
    const std::size_t before = reports.size();
    bus.stop();
    observer->poll();
    QTest::qWait(300);
    // Nothing reported, so the track stays; only a list without players clears it.
    EXPECT_EQ(reports.size(), before);
    EXPECT_EQ(reports.back().info.title, "Canción");
}

TEST_F(ObserverTest, ReadsArtworkFilesOncePerTrack)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cover.png"));
    const QByteArray redCover = pngFile(Qt::red);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(redCover);
    file.close();

    auto spotify = player(QStringLiteral("spotify"));
    spotify->status = QStringLiteral("Paused");
    spotify->artUrl = QUrl::fromLocalFile(path).toString();
    // Read on a worker: a later report carries it.
    pollOnce();
    EXPECT_TRUE(test::waitUntil([&] { return reports.back().info.artworkData == bytesOf(redCover); }));

    // Same track: the file is not read again.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray blue = pngFile(Qt::blue);
    file.write(blue);
    file.close();
    EXPECT_EQ(pollOnce().info.artworkData, bytesOf(redCover));

    // A new album is a new track.
    spotify->album = QStringLiteral("Otro disco");
    EXPECT_FALSE(pollOnce().info.artworkData);
    EXPECT_TRUE(test::waitUntil([&] { return reports.back().info.artworkData == bytesOf(blue); }));

    // Only regular files: a folder or a missing file is no artwork, not empty bytes.
    spotify->title = QStringLiteral("Carpeta");
    spotify->artUrl = QUrl::fromLocalFile(dir.path()).toString();
    EXPECT_FALSE(pollOnce().info.artworkData);
    spotify->title = QStringLiteral("Nada");
    spotify->artUrl = QUrl::fromLocalFile(dir.filePath(QStringLiteral("missing.png"))).toString();
    EXPECT_FALSE(pollOnce().info.artworkData);
}

// A player may name any path: what is not a regular file is no artwork, passed over at
// once (no read left waiting on a FIFO or reading a device without end).
TEST_F(ObserverTest, SpecialArtworkFilesAreNoArtwork)
{
    QTemporaryDir dir;
    test::SpecialFiles specials(dir.path(), QStringLiteral(".png"));
    auto spotify = player(QStringLiteral("spotify"));
    spotify->status = QStringLiteral("Paused");
    for (const auto &special : specials.all()) {
        SCOPED_TRACE(special.kind);
        spotify->title = QString::fromLatin1(special.kind);
        spotify->artUrl = QUrl::fromLocalFile(special.path).toString();
        EXPECT_FALSE(pollOnce().info.artworkData);
    }
    EXPECT_TRUE(IoPool::shared().waitForDone(std::chrono::seconds(10))) << "an artwork read is stuck";
    EXPECT_FALSE(pollOnce().info.artworkData);
}

TEST_F(ObserverTest, DownloadsArtworkOncePerTrackAndReportsItWhenItArrives)
{
    const QByteArray greenCover = pngFile(Qt::green);
    test::HttpServer server([&](const test::HttpServer::Request &request) {
        if (request.path() == QStringLiteral("/cover.png"))
            return test::HttpServer::Response{200, greenCover, {}, false};
        return test::HttpServer::Response{404, "no", {}, false};
    });
    auto spotify = player(QStringLiteral("spotify"));
    spotify->status = QStringLiteral("Paused");
    spotify->artUrl = server.baseUrl() + QStringLiteral("/cover.png");

    Report first = pollOnce();
    EXPECT_FALSE(first.info.artworkData);
    // The finished download polls once more, and that report carries it.
    ASSERT_TRUE(test::waitUntil([&] { return reports.back().info.artworkData.has_value(); }));
    EXPECT_EQ(reports.back().info.artworkData, bytesOf(greenCover));
    pollOnce();
    pollOnce();
    EXPECT_EQ(server.requests().size(), 1);

    // A failed download is no artwork and is not asked again at the next polls.
    spotify->title = QStringLiteral("Otra");
    spotify->artUrl = server.baseUrl() + QStringLiteral("/missing.png");
    pollOnce();
    ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() == 2; }));
    QTest::qWait(100);
    EXPECT_FALSE(pollOnce().info.artworkData);
    EXPECT_EQ(server.requests().size(), 2);
}

// An image over the limit is no artwork, whether all of it comes or the server drops the
// connection right after sending too much; the transfer ends quietly and is not asked
// again for the same track.
TEST_F(ObserverTest, ArtworkOverTheLimitIsNoArtwork)
{
    const QByteArray huge(SystemNowPlayingObserver::maxArtworkBytes + 1, 'x');
    test::HttpServer server([&](const test::HttpServer::Request &request) {
        // The main thread is held up as the last bytes reach the download, so the dropped
        // connection's failure is already queued for it when it turns out too large.
        for (QNetworkReply *reply : observer->findChildren<QNetworkReply *>())
            QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply] {
                if (reply->bytesAvailable() > SystemNowPlayingObserver::maxArtworkBytes)
                    QThread::msleep(150);
            });
        const qsizetype shortBy = request.path() == QStringLiteral("/cut.png") ? 1000 : 0;
        return test::HttpServer::Response{200, huge, {}, false, shortBy};
    });
    auto spotify = player(QStringLiteral("spotify"));
    spotify->status = QStringLiteral("Paused");
    // Cut twice: now and then the connection's end overtakes the last bytes, and then
    // there is nothing to stop.
    const QString paths[] = {QStringLiteral("/whole.png"), QStringLiteral("/cut.png"), QStringLiteral("/cut.png")};
    for (int i = 0; i < 3; ++i) {
        const QString &path = paths[i];
        SCOPED_TRACE(path.toStdString());
        spotify->title = QStringLiteral("Pista %1").arg(i); // a new track each time
        spotify->artUrl = server.baseUrl() + path;
        const qsizetype asked = server.requests().size();
        pollOnce();
        ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() == asked + 1; }));
        EXPECT_TRUE(test::waitUntil([&] { return observer->findChildren<QNetworkReply *>().isEmpty(); }));
        QTest::qWait(50);
        EXPECT_FALSE(pollOnce().info.artworkData);
        EXPECT_EQ(server.requests().size(), asked + 1);
    }
}

TEST_F(ObserverTest, CommandsReachThePlayer)
{
    auto spotify = player(QStringLiteral("spotify"));
    pollOnce(); // learns the track id
    observer->send(ScriptablePlayer::spotify, PlaybackCommand::playPause(), 0);
    observer->send(ScriptablePlayer::spotify, PlaybackCommand::next(), 0);
    observer->send(ScriptablePlayer::spotify, PlaybackCommand::previous(), 0);
    observer->send(ScriptablePlayer::spotify, PlaybackCommand::seek(42), 0);
    observer->send(ScriptablePlayer::spotify, PlaybackCommand::setVolume(0.555f), 0);
    observer->send(ScriptablePlayer::spotify, PlaybackCommand::seek(std::nan("")), 0);
    // Not on the bus: nothing is sent anywhere.
    observer->send(ScriptablePlayer::music, PlaybackCommand::playPause(), 0);
    ASSERT_TRUE(test::waitUntil([&] { return spotify->count(QStringLiteral("Set")) == 1; }));
    QTest::qWait(50);
    const QStringList commands = spotify->calls.filter(QRegularExpression(QStringLiteral("^(?!Get)")));
    EXPECT_EQ(commands, (QStringList{QStringLiteral("PlayPause"), QStringLiteral("Next"), QStringLiteral("Previous"),
                                     QStringLiteral("SetPosition /track/1 42000000"), QStringLiteral("Set Volume 0.55")}));
    EXPECT_DOUBLE_EQ(spotify->volume, 0.55);

    // Without a track id the player is moved by offset from the current position.
    spotify->trackId.clear();
    pollOnce();
    observer->send(ScriptablePlayer::spotify, PlaybackCommand::seek(40), 30.5);
    EXPECT_TRUE(test::waitUntil([&] { return spotify->calls.contains(QStringLiteral("Seek 9500000")); }));
}

// Players that misbehave: each case is shown within 3 s, and costs no more than a few
// polls.
TEST_F(ObserverTest, APlayerWhoseFirstAnswerIsLateIsAskedAgain)
{
    auto late = player(QStringLiteral("tardio"));
    late->title = QStringLiteral("Tarde");
    late->slowAnswers = 1;
    late->slowAnswerMs = SystemNowPlayingObserver::callTimeoutMs + 500;
    observer->start();
    EXPECT_TRUE(test::waitUntil([&] { return !reports.empty() && reports.back().info.title == "Tarde"; }, 3000));
}

TEST_F(ObserverTest, APlayingPlayerBehindTwentyPausedOnesIsShown)
{
    std::vector<std::unique_ptr<FakeMprisPlayer>> paused;
    for (int i = 0; i < 20; ++i) {
        paused.push_back(player(QStringLiteral("a%1").arg(i, 2, 10, QLatin1Char('0'))));
        paused.back()->status = QStringLiteral("Paused");
    }
    auto playing = player(QStringLiteral("zz"));
    playing->title = QStringLiteral("Suena");
    observer->start();
    EXPECT_TRUE(test::waitUntil([&] { return !reports.empty() && reports.back().info.title == "Suena"; }, 3000));
    EXPECT_TRUE(reports.back().info.isPlaying);
}

// A thousand PropertiesChanged a second, from the followed player or from a stranger on
// the players' path, and a name that comes and goes a hundred times a second: a few
// polls each.
TEST_F(ObserverTest, NoisyPlayersCostAFewPolls)
{
    auto spotify = player(QStringLiteral("spotify"));
    spotify->status = QStringLiteral("Paused"); // no polls of its own each second
    observer->start();
    ASSERT_TRUE(test::waitUntil([&] { return !reports.empty() && reports.back().player; }));
    test::waitUntil([] { return false; }, 300);

    QDBusConnection stranger = bus.newConnection(QStringLiteral("stranger"));
    QDBusConnection flapper = bus.newConnection(QStringLiteral("flapper"));
    // Whether the signals may bring polls at all: at most one per minPollGapMs of the
    // time the bursts took (longer on a busy machine), and a last one after them.
    struct Case {
        const char *name;
        std::function<void()> once;
        bool polls;
    };
    const Case cases[] = {
        {"the player's own", [&] { spotify->announce(); }, true},
        {"a stranger's",
         [&] {
             QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/mpris/MediaPlayer2"),
                                                              QStringLiteral("org.freedesktop.DBus.Properties"),
                                                              QStringLiteral("PropertiesChanged"));
             signal << QStringLiteral("org.mpris.MediaPlayer2.Player") << QVariantMap() << QStringList();
             stranger.send(signal);
         },
         false},
        {"a flapping name",
         [&, up = false]() mutable {
             const QString name = SystemNowPlayingObserver::mprisPrefix + QStringLiteral("flap");
             up = !up;
             up ? flapper.registerService(name) : flapper.unregisterService(name);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = spotify->count(QStringLiteral("GetAll"));
        QElapsedTimer took;
        took.start();
        // About a second: ten bursts, a tenth of a second apart.
        for (int burst = 0; burst < 10; ++burst) {
            for (int k = 0; k < 100; ++k)
                c.once();
            test::waitUntil([] { return false; }, 100);
        }
        test::waitUntil([] { return false; }, 500);
        const qsizetype maxPolls = c.polls ? took.elapsed() / SystemNowPlayingObserver::minPollGapMs + 2 : 0;
        EXPECT_LE(spotify->count(QStringLiteral("GetAll")) - before, maxPolls);
    }
    // Still following.
    spotify->status = QStringLiteral("Playing");
    spotify->announce();
    EXPECT_TRUE(test::waitUntil([&] { return reports.back().info.isPlaying; }));
}

// Metadata far past anything shown: read off the main thread (the stall watchdog fails
// the test otherwise), and no more of it than is shown.
TEST_F(ObserverTest, OversizedMetadataNeverHoldsTheMainThread)
{
    // The player answers from a thread of its own, so its own marshalling is not ours.
    QThread playerThread;
    playerThread.start();
    auto huge = player(QStringLiteral("enorme"));
    // Far past what is read, yet small enough that the player's own marshalling ends
    // inside the call's time limit on a busy machine: a player that never answers in
    // time is never read at all.
    huge->title = QString(2 * 1024 * 1024, QLatin1Char('t'));
    QStringList artists;
    for (int i = 0; i < 75000; ++i)
        artists << QStringLiteral("Artista %1").arg(i);
    huge->artists = artists;
    for (int i = 0; i < 25000; ++i)
        huge->extraMetadata.insert(QStringLiteral("extra:%1").arg(i), i);
    huge->moveToThread(&playerThread);
    const auto stopPlayer = qScopeGuard([&] {
        QMetaObject::invokeMethod(huge.get(), [&] { huge.reset(); }, Qt::BlockingQueuedConnection);
        playerThread.quit();
        playerThread.wait();
    });
    // Where the main thread stood whenever it was held 50 ms or more.
    std::mutex heldLock;
    QStringList held;
#ifdef VELTA_STALL_WATCHDOG
    StallWatchdog watchdog({[&](const StallReport &report) {
                                std::lock_guard guard(heldLock);
                                held << report.text();
                            },
                            {}},
                           std::chrono::milliseconds(50));
#endif
    observer->start();
    ASSERT_TRUE(test::waitUntil([&] { return !reports.empty() && !reports.back().info.title.empty(); }, 20000));
#ifdef VELTA_STALL_WATCHDOG
    watchdog.waitUntilTold();
#endif
    {
        // A loaded machine holds the loop too; only a stall in reading the answer counts.
        std::lock_guard guard(heldLock);
        for (const QString &stall : std::as_const(held))
            EXPECT_FALSE(stall.contains(QStringLiteral("QDBusDemarshaller")) || stall.contains(QStringLiteral("QDBusArgument"))
                         || stall.contains(QStringLiteral("SystemNowPlayingObserver")))
                << stall.toStdString();
    }
    const NowPlayingInfo &info = reports.back().info;
    EXPECT_LE(info.title.size(), SystemNowPlayingObserver::maxTextBytes);
    EXPECT_EQ(info.title.substr(0, 3), "ttt");
    EXPECT_EQ(QString::fromStdString(info.artist).count(QLatin1Char(',')), SystemNowPlayingObserver::maxArtists - 1);
}

// Artwork that cannot be had at the first report: tried again while the track lasts, and
// a new address for the same track is followed.
TEST_F(ObserverTest, ArtworkIsTriedAgainAndFollowsANewAddress)
{
    const QByteArray red = pngFile(Qt::red), blue = pngFile(Qt::blue);
    int failures = 1;
    test::HttpServer server([&](const test::HttpServer::Request &request) {
        if (request.path() == QStringLiteral("/flaky.png") && failures-- > 0)
            return test::HttpServer::Response{503, "luego", {}, false};
        return test::HttpServer::Response{200, request.path() == QStringLiteral("/blue.png") ? blue : red, {}, false};
    });
    QTemporaryDir dir;
    const QString later = dir.filePath(QStringLiteral("later.png"));
    auto spotify = player(QStringLiteral("spotify"));
    spotify->status = QStringLiteral("Paused");

    // A file written two seconds after the track is reported.
    spotify->artUrl = QUrl::fromLocalFile(later).toString();
    observer->start();
    ASSERT_TRUE(test::waitUntil([&] { return !reports.empty() && reports.back().player; }));
    QTimer::singleShot(2000, [&] {
        QFile file(later);
        if (file.open(QIODevice::WriteOnly))
            file.write(red);
    });
    EXPECT_TRUE(test::waitUntil([&] { return reports.back().info.artworkData == bytesOf(red); }, 6000));

    // A passing server error.
    spotify->title = QStringLiteral("Otra");
    spotify->artUrl = server.baseUrl() + QStringLiteral("/flaky.png");
    pollOnce();
    EXPECT_TRUE(test::waitUntil([&] { return reports.back().info.artworkData == bytesOf(red); }, 6000));

    // A new address mid-track.
    spotify->artUrl = server.baseUrl() + QStringLiteral("/blue.png");
    pollOnce();
    EXPECT_TRUE(test::waitUntil([&] { return reports.back().info.artworkData == bytesOf(blue); }, 3000));
}

// Artwork from a broken or hostile server ends within its limits, with no artwork (a
// compressed answer is taken as sent) and the connection closed; the next address is
// followed as usual.
TEST_F(ObserverTest, HostileArtworkServersEndWithinTheLimits)
{
    using Hostile = test::HostileHttpServer;
    const QByteArray red = pngFile(Qt::red);
    test::HttpServer good([&](const test::HttpServer::Request &) { return test::HttpServer::Response{200, red, {}, false}; });
    const struct {
        const char *what;
        Hostile::Behaviour behaviour;
    } cases[] = {
        {"endless", {Hostile::Kind::endless}},
        {"2 GB announced", {Hostile::Kind::hugeLength}},
        {"gzip bomb", {Hostile::Kind::gzipBomb}},
        {"redirect loop", {Hostile::Kind::redirectLoop}},
        {"redirect to a file", {Hostile::Kind::redirectToFile}},
        {"too many requests", {Hostile::Kind::answer, 429, "luego", {{"Retry-After", "120"}}}},
    };
    auto spotify = player(QStringLiteral("spotify"));
    spotify->status = QStringLiteral("Paused");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Hostile server([&](const QString &) { return c.behaviour; });
        spotify->title = QString::fromLatin1(c.what);
        spotify->artUrl = server.baseUrl() + QStringLiteral("/art.png");
        pollOnce();
        ASSERT_TRUE(test::waitUntil([&] { return !server.requests().isEmpty() && server.openConnections() == 0; }, 10000))
            << "a connection stays open";
        // No artwork, or for the compressed one the bytes as sent, never inflated.
        const auto artwork = pollOnce().info.artworkData;
        EXPECT_TRUE(!artwork || (c.behaviour.kind == Hostile::Kind::gzipBomb && artwork->size() < (1u << 20)));
        EXPECT_LE(server.bytesSent(), 64 << 20);

        spotify->artUrl = good.baseUrl() + QStringLiteral("/art.png");
        pollOnce();
        EXPECT_TRUE(test::waitUntil([&] { return reports.back().info.artworkData == bytesOf(red); }, 6000));
    }
}

TEST(ObserverActivation, APlayerThatIsNotRunningIsNeverStarted)
{
    QTemporaryDir services;
    const QString marker = services.filePath(QStringLiteral("started"));
    const QString script = services.filePath(QStringLiteral("start.sh"));
    QFile exec(script);
    ASSERT_TRUE(exec.open(QIODevice::WriteOnly));
    exec.write(QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8());
    exec.close();
    exec.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    for (const char *name : {"org.mpris.MediaPlayer2.spotify", "org.mpris.MediaPlayer2.music"}) {
        QFile service(services.filePath(QString::fromLatin1(name) + QStringLiteral(".service")));
        ASSERT_TRUE(service.open(QIODevice::WriteOnly));
        service.write(QStringLiteral("[D-BUS Service]\nName=%1\nExec=%2\n").arg(QString::fromLatin1(name), script).toUtf8());
    }

    test::PrivateBus bus(services.path());
    ASSERT_TRUE(bus.isRunning());
    SystemNowPlayingObserver observer(bus.connection());
    int reports = 0;
    observer.onUpdate = [&](const NowPlayingInfo &, std::optional<ScriptablePlayer>) { ++reports; };
    observer.start();
    ASSERT_TRUE(test::waitUntil([&] { return reports == 1; }));
    for (ScriptablePlayer p : allScriptablePlayers) {
        observer.send(p, PlaybackCommand::playPause(), 0);
        observer.send(p, PlaybackCommand::setVolume(0.5f), 0);
    }
    observer.poll();
    ASSERT_TRUE(test::waitUntil([&] { return reports == 2; }));
    QTest::qWait(300);
    EXPECT_FALSE(QFile::exists(marker));

    // The bus would have started it on request: the check above can fail.
    QDBusMessage activate = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                           QStringLiteral("/org/freedesktop/DBus"),
                                                           QStringLiteral("org.freedesktop.DBus"),
                                                           QStringLiteral("StartServiceByName"));
    activate << QStringLiteral("org.mpris.MediaPlayer2.spotify") << 0u;
    bus.connection().call(activate, QDBus::Block, 500);
    EXPECT_TRUE(test::waitUntil([&] { return QFile::exists(marker); }, 3000));
}

TEST_F(ObserverTest, StoppedOrUntitledPlayersDoNotAnswer)
{
    auto spotify = player(QStringLiteral("spotify"));
    spotify->status = QStringLiteral("Paused");
    spotify->extraMetadata = {{QStringLiteral("xesam:artist"), QStringLiteral("single text")},
                              {QStringLiteral("mpris:length"), 3000000.0}};
    spotify->positionUs = 0;
    Report r = pollOnce();
    ASSERT_EQ(r.player, ScriptablePlayer::spotify);
    EXPECT_EQ(r.info.artist, "single text");
    EXPECT_EQ(r.info.duration, 3);
    EXPECT_FALSE(r.info.isPlaying);

    spotify->status = QStringLiteral("Stopped");
    EXPECT_FALSE(pollOnce().player);
    spotify->status = QStringLiteral("Playing");
    spotify->title.clear();
    EXPECT_FALSE(pollOnce().player);
}

// Shapes a player may send in place of its a{sv} properties or metadata.
struct WrongShape {
    const char *name;
    std::function<void(FakeMprisPlayer &)> apply;
};

TEST_F(ObserverTest, APlayerOfWrongTypesIsMissingAndTheOthersAreStillShown)
{
    qDBusRegisterMetaType<QMap<QString, QString>>();
    const QMap<QString, QString> strings{{QStringLiteral("xesam:title"), QStringLiteral("Falsa")}};
    const WrongShape shapes[] = {
        {"Metadata a{ss}", [&](FakeMprisPlayer &p) { p.metadataAs = QVariant::fromValue(strings); }},
        {"GetAll a{ss}", [&](FakeMprisPlayer &p) { p.getAllAs = QVariant::fromValue(strings); }},
        {"Metadata ai", [&](FakeMprisPlayer &p) { p.metadataAs = QVariant::fromValue(QList<int>{1, 2, 3}); }},
        {"title ai", [&](FakeMprisPlayer &p) { p.extraMetadata = {{QStringLiteral("xesam:title"), QVariant::fromValue(QList<int>{1})}}; }},
        {"Position NaN, status a number", [&](FakeMprisPlayer &p) {
             p.getAllAs = QVariantMap{{QStringLiteral("PlaybackStatus"), 3},
                                      {QStringLiteral("Position"), std::nan("")},
                                      {QStringLiteral("Metadata"), QVariant::fromValue(strings)}};
         }},
    };
    auto good = player(QStringLiteral("zz"));
    good->title = QStringLiteral("Buena");
    for (const WrongShape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        // Before the first poll, and while the observer runs (its PropertiesChanged).
        auto bad = player(QStringLiteral("aa"));
        shape.apply(*bad);
        Report r = pollOnce();
        EXPECT_EQ(r.player, ScriptablePlayer::music);
        EXPECT_EQ(r.info.title, "Buena");
        bad->announce();
        r = pollOnce();
        EXPECT_EQ(r.info.title, "Buena");
        bad->quit();
    }
}

} // namespace
