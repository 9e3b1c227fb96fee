/*
 * Tests the store that holds what is playing now, together with what hangs on it: lyrics, playback
 * time, player commands, equalizer, sound tap, palette and accent. A fixture joins the store to a
 * bus of its own, a local lyrics server and the settings fixture's preferences. Tests feed it by
 * calling update() or setInfo(), or by putting a fake player on the bus and calling start(). What
 * the store does inside the call is checked straight after it, while lyrics, palettes and bus
 * traffic arrive through the event loop and have to be waited for.
 */
#include "music/now_playing_store.h"

#include "shell/velta_style.h"
#include "http_server.h"
#include "music/lyrics_provider.h"
#include "music/system_now_playing_observer.h"
#include "platform/defaults.h"
#include "private_bus.h"
#include "support/fake_mpris_player.h"
#include "support/settings_fixture.h"
#include "wait.h"
#include "qt_messages.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QLoggingCategory>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace velta;
using namespace std::chrono_literals;
using Request = test::HttpServer::Request;
using Response = test::HttpServer::Response;

namespace {

// The duration is fixed at 200 s and there is no artwork, so two tracks differ only in what a test
// passes.
NowPlayingInfo track(const char *title, const char *artist = "Banda", const char *album = "Disco", double elapsed = 10,
                     bool playing = true)
{
    return NowPlayingInfo{title, artist, album, 200, elapsed, playing, std::nullopt};
}

// Encodes a real PNG in memory, so the store has to decode it as it would a cover.
ArtworkBytes artworkPng(QColor color, int width = 8)
{
    QImage image(width, 4, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return ArtworkBytes(bytes.begin(), bytes.end());
}

class StoreTest : public test::SettingsFixture {
protected:
    // No PipeWire runs for these tests, so the player's sound tap cannot start.
    test::ExpectedQtWarning noTap{QStringLiteral("Tap for "), test::ExpectedQtWarning::Presence::Allowed};
    // The server's lambda looks up handler at each request, so a test can replace the handler
    // after construction. The settings fixture is the base class, so its folders and preferences
    // exist before any member that uses them.
    StoreTest()
        : server([this](const Request &r) { return handler(r); })
        , provider(home.cacheHome() + QStringLiteral("/lyrics"), QUrl(server.baseUrl()), 2000)
        , store(bus.connection(), provider, defaults, prefs)
    {
        store.onPlaybackChange = [this] {
            // The handler has set the info before it calls back.
            changes.push_back(store.info().title);
        };
    }

    // Counts requests that reached the server, so a lookup dropped before it was sent does not
    // count.
    qsizetype lookupsFor(const QString &title) const
    {
        return std::count_if(server.requests().begin(), server.requests().end(), [&](const Request &r) {
            return r.path() == QStringLiteral("/api/get") && r.query(QStringLiteral("track_name")) == title;
        });
    }

    // The reply carries the requested title as its one lyric line, so a test can tell whose lyrics
    // the store holds.
    std::function<Response(const Request &)> handler = [](const Request &r) {
        const QString title = r.query(QStringLiteral("track_name"));
        return Response{200, "{\"syncedLyrics\":\"[00:01.00]" + title.toUtf8() + "\"}", {}, false};
    };
    // The order of these members matters: the provider needs the server's address, and the store
    // needs the bus and the provider.
    test::PrivateBus bus;
    test::HttpServer server;
    LyricsProvider provider;
    NowPlayingStore store;
    std::vector<std::string> changes;
};

TEST_F(StoreTest, ANewTrackLoadsLyricsAndCallsBackOnlyWhenTitleOrArtistChange)
{
    // The callback runs inside update(), so changes is checked without waiting; the lyrics come
    // later from the server.
    store.update(track("Uno"), ScriptablePlayer::spotify);
    EXPECT_EQ(store.source(), ScriptablePlayer::spotify);
    EXPECT_EQ(changes, std::vector<std::string>{"Uno"});
    ASSERT_TRUE(test::waitUntil([&] { return store.lyrics().has_value(); }));
    EXPECT_EQ(store.lyrics()->lines.front().text(), "Uno");

    // The same track at a new position: new info and stamp, no new lookup, no callback.
    const auto stamp = store.elapsedStamp();
    store.update(track("Uno", "Banda", "Disco", 11), ScriptablePlayer::spotify);
    EXPECT_EQ(store.info().elapsed, 11);
    EXPECT_GT(store.elapsedStamp(), stamp);
    // An identical report changes nothing, not even the stamp.
    const auto same = store.elapsedStamp();
    store.update(track("Uno", "Banda", "Disco", 11), ScriptablePlayer::spotify);
    EXPECT_EQ(store.elapsedStamp(), same);
    // Another album alone is the same track for the lyrics.
    store.update(track("Uno", "Banda", "Otro disco", 12), ScriptablePlayer::spotify);
    // Four reports so far, yet one callback and one lookup.
    EXPECT_EQ(changes.size(), 1u);
    EXPECT_TRUE(store.lyrics().has_value());
    EXPECT_EQ(lookupsFor(QStringLiteral("Uno")), 1);

    // Another artist is another track: the old lyrics go at once.
    store.update(track("Uno", "Otra banda"), ScriptablePlayer::spotify);
    EXPECT_FALSE(store.lyrics().has_value());
    EXPECT_EQ(changes.size(), 2u);
    // Both artists' lyrics read "Uno", so only the second request shows that a new lookup took
    // place. The request is counted before its reply is applied, hence the check for lyrics too.
    EXPECT_TRUE(test::waitUntil([&] { return lookupsFor(QStringLiteral("Uno")) == 2 && store.lyrics().has_value(); }));

    // Nothing playing: no lookup at all.
    store.update(NowPlayingInfo::empty, std::nullopt);
    EXPECT_FALSE(store.source());
    EXPECT_FALSE(store.lyrics());
    // Going to nothing is a change of title as well: the callback ran and saw an empty one.
    EXPECT_EQ(changes.back(), "");
}

TEST_F(StoreTest, TheLookupOfAnEarlierTrackIsCancelledAndNeverApplied)
{
    handler = [](const Request &r) {
        const QString title = r.query(QStringLiteral("track_name"));
        if (title == QStringLiteral("Lenta"))
            return Response{200, {}, {}, true};
        return Response{200, "{\"syncedLyrics\":\"[00:01.00]" + title.toUtf8() + "\"}", {}, false};
    };
    store.update(track("Lenta"), ScriptablePlayer::music);
    // Waits until the request is at the server, so the next track replaces a lookup that is
    // already under way.
    ASSERT_TRUE(test::waitUntil([&] { return lookupsFor(QStringLiteral("Lenta")) == 1; }));
    store.update(track("Rápida"), ScriptablePlayer::music);
    ASSERT_TRUE(test::waitUntil([&] { return store.lyrics().has_value(); }));
    EXPECT_EQ(store.lyrics()->lines.front().text(), "Rápida");
    // Leaves time for a late result of the first lookup to show up and overwrite the lyrics.
    QTest::qWait(200);
    EXPECT_EQ(store.lyrics()->lines.front().text(), "Rápida");

    // A change before the lookup even started leaves the service unasked.
    store.update(track("Pronto"), ScriptablePlayer::music);
    // Nothing runs the event loop between these two updates, so the first lookup has no chance to
    // go out.
    store.update(track("Después"), ScriptablePlayer::music);
    // The update has already cleared the previous lyrics, so this wait cannot end on those of
    // "Rápida".
    ASSERT_TRUE(test::waitUntil([&] { return store.lyrics().has_value(); }));
    EXPECT_EQ(store.lyrics()->lines.front().text(), "Después");
    EXPECT_EQ(lookupsFor(QStringLiteral("Pronto")), 0);
    // The key has to match what track() fills in (Banda, Disco, 200 s); with any other value the
    // file would be missing whatever the store did.
    EXPECT_FALSE(QFile::exists(provider.cacheDir() + u'/'
                               + LyricsProvider::fileName(LyricsProvider::cacheKey(
                                   QStringLiteral("Lenta"), QStringLiteral("Banda"), QStringLiteral("Disco"), 200))));
}

TEST_F(StoreTest, PlaybackTimeRunsWhilePlayingUpToTheDuration)
{
    store.setInfo(NowPlayingInfo{"T", "A", "", 200, 195, true, std::nullopt});
    // Times are passed in relative to the stamp, so nothing has to sleep: 195 + 3 gives 198, and
    // 195 + 10 = 205 is held at the duration, 200.
    const auto at = store.elapsedStamp();
    EXPECT_DOUBLE_EQ(store.playbackTime(at + 3s), 198);
    EXPECT_DOUBLE_EQ(store.playbackTime(at + 10s), 200);
    // A duration of 0 sets no upper bound, so 195 + 10 stays 205.
    store.setInfo(NowPlayingInfo{"T", "A", "", 0, 195, true, std::nullopt});
    EXPECT_DOUBLE_EQ(store.playbackTime(store.elapsedStamp() + 10s), 205);
    // While paused the time passed does not count, so even 1000 s later it is still 195.
    store.setInfo(NowPlayingInfo{"T", "A", "", 200, 195, false, std::nullopt});
    EXPECT_DOUBLE_EQ(store.playbackTime(store.elapsedStamp() + 1000s), 195);
}

TEST_F(StoreTest, CommandsGoToTheSourcePlayerAndUpdateTheInfoAtOnce)
{
    test::FakeMprisPlayer spotify(bus.newConnection(QStringLiteral("spotify")), SystemNowPlayingObserver::spotifyBusName);
    ASSERT_TRUE(spotify.isRegistered());

    // No source: nothing at all.
    store.send(PlaybackCommand::playPause());
    // Gives a stray call time to reach the player; without it a count of 0 would prove nothing.
    QTest::qWait(100);
    EXPECT_EQ(spotify.count(QStringLiteral("PlayPause")), 0);
    EXPECT_EQ(store.info(), NowPlayingInfo::empty);

    store.start();
    ASSERT_TRUE(test::waitUntil([&] { return store.source() == ScriptablePlayer::spotify; }));
    EXPECT_EQ(store.tap().bundleID(), QStringLiteral("com.spotify.client"));

    // Nothing waits from here to the playPause checks, so these values come from the store itself
    // and not from a new report by the player.
    store.send(PlaybackCommand::seek(42));
    EXPECT_DOUBLE_EQ(store.info().elapsed, 42);
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        store.send(PlaybackCommand::seek(bad));
        EXPECT_DOUBLE_EQ(store.info().elapsed, 42);
    }
    store.send(PlaybackCommand::setVolume(0.555f));
    store.send(PlaybackCommand::next());
    store.send(PlaybackCommand::previous());
    const auto before = store.elapsedStamp();
    store.send(PlaybackCommand::playPause());
    // Pausing freezes the time reached: 42 plus the moment since the seek, under a new stamp.
    EXPECT_FALSE(store.info().isPlaying);
    EXPECT_GE(store.info().elapsed, 42);
    EXPECT_LT(store.info().elapsed, 43);
    EXPECT_GE(store.elapsedStamp(), before);

    // PlayPause was sent last and commands arrive in order, so once it is there the earlier ones
    // are too.
    EXPECT_TRUE(test::waitUntil([&] { return spotify.count(QStringLiteral("PlayPause")) == 1; }));
    // The position goes out in microseconds, 42 s as 42000000, along with the track id.
    EXPECT_TRUE(spotify.calls.contains(QStringLiteral("SetPosition /track/1 42000000")));
    // The volume arrives in hundredths, and 0.555 becomes 0.55, not 0.56.
    EXPECT_TRUE(spotify.calls.contains(QStringLiteral("Set Volume 0.55")));
    EXPECT_EQ(spotify.count(QStringLiteral("Next")), 1);
    EXPECT_EQ(spotify.count(QStringLiteral("Previous")), 1);
}

// The log names the player as the desktop knows it, its bus name; the identifier kept
// for the stored settings never shows.
TEST_F(StoreTest, TheTapsLogNamesThePlayerByItsBusName)
{
    // Static because a Qt message handler is a plain function pointer, so the lambda cannot
    // capture. Cleared in case the test runs more than once in a process.
    static QStringList lines;
    lines.clear();
    QLoggingCategory::setFilterRules(QStringLiteral("velta.processtap.info=true"));
    static QtMessageHandler previous = nullptr;
    // Passes other categories on to the earlier handler, so the fixture's expected warnings still
    // reach it.
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (qstrcmp(context.category, "velta.processtap") == 0)
            lines << text;
        else
            previous(type, context, text);
    });
    test::FakeMprisPlayer mpv(bus.newConnection(QStringLiteral("mpv")), QStringLiteral("org.mpris.MediaPlayer2.mpv"));
    ASSERT_TRUE(mpv.isRegistered());
    store.start();
    // Kept in a variable and asserted only after the handler and rules are restored; an ASSERT
    // here would leave the test with both still in place.
    const bool followed = test::waitUntil([&] { return store.tap().bundleID().has_value(); });
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules({});
    ASSERT_TRUE(followed);
    EXPECT_TRUE(lines.contains(QStringLiteral("Follow \"org.mpris.MediaPlayer2.mpv\" eq=false"))) << lines.join(u'|').toStdString();
    EXPECT_FALSE(lines.join(u'|').contains(QStringLiteral("com.apple"))) << lines.join(u'|').toStdString();
}

