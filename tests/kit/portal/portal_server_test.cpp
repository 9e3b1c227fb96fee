#include "portal/portal_server.h"

#include "portal/base64.h"
#include "portal/portal_client.h"
#include "portal/portal_connection.h"
#include "portal/portal_error.h"
#include "portal/portal_files.h"
#include "portal/portal_security.h"
#include "delay_proxy.h"
#include "portal_test_support.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <future>
#include <poll.h>
#include <asio/write.hpp>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using namespace velta::portal;
using namespace velta::portal::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const Bytes transferKey(32, 0x5A);
const std::string macName = "Mesa de pruebas";
constexpr std::string_view fileOk = "Guardado en Descargas › Velta Portal";
constexpr std::string_view textOk = "Copiado en el portapapeles del ordenador";
constexpr std::string_view damaged = "El archivo llegó dañado.";
constexpr std::string_view invalidData = "Datos no válidos.";
constexpr std::string_view notWritten = "No se pudo escribir en el ordenador.";
constexpr std::string_view notStored = "No se pudo guardar en el ordenador.";

Bytes randomBytes(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    return bytes;
}

void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The server's private folder of partial files: ".velta-portal-" and six characters.
bool isScratchFolder(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    return entry.is_directory() && name.starts_with(".velta-portal-") && name.size() == 20;
}

// What a folder holds, but for the server's private folder.
std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (!isScratchFolder(entry)) found.push_back(entry.path());
    }
    return found;
}

// What the server told its owner.
struct Recorder {
    std::mutex lock;
    std::vector<PortalDelivery> deliveries;
    std::vector<double> progress;
    std::vector<PortalResult> failures;
    std::vector<std::string> paired;
    int closed = 0;
    std::vector<std::string> order;

    void attach(PortalServer& server) {
        server.setOnDelivery([this](const PortalDelivery& delivery) {
            const std::lock_guard guard(lock);
            deliveries.push_back(delivery);
        });
        server.setOnProgress([this](const PortalOffer&, double fraction) {
            const std::lock_guard guard(lock);
            progress.push_back(fraction);
        });
        server.setOnTransferFailed([this](const PortalOffer&, const PortalResult& result) {
            const std::lock_guard guard(lock);
            failures.push_back(result);
        });
        server.setOnPaired([this](const std::string& device) {
            const std::lock_guard guard(lock);
            paired.push_back(device);
            order.push_back("paired");
        });
        server.setOnPairingClosed([this] {
            const std::lock_guard guard(lock);
            ++closed;
            order.push_back("closed");
        });
    }
    int closedCount() {
        const std::lock_guard guard(lock);
        return closed;
    }
};

