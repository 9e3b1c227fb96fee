/*
 * Runs LyricsProvider against local HTTP servers and a cache under a temporary home, and checks
 * both the answer of a lookup and what it leaves on disk. A lookup tries the cache file, then
 * /api/get, then /api/search. The file it leaves tells the outcomes apart: LRC text for lyrics
 * that were found, an empty file for a known "none", and no file when the service failed, so that
 * the next lookup asks again. In the fixture the handler plays the service and lookup() waits for
 * the callback, so handlers and cache entries have to be in place before the call.
 */
#include "music/lyrics_provider.h"
#include "platform/http.h"

#include "hostile_http_server.h"
#include "http_server.h"
#include "platform/io_pool.h"
#include "support/hostile_files.h"
#include "temp_home.h"
#include "wait.h"
#include "qt_messages.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QThreadPool>
#include <QFile>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <utility>
#include <vector>

using namespace velta;
using Response = test::HttpServer::Response;
using Request = test::HttpServer::Request;

namespace {

// Ends in a newline because tests compare the cache file with it byte for byte.
const char *kLrc = "[00:01.00]Hola\n[00:02.00]mundo\n";

// Builds one record as the service would send it. Without a duration the field is left out rather
// than set to null, which the search tests rely on.
QByteArray record(const char *lyrics, std::optional<double> duration = std::nullopt, bool instrumental = false)
{
    QByteArray json = "{\"instrumental\":" + QByteArray(instrumental ? "true" : "false");
    if (duration)
        json += ",\"duration\":" + QByteArray::number(*duration);
    // A raw newline is not allowed inside a JSON string. Nothing else is escaped, so the text
    // given must hold no quotes, and a backslash in it has to be part of a JSON escape already.
    json += ",\"syncedLyrics\":\"" + QByteArray(lyrics).replace("\n", "\\n") + "\",\"id\":7}";
    return json;
}

class ProviderTest : public test::TempHomeTest {
protected:
    // An answer of "no lyrics" and no answer at all both leave the optional empty; the flag tells
    // them apart.
    struct Result {
        bool done = false;
        std::optional<Lyrics> lyrics;
    };

    ProviderTest()
        : server([this](const Request &request) { return handler(request); })
        , provider(home.cacheHome() + QStringLiteral("/com.orvid.velta/lyrics"), QUrl(server.baseUrl()), 300)
    {
    }

    Result lookup(const QString &title, double duration = 210, const QString &artist = QStringLiteral("Banda"))
    {
        // The callback shares ownership of the result, so an answer that comes after the wait has
        // given up still writes into live memory.
        auto result = std::make_shared<Result>();
        provider.lyrics(title, artist, QStringLiteral("Disco"), duration, [result](std::optional<Lyrics> l) {
            result->done = true;
            result->lyrics = std::move(l);
        });
        // ASSERT_TRUE needs a function that returns void, so a lookup that never answers is
        // reported here and returned with `done` still false.
        EXPECT_TRUE(test::waitUntil([&] { return result->done; }));
        return *result;
    }

    // Must use the same album as lookup(), since the album is part of the key; with another one
    // the path would name an entry the lookup never touches.
    QString cacheFile(const QString &title, double duration = 210, const QString &artist = QStringLiteral("Banda"))
    {
        return provider.cacheDir() + u'/'
            + LyricsProvider::fileName(LyricsProvider::cacheKey(title, artist, QStringLiteral("Disco"), duration));
    }

    qsizetype requestsTo(const QString &path) const
    {
        return std::count_if(server.requests().begin(), server.requests().end(),
                             [&](const Request &r) { return r.path() == path; });
    }