TEST_F(StoreTest, EqualizerSettingsBelongToEachPlayer)
{
    store.update(track("Uno", "Banda", "Disco", 10, false), ScriptablePlayer::music);
    EXPECT_EQ(store.equalizer(), EQSettings::disabledFlat());
    // The player is paused, so the tap follows nobody.
    EXPECT_FALSE(store.tap().bundleID());

    const EQSettings bass{true, gains(EQPreset::bass)};
    store.setEqualizer(bass);
    // Settings are saved under the identifier of the current player, and only there.
    EXPECT_TRUE(defaults.data(QStringLiteral("equalizer.com.apple.Music")).has_value());
    EXPECT_FALSE(defaults.data(QStringLiteral("equalizer.com.spotify.client")).has_value());

    store.update(track("Dos"), ScriptablePlayer::spotify);
    EXPECT_EQ(store.equalizer(), EQSettings::disabledFlat());
    EXPECT_EQ(store.tap().bundleID(), QStringLiteral("com.spotify.client"));
    EXPECT_FALSE(store.tap().equalizing());

    store.update(track("Uno"), ScriptablePlayer::music);
    EXPECT_EQ(store.equalizer(), bass);
    EXPECT_TRUE(store.tap().equalizing());
    EXPECT_EQ(store.tap().gains(), gains(EQPreset::bass));

    // Nothing playing: disabled flat, and nothing is saved over Music's settings.
    store.update(NowPlayingInfo::empty, std::nullopt);
    EXPECT_EQ(store.equalizer(), EQSettings::disabledFlat());
    EXPECT_FALSE(store.tap().bundleID());
    // With no source there is no key to save under; the next update brings back bass, not night.
    store.setEqualizer(EQSettings{true, gains(EQPreset::night)});
    store.update(track("Uno"), ScriptablePlayer::music);
    EXPECT_EQ(store.equalizer(), bass);
}