class PortalServerTest : public testing::Test {
protected:
    void SetUp() override {
        if (const char* tmp = std::getenv("TMPDIR")) originalTmp = tmp;
        std::string pattern = (fs::temp_directory_path() / "velta-server-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // The server's partial files go below the test's own folder.
        fs::create_directories(root / "tmp");
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
        folder = root / "Descargas" / "Velta Portal";
        thread = std::thread([this] { io.run(); });
    }

    void TearDown() override {
        if (server) server->stop();
        server.reset();
        guard.reset();
        thread.join();
        std::error_code ignored;
        fs::remove_all(root, ignored);
        if (originalTmp) ::setenv("TMPDIR", originalTmp->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

    PortalServer::Limits limits() {
        PortalServer::Limits result;
        result.address = asio::ip::address_v4::loopback();
        result.handshake = 1500ms;
        result.idle = 3000ms;
        return result;
    }

    void startServer(PortalServer::Limits serverLimits) {
        server = PortalServer::create(io.get_executor(), transferKey, folder, macName, serverLimits);
        recorder.attach(*server);
        await(server->start(false));
    }
    void startServer() { startServer(limits()); }

    template <class T>
    T await(asio::awaitable<T> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }

    std::vector<PortalEndpoint> here() { return {loopback(*server->port())}; }

    PortalResult sendFile(const fs::path& file, PortalKind kind = PortalKind::file,
                          std::function<void(double)> progress = {}) {
        PortalClient client("Teléfono de prueba");
        return await(client.send(PortalClient::Item(file, std::nullopt, kind), here(), transferKey,
                                 PortalTransition::ink, 1, std::move(progress)));
    }

    // A connection that sends whatever a test writes.
    std::shared_ptr<PortalConnection> rawConnection(const Bytes& key, std::uint16_t port) {
        return await(PortalConnection::race(
            {loopback(port)}, [key] { return PortalSecurity::clientContext(key, PortalSecurity::identity); }, 5));
    }

    PortalResult answer(PortalConnection& connection) {
        const PortalFrame frame = await(connection.receive());
        const auto* result = std::get_if<PortalResult>(&frame.payload());
        if (result == nullptr) throw std::runtime_error("not a result");
        return *result;
    }

    static PortalOffer offerFor(const Bytes& content, std::string name = "nota.txt",
                                PortalKind kind = PortalKind::file) {
        PortalOffer offer;
        offer.id = PortalClient::newId();
        offer.name = std::move(name);
        offer.kind = kind;
        offer.size = static_cast<std::int64_t>(content.size());
        offer.sha256 = PortalSecurity::sha256(content);
        offer.device = "Teléfono de prueba";
        return offer;
    }

    void send(PortalConnection& connection, PortalFrame frame) { await(connection.send(frame)); }

    std::optional<std::string> originalTmp;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
    fs::path root;
    fs::path folder;
    std::shared_ptr<PortalServer> server;
    Recorder recorder;
};

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

TEST_F(PortalServerTest, DeliversAFileAndATextWithProgress) {
    startServer();
    const Bytes content = randomBytes(3 * PortalFrame::chunkSize + 1000);
    writeFile(root / "foto.jpg", content);
    std::vector<double> sent;
    const PortalResult result = sendFile(root / "foto.jpg", PortalKind::photo, [&](double f) { sent.push_back(f); });
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, fileOk);
    EXPECT_EQ(sent.back(), 1.0);

    const std::string text = "Hola, ¿qué tal? ñandú";
    writeFile(root / "texto", bytesOf(text));
    const PortalResult textResult = sendFile(root / "texto", PortalKind::text);
    EXPECT_TRUE(textResult.ok);
    EXPECT_EQ(textResult.message, textOk);

    const std::lock_guard lock(recorder.lock);
    ASSERT_EQ(recorder.deliveries.size(), 2u);
    const auto* file = std::get_if<PortalDelivery::File>(&recorder.deliveries[0].value);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->url, folder / "foto.jpg");
    EXPECT_EQ(file->offer.kind, PortalKind::photo);
    EXPECT_EQ(readFile(file->url), content);
    const auto* delivered = std::get_if<PortalDelivery::Text>(&recorder.deliveries[1].value);
    ASSERT_NE(delivered, nullptr);
    EXPECT_EQ(delivered->content, text);
    EXPECT_EQ(entries(folder).size(), 1u); // text never touches the folder

    // Progress rises in steps of more than 1 % and ends with 1 for each transfer.
    ASSERT_GE(recorder.progress.size(), 2u);
    EXPECT_EQ(recorder.progress.back(), 1.0);
    EXPECT_DOUBLE_EQ(recorder.progress.front(), static_cast<double>(PortalFrame::chunkSize) / static_cast<double>(content.size()));
    EXPECT_TRUE(recorder.failures.empty());
    // Partial files live in a private folder and are gone afterwards.
    struct stat info {};
    ASSERT_EQ(::stat(server->scratch().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(entries(server->scratch()).empty());
}

TEST_F(PortalServerTest, AnEmptyFileIsDeliveredWithoutProgress) {
    startServer();
    writeFile(root / "vacío.txt", {});
    std::vector<double> sent;
    EXPECT_TRUE(sendFile(root / "vacío.txt", PortalKind::file, [&](double f) { sent.push_back(f); }).ok);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(recorder.progress.empty());
    EXPECT_EQ(readFile(folder / "vacío.txt"), Bytes{});
}

TEST_F(PortalServerTest, AnotherKeyIsUnpaired) {
    startServer();
    writeFile(root / "a.txt", bytesOf("x"));
    PortalClient client("Otro");
    int retried = 0; // each attempt that failed and may be retried reports 0
    try {
        await(client.send(PortalClient::Item(root / "a.txt", std::nullopt, PortalKind::file), here(), Bytes(32, 1),
                          PortalTransition::ink, 3, [&](double) { ++retried; }));
        FAIL() << "sent with another key";
    } catch (const PortalError& error) {
        EXPECT_EQ(error.code(), PortalError::Code::unpaired);
    }
    EXPECT_EQ(retried, 0);
    EXPECT_TRUE(recorder.deliveries.empty());
}

TEST_F(PortalServerTest, DamagedTransfersLeaveNothingBehind) {
    startServer();
    const Bytes content = randomBytes(70000);
    struct Case {
        const char* what;
        std::function<void(PortalOffer&)> change;
        Bytes sent;
    };
    const std::vector<Case> cases = {
        {"upper-case digest", [](PortalOffer& o) { for (char& c : o.sha256) c = static_cast<char>(std::toupper(c)); }, content},
        {"fewer bytes", [](PortalOffer&) {}, Bytes(content.begin(), content.end() - 1)},
        {"size differs", [](PortalOffer& o) { o.size += 1; }, content},
        {"more bytes than announced", [](PortalOffer& o) { o.size = 10; }, content},
        {"digest of other bytes", [](PortalOffer& o) { o.sha256 = PortalSecurity::sha256(bytesOf("z")); }, content},
        {"empty digest", [](PortalOffer& o) { o.sha256.clear(); }, content},
        {"digest cut short", [](PortalOffer& o) { o.sha256.resize(16); }, content},
    };
    auto connection = rawConnection(transferKey, *server->port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PortalOffer offer = offerFor(content);
        c.change(offer);
        send(*connection, PortalFrame::offer(offer));
        send(*connection, PortalFrame::chunk(Bytes(c.sent.begin(), c.sent.begin() + 40000)));
        send(*connection, PortalFrame::chunk(Bytes(c.sent.begin() + 40000, c.sent.end())));
        send(*connection, PortalFrame::end());
        const PortalResult result = answer(*connection);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, damaged);
        EXPECT_EQ(result.id, offer.id);
    }
    EXPECT_TRUE(entries(folder).empty());
    EXPECT_TRUE(waitFor([&] { return entries(server->scratch()).empty(); }));
    EXPECT_TRUE(recorder.deliveries.empty());
    const std::lock_guard lock(recorder.lock);
    EXPECT_EQ(recorder.failures.size(), cases.size());
}

TEST_F(PortalServerTest, ASecondOfferMidTransferAndStrayFramesKeepTheConnectionUsable) {
    startServer();
    auto connection = rawConnection(transferKey, *server->port());
    // Stray frames while idle are dropped.
    send(*connection, PortalFrame::result(PortalResult{PortalClient::newId(), true, "x"}));
    send(*connection, PortalFrame::pairRequest(PortalPairRequest{"x"}));
    send(*connection, PortalFrame::chunk(bytesOf("suelto")));
    send(*connection, PortalFrame::end());

    const Bytes first = bytesOf("primero");
    const Bytes second = bytesOf("segundo");
    const PortalOffer a = offerFor(first, "a.txt");
    const PortalOffer b = offerFor(second, "b.txt");
    send(*connection, PortalFrame::offer(a));
    send(*connection, PortalFrame::chunk(first));
    send(*connection, PortalFrame::offer(b));
    send(*connection, PortalFrame::chunk(second));
    send(*connection, PortalFrame::end());
    const PortalResult interrupted = answer(*connection);
    EXPECT_EQ(interrupted.id, a.id);
    EXPECT_EQ(interrupted.message, invalidData);

    const PortalOffer c = offerFor(second, "c.txt");
    send(*connection, PortalFrame::offer(c));
    send(*connection, PortalFrame::chunk(second));
    send(*connection, PortalFrame::end());
    const PortalResult done = answer(*connection);
    EXPECT_EQ(done.id, c.id);
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(entries(folder), std::vector<fs::path>{folder / "c.txt"});
}

TEST_F(PortalServerTest, TextMustBeValidUtf8AndOfBoundedSize) {
    startServer();
    auto connection = rawConnection(transferKey, *server->port());
    const Bytes broken = {'h', 'o', 0xC3, 0x28, 'a'};
    send(*connection, PortalFrame::offer(offerFor(broken, "t", PortalKind::text)));
    send(*connection, PortalFrame::chunk(broken));
    send(*connection, PortalFrame::end());
    EXPECT_EQ(answer(*connection).message, invalidData);

    PortalOffer huge = offerFor({}, "t", PortalKind::text);
    huge.size = PortalServer::maxText + 1;
    send(*connection, PortalFrame::offer(huge));
    EXPECT_EQ(answer(*connection).message, "El texto es demasiado largo."); // answered before any byte
    EXPECT_TRUE(recorder.deliveries.empty());
}

TEST_F(PortalServerTest, AWriteFailureIsAnsweredAndTheNextOfferWorks) {
    startServer();
    const Bytes big = randomBytes(3 * PortalFrame::chunkSize);
    const Bytes small = bytesOf("cabe");
    // Root ignores permissions, but not a file-size limit.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    const rlimit limit{PortalFrame::chunkSize, original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    struct Restore {
        rlimit value;
        ~Restore() { ::setrlimit(RLIMIT_FSIZE, &value); }
    } restore{original};

    auto connection = rawConnection(transferKey, *server->port());
    send(*connection, PortalFrame::offer(offerFor(big, "grande.bin")));
    for (std::size_t at = 0; at < big.size(); at += PortalFrame::chunkSize) {
        send(*connection, PortalFrame::chunk(Bytes(big.begin() + static_cast<long>(at),
                                                   big.begin() + static_cast<long>(at + PortalFrame::chunkSize))));
    }
    send(*connection, PortalFrame::end());
    EXPECT_EQ(answer(*connection).message, notWritten);

    send(*connection, PortalFrame::offer(offerFor(small, "pequeño.txt")));
    send(*connection, PortalFrame::chunk(small));
    send(*connection, PortalFrame::end());
    EXPECT_TRUE(answer(*connection).ok);
    EXPECT_EQ(entries(folder), std::vector<fs::path>{folder / "pequeño.txt"});
    EXPECT_TRUE(waitFor([&] { return entries(server->scratch()).empty(); }));
}

TEST_F(PortalServerTest, AFolderThatCannotBeMadeIsNotStoredAndRetried) {
    fs::create_directories(root / "Descargas");
    writeFile(folder, bytesOf("un archivo donde iría la carpeta"));
    startServer();
    writeFile(root / "a.txt", bytesOf("x"));
    PortalClient client("Teléfono");
    std::vector<double> progress;
    const auto started = std::chrono::steady_clock::now();
    try {
        await(client.send(PortalClient::Item(root / "a.txt", "a.txt", PortalKind::file), here(), transferKey,
                          PortalTransition::ink, 2, [&](double f) { progress.push_back(f); }));
        FAIL() << "stored into a file";
    } catch (const PortalError& error) {
        EXPECT_EQ(error.code(), PortalError::Code::rejected);
        EXPECT_EQ(error.errorDescription(), notStored);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s); // one wait between two attempts
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 0.0), 2);
}

