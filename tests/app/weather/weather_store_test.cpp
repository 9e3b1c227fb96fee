/*
 * Follows a forecast from the position request through the HTTP answer and its parsing to the card
 * on the music page. A fake position source answers through the event loop, and local servers play
 * good, broken and hostile forecast services, so a refresh counts as over once `fetching` comes
 * down. `WeatherStore` keeps the last good value through ordinary failures, drops it when the
 * position is denied, and may ask again after half an hour or straight after a failure. An
 * injected clock makes those ages exact without waiting, while time limits run in real time.
 */
#include "weather/weather_store.h"
#include "platform/http.h"

#include "hostile_http_server.h"
#include "http_server.h"
#include "island/expanded_island_view.h"
#include "island/music_page.h"
#include "support/island_views_fixture.h"
#include "platform/linux/loaders/network_libraries.h"
#include "platform/location_source.h"
#include "qt_messages.h"
#include "wait.h"
#include "weather/weather_card.h"

#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using namespace velta;
using Request = test::HttpServer::Request;
using Response = test::HttpServer::Response;

namespace {

// A position service that answers each request on the next turn of the event loop.
class FakeLocation : public LocationSource {
public:
    enum class Answer { position, denied, unavailable, missing, never };
    // Read when the queued answer runs, not when the request is made, so a test can still change
    // it until the event loop turns.
    Answer answer = Answer::position;
    double latitude = 48.8566;
    double longitude = 2.3522;
    int requests = 0;

    void requestLocation(int) override
    {
        // Counted within the call, so a test can tell whether the store asked for a position
        // before any answer has arrived.
        ++requests;
        // Queued, so the store never gets its answer while it is still inside its own request.
        // Tying the call to `this` means that an answer still waiting is dropped when the source
        // is destroyed.
        QMetaObject::invokeMethod(
            this,
            [this] {
                switch (answer) {
                case Answer::position:
                    Q_EMIT located(latitude, longitude);
                    break;
                case Answer::denied:
                    Q_EMIT failed(Failure::denied);
                    break;
                case Answer::unavailable:
                    Q_EMIT failed(Failure::unavailable);
                    break;
                case Answer::missing:
                    Q_EMIT failed(Failure::missing);
                    break;
                case Answer::never:
                    break;
                }
            },
            Qt::QueuedConnection);
    }
};

// Each figure rounds to the nearest degree: 20.5 gives 21, 21.4 gives 21 and 11.6 gives 12.
const QByteArray kForecast = R"({"latitude":48.86,"current":{"time":"2026-03-10T09:00","temperature_2m":20.5,
"weather_code":3,"is_day":1},"daily":{"time":["2026-03-10"],"temperature_2m_max":[21.4],"temperature_2m_min":[11.6]}})";