TEST_F(StoreTest, ThePaletteFollowsTheArtworkOnlyWhenItChanges)
{
    int paletteChanges = 0;
    QObject::connect(&store, &NowPlayingStore::paletteChanged, [&] { ++paletteChanges; });
    NowPlayingInfo info = track("Uno");
    info.artworkData = artworkPng(QColor(128, 128, 128));
    store.update(info, ScriptablePlayer::music);
    // Decoded on a worker.
    ASSERT_TRUE(test::waitUntil([&] { return paletteChanges == 1; }));
    // A plain grey picture gives the same colour for both entries.
    EXPECT_EQ(store.palette()[0], store.palette()[1]);
    info.elapsed = 20;
    store.update(info, ScriptablePlayer::music);
    // Time for a needless second decode to show up in the count.
    QTest::qWait(100);
    EXPECT_EQ(paletteChanges, 1);

    // Artwork changing twice quickly: the newer one's palette wins, whatever finishes first.
    info.artworkData = artworkPng(QColor(200, 40, 40));
    store.update(info, ScriptablePlayer::music);
    // Three bytes that are no image: the palette falls back to white, which also tells this result
    // from the red cover's.
    info.artworkData = ArtworkBytes{1, 2, 3};
    store.update(info, ScriptablePlayer::music);
    EXPECT_TRUE(test::waitUntil([&] { return store.palette() == QList<QColor>{Qt::white, Qt::white}; }));
    // The red cover may finish decoding after the newer artwork, and its palette must then be
    // dropped.
    QTest::qWait(100);
    EXPECT_EQ(store.palette(), (QList<QColor>{Qt::white, Qt::white}));
}

} // namespace

TEST_F(StoreTest, TheAccentFollowsThePreferencesItWasGiven)
{
    // Sets the palette directly, without artwork; under the initial preferences the accent is its
    // first colour.
    store.setPalette({QColor(10, 20, 30), Qt::white});
    EXPECT_EQ(store.accent(), QColor(10, 20, 30));
    // The store is not told of the change: accent() has to follow the preferences object it was
    // built with.
    prefs.setAccentSource(Preferences::AccentSource::velta);
    EXPECT_EQ(store.accent(), VeltaStyle::blue());
    prefs.setAccentSource(Preferences::AccentSource::custom);
    prefs.setCustomAccent(QColor(200, 100, 50));
    EXPECT_EQ(store.accent(), QColor(200, 100, 50));
}