    // Answers 404 to everything until a test replaces it. The server calls it through the fixture,
    // so a new handler serves all later requests.
    std::function<Response(const Request &)> handler = [](const Request &) { return Response{404, {}, {}, false}; };
    test::HttpServer server;
    // Declared after the server because its constructor needs the server's address; it is also
    // destroyed first, while the server still exists.
    LyricsProvider provider;
};

TEST(LyricsCacheKey, IsLowerCasedAndHashed)
{
    // The fields are lower-cased and joined with bars, and a missing album leaves its place empty.
    // The duration is rounded with halves going away from zero: 215.5 gives 216 and -0.5 gives -1.
    // One that is not a number leaves an empty field.
    EXPECT_EQ(LyricsProvider::cacheKey(QStringLiteral("Song"), QStringLiteral("Band"), QString(), 215.5),
              QStringLiteral("song|band||216"));
    EXPECT_EQ(LyricsProvider::cacheKey(QStringLiteral("S"), QStringLiteral("B"), QStringLiteral("A"), -0.5),
              QStringLiteral("s|b|a|-1"));
    EXPECT_EQ(LyricsProvider::cacheKey(QStringLiteral("S"), QStringLiteral("B"), QStringLiteral("A"), std::nan("")),
              QStringLiteral("s|b|a|"));
    // SHA-256 of "abc".
    EXPECT_EQ(LyricsProvider::fileName(QStringLiteral("abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.lrc"));
}

TEST_F(ProviderTest, FetchesOnceThenAnswersFromTheCacheWhateverTheCase)
{
    handler = [](const Request &r) {
        return r.path() == QStringLiteral("/api/get") ? Response{200, record(kLrc, 210), {}, false}
                                                      : Response{404, {}, {}, false};
    };
    Result first = lookup(QStringLiteral("Canción"));
    ASSERT_TRUE(first.lyrics);
    EXPECT_EQ(first.lyrics->lines.size(), 2u);
    ASSERT_EQ(server.requests().size(), 1);
    const Request &sent = server.requests().first();
    EXPECT_EQ(sent.headers.value("user-agent"), "Velta/0.1");
    EXPECT_EQ(sent.query(QStringLiteral("track_name")), QStringLiteral("Canción"));
    EXPECT_EQ(sent.query(QStringLiteral("album_name")), QStringLiteral("Disco"));
    EXPECT_EQ(sent.query(QStringLiteral("duration")), QStringLiteral("210"));

    QFile file(cacheFile(QStringLiteral("Canción")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The cache holds the LRC text itself, not the JSON record it came in.
    EXPECT_EQ(file.readAll(), kLrc);

    // Differs from the first lookup only in case, the accented letter included, so it must lead to
    // the same file.
    Result again = lookup(QStringLiteral("CANCIÓN"), 210, QStringLiteral("banda"));
    EXPECT_EQ(again.lyrics, first.lyrics);
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(ProviderTest, QueriesEncodePlusSignsAndLeaveOutADurationThatIsNotANumber)
{
    lookup(QStringLiteral("A+B C&D"), std::nan(""));
    ASSERT_GE(server.requests().size(), 1);
    const QByteArray target = server.requests().first().target;
    // A bare plus in a query is often read as a space, so it has to be sent as %2B. The raw target
    // is checked because a decoded value would not show how it was sent.
    EXPECT_TRUE(target.contains("track_name=A%2BB%20C%26D")) << target.constData();
    EXPECT_FALSE(target.contains("duration")) << target.constData();
}

TEST_F(ProviderTest, RecentNoneEntriesAnswerWithoutARequestAndOldOnesExpire)
{
    // The age limit lies between the two: an empty entry of 3 days still counts as "none", one of
    // 8 days does not.
    for (int days : {3, 8}) {
        const QString title = QStringLiteral("Día %1").arg(days);
        QDir().mkpath(provider.cacheDir());
        QFile file(cacheFile(title));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        // setFileTime() works only on an open file, and the date is set after the entry has been
        // created and closed, so that creating it cannot renew the date.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addDays(-days), QFileDevice::FileModificationTime));
        file.close();
        const qsizetype before = server.requests().size();
        Result r = lookup(title);
        EXPECT_TRUE(r.done);
        EXPECT_FALSE(r.lyrics);
        // The service answers 404, so both lookups end without lyrics; only the number of requests
        // shows which entry was believed.
        EXPECT_EQ(server.requests().size() > before, days == 8) << days;
    }
}

TEST_F(ProviderTest, CachedTextWithoutLinesIsEmptyLyricsButFetchedTextIsNothing)
{
    QDir().mkpath(provider.cacheDir());
    QFile file(cacheFile(QStringLiteral("Sin líneas")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("just text\n");
    file.close();
    Result cached = lookup(QStringLiteral("Sin líneas"));
    // Text found in the cache is taken as it is, even when it has no timed line: the result is
    // present but has no lines, unlike an empty file, which means "none".
    ASSERT_TRUE(cached.lyrics);
    EXPECT_TRUE(cached.lyrics->lines.empty());

    // A stamp with no words and a tag leave nothing to sing, so a fetched record like this counts
    // as no lyrics at all.
    handler = [](const Request &) { return Response{200, record("[00:01.00]\\n[ar:x]"), {}, false}; };
    EXPECT_FALSE(lookup(QStringLiteral("Solo huecos")).lyrics);
}

TEST_F(ProviderTest, FallsBackToSearchWhenGetHasNoSyncedLyrics)
{
    // Only the last of the four answers is expected to log this; a 404, an empty text and a null
    // are ordinary ways of having no synced lyrics.
    test::ExpectedQtWarning notJson(QStringLiteral("LRCLIB get failed: the answer is not a lyrics record"));
    for (const char *getAnswer : {"404", "{\"syncedLyrics\":\"\"}", "{\"syncedLyrics\":null}", "not json"}) {
        handler = [getAnswer](const Request &r) {
            if (r.path() == QStringLiteral("/api/get")) {
                // "404" is a marker for the status, not a body to send.
                if (QByteArray(getAnswer) == "404")
                    return Response{404, {}, {}, false};
                return Response{200, getAnswer, {}, false};
            }
            return Response{200, "[" + record(kLrc, 210) + "]", {}, false};
        };
        // The answer doubles as the title, so each round has its own cache entry and cannot be
        // answered from the one before.
        const QString title = QString::fromLatin1(getAnswer);
        Result r = lookup(title);
        ASSERT_TRUE(r.lyrics) << getAnswer;
        EXPECT_EQ(r.lyrics->lines.size(), 2u);
        const Request &search = server.requests().last();
        EXPECT_EQ(search.path(), QStringLiteral("/api/search"));
        EXPECT_EQ(search.query(QStringLiteral("track_name")), title);
        EXPECT_EQ(search.query(QStringLiteral("artist_name")), QStringLiteral("Banda"));
        // The search is sent no duration; the provider compares the durations of the results
        // itself.
        EXPECT_TRUE(search.query(QStringLiteral("duration")).isEmpty());
    }
}

// One search answer, the duration asked for and the line expected to win. The name also serves as
// the track title and as the name of the test.
struct SearchCase {
    const char *name;
    QByteArray answer;
    double duration;
    const char *expectedFirstLine; // nullptr = nothing found
};

// googletest finds this by overload and prints the name instead of the bytes of the struct.
void PrintTo(const SearchCase &c, std::ostream *os)
{
    *os << c.name;
}

class SearchChoiceTest : public ProviderTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchChoiceTest, PicksTheClosestDurationWithinFiveSeconds)
{
    const SearchCase &c = GetParam();
    // The get request finds nothing, so the result depends on the search alone.
    handler = [&](const Request &r) {
        return r.path() == QStringLiteral("/api/search") ? Response{200, c.answer, {}, false}
                                                         : Response{404, {}, {}, false};
    };
    Result r = lookup(QString::fromLatin1(c.name), c.duration);
    if (c.expectedFirstLine) {
        ASSERT_TRUE(r.lyrics);
        EXPECT_EQ(r.lyrics->lines.front().text(), c.expectedFirstLine);
    } else {
        EXPECT_FALSE(r.lyrics);
        // The service answered: an empty file records that there is nothing.
        QFile file(cacheFile(QString::fromLatin1(c.name), c.duration));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_TRUE(file.readAll().isEmpty());
    }
}

// "closest" skips the instrumental and prefers 209, one second away, to 212, two away. In "tie"
// 212 and 208 are both two seconds from 210 and the first listed wins. "far" is six seconds off,
// past the limit of five. "noDuration" is accepted whatever was asked for, and "onlyInstrumental"
// is refused although its duration fits exactly.
INSTANTIATE_TEST_SUITE_P(
    Lyrics, SearchChoiceTest,
    ::testing::Values(
        SearchCase{"closest", "[" + record("[00:01.00]i", 180, true) + "," + record("[00:01.00]a", 212) + ","
                                  + record("[00:01.00]b", 209) + "]",
                   210, "b"},
        SearchCase{"tie", "[" + record("[00:01.00]a", 212) + "," + record("[00:01.00]b", 208) + "]", 210, "a"},
        SearchCase{"far", "[" + record("[00:01.00]a", 216) + "]", 210, nullptr},
        SearchCase{"noDuration", "[" + record("[00:01.00]z") + "]", 3, "z"},
        SearchCase{"onlyInstrumental", "[" + record("[00:01.00]i", 210, true) + "]", 210, nullptr},
        SearchCase{"empty", "[]", 210, nullptr}),
    [](const auto &param) { return std::string(param.param.name); });

TEST_F(ProviderTest, ADecodingFailureOrAFailedServiceWritesNothing)
{
    test::ExpectedQtWarning logged(QStringLiteral("LRCLIB search failed"));
    struct Case {
        const char *title;
        Response search;
    };
    // In "wrongType" the first record would match by itself, but the text duration of the second
    // spoils the whole list. In "timeout" the last field makes the server hold back its answer, so
    // the provider's own time limit ends the lookup.
    const Case cases[] = {
        {"wrongType", {200, "[" + record("[00:01.00]a", 210) + ",{\"duration\":\"215\",\"syncedLyrics\":\"x\"}]", {}, false}},
        {"notAList", {200, record("[00:01.00]a", 210), {}, false}},
        {"serverError", {500, "oops", {}, false}},
        {"timeout", {200, {}, {}, true}},
    };
    for (const Case &c : cases) {
        handler = [&](const Request &r) {
            return r.path() == QStringLiteral("/api/search") ? c.search : Response{404, {}, {}, false};
        };
        Result r = lookup(QString::fromLatin1(c.title));
        EXPECT_TRUE(r.done) << c.title;
        EXPECT_FALSE(r.lyrics) << c.title;
        // An empty file here would turn a passing failure into a known "none" for days.
        EXPECT_FALSE(QFile::exists(cacheFile(QString::fromLatin1(c.title)))) << c.title;
    }
}

// One line with 3,200 stamps and 16,000 words: 64 KB that once took gigabytes to parse.
QByteArray manyStamps()
{
    // If every stamp were given its own copy of the words, 3,200 stamps times 16,000 words would
    // make 51.2 million of them.
    QByteArray lrc;
    for (int i = 0; i < 3200; ++i)
        lrc += "[00:01.00]";
    for (int i = 0; i < 16000; ++i)
        lrc += "la ";
    return lrc;
}

TEST_F(ProviderTest, HostileAnswersGiveNoLyricsAndLeaveAKnownNone)
{
    test::ExpectedQtWarning tooLarge(QStringLiteral("larger than"));
    const QByteArray huge(LyricsProvider::maxAnswerBytes + 1024, ' ');
    struct Case {
        const char *title;
        Response get, search;
    };
    // The three are stopped at different points. "manyStamps" arrives whole and fails in parsing,
    // "overMiB" exceeds Lyrics::maxTextBytes by just the ten bytes of its stamp, and "hugeAnswer"
    // passes the limit on the answer itself. Its search then returns an empty list, so it too ends
    // as a known "none".
    const Case cases[] = {
        {"manyStamps", {200, record(manyStamps().constData(), 210), {}, false}, {404, {}, {}, false}},
        {"overMiB", {200, record(QByteArray(Lyrics::maxTextBytes, 'a').prepend("[00:01.00]").constData(), 210), {}, false},
         {404, {}, {}, false}},
        {"hugeAnswer", {200, huge, {}, false}, {200, "[]", {}, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        handler = [&](const Request &r) { return r.path() == QStringLiteral("/api/get") ? c.get : c.search; };
        Result r = lookup(QString::fromLatin1(c.title));
        EXPECT_TRUE(r.done);
        EXPECT_FALSE(r.lyrics);
        // Kept as "none", never as text that would be refused again at every start.
        QFile file(cacheFile(QString::fromLatin1(c.title)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The size is what counts: with an old or refused text left here, the next lookup would
        // parse it again.
        EXPECT_EQ(file.size(), 0);
    }
    EXPECT_EQ(tooLarge.count(), 1); // the huge answer was cut short
}

TEST_F(ProviderTest, ACachedEntryThatCannotBeParsedIsRemovedAndAskedForAgain)
{
    test::ExpectedQtWarning removed(QStringLiteral("Cached lyrics could not be read"));
    // The failing service comes first and leaves no file; each round writes the bad entry anew
    // before its lookup.
    for (const bool serviceUp : {false, true}) {
        SCOPED_TRACE(serviceUp);
        QDir().mkpath(provider.cacheDir());
        QFile file(cacheFile(QStringLiteral("Vieja")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(manyStamps());
        file.close();
        handler = [serviceUp](const Request &r) {
            return serviceUp && r.path() == QStringLiteral("/api/get") ? Response{200, record(kLrc, 210), {}, false}
                                                                      : Response{500, {}, {}, false};
        };
        Result r = lookup(QStringLiteral("Vieja"));
        EXPECT_EQ(r.lyrics.has_value(), serviceUp);
        QFile after(cacheFile(QStringLiteral("Vieja")));
        // A failed service writes nothing: the bad entry is gone either way.
        EXPECT_EQ(after.exists(), serviceUp);
        if (serviceUp) {
            ASSERT_TRUE(after.open(QIODevice::ReadOnly));
            EXPECT_EQ(after.readAll(), kLrc);
        }
    }
}

TEST_F(ProviderTest, ACancelledLookupNeverAnswersAndWritesNothing)
{
    // The last field makes the server take the request and never answer it.
    handler = [](const Request &) { return Response{200, {}, {}, true}; };
    bool answered = false;
    LyricsLookup *lookup = provider.lyrics(QStringLiteral("Larga"), QStringLiteral("Banda"), QStringLiteral("Disco"), 210,
                                           [&](std::optional<Lyrics>) { answered = true; });
    // Waits until the request has reached the server, so that cancel() meets a lookup under way
    // and not one still reading the cache.
    ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() == 1; }));
    lookup->cancel();
    QTest::qWait(500); // past the provider's 300 ms timeout
    EXPECT_FALSE(answered);
    EXPECT_FALSE(QFile::exists(cacheFile(QStringLiteral("Larga"))));
    // The cancelled get must not be followed by a search either.
    EXPECT_EQ(server.requests().size(), 1);
}


// A new track may come while the service's failure is on its way to the reply (queued by
// the network thread) or after it reached the reply but before the reply finished;
// cancelling must not give that reply a second error (Qt warns, and the warning fails the
// test).
TEST_F(ProviderTest, CancellingAroundAFailureOfItsReplyIsQuiet)
{
    // Kept outside the lambdas because the cancelling callbacks run later and need the lookup of
    // the current round.
    LyricsLookup *lookup = nullptr;
    auto cancelAndCheck = [&](const std::function<void()> &armCancel) {
        bool answered = false;
        // The cancellation is armed when the request arrives, which is before the 404 goes out.
        handler = [&](const Request &) {
            armCancel();
            return Response{404, {}, {}, false};
        };
        const qsizetype asked = server.requests().size();
        lookup = provider.lyrics(QStringLiteral("Breve"), QStringLiteral("Banda"), QStringLiteral("Disco"), 210,
                                 [&](std::optional<Lyrics>) { answered = true; });
        // Turns null when the lookup is destroyed. No callback will come after a cancellation, so
        // this is the sign that it has ended.
        QPointer<LyricsLookup> watched(lookup);
        EXPECT_TRUE(test::waitUntil([&] { return !watched; }));
        // Whatever the network thread still had queued for the reply arrives meanwhile.
        QTest::qWait(50);
        EXPECT_FALSE(answered);
        // A 404 normally leads on to the search; one request in all shows that the cancellation
        // stopped it.
        EXPECT_EQ(server.requests().size(), asked + 1);
    };

    {
        SCOPED_TRACE("the failure reached the reply");
        cancelAndCheck([&] {
            for (auto *reply : QCoreApplication::instance()->findChildren<QNetworkReply *>())
                QObject::connect(reply, &QNetworkReply::errorOccurred, reply, [&] { lookup->cancel(); });
        });
    }
    // Cancelled right after the answer left the server: the network thread reads it before
    // or after it learns of the cancellation, so the race is run often, with small pauses,
    // for both orders to come up.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        cancelAndCheck([&, i] {
            // A timer of zero runs once control is back in the event loop, so the handler has
            // returned its answer by then.
            QTimer::singleShot(0, [&, i] {
                // Holds up this thread for 0 to 4 ms while the network thread carries on, which
                // shifts the order in which the answer and the cancellation meet.
                QThread::usleep((i % 5) * 1000);
                lookup->cancel();
            });
        });
    }
}

// Whatever a broken or hostile service does with "get", the lookup ends within its limits
// and the search still has its turn; a service that asks to be left alone is not asked
// again by the same lookup.
TEST(LyricsProviderHostile, ABrokenGetGivesWayToTheSearch)
{
    using Hostile = test::HostileHttpServer;
    test::TempHome home;
    // Some of the cases log a failure and others do not, so the warning is allowed but not
    // required.
    test::ExpectedQtWarning failed(QStringLiteral("LRCLIB"), test::ExpectedQtWarning::Presence::Allowed);
    const QByteArray found = "[" + record(kLrc, 210) + "]";
    // Each case pairs a get with a search and says whether lyrics must come out. In the "deep" and
    // "wide" cases the answer is complete but hard on a parser: "wide search" is a list of
    // 3,000,001 zeros, none of them a record.
    const struct {
        const char *what;
        Hostile::Behaviour get, search;
        bool lyrics;
    } cases[] = {
        {"endless", {Hostile::Kind::endless}, {Hostile::Kind::answer, 200, found}, true},
        {"2 GB announced", {Hostile::Kind::hugeLength}, {Hostile::Kind::answer, 200, found}, true},
        {"gzip bomb", {Hostile::Kind::gzipBomb}, {Hostile::Kind::answer, 200, found}, true},
        {"trickle", {Hostile::Kind::trickle, 200, record(kLrc, 210), {}, 50}, {Hostile::Kind::answer, 200, found}, true},
        {"silent", {Hostile::Kind::silent}, {Hostile::Kind::answer, 200, found}, true},
        {"redirect loop", {Hostile::Kind::redirectLoop}, {Hostile::Kind::answer, 200, found}, true},
        {"redirect to a file", {Hostile::Kind::redirectToFile}, {Hostile::Kind::answer, 200, found}, true},
        {"deep get", {Hostile::Kind::answer, 200, Hostile::deepJson(7900000)}, {Hostile::Kind::answer, 200, found}, true},
        {"deep search", {Hostile::Kind::answer, 404}, {Hostile::Kind::answer, 200, Hostile::deepJson(7900000)}, false},
        {"wide search", {Hostile::Kind::answer, 404},
         {Hostile::Kind::answer, 200, "[" + QByteArray("0,").repeated(3000000) + "0]"}, false},
        {"too many requests", {Hostile::Kind::answer, 429, {}, {{"Retry-After", "3"}}}, {Hostile::Kind::answer, 200, found},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Hostile server([&](const QString &path) { return path == QStringLiteral("/api/get") ? c.get : c.search; });
        // All cases look up the same song, so each has its own cache folder; in a shared one the
        // lyrics saved by the first case would answer the others without a request.
        LyricsProvider provider(home.cacheHome() + QStringLiteral("/lyrics-") + QString::fromLatin1(c.what),
                                QUrl(server.baseUrl()), 300, nullptr, 1500);
        bool done = false;
        std::optional<Lyrics> lyrics;
        provider.lyrics(QStringLiteral("Hola"), QStringLiteral("Banda"), QStringLiteral("Disco"), 210,
                        [&](std::optional<Lyrics> l) {
                            done = true;
                            lyrics = std::move(l);
                        });
        ASSERT_TRUE(test::waitUntil([&] { return done; }));
        EXPECT_EQ(lyrics.has_value(), c.lyrics);
        // One request plus the redirects that may be followed: a redirect loop has to end at that
        // limit.
        EXPECT_LE(server.requestsTo(QStringLiteral("/api/get")), 1 + HttpRequest::maxRedirects);
        // After a 429 the search is not tried, even though it would have found lyrics; in every
        // other case it is asked exactly once.
        EXPECT_EQ(server.requestsTo(QStringLiteral("/api/search")), c.get.status == 429 ? 0 : 1);
        // An endless or stalled answer must be dropped along with the lookup, not left running in
        // the background.
        EXPECT_TRUE(test::waitUntil([&] { return server.openConnections() == 0; }, 5000)) << "a connection stays open";
    }
}

} // namespace

// Cache entries that are FIFOs nobody writes (or a hung network home) must not take the
// threads Qt's raster engine splits its fills across: the island would stop painting.
TEST_F(ProviderTest, ACacheOfFifosLeavesThePaintersPoolFree)
{
    // At least as many entries as the global pool has threads, so reads that blocked in that pool
    // would occupy all of it.
    const int count = std::max(8, QThreadPool::globalInstance()->maxThreadCount());
    test::ExpectedQtWarning skipped(QStringLiteral("Cached lyrics skipped"));
    ASSERT_TRUE(QDir().mkpath(provider.cacheDir()));
    std::vector<QByteArray> fifos;
    for (int i = 0; i < count; ++i) {
        fifos.push_back(QFile::encodeName(cacheFile(QStringLiteral("Tubo %1").arg(i))));
        // Opening a FIFO for reading normally blocks until someone opens it for writing, and
        // nobody does so before the end of the test.
        ASSERT_EQ(::mkfifo(fifos.back().constData(), 0600), 0);
    }
    // Shared with the callbacks, as is the flag below, so that one arriving after a failed wait
    // does not write to a variable that is gone.
    auto answered = std::make_shared<int>(0);
    for (int i = 0; i < count; ++i)
        provider.lyrics(QStringLiteral("Tubo %1").arg(i), QStringLiteral("Banda"), QStringLiteral("Disco"), 210,
                        [answered](std::optional<Lyrics>) { ++*answered; });
    // Entries that are not regular files are passed over at once: the service is asked.
    EXPECT_TRUE(test::waitUntil([&] { return *answered == count; }, 10000));

    auto ran = std::make_shared<std::atomic<bool>>(false);
    // A probe: it can run only if at least one thread of the pool is free.
    QThreadPool::globalInstance()->start([ran] { *ran = true; });
    const bool painterPoolFree = test::waitUntil([&] { return ran->load(); });
    EXPECT_TRUE(painterPoolFree);
    // With every thread blocked, a fill that is split across the pool could wait for ever and hang
    // the test instead of failing it.
    if (painterPoolFree) {
        // A fill large enough for the raster engine to split across that pool.
        QImage canvas(2400, 1600, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&canvas);
        painter.fillRect(canvas.rect(), QColor(0, 0, 0, 128));
    }
    // Opening the FIFO for writing releases a reader stuck in its own open, and closing it gives
    // that reader the end of the file. With O_NONBLOCK the open fails at once when nobody is
    // reading, hence the check of the descriptor.
    for (const QByteArray &fifo : fifos) {
        // Whatever still waits on an entry is let through.
        const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }
    EXPECT_TRUE(test::waitUntil([&] { return ran->load(); }));
}

// Whatever stands in a cache entry's place is passed over at once and the service asked.
TEST_F(ProviderTest, SpecialFilesInTheCacheAreNotRead)
{
    test::ExpectedQtWarning skipped(QStringLiteral("Cached lyrics"), test::ExpectedQtWarning::Presence::Allowed);
    // A folder in an entry's place cannot be replaced by the fresh answer: the failed save says so.
    test::ExpectedQtWarning unsaved(QStringLiteral("cannot cache lyrics"), test::ExpectedQtWarning::Presence::Allowed);
    // The service has lyrics for every title, so a lookup without them can only have been held up
    // or misled by its cache entry.
    handler = [](const Request &r) {
        return r.path() == QStringLiteral("/api/get") ? Response{200, record(kLrc, 210), {}, false}
                                                     : Response{404, {}, {}, false};
    };
    // Puts one special file of each kind at the path the callback returns, which is where the
    // lookup for a track of that name will look.
    test::SpecialFiles specials([&](const char *kind) { return cacheFile(QString::fromLatin1(kind)); });
    for (const auto &special : specials.all()) {
        SCOPED_TRACE(special.kind);
        const Result r = lookup(QString::fromLatin1(special.kind));
        EXPECT_TRUE(r.lyrics.has_value());
    }
    // The lookups have all been answered by now; this also waits for their file work, so the
    // checks below see the finished saves.
    EXPECT_TRUE(IoPool::shared().waitForDone(std::chrono::seconds(10))) << "a cache read is stuck";
    // One request for each kind: none of the entries was taken for an answer.
    EXPECT_EQ(requestsTo(QStringLiteral("/api/get")), qsizetype(specials.all().size()));
    // The answers are saved in the entries' place, never through a link.
    struct stat zero {};
    ASSERT_EQ(::stat("/dev/zero", &zero), 0);
    EXPECT_TRUE(S_ISCHR(zero.st_mode)) << "the save wrote through the link to /dev/zero";
    // The target is empty because the entry is no longer a link: a regular file has taken its
    // place.
    EXPECT_EQ(QFile(cacheFile(QStringLiteral("zero"))).symLinkTarget(), QString());
    // The 31 bytes of kLrc now stand where the link that led nowhere was.
    EXPECT_EQ(QFileInfo(cacheFile(QStringLiteral("dangling"))).size(), qsizetype(strlen(kLrc)));
}