bool hasScratch(const fs::path& place) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(place, ec)) {
        if (isScratchFolder(entry)) return true;
    }
    return false;
}

// The receive folder deleted, moved away, or replaced by a link between sends: every send
// is still delivered, the private folder is made again beside the new folder, and none is
// left behind in a folder that was moved.
TEST_F(PortalServerTest, TheReceiveFolderMayGoOrMoveBetweenSends) {
    startServer();
    writeFile(root / "a.txt", bytesOf("contenido"));
    auto deliveredTo = [&](const fs::path& place, const std::string& name) {
        const PortalResult result = sendFile(root / "a.txt");
        EXPECT_TRUE(result.ok) << result.message;
        return readFile(place / name) == bytesOf("contenido");
    };
    EXPECT_TRUE(deliveredTo(folder, "a.txt"));
    EXPECT_TRUE(hasScratch(folder));

    fs::remove_all(folder);
    EXPECT_TRUE(deliveredTo(folder, "a.txt"));
    EXPECT_TRUE(hasScratch(folder));

    const fs::path moved = root / "Descargas" / "Movida";
    fs::rename(folder, moved);
    EXPECT_TRUE(deliveredTo(folder, "a.txt"));
    EXPECT_FALSE(hasScratch(moved)) << "the moved folder keeps no private folder";
    EXPECT_TRUE(fs::exists(moved / "a.txt"));

    const fs::path elsewhere = root / "otra";
    fs::create_directories(elsewhere);
    fs::remove_all(folder);
    fs::create_directory_symlink(elsewhere, folder);
    EXPECT_TRUE(deliveredTo(elsewhere, "a.txt"));
    const std::lock_guard lock(recorder.lock);
    EXPECT_EQ(recorder.deliveries.size(), 4u);
}

// A computer that answers every offer as damaged, and counts the attempts.
asio::awaitable<void> answerDamaged(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                    std::shared_ptr<std::atomic<int>> attempts) {
    const std::string message(damaged);
    for (;;) {
        auto connection = co_await acceptTls(*acceptor, PortalSecurity::serverContext(transferKey, "velta"));
        ++*attempts;
        const PortalFrame offer = co_await connection->receive();
        const Uuid id = std::get<PortalOffer>(offer.payload()).id;
        for (;;) {
            const PortalFrame frame = co_await connection->receive();
            if (std::holds_alternative<PortalFrame::End>(frame.payload())) break;
        }
        const PortalResult result{id, false, message};
        co_await connection->send(PortalFrame::result(result));
    }
}

TEST_F(PortalServerTest, ADamagedAnswerIsNotRetried) {
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(listenLoopback(io));
    const std::uint16_t port = acceptor->local_endpoint().port();
    auto attempts = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(io, answerDamaged(acceptor, attempts), [](std::exception_ptr) {});
    writeFile(root / "a.bin", randomBytes(1000));
    PortalClient client("Teléfono");
    std::vector<double> progress;
    try {
        await(client.send(PortalClient::Item(root / "a.bin", std::nullopt, PortalKind::file), {loopback(port)},
                          transferKey, PortalTransition::ink, 3, [&](double f) { progress.push_back(f); }));
        FAIL() << "a damaged answer passed";
    } catch (const PortalError& error) {
        EXPECT_EQ(error.code(), PortalError::Code::integrity);
    }
    EXPECT_EQ(*attempts, 1);
    EXPECT_EQ(progress, std::vector<double>{1.0});
    asio::post(io, [acceptor] { acceptor->close(); });
}

asio::awaitable<std::optional<PortalPairGrant>> tryPair(std::uint16_t port, std::string code) {
    const PortalClient client("Teléfono de Ana");
    std::vector<PortalEndpoint> endpoints{loopback(port)};
    std::optional<PortalPairGrant> grant;
    try {
        grant = co_await client.pair(std::move(endpoints), std::move(code));
    } catch (const PortalError& error) {
        if (error.errorDescription() != PortalClient::pairingRefused) throw;
    }
    co_return grant;
}

TEST_F(PortalServerTest, PairingHandsOverTheKeyAndClosesTheWindow) {
    startServer();
    await(server->openPairing("123456", 60, false));
    const std::uint16_t port = *server->pairingPort();
    const auto grant = await(tryPair(port, "123456"));
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->key.size(), 44u);
    EXPECT_EQ(Base64::decode(grant->key), transferKey);
    EXPECT_EQ(grant->mac, macName);
    ASSERT_TRUE(waitFor([&] { return recorder.closedCount() == 1; }));
    {
        const std::lock_guard lock(recorder.lock);
        EXPECT_EQ(recorder.paired, std::vector<std::string>{"Teléfono de Ana"});
        EXPECT_EQ(recorder.order, (std::vector<std::string>{"paired", "closed"}));
    }
    EXPECT_FALSE(await(tryPair(port, "123456"))); // the window is closed
    server->closePairing();                      // nothing open: no second call
    server->stop();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.closedCount(), 1);
}

TEST_F(PortalServerTest, TheFifthWrongCodeClosesTheWindowAlsoInParallel) {
    startServer();
    await(server->openPairing("111111", 60, false));
    const std::uint16_t port = *server->pairingPort();
    // A first frame that is not a request gets no answer and is no failure.
    auto connection = rawConnection(PortalSecurity::pairingKey("111111"), port);
    send(*connection, PortalFrame::end());
    EXPECT_THROW(await(connection->receive()), std::exception);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(await(tryPair(port, "00000" + std::to_string(i))));
    EXPECT_EQ(recorder.closedCount(), 0);
    EXPECT_TRUE(await(tryPair(port, "111111"))); // four failures leave it open

    await(server->openPairing("222222", 60, false));
    const std::uint16_t second = *server->pairingPort();
    std::vector<std::future<std::optional<PortalPairGrant>>> guesses;
    for (int i = 0; i < 8; ++i) {
        guesses.push_back(asio::co_spawn(io, tryPair(second, "99999" + std::to_string(i)), asio::use_future));
    }
    for (auto& guess : guesses) EXPECT_FALSE(guess.get());
    EXPECT_TRUE(waitFor([&] { return recorder.closedCount() == 2; }));
    EXPECT_FALSE(await(tryPair(second, "222222")));
}