TEST(Weather, DescribesEveryCodeRange)
{
    // The rows take codes at or near the ends of each range, then codes that belong to none, such
    // as 4, 58, 83 and -1, which fall back to a plain cloud. Day and night change the symbol for
    // clear and partly cloudy skies, but not for code 3. Codes 71 and 85 share a symbol and differ
    // in their text.
    struct Case {
        int code;
        bool isDay;
        const char *symbol;
        const char *text;
    } cases[] = {
        {0, true, "sun.max.fill", "Despejado"},
        {0, false, "moon.stars.fill", "Despejado"},
        {1, true, "cloud.sun.fill", "Poco nuboso"},
        {2, false, "cloud.moon.fill", "Poco nuboso"},
        {3, true, "cloud.fill", "Nublado"},
        {3, false, "cloud.fill", "Nublado"},
        {45, true, "cloud.fog.fill", "Niebla"},
        {48, false, "cloud.fog.fill", "Niebla"},
        {52, true, "cloud.drizzle.fill", "Llovizna"},
        {57, true, "cloud.drizzle.fill", "Llovizna"},
        {61, true, "cloud.rain.fill", "Lluvia"},
        {67, true, "cloud.rain.fill", "Lluvia"},
        {71, true, "cloud.snow.fill", "Nieve"},
        {77, true, "cloud.snow.fill", "Nieve"},
        {80, true, "cloud.heavyrain.fill", "Chubascos"},
        {82, true, "cloud.heavyrain.fill", "Chubascos"},
        {85, true, "cloud.snow.fill", "Chubascos de nieve"},
        {86, true, "cloud.snow.fill", "Chubascos de nieve"},
        {95, true, "cloud.bolt.rain.fill", "Tormenta"},
        {99, false, "cloud.bolt.rain.fill", "Tormenta"},
        {4, true, "cloud.fill", "Variable"},
        {50, true, "cloud.fill", "Variable"},
        {58, true, "cloud.fill", "Variable"},
        {83, true, "cloud.fill", "Variable"},
        {100, true, "cloud.fill", "Variable"},
        {-1, false, "cloud.fill", "Variable"},
    };
    for (const Case &c : cases) {
        const Weather::Description d = Weather::describe(c.code, c.isDay);
        EXPECT_EQ(d.symbol, QString::fromUtf8(c.symbol)) << c.code;
        EXPECT_EQ(d.text, QString::fromUtf8(c.text)) << c.code;
    }
}

TEST(WeatherStore, BuildsTheForecastAddressWithRoundedCoordinates)
{
    // Both coordinates go out with two decimals, 48.8566 as 48.86 and 2.3522 as 2.35, so the
    // service gets no finer position than that.
    const QUrl url = WeatherStore::forecastUrl(QUrl(QStringLiteral("https://example.test")), 48.8566, 2.3522);
    EXPECT_EQ(url.toString(), QStringLiteral("https://example.test/v1/forecast?latitude=48.86&longitude=2.35"
                                             "&current=temperature_2m,weather_code,is_day"
                                             "&daily=temperature_2m_max,temperature_2m_min&timezone=auto&forecast_days=1"));
    // Exact halves round away from zero on both sides: 0.125 gives 0.13 and -0.125 gives -0.13.
    // The double written as 1.005 lies slightly below that value, so it rounds down to 1.0.
    // Trailing zeros go, but one decimal stays, as in 90.0.
    struct Case {
        double value;
        const char *text;
    } cases[] = {{-33.865, "-33.87"}, {1.005, "1.0"}, {-0.1251, "-0.13"}, {0.125, "0.13"}, {-0.125, "-0.13"}, {90, "90.0"}};
    for (const Case &c : cases)
        EXPECT_EQ(WeatherStore::coordinateText(c.value), QString::fromLatin1(c.text)) << c.value;
}