// A window allows five key exchanges with a wrong code, one after another, and no more:
// after them even the right code is refused.
TEST_F(PortalServerTest, FiveWrongCodesUseUpTheWindow) {
    startServer();
    await(server->openPairing("424242", 60, false));
    const std::uint16_t port = *server->pairingPort();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(recorder.closedCount(), 0) << i;
        EXPECT_FALSE(await(tryPair(port, "00000" + std::to_string(i))));
    }
    EXPECT_TRUE(waitFor([&] { return recorder.closedCount() == 1; }));
    EXPECT_FALSE(await(tryPair(port, "424242")));
    const std::lock_guard lock(recorder.lock);
    EXPECT_TRUE(recorder.paired.empty());
}

TEST_F(PortalServerTest, BareConnectionsUseUpNoPairingAttempts) {
    startServer();
    await(server->openPairing("333333", 60, false));
    const std::uint16_t port = *server->pairingPort();
    for (int i = 0; i < 8; ++i) {
        asio::ip::tcp::socket bare(io);
        bare.connect({asio::ip::address_v4::loopback(), port});
        bare.close();
    }
    EXPECT_TRUE(await(tryPair(port, "333333")));
}

// Keyless peers that connect and hold on, few or many, never keep a sender with the key
// out; with every authenticated place taken, the next sender is told why.
TEST_F(PortalServerTest, AKeylessFloodNeverKeepsOutAPairedSender) {
    auto serverLimits = limits();
    serverLimits.handshake = 10000ms;
    serverLimits.connections = 2;
    startServer(serverLimits);
    const std::uint16_t port = *server->port();
    writeFile(root / "nota.txt", bytesOf("llega"));
    for (int flood : {16, 200}) {
        SCOPED_TRACE(flood);
        std::vector<asio::ip::tcp::socket> held;
        for (int i = 0; i < flood; ++i) {
            held.emplace_back(io);
            held.back().connect({asio::ip::address_v4::loopback(), port});
        }
        EXPECT_TRUE(sendFile(root / "nota.txt").ok);
    }

    auto first = rawConnection(transferKey, port);
    auto second = rawConnection(transferKey, port);
    auto third = rawConnection(transferKey, port);
    const Bytes content = bytesOf("x");
    const PortalOffer offer = offerFor(content);
    send(*third, PortalFrame::offer(offer));
    const PortalResult refused = answer(*third);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.id, offer.id);
    EXPECT_EQ(refused.message, "El ordenador está recibiendo demasiados envíos a la vez. Inténtalo en un momento.");
    first->close();
    EXPECT_TRUE(waitFor([&] {
        try {
            return sendFile(root / "nota.txt").ok;
        } catch (const std::exception&) {
            return false;
        }
    }));
}

// Senders over a real round trip, as phones on a home network: their handshakes overlap
// and take a while, and none is pushed out for a newer one or told to pair again.
TEST_F(PortalServerTest, ParallelSendsOverARoundTripAreAllDelivered) {
    auto serverLimits = limits();
    serverLimits.handshake = 10000ms;
    startServer(serverLimits);
    DelayProxy proxy(*server->port(), 30ms);
    const PortalClient client("Teléfono de prueba");
    std::size_t sent = 0;
    for (int count : {6, 16}) {
        SCOPED_TRACE(count);
        std::vector<std::future<PortalResult>> sends;
        for (int i = 0; i < count; ++i) {
            const fs::path file = root / ("parte-" + std::to_string(count) + "-" + std::to_string(i));
            writeFile(file, randomBytes(1000 + static_cast<std::size_t>(i)));
            sends.push_back(asio::co_spawn(io,
                                           client.send(PortalClient::Item(file, std::nullopt, PortalKind::file),
                                                       {loopback(proxy.port())}, transferKey, PortalTransition::ink,
                                                       3, {}),
                                           asio::use_future));
        }
        for (auto& send : sends) {
            try {
                EXPECT_TRUE(send.get().ok);
            } catch (const PortalError& error) {
                ADD_FAILURE() << error.errorDescription();
            }
        }
        sent += static_cast<std::size_t>(count);
    }
    const std::lock_guard lock(recorder.lock);
    EXPECT_EQ(recorder.deliveries.size(), sent);
}

// Keyless peers at several addresses opening connection after connection, each held until
// the server drops it, never keep out a paired sender whose handshake takes a round trip.
TEST_F(PortalServerTest, AKeylessChurnFromSeveralAddressesNeverKeepsOutAPairedSender) {
    auto serverLimits = limits();
    serverLimits.handshake = 10000ms;
    startServer(serverLimits);
    const std::uint16_t port = *server->port();
    DelayProxy proxy(port, 30ms);
    std::atomic<bool> churning{true};
    std::atomic<int> churned{0};
    std::vector<std::thread> churners;
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        churners.emplace_back([&, address] {
            asio::io_context own;
            std::deque<asio::ip::tcp::socket> held;
            while (churning) {
                asio::ip::tcp::socket socket(own);
                asio::error_code ec;
                socket.open(asio::ip::tcp::v4(), ec);
                if (!ec) socket.bind({asio::ip::make_address(address), 0}, ec);
                if (!ec) socket.connect({asio::ip::address_v4::loopback(), port}, ec);
                if (!ec) {
                    held.push_back(std::move(socket));
                    ++churned;
                }
                if (held.size() > 16) held.pop_front();
                // About 100 a second from each address, 300 in all.
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    const PortalClient client("Teléfono de prueba");
    writeFile(root / "nota.txt", bytesOf("llega"));
    int delivered = 0;
    // Attempts enough for a machine so busy that a handshake of ours outlasts its limit
    // now and then; the churn goes on until the last send, so a server it keeps the
    // sender out of fails every one of them.
    for (int i = 0; i < 5; ++i) {
        try {
            delivered += await(client.send(PortalClient::Item(root / "nota.txt", std::nullopt, PortalKind::file),
                                           {loopback(proxy.port())}, transferKey, PortalTransition::ink, 8, {}))
                             .ok;
        } catch (const PortalError& error) {
            ADD_FAILURE() << "code " << int(error.code()) << (error.isBusy() ? " (busy)" : "") << ": "
                          << error.errorDescription();
        }
    }
    churning = false;
    for (auto& churner : churners) churner.join();
    EXPECT_EQ(delivered, 5);
    EXPECT_GT(churned.load(), 100);
}

// A full ClientHello, as a peer without the key can send one, from a context of a key of
// its own (a PSK client says nothing of its key in its hello).
Bytes clientHello() {
    const Bytes strangersKey(32, 0x11);
    auto context = PortalSecurity::clientContext(strangersKey, PortalSecurity::identity);
    SSL* ssl = SSL_new(context->native_handle());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);
    Bytes hello(static_cast<std::size_t>(BIO_ctrl_pending(out)));
    BIO_read(out, hello.data(), static_cast<int>(hello.size()));
    SSL_free(ssl);
    return hello;
}

// Peers at `addresses` (127.0.0.x) each opening up to `perSecond` connections a second,
// sending a full ClientHello on each and then nothing; each keeps its last few hundred open.
// A peer opens its next connection once the server has answered or dropped the last one
// (or after a second): peers on other machines never take the server's own CPU, so on one
// busy machine a dozen threads racing ahead of its one would starve it of time, and the
// test would measure the scheduler rather than who keeps a place.
class HelloChurn {
public:
    HelloChurn(std::uint16_t port, std::vector<std::string> addresses, int perSecond) {
        const Bytes hello = clientHello();
        for (const std::string& address : addresses) {
            m_threads.emplace_back([this, port, address, perSecond, hello] {
                asio::io_context own;
                std::deque<asio::ip::tcp::socket> held;
                while (m_running) {
                    asio::ip::tcp::socket socket(own);
                    asio::error_code ec;
                    socket.open(asio::ip::tcp::v4(), ec);
                    if (!ec) socket.bind({asio::ip::make_address(address), 0}, ec);
                    if (!ec) socket.connect({asio::ip::address_v4::loopback(), port}, ec);
                    if (!ec) asio::write(socket, asio::buffer(hello), ec);
                    if (!ec) {
                        pollfd answer{socket.native_handle(), POLLIN, 0};
                        ::poll(&answer, 1, 1000);
                        held.push_back(std::move(socket));
                        ++m_sent;
                    }
                    if (held.size() > 200) held.pop_front();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1000 / perSecond));
                }
            });
        }
    }
    ~HelloChurn() {
        m_running = false;
        for (auto& thread : m_threads) thread.join();
    }
    int sent() const { return m_sent; }

private:
    std::atomic<bool> m_running{true};
    std::atomic<int> m_sent{0};
    std::vector<std::thread> m_threads;
};

std::vector<std::string> churnAddresses(int count) {
    std::vector<std::string> addresses;
    for (int i = 0; i < count; ++i) addresses.push_back("127.0.0." + std::to_string(2 + i));
    return addresses;
}

// Hellos and silence from a few addresses or many hold places only as long as any bare
// connection: a paired sender over a round trip gets every item through at its first try,
// and a phone with the right code pairs.
TEST_F(PortalServerTest, HelloChurnNeverKeepsOutAPairedSenderOrAPairing) {
    auto serverLimits = limits();
    serverLimits.handshake = 10000ms;
    startServer(serverLimits);
    writeFile(root / "nota.txt", bytesOf("llega"));
    const PortalClient client("Teléfono de prueba");
    for (int addresses : {3, 20}) {
        SCOPED_TRACE(addresses);
        await(server->openPairing("135790", 60, false));
        DelayProxy proxy(*server->port(), 30ms);
        DelayProxy pairingProxy(*server->pairingPort(), 30ms);
        HelloChurn transfers(*server->port(), churnAddresses(addresses), 50);
        HelloChurn pairings(*server->pairingPort(), churnAddresses(addresses), 50);
        // Let the churn fill every place first.
        std::this_thread::sleep_for(1500ms);
        int delivered = 0;
        for (int i = 0; i < 5; ++i) {
            try {
                delivered += await(client.send(PortalClient::Item(root / "nota.txt", std::nullopt, PortalKind::file),
                                               {loopback(proxy.port())}, transferKey, PortalTransition::ink, 1, {}))
                                 .ok;
            } catch (const PortalError& error) {
                ADD_FAILURE() << error.errorDescription();
            }
        }
        EXPECT_EQ(delivered, 5);
        EXPECT_TRUE(await(tryPair(pairingProxy.port(), "135790")));
        EXPECT_GT(transfers.sent(), 50);
    }
}

// With every place taken by a handshake in progress, a newcomer is turned away before any
// TLS byte: its sender tries again soon, and does not take it for a wrong key.
TEST_F(PortalServerTest, ATurnedAwaySenderTriesAgainSoon) {
    auto serverLimits = limits();
    serverLimits.handshake = 10000ms;
    serverLimits.handshaking = 1;
    serverLimits.progressing = 1000ms;
    startServer(serverLimits);
    writeFile(root / "nota.txt", bytesOf("llega"));
    const PortalClient client("Teléfono de prueba");
    auto sendWith = [&](int attempts, std::function<void(double)> progress) {
        return await(client.send(PortalClient::Item(root / "nota.txt", std::nullopt, PortalKind::file), here(),
                                 transferKey, PortalTransition::ink, attempts, std::move(progress)));
    };
    // The start of a hello, and then nothing: progressing for a while, then stalled.
    asio::ip::tcp::socket holder(io);
    holder.open(asio::ip::tcp::v4());
    holder.bind({asio::ip::make_address("127.0.0.2"), 0});
    holder.connect({asio::ip::address_v4::loopback(), *server->port()});
    asio::write(holder, asio::buffer(Bytes{0x16}));
    std::this_thread::sleep_for(200ms);

    try {
        sendWith(1, {});
        FAIL() << "got in past a handshake in progress";
    } catch (const PortalError& error) {
        EXPECT_TRUE(error.isBusy()) << error.errorDescription();
    }
    int turnedAway = 0;
    EXPECT_TRUE(sendWith(10, [&](double fraction) { turnedAway += fraction == 0.0; }).ok);
    EXPECT_GE(turnedAway, 1);
}