TEST(WeatherStore, ParsesAnswersAndRejectsBrokenOnes)
{
    auto parsed = WeatherStore::parse(kForecast);
    ASSERT_TRUE(parsed);
    // The fields are the temperature, the maximum, the minimum, the code, the day flag and the
    // place. The forecast names no place, so that one stays empty.
    EXPECT_EQ(*parsed, (Weather{21, 21, 12, 3, true, std::nullopt}));

    // Builds a forecast that is valid except for the pieces passed in, so a refusal can be put
    // down to that one piece. The texts go in as raw JSON: `"\"3\""` becomes a string and `null` a
    // real null.
    auto with = [](const char *temperature, const char *code = "3", const char *isDay = "0",
                   const char *daily = R"("temperature_2m_max":[1],"temperature_2m_min":[0])") {
        return QByteArray(R"({"current":{"temperature_2m":)") + temperature + R"(,"weather_code":)" + code
               + R"(,"is_day":)" + isDay + R"(},"daily":{)" + daily + "}}";
    };
    // Halves round away from zero here as well, so -0.5 becomes -1, while -0.4 becomes 0.
    EXPECT_EQ(WeatherStore::parse(with("-0.5"))->temperature, -1);
    EXPECT_EQ(WeatherStore::parse(with("-0.4"))->temperature, 0);
    EXPECT_FALSE(WeatherStore::parse(with("20"))->isDay);
    // 70 and -100 are the last values accepted; 71 and -101 are among the broken ones below.
    EXPECT_EQ(WeatherStore::parse(with("70"))->temperature, 70);
    EXPECT_EQ(WeatherStore::parse(with("-100"))->temperature, -100);

    // A bad maximum or minimum sinks the whole answer even when the current temperature is good.
    // The nested example reaches five levels, the outer object, `current` and three arrays, where
    // a forecast needs three. 1e300 would not fit in an integer, so the range has to be checked
    // before the conversion.
    for (const QByteArray &broken : {QByteArray("no es json"), QByteArray("{}"), with("null"), with("1e300"), with("20", "3.5"),
                                     with("20", "\"3\""), with("20", "3", "0", R"("temperature_2m_max":[],"temperature_2m_min":[0])"),
                                     with("20", "3", "0", R"("temperature_2m_max":[1])"),
                                     with("20", "3", "0", R"("temperature_2m_max":[null],"temperature_2m_min":[0])"),
                                     // past any air temperature measured
                                     with("2e9"), with("71"), with("-101"),
                                     with("20", "3", "0", R"("temperature_2m_max":[2e9],"temperature_2m_min":[0])"),
                                     // nested past what a forecast needs
                                     QByteArray(R"({"current":{"temperature_2m":1,"weather_code":0,"is_day":1,"x":[[[1]]]},"daily":{"temperature_2m_max":[1],"temperature_2m_min":[0]}})"),
                                     QByteArray(200000, '[')})
        EXPECT_FALSE(WeatherStore::parse(broken)) << broken.constData();
}

class WeatherStoreTest : public ::testing::Test {
protected:
    WeatherStoreTest()
        : server([this](const Request &request) {
            // The request is noted first and `answering` runs next, both before the response is
            // handed over. `response` is read afresh for each request, so a test can change the
            // service's behaviour between refreshes.
            requests.append(request);
            if (answering)
                answering();
            return response;
        })
    {
        makeStore();
    }

    void makeStore()
    {
        auto fake = std::make_unique<FakeLocation>();
        // The store takes ownership of the source, so its address is kept for the tests before the
        // move. It is valid only as long as that store lives: a new store or a reset ends it.
        location = fake.get();
        // The clock is a lambda over `now`, so moving that member ages the last fetch at once.
        // Assigning here also destroys the previous store, along with any request it had under
        // way.
        store = std::make_unique<WeatherStore>(std::move(fake), QUrl(server.baseUrl()), [this] { return now; }, nullptr,
                                               1000, 400);
    }

    bool refreshed()
    {
        // Starting a refresh raises `fetching` within the call, so the wait cannot slip past
        // before it begins. True means that nothing is being fetched any more: the refresh may
        // have failed, or may not have been due at all.
        store->refreshIfNeeded();
        return test::waitUntil([&] { return !store->fetching(); });
    }

    // The continuous clock: the wall clock plays no part in the refresh age.
    ContinuousClock::time_point now{std::chrono::hours(5)};
    // The members the server's handler uses are declared before the server, so they exist when it
    // starts and outlast it. The store comes last and goes first, while its server is still there.
    Response response{200, kForecast, {{"Content-Type", "application/json"}}};
    QList<Request> requests;
    std::function<void()> answering; // runs as each request is answered
    test::HttpServer server;
    // Borrowed from `store`, which owns it.
    FakeLocation *location;
    std::unique_ptr<WeatherStore> store;
};

TEST_F(WeatherStoreTest, FetchesOnceInHalfAnHourAfterASuccess)
{
    ASSERT_TRUE(refreshed());
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].path(), QStringLiteral("/v1/forecast"));
    EXPECT_EQ(requests[0].query(QStringLiteral("latitude")), QStringLiteral("48.86"));
    ASSERT_TRUE(store->weather());
    EXPECT_EQ(store->weather()->temperature, 21);
    EXPECT_FALSE(store->weather()->place);
    // The stamp comes from the injected clock, so it can be compared exactly.
    EXPECT_EQ(store->lastFetch(), now);

    // 1799 s is one second short of the half hour. Neither a fetch nor a position request may
    // start, and since nothing starts, both can be checked without waiting.
    now += std::chrono::seconds(1799);
    store->refreshIfNeeded();
    EXPECT_FALSE(store->fetching());
    EXPECT_EQ(location->requests, 1);

    // At exactly 1800 s the value is old enough, so the limit itself counts as due.
    now += std::chrono::seconds(1);
    ASSERT_TRUE(refreshed());
    EXPECT_EQ(requests.size(), 2);
}

TEST_F(WeatherStoreTest, AFailureKeepsTheValueAndTheNextRefreshTriesAtOnce)
{
    ASSERT_TRUE(refreshed());
    const auto shown = store->weather();
    // An hour makes the first case due. The clock then stands still, so the later cases run only
    // because a failure does not count as a fetch.
    now += std::chrono::seconds(3600);

    // The 500 comes with a perfectly good forecast, so the status alone has to sink it. The last
    // case copies the good response before the loop changes it, leaving the position as the only
    // thing that fails.
    struct Case {
        const char *name;
        Response response;
        FakeLocation::Answer location;
    } cases[] = {
        {"status 500", {500, kForecast, {}}, FakeLocation::Answer::position},
        {"empty daily lists",
         {200, R"({"current":{"temperature_2m":1,"weather_code":0,"is_day":1},"daily":{"temperature_2m_max":[],"temperature_2m_min":[]}})", {}},
         FakeLocation::Answer::position},
        {"no position", response, FakeLocation::Answer::unavailable},
    };
    for (const Case &c : cases) {
        response = c.response;
        location->answer = c.location;
        const int before = location->requests;
        ASSERT_TRUE(refreshed()) << c.name;
        EXPECT_EQ(location->requests, before + 1) << c.name;
        EXPECT_EQ(store->weather(), shown) << c.name;
        // The stamp still belongs to the first success, one hour back. Had a failure moved it, the
        // next opening would wait half an hour for nothing.
        EXPECT_EQ(store->lastFetch(), now - std::chrono::hours(1)) << c.name;
    }
}

TEST_F(WeatherStoreTest, RefusedLocationRemovesTheWeather)
{
    ASSERT_TRUE(refreshed());
    ASSERT_TRUE(store->weather());
    // Without the hour the refresh would not be due, and the denial would never reach the store.
    now += std::chrono::seconds(3600);
    // A denial differs from an unavailable position, which keeps the old value on show: here the
    // weather has to go.
    location->answer = FakeLocation::Answer::denied;
    ASSERT_TRUE(refreshed());
    EXPECT_FALSE(store->weather());
}

TEST_F(WeatherStoreTest, AHungServerEndsWithinTheTimeLimitAndOneRequestAtATime)
{
    response.hang = true;
    store->refreshIfNeeded();
    // The first refresh is still under way, so the second must neither ask for another position
    // nor queue one.
    store->refreshIfNeeded();
    EXPECT_EQ(location->requests, 1);
    EXPECT_TRUE(store->fetching());
    EXPECT_TRUE(test::waitUntil([&] { return !store->fetching(); }, 3000));
    EXPECT_FALSE(store->weather());
    // No fetch has ever succeeded, so there is no stamp and the next opening can try straight
    // away.
    EXPECT_FALSE(store->lastFetch());
}