// Pairing handshakes run side by side: peers that connect and say nothing, or stop inside
// their hello, hold up no one with the code.
TEST_F(PortalServerTest, BareAndStalledConnectionsNeverJamThePairingWindow) {
    auto serverLimits = limits();
    serverLimits.handshake = 10000ms;
    startServer(serverLimits);
    await(server->openPairing("246810", 120, false));
    const std::uint16_t port = *server->pairingPort();
    std::vector<asio::ip::tcp::socket> held;
    for (int i = 0; i < 6; ++i) {
        held.emplace_back(io);
        held.back().connect({asio::ip::address_v4::loopback(), port});
        if (i >= 3) asio::write(held.back(), asio::buffer(Bytes{0x16, 0x03}));
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(await(tryPair(port, "246810")));
}

TEST_F(PortalServerTest, EachWindowTimesOutOnItsOwn) {
    startServer();
    await(server->openPairing("333333", 0.3, false));
    // Reopening closes the first window; its time-out must not close the second one.
    await(server->openPairing("444444", 60, false));
    EXPECT_EQ(recorder.closedCount(), 1);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(recorder.closedCount(), 1);
    EXPECT_TRUE(await(tryPair(*server->pairingPort(), "444444")));

    await(server->openPairing("555555", 0.3, false));
    EXPECT_TRUE(waitFor([&] { return recorder.closedCount() == 3; }));
    EXPECT_FALSE(await(tryPair(*server->pairingPort(), "555555")));
}

TEST_F(PortalServerTest, StopHangsUpAndClosesTheWindow) {
    startServer();
    await(server->openPairing("123123", 60, false));
    auto connection = rawConnection(transferKey, *server->port());
    server->stop();
    EXPECT_THROW(await(connection->receive()), std::exception);
    EXPECT_TRUE(waitFor([&] { return recorder.closedCount() == 1; }));
    writeFile(root / "a.txt", bytesOf("x"));
    EXPECT_THROW(sendFile(root / "a.txt"), PortalError);
    // The key is wiped in place, and no window can hand out what is left of it.
    EXPECT_TRUE(std::all_of(server->key().begin(), server->key().end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(server->key().size(), transferKey.size());
    EXPECT_THROW(await(server->openPairing("123123", 60, false)), std::system_error);
}

// Hostile peers: a flood of idle connections, a handshake that never ends, a frame larger
// than allowed, and a link planted where a careless server would put its partial file.
TEST_F(PortalServerTest, SurvivesHostilePeersAndServesAGoodClientAfterwards) {
    auto serverLimits = limits();
    // Far enough apart that a loaded machine still tells "at once" from "at the deadline".
    serverLimits.handshake = 6000ms;
    serverLimits.idle = 800ms;
    startServer(serverLimits);
    const std::uint16_t port = *server->port();

    std::vector<asio::ip::tcp::socket> idle;
    std::vector<pollfd> fds;
    for (int i = 0; i < 100; ++i) {
        idle.emplace_back(io);
        idle.back().connect({asio::ip::address_v4::loopback(), port});
        fds.push_back(pollfd{idle.back().native_handle(), POLLIN, 0});
    }
    // How many the server has hung up on, once `wanted` have been or `limit` has passed.
    auto hungUp = [&](int wanted, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int count = 0;
        do {
            count = 0;
            for (pollfd& fd : fds) fd.revents = 0;
            ::poll(fds.data(), fds.size(), 20);
            for (const pollfd& fd : fds) count += fd.revents != 0 ? 1 : 0;
        } while (count < wanted && std::chrono::steady_clock::now() < deadline);
        return count;
    };
    // Beyond the handshakes one address may hold, the oldest are hung up on at once; the
    // last ones at the handshake deadline.
    const int held = static_cast<int>(serverLimits.handshakingPerAddress);
    EXPECT_EQ(hungUp(100 - held, 5000ms), 100 - held);
    EXPECT_EQ(hungUp(100, 12000ms), 100);

    // A connection that goes quiet after its handshake is closed too.
    auto quiet = rawConnection(transferKey, port);
    auto ended = asio::co_spawn(io, quiet->receive(), asio::use_future);
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(ended.get(), std::exception);

    // A length above the limit ends the connection without an answer.
    auto oversize = rawConnection(transferKey, port);
    const Bytes header = {0x02, 0x7F, 0xFF, 0xFF, 0xFF};
    asio::write(oversize->connection(), asio::buffer(header));
    EXPECT_THROW(await(oversize->receive()), std::exception);

    const Bytes content = bytesOf("contenido legítimo");
    const PortalOffer offer = offerFor(content, "../../x");
    // The name the server gives this server's first partial file.
    const fs::path planted = server->scratch() / (offer.id.text() + ".1");
    writeFile(root / "víctima", bytesOf("intacto"));
    fs::create_symlink(root / "víctima", planted);
    auto good = rawConnection(transferKey, port);
    send(*good, PortalFrame::offer(offer));
    send(*good, PortalFrame::chunk(content));
    send(*good, PortalFrame::end());
    EXPECT_TRUE(answer(*good).ok);
    EXPECT_EQ(readFile(root / "víctima"), bytesOf("intacto"));
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(readFile(folder / "x"), content);
    EXPECT_FALSE(fs::exists(root / "x"));
}

// The idle limit counts time without a byte from the peer, not the time a frame takes.
TEST_F(PortalServerTest, ASlowPeerIsServedAndASilentOneIsHungUpOn) {
    auto serverLimits = limits();
    serverLimits.idle = 1000ms;
    startServer(serverLimits);
    const Bytes content = randomBytes(64 * 1024);
    const PortalOffer offer = offerFor(content, "lento.bin");
    auto slow = rawConnection(transferKey, *server->port());
    send(*slow, PortalFrame::offer(offer));
    // One chunk frame in eight pieces over about 2 s, twice the idle limit.
    const Bytes frame = PortalFrame::chunk(content).encoded();
    const std::size_t piece = frame.size() / 8 + 1;
    for (std::size_t at = 0; at < frame.size(); at += piece) {
        std::this_thread::sleep_for(250ms);
        asio::write(slow->connection(), asio::buffer(frame.data() + at, std::min(piece, frame.size() - at)));
    }
    std::this_thread::sleep_for(250ms);
    send(*slow, PortalFrame::end());
    EXPECT_TRUE(answer(*slow).ok);
    EXPECT_EQ(readFile(folder / "lento.bin"), content);

    // Silent halfway through a frame, and silent between frames.
    for (bool midFrame : {true, false}) {
        SCOPED_TRACE(midFrame);
        auto silent = rawConnection(transferKey, *server->port());
        send(*silent, PortalFrame::offer(offerFor(content)));
        if (midFrame) asio::write(silent->connection(), asio::buffer(frame.data(), frame.size() / 2));
        auto ended = asio::co_spawn(io, silent->receive(), asio::use_future);
        ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
        EXPECT_THROW(ended.get(), std::exception);
    }
    EXPECT_TRUE(waitFor([&] {
        const std::lock_guard lock(recorder.lock);
        return recorder.failures.size() == 2;
    }));
}

// The server takes records off the socket itself; here they come cut at every kind of
// place: inside a record's header, inside its body, several records in one read.
TEST_F(PortalServerTest, RecordsCutAcrossReadsAreReadWhole) {
    startServer();
    const Bytes content = randomBytes(3 * 16384 + 999);
    const PortalOffer offer = offerFor(content, "troceado.bin");
    auto peer = rawConnection(transferKey, *server->port());
    send(*peer, PortalFrame::offer(offer));

    // The frames' records, encrypted but not sent.
    SSL* ssl = peer->connection().native_handle();
    BIO* engine = SSL_get_wbio(ssl);
    BIO_up_ref(engine);
    BIO* sealed = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, sealed);
    for (const Bytes& frame : {PortalFrame::chunk(content).encoded(), PortalFrame::end().encoded()}) {
        for (std::size_t done = 0, written = 0; done < frame.size(); done += written) {
            ASSERT_EQ(SSL_write_ex(ssl, frame.data() + done, frame.size() - done, &written), 1);
        }
    }
    char* bytes = nullptr;
    const auto size = static_cast<std::size_t>(BIO_get_mem_data(sealed, &bytes));
    const Bytes records(bytes, bytes + size);
    SSL_set0_wbio(ssl, engine);

    // Pieces that each arrive on their own.
    const std::size_t cuts[] = {1, 2, 3, 16000, 7, 4, 700, 40000, 5};
    std::size_t at = 0;
    for (std::size_t i = 0; at < records.size(); ++i) {
        const std::size_t piece = std::min(cuts[i % std::size(cuts)], records.size() - at);
        asio::write(peer->connection().next_layer(), asio::buffer(records.data() + at, piece));
        at += piece;
        std::this_thread::sleep_for(3ms);
    }
    EXPECT_TRUE(answer(*peer).ok);
    EXPECT_EQ(readFile(folder / "troceado.bin"), content);
}

// A computer that takes what it is sent and never answers.
asio::awaitable<void> neverAnswer(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, Bytes key) {
    for (;;) {
        auto connection = co_await acceptTls(*acceptor, PortalSecurity::serverContext(key, "velta"));
        asio::co_spawn(
            acceptor->get_executor(),
            [connection]() -> asio::awaitable<void> {
                for (;;) co_await connection->receive();
            },
            [](std::exception_ptr) {});
    }
}

asio::awaitable<void> pairOrSend(PortalClient client, bool pairing, std::uint16_t port, fs::path file) {
    std::vector<PortalEndpoint> endpoints{loopback(port)};
    if (pairing) {
        co_await client.pair(std::move(endpoints), "246810");
    } else {
        co_await client.send(PortalClient::Item(file, std::nullopt, PortalKind::file), std::move(endpoints),
                             transferKey, PortalTransition::ink, 1, {});
    }
}

TEST_F(PortalServerTest, TheClientWaitsForTheResultAndTheGrantWithinALimit) {
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(listenLoopback(io));
    const std::uint16_t port = acceptor->local_endpoint().port();
    const Bytes pairingKey = PortalSecurity::pairingKey("246810");
    auto pairingAcceptor = std::make_shared<asio::ip::tcp::acceptor>(listenLoopback(io));
    asio::co_spawn(io, neverAnswer(acceptor, transferKey), [](std::exception_ptr) {});
    asio::co_spawn(io, neverAnswer(pairingAcceptor, pairingKey), [](std::exception_ptr) {});
    writeFile(root / "a.txt", bytesOf("sin respuesta"));
    const PortalClient client("Teléfono", 300ms);
    for (bool pairing : {false, true}) {
        SCOPED_TRACE(pairing);
        const std::uint16_t target = pairing ? pairingAcceptor->local_endpoint().port() : port;
        auto ended = asio::co_spawn(io, pairOrSend(client, pairing, target, root / "a.txt"), asio::use_future);
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
        try {
            ended.get();
            FAIL() << "an answer that never came was taken";
        } catch (const PortalError& error) {
            EXPECT_EQ(error.code(), PortalError::Code::closed);
        }
    }
    asio::post(io, [acceptor, pairingAcceptor] {
        acceptor->close();
        pairingAcceptor->close();
    });
}

TEST_F(PortalServerTest, ProgressMovesInStepsAboveOnePercent) {
    startServer();
    const Bytes content = randomBytes(100 * 100);
    auto connection = rawConnection(transferKey, *server->port());
    send(*connection, PortalFrame::offer(offerFor(content)));
    for (std::size_t at = 0; at < content.size(); at += 100) {
        send(*connection, PortalFrame::chunk(Bytes(content.begin() + static_cast<long>(at),
                                                   content.begin() + static_cast<long>(at + 100))));
    }
    send(*connection, PortalFrame::end());
    EXPECT_TRUE(answer(*connection).ok);
    const std::lock_guard lock(recorder.lock);
    const auto& steps = recorder.progress;
    ASSERT_GE(steps.size(), 2u);
    EXPECT_DOUBLE_EQ(steps.front(), 0.02); // the first chunk, 1 %, is not reported
    EXPECT_EQ(steps.back(), 1.0);
    EXPECT_LT(steps.size(), 100u);
    for (std::size_t i = 1; i + 1 < steps.size(); ++i) EXPECT_GT(steps[i] - steps[i - 1], 0.01 - 1e-9);
}

// A sender that pauses sees the computer agree with it: progress follows the chunks that
// arrived, not the disk behind them.
TEST_F(PortalServerTest, ProgressFollowsTheChunksReceived) {
    startServer();
    const Bytes content = randomBytes(10 * 1000);
    auto connection = rawConnection(transferKey, *server->port());
    send(*connection, PortalFrame::offer(offerFor(content)));
    for (std::size_t at = 0; at < 3000; at += 1000) {
        send(*connection, PortalFrame::chunk(Bytes(content.begin() + static_cast<long>(at),
                                                   content.begin() + static_cast<long>(at + 1000))));
    }
    EXPECT_TRUE(waitFor([&] {
        const std::lock_guard lock(recorder.lock);
        return !recorder.progress.empty() && recorder.progress.back() == 0.3;
    }));
}

// Partial files stay on the receive folder's file system, wherever the temporary folder is;
// a receive folder that turns out to live elsewhere gets a complete copy under a hidden name.
TEST_F(PortalServerTest, PartialFilesLiveBesideTheReceiveFolder) {
    struct stat shm {};
    struct stat here {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(root.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    std::string pattern = "/dev/shm/velta-server-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path elsewhere = pattern;
    ::setenv("TMPDIR", (elsewhere / "tmp").c_str(), 1);
    fs::create_directories(elsewhere / "tmp");
    startServer();
    struct stat scratch {};
    ASSERT_EQ(::stat(server->scratch().c_str(), &scratch), 0);
    EXPECT_EQ(scratch.st_dev, here.st_dev);
    EXPECT_EQ(scratch.st_mode & 0777, 0700u);

    // Now the folder is a link to another file system.
    fs::create_directories(folder.parent_path());
    fs::create_directories(elsewhere / "portal");
    fs::create_directory_symlink(elsewhere / "portal", folder);
    writeFile(folder / "copia.bin", bytesOf("ya estaba"));
    const Bytes content = randomBytes(PortalFrame::chunkSize + 5);
    writeFile(root / "copia.bin", content);
    EXPECT_TRUE(sendFile(root / "copia.bin").ok);
    EXPECT_EQ(readFile(folder / "copia 2.bin"), content);
    EXPECT_EQ(readFile(folder / "copia.bin"), bytesOf("ya estaba"));
    EXPECT_EQ(entries(folder).size(), 2u); // no hidden copy left behind
    EXPECT_TRUE(entries(server->scratch()).empty());
    server->stop();
    server.reset();
    fs::remove_all(elsewhere);
}

// A crash leaves the private folder behind; the next start clears such leftovers, but
// never a folder a live server uses, a link named like one, or what a link points to.
TEST_F(PortalServerTest, StartRemovesPartialFoldersLeftByACrash) {
    fs::create_directories(folder);
    const fs::path stale = folder / ".velta-portal-Ab12Cd";
    fs::create_directories(stale / "dentro");
    ::chmod(stale.c_str(), 0700);
    writeFile(stale / "mitad.1", bytesOf("a medias"));
    writeFile(stale / "dentro" / "otra", bytesOf("más"));
    // Made before the receive folder existed.
    const fs::path earlier = folder.parent_path() / ".velta-portal-0aZ9xY";
    fs::create_directories(earlier);
    ::chmod(earlier.c_str(), 0700);
    const fs::path outside = root / "ajeno";
    fs::create_directories(outside);
    ::chmod(outside.c_str(), 0700); // it would pass for ours, were the link followed
    writeFile(outside / "importante", bytesOf("no tocar"));
    const fs::path link = folder / ".velta-portal-Zz99zz";
    fs::create_directory_symlink(outside, link);
    const fs::path open = folder / ".velta-portal-abierta"; // not our pattern
    fs::create_directories(open);

    auto live = PortalServer::create(io.get_executor(), transferKey, folder, macName, limits());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(earlier));
    startServer();
    EXPECT_TRUE(fs::is_directory(live->scratch()));
    EXPECT_NE(live->scratch(), server->scratch());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(outside / "importante"), bytesOf("no tocar"));
    EXPECT_TRUE(fs::is_directory(open));
}

TEST_F(PortalServerTest, AcceptingGoesOnAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers probe memory through a pipe; without descriptors they report false faults.
    GTEST_SKIP() << "runs in the build without sanitizers (the kit preset)";
#endif
    startServer();
    writeFile(root / "a.txt", bytesOf("después"));
    asio::ip::tcp::socket waiting(io);
    waiting.connect({asio::ip::address_v4::loopback(), *server->port()});
    // Every descriptor taken while a connection waits to be accepted.
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit low = original;
    low.rlim_cur = static_cast<rlim_t>(base) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    std::this_thread::sleep_for(400ms);
    for (int fd : filler) ::close(fd);
    ::close(base);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_TRUE(sendFile(root / "a.txt").ok);
}

TEST_F(PortalServerTest, ClientFailuresFollowTheRetryRules) {
    writeFile(root / "a.txt", bytesOf("x"));
    const PortalClient client("Teléfono");
    // Zero attempts still make one, with one progress(0) and no wait.
    std::vector<double> progress;
    try {
        await(client.send(PortalClient::Item(root / "a.txt", std::nullopt, PortalKind::file), {loopback(refusedPort())},
                          transferKey, PortalTransition::ink, 0, [&](double f) { progress.push_back(f); }));
        FAIL() << "sent to nobody";
    } catch (const PortalError& error) {
        EXPECT_EQ(error.code(), PortalError::Code::noMac);
    }
    EXPECT_EQ(progress, std::vector<double>{0.0});
    // A file that cannot be read is no attempt at all.
    EXPECT_THROW(await(client.send(PortalClient::Item(root / "missing", std::nullopt, PortalKind::file),
                                   {loopback(refusedPort())}, transferKey, PortalTransition::ink, 3, {})),
                 std::filesystem::filesystem_error);
    // Pairing with nobody is the rejection the user reads.
    try {
        await(client.pair({}, "123456"));
        FAIL() << "paired with nobody";
    } catch (const PortalError& error) {
        EXPECT_EQ(error.errorDescription(), PortalClient::pairingRefused);
    }
}

// A computer that answers a pair request with a result.
asio::awaitable<void> answerPairingWrongly(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
    auto connection = co_await acceptTls(*acceptor, PortalSecurity::serverContext(PortalSecurity::pairingKey("654321"), "velta"));
    co_await connection->receive();
    const PortalFrame wrong = PortalFrame::result(PortalResult{});
    co_await connection->send(wrong);
}

TEST_F(PortalServerTest, APairingAnswerThatIsNoGrantIsMalformed) {
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(listenLoopback(io));
    const std::uint16_t port = acceptor->local_endpoint().port();
    asio::co_spawn(io, answerPairingWrongly(acceptor), [](std::exception_ptr) {});
    const PortalClient client("Teléfono");
    try {
        await(client.pair({loopback(port)}, "654321"));
        FAIL() << "a result was taken for a grant";
    } catch (const PortalError& error) {
        EXPECT_EQ(error.code(), PortalError::Code::malformed);
    }
    asio::post(io, [acceptor] { acceptor->close(); });
}

TEST(PortalFreeName, FollowsTheNamingRules) {
    std::string pattern = (fs::temp_directory_path() / "velta-names-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    struct Case {
        std::string proposed;
        std::string expected;
    };
    const std::vector<Case> clean = {
        {"a:b.txt", "a-b.txt"},
        {" .profile. ", "profile"},
        {"...", "Archivo"},
        {"", "Archivo"},
        {"notes/a.txt", "a.txt"},
        {"../../x", "x"},
        {"carpeta/", "carpeta"},
        {"a\nb\x01" "c.txt", "a-b-c.txt"},
        {std::string("nul\0.txt", 8), "nul-.txt"},
        {"\t\u00A0informe.pdf\u3000\n", "informe.pdf"},
    };
    for (const Case& c : clean) {
        EXPECT_EQ(PortalServer::uniqueURL(folder, c.proposed), folder / c.expected) << c.proposed;
    }
    // Names that would read as something else are cleaned, and stored composed.
    const std::vector<Case> deceptive = {
        {"factura\u202Efdp.exe", "facturafdp.exe"},
        {"\u202Dinforme\u202C.pdf", "informe.pdf"},
        {"a\u2066b\u2069\u200E\u200F\u061C.txt", "ab.txt"},
        {"fo\u200Bto\u200C\u200D\u2060.jpg", "foto.jpg"},
        {"\uFEFFnotas.txt\uFEFF", "notas.txt"},
        {"gui\u00ADon.txt", "guion.txt"},
        {"cancio\u0301n.mp3", "canci\u00F3n.mp3"},
        {"canci\u00F3n.mp3", "canci\u00F3n.mp3"},
        {"\u202E", "Archivo"},
        {"doc\U000E0041.pdf", "doc.pdf"},
    };
    for (const Case& c : deceptive) {
        EXPECT_EQ(PortalFiles::cleanName(c.proposed), c.expected) << c.proposed;
    }

    // 255 bytes at most, never half a character.
    std::string longName;
    for (int i = 0; i < 200; ++i) longName += "ñ";
    const std::string cut = PortalFiles::cleanName(longName + ".txt");
    EXPECT_LE(cut.size(), 255u);
    EXPECT_TRUE(PortalFiles::isValidUtf8(cut));
    EXPECT_TRUE(cut.ends_with("ñ.txt"));

    for (const char* taken : {"photo.jpg", "photo 2.jpg", "README", "backup.tar.gz"}) writeFile(folder / taken, {});
    fs::create_symlink(folder / "nowhere", folder / "enlace");
    EXPECT_EQ(PortalServer::uniqueURL(folder, "photo.jpg"), folder / "photo 3.jpg");
    EXPECT_EQ(PortalServer::uniqueURL(folder, "README"), folder / "README 2");
    EXPECT_EQ(PortalServer::uniqueURL(folder, "backup.tar.gz"), folder / "backup.tar 2.gz");
    EXPECT_EQ(PortalServer::uniqueURL(folder, "enlace"), folder / "enlace 2"); // a dangling link is taken too
    writeFile(folder / cut, {});
    const fs::path next = PortalServer::uniqueURL(folder, longName + ".txt");
    EXPECT_LE(next.filename().string().size(), 255u);
    EXPECT_TRUE(next.filename().string().ends_with(" 2.txt"));

    // Moving never replaces.
    writeFile(folder / "source", bytesOf("nuevo"));
    std::error_code ec;
    const fs::path moved = PortalFiles::moveInto(folder / "source", folder, "photo.jpg", ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(moved, folder / "photo 3.jpg");
    EXPECT_EQ(readFile(folder / "photo.jpg"), Bytes{});
    fs::remove_all(folder);
}

} // namespace