// The store may go away (the app quits) with its forecast under way, or with a failure
// on its way to the reply: the request ends there, and the dying store reports nothing.
TEST_F(WeatherStoreTest, DestroyedWithARequestUnderWayItEndsItSilently)
{
    QObject listener;
    int heard = 0;
    auto startWatched = [&] {
        // The listeners are connected after the refresh has started, so the change to `fetching`
        // at its start is not counted. From then on, a signal heard can only come from the answer
        // or from the store's end.
        makeStore();
        store->refreshIfNeeded();
        for (auto changed : {&WeatherStore::fetchingChanged, &WeatherStore::weatherChanged})
            QObject::connect(store.get(), changed, &listener, [&] { ++heard; });
    };

    {
        SCOPED_TRACE("forecast under way");
        response.hang = true;
        startWatched();
        // The position is delivered through the event loop, which has not run yet, so no request
        // of this store can be in the count. One more request than this means that the forecast
        // has reached the server and hangs there.
        const qsizetype asked = requests.size();
        ASSERT_TRUE(test::waitUntil([&] { return requests.size() > asked; }));
        store.reset();
    }
    // Destroyed right after a failing answer left the server: the network thread reads it
    // before or after it learns of the end, so this runs often, with small pauses, for
    // both orders to come up.
    response = Response{500, "no", {}};
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        // Runs inside the server's handler, before the failing response is handed over. The zero
        // timer puts the destruction off to a later turn of the event loop, so the answer can
        // leave first.
        answering = [&, i] {
            QTimer::singleShot(0, [&, i] {
                // Pauses of 0 to 4 ms, each used twice over the ten rounds, hold up this thread
                // while the network thread goes on reading.
                QThread::usleep((i % 5) * 1000);
                store.reset();
            });
        };
        startWatched();
        ASSERT_TRUE(test::waitUntil([&] { return !store; }));
    }
    answering = nullptr;
    // Whatever the network thread still had queued arrives meanwhile.
    QTest::qWait(50);
    // The count covers the hanging request and all ten rounds together.
    EXPECT_EQ(heard, 0);
}

// A forecast server that answers with headers and then streams its body forever, in
// pieces, until the client goes away; counts what it has sent.
class StreamingServer : public QObject {
public:
    StreamingServer(QByteArray head, QByteArray piece, int intervalMs)
        : m_head(std::move(head))
        , m_piece(std::move(piece))
    {
        // No port is given, so the system picks a free one and `baseUrl` reads it back.
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                // Only the latest connection is kept, and the timer writes to that one alone.
                m_socket = socket;
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    // The request is not parsed: its first bytes bring out the headers and
                    // whatever follows is read and dropped. The flag belongs to the server, not
                    // the connection, so the headers go out once in its lifetime.
                    if (!m_answered) {
                        m_answered = true;
                        socket->write(m_head);
                    }
                });
            }
        });
        m_timer.setInterval(intervalMs);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            // Keeps a little ahead of the client, as a fast server would.
            if (m_socket && m_answered && m_socket->state() == QAbstractSocket::ConnectedState &&
                m_socket->bytesToWrite() < 4 * m_piece.size()) {
                // A new piece is written only while fewer than four wait in the socket. For 64 KiB
                // pieces that keeps the backlog near 256 KiB, so memory stays bounded and `sent`
                // keeps close to what the client has really taken in.
                m_socket->write(m_piece);
                m_sent += m_piece.size();
            }
        });
        m_timer.start();
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    qint64 sent() const { return m_sent; }
    // False as well while no client has come yet, so a true result proves that there was a
    // connection and that it ended.
    bool clientGone() const { return m_socket && m_socket->state() != QAbstractSocket::ConnectedState; }

private:
    QTcpServer m_server;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_head;
    QByteArray m_piece;
    QTimer m_timer;
    bool m_answered = false;
    qint64 m_sent = 0;
};

// A server that never stops sending (a fast one past the size cap, a trickling one past
// the deadline, one that announces a huge body) ends the request: `fetching` comes down,
// the connection is dropped and nothing is shown.
TEST(WeatherStoreHostile, AnEndlessAnswerEndsAtTheSizeCapOrTheDeadline)
{
    const QByteArray open = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
    // Spaces may lawfully precede a JSON value, so nothing in that stream is an error that could
    // end it early. One byte every 20 ms is about 50 bytes a second, far too slow to reach a size
    // cap, so there only the deadline helps. The announced length of 4000000000 is more than a
    // signed 32 bit number can hold.
    const struct {
        const char *what;
        QByteArray head;
        QByteArray piece;
        int intervalMs;
    } cases[] = {
        {"spaces, fast", open, QByteArray(64 * 1024, ' '), 1},
        {"brackets, fast", open, QByteArray(64 * 1024, '['), 1},
        {"one byte at a time", open, QByteArray(" "), 20},
        {"a huge announced body", "HTTP/1.1 200 OK\r\nContent-Length: 4000000000\r\n\r\n", QByteArray(1024, ' '), 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StreamingServer server(c.head, c.piece, c.intervalMs);
        auto location = std::make_unique<FakeLocation>();
        // A transfer timeout of 1 s would never fire while bytes keep coming.
        WeatherStore store(std::move(location), QUrl(server.baseUrl()), {}, nullptr, 1000, 1000);
        store.refreshIfNeeded();
        // Raised within the call, so the next wait is for a real request to end.
        ASSERT_TRUE(store.fetching());
        ASSERT_TRUE(test::waitUntil([&] { return !store.fetching(); }, 8000)) << "sent " << server.sent();
        EXPECT_FALSE(store.weather());
        // The server learns of the closing through its own socket and the event loop, which can be
        // a little after `fetching` comes down.
        EXPECT_TRUE(test::waitUntil([&] { return server.clientGone(); }, 3000)) << "the connection stays open";
        EXPECT_LT(server.sent(), 64 * 1024 * 1024) << "the whole stream was taken in";
    }
}

// Whatever a broken or hostile forecast service does, the refresh ends within its limits
// with nothing shown and the connection closed; one that asks to be left alone is not
// asked again at the next opening.
TEST(WeatherStoreHostile, EveryHostileAnswerEndsWithinItsLimits)
{
    using Hostile = test::HostileHttpServer;
    const struct {
        const char *what;
        Hostile::Behaviour behaviour;
        // Counts what reaches the server over two openings. A plain failure is asked again, which
        // makes 2. In the redirect loop each opening costs the first request plus the redirects
        // allowed. A redirect to a file adds none, since it is not fetched from this server. After
        // a 429 the second opening stays quiet, which makes 1.
        int requestsAfterTwoRefreshes;
    } cases[] = {
        {"endless", {Hostile::Kind::endless}, 2},
        {"2 GB announced", {Hostile::Kind::hugeLength}, 2},
        {"gzip bomb", {Hostile::Kind::gzipBomb}, 2},
        {"trickle", {Hostile::Kind::trickle, 200, kForecast, {}, 50}, 2},
        {"silent", {Hostile::Kind::silent}, 2},
        {"redirect loop", {Hostile::Kind::redirectLoop}, 2 * (1 + HttpRequest::maxRedirects)},
        {"redirect to a file", {Hostile::Kind::redirectToFile}, 2},
        {"deep", {Hostile::Kind::answer, 200, Hostile::deepJson(200000)}, 2},
        {"two billion degrees", {Hostile::Kind::answer, 200, QByteArray(kForecast).replace("20.5", "2e9")}, 2},
        {"too many requests", {Hostile::Kind::answer, 429, "{}", {{"Retry-After", "120"}}}, 1},
        {"server error", {Hostile::Kind::answer, 500, "{}"}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The path is ignored, so a redirected request meets the same behaviour again. That is
        // what closes the loop.
        Hostile server([&](const QString &) { return c.behaviour; });
        // The clock stands still for both openings, so the 120 s asked for by the 429 cannot run
        // out between them. A second request in the other cases can then only come from the rule
        // that a failure may be retried at once.
        const ContinuousClock::time_point now{std::chrono::hours(5)};
        WeatherStore store(std::make_unique<FakeLocation>(), QUrl(server.baseUrl()), [&] { return now; }, nullptr, 1000,
                           1500);
        for (int opening = 0; opening < 2; ++opening) {
            store.refreshIfNeeded();
            ASSERT_TRUE(test::waitUntil([&] { return !store.fetching(); }, 10000));
            EXPECT_FALSE(store.weather());
        }
        EXPECT_EQ(server.requests().size(), c.requestsAfterTwoRefreshes);
        EXPECT_TRUE(test::waitUntil([&] { return server.openConnections() == 0; }, 5000)) << "a connection stays open";
    }
}

TEST(WeatherCard, TextsWithAndWithoutAPlace)
{
    // Without a place the title is the sky's description, and the detail sets the two temperatures
    // apart with two spaces.
    Weather w{-3, 21, -12, 3, true, std::nullopt};
    EXPECT_EQ(WeatherCard::title(w), QStringLiteral("Nublado"));
    EXPECT_EQ(WeatherCard::detail(w), QStringLiteral("Máx. 21°  Mín. -12°"));
    EXPECT_EQ(WeatherCard::temperatureText(w), QStringLiteral("-3°"));
    // With a place the title becomes its name, and the description moves to the front of the
    // detail with single spaces between the temperatures. The tags have to come through letter for
    // letter, as plain text.
    w.place = QStringLiteral("<b>Lugar</b>");
    EXPECT_EQ(WeatherCard::title(w), QStringLiteral("<b>Lugar</b>"));
    EXPECT_EQ(WeatherCard::detail(w), QStringLiteral("Nublado · Máx. 21° Mín. -12°"));
}

TEST(WeatherCard, DrawsTheSymbolInItsColoursAndTheTextsInWhite)
{
    // Code 0 by day picks the sun symbol, the one whose yellow is looked for below.
    WeatherCard card(Weather{21, 24, 12, 0, true, std::nullopt});
    card.resize(280, 48);
    QImage image(card.size(), QImage::Format_ARGB32_Premultiplied);
    // A new image holds undefined pixels and the card is drawn over them; black makes sure that
    // every bright pixel found was drawn by the card.
    image.fill(Qt::black);
    card.render(&image);

    // The sun's yellow in the symbol frame on the left.
    bool yellow = false;
    for (int x = 0; x < 40; ++x)
        for (int y = 0; y < 48; ++y) {
            const QColor c = image.pixelColor(x, y);
            // The low blue is what tells the yellow from white, which would pass the red and green
            // limits too.
            yellow |= c.red() > 200 && c.green() > 160 && c.blue() < 80;
        }
    EXPECT_TRUE(yellow);
    // White text beside it and the large temperature on the right.
    auto whiteIn = [&](int x0, int x1) {
        // Counts bright pixels in the columns from `x0` up to but not including `x1`, over the
        // full height of the card. Softened edges below the limit do not count.
        int n = 0;
        for (int x = x0; x < x1; ++x)
            for (int y = 0; y < 48; ++y)
                n += image.pixelColor(x, y).lightness() > 200;
        return n;
    };
    EXPECT_GT(whiteIn(52, 120), 10);
    EXPECT_GT(whiteIn(220, 280), 20);
    EXPECT_EQ(whiteIn(140, 200), 0); // the gap between them
}

class WeatherOnTheMusicPage : public test::IslandViewsFixture {};

TEST_F(WeatherOnTheMusicPage, OpeningTheIslandWithoutATrackShowsTheCardOnceAForecastArrives)
{
    test::HttpServer server([](const Request &) { return Response{200, kForecast, {}}; });
    auto fake = std::make_unique<FakeLocation>();
    // Declared after the server and before the controller and the view, so the view that shows the
    // weather goes first and the server last.
    WeatherStore weather(std::move(fake), QUrl(server.baseUrl()));
    context.pages = IslandPages::standard();
    IslandController controller{sources(&weather), modules, prefs, pointer, NotchMetrics{190, 24, false},
                                IslandState::expanded};
    ExpandedIslandView view(controller, context, 10);
    view.resize(326, 176);
    auto *page = qobject_cast<MusicPage *>(view.pageWidget());
    ASSERT_NE(page, nullptr);
    // Building the view is not enough to bring up the card; the wait below covers the position,
    // the request and the parsing that follow `show`.
    EXPECT_FALSE(page->showsWeather());

    view.show(); // coming on screen without a track asks for the weather
    ASSERT_TRUE(test::waitUntil([&] { return page->showsWeather(); }));
    auto *card = page->findChild<WeatherCard *>();
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->isVisible());
    // The card has to hold the very value in the store, not just a similar text.
    EXPECT_EQ(card->weather(), *weather.weather());
    EXPECT_EQ(WeatherCard::title(card->weather()), QStringLiteral("Nublado"));
}

// A missing component of Velta's (the position's, the network's) is told in the card's
// place instead of nothing ever showing.
TEST_F(WeatherOnTheMusicPage, WithoutAComponentTheCardSaysWhichIsMissing)
{
    test::HttpServer server([](const Request &) { return Response{200, kForecast, {}}; });
    QTemporaryDir emptyFolder;
    // The two cases stop at different points. A missing position source ends the refresh before
    // any forecast is wanted; with a position at hand, the network libraries are the next thing
    // needed and are not found.
    const struct {
        const char *what;
        FakeLocation::Answer location;
        QString message;
    } cases[] = {
        {"the position's", FakeLocation::Answer::missing, LocationSource::missingMessage},
        {"the network's", FakeLocation::Answer::position, NetworkLibraries::missingMessage()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Points the component lookup at an empty folder before the store is made. It is set for
        // both cases, though the first one already fails at the position.
        qputenv("VELTA_PLUGINS", emptyFolder.path().toUtf8());
        // The warning is allowed, not required, because the position case may end without ever
        // trying to load the network libraries.
        test::ExpectedQtWarning missing(QStringLiteral("did not load"), test::ExpectedQtWarning::Presence::Allowed);
        auto fake = std::make_unique<FakeLocation>();
        fake->answer = c.location;
        WeatherStore weather(std::move(fake), QUrl(server.baseUrl()));
        context.pages = IslandPages::standard();
        IslandController controller{sources(&weather), modules, prefs, pointer, NotchMetrics{190, 24, false},
                                    IslandState::expanded};
        ExpandedIslandView view(controller, context, 10);
        view.resize(326, 176);
        auto *page = qobject_cast<MusicPage *>(view.pageWidget());
        ASSERT_NE(page, nullptr);
        view.show();
        // The card also appears for a problem, so `showsWeather` alone does not mean that a
        // forecast has arrived.
        ASSERT_TRUE(test::waitUntil([&] { return page->showsWeather(); }, 10000));
        auto *card = page->findChild<WeatherCard *>();
        ASSERT_NE(card, nullptr);
        EXPECT_TRUE(card->isVisible());
        EXPECT_EQ(card->problem(), c.message);
        // The same text serves as the accessible name, so a screen reader announces the missing
        // component too.
        EXPECT_EQ(card->accessibleName(), c.message);
        // The server would have given a good forecast, so an empty list proves that the refresh
        // stopped before the network in both cases.
        EXPECT_TRUE(server.requests().isEmpty());
        // The variable belongs to the whole process, so it is cleared before other tests look for
        // the components.
        qunsetenv("VELTA_PLUGINS");
    }
}

} // namespace
