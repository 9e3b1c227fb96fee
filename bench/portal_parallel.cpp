// Sixteen 1 MiB sends at once over a 30 ms round trip (a loopback forwarder adding the
// latency), against one send's time: all must be delivered, and the whole should take no
// more than twice one send's time × 16 / the number of cores.
#include "delay_proxy.h"
#include "portal/portal_client.h"
#include "portal/portal_server.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace velta::portal;
namespace fs = std::filesystem;

int main() {
    // The process id keeps the folders of runs going on at the same time apart.
    const fs::path root = fs::temp_directory_path() / ("velta-parallel-" + std::to_string(::getpid()));
    fs::create_directories(root);
    constexpr int count = 16;
    std::vector<fs::path> files;
    for (int i = 0; i < count; ++i) {
        files.push_back(root / ("parte-" + std::to_string(i) + ".bin"));
        std::ofstream out(files.back(), std::ios::binary);
        // Each file is 1,048,576 bytes of its own index, so no two have the same content. The
        // stream closes at the end of each pass, which puts the whole file in place before it is
        // sent.
        std::vector<char> block(1 << 20, static_cast<char>(i));
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const Bytes key(32, 0x33);
    asio::io_context serverIo;
    asio::io_context clientIo;
    // Without the guards, run() would return as soon as it found nothing to do, and a thread could
    // end before its first coroutine is spawned.
    auto serverGuard = asio::make_work_guard(serverIo);
    auto clientGuard = asio::make_work_guard(clientIo);
    std::thread serverThread([&] { serverIo.run(); });
    std::thread clientThread([&] { clientIo.run(); });
    PortalServer::Limits limits;
    limits.address = asio::ip::address_v4::loopback();
    auto server = PortalServer::create(serverIo.get_executor(), key, root / "recibidos", "Banco de pruebas", limits);
    // Blocks until the server has started; the port read on the next line depends on that.
    asio::co_spawn(serverIo, server->start(false), asio::use_future).get();
    velta::portal::test::DelayProxy proxy(*server->port(), std::chrono::milliseconds(30));

    const PortalClient client("Banco");
    // The client is given the proxy's port, not the server's, so its traffic crosses the added
    // delay.
    const std::vector<PortalEndpoint> endpoints{PortalEndpoint{PortalEndpoint::HostPort{"127.0.0.1", proxy.port()}}};
    // Returns at once with a future while the send runs on the client thread. The client,
    // endpoints and key are used by reference here, so they have to outlive the sends.
    auto start = [&](const fs::path& file) {
        return asio::co_spawn(clientIo,
                              client.send(PortalClient::Item(file, std::nullopt, PortalKind::file), endpoints, key,
                                          PortalTransition::ink, 3, {}),
                              asio::use_future);
    };
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

    const auto oneStart = Clock::now();
    // The baseline runs alone, as get() waits for it before the batch begins. The same file is
    // sent again in the batch.
    const bool oneOk = start(files[0]).get().ok;
    const double one = seconds(Clock::now() - oneStart);

    const auto allStart = Clock::now();
    std::vector<std::future<PortalResult>> sends;
    // All sends are started before the first is waited for; waiting inside this loop would run
    // them one after another.
    for (const auto& file : files) sends.push_back(start(file));
    int delivered = 0;
    for (auto& send : sends) {
        // get() rethrows what ended a send, so catching it here lets the remaining sends still be
        // counted.
        try {
            delivered += send.get().ok ? 1 : 0;
        } catch (const std::exception& error) {
            std::printf("failed: %s\n", error.what());
        }
    }
    const double all = seconds(Clock::now() - allStart);
    // hardware_concurrency() may return 0 when the count is unknown, and the bound divides by it.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // If one send takes 0.2 s on 8 cores, the bound is 2 × 0.2 × 16 / 8 = 0.8 s.
    const double bound = 2 * one * count / cores;
    std::printf("one send: %.3f s (%s)\n", one, oneOk ? "ok" : "failed");
    std::printf("%d sends at once: %.3f s, %d delivered; bound 2 x %.3f x %d / %u = %.3f s: %s\n", count, all,
                delivered, one, count, cores, bound, delivered == count && all <= bound ? "within" : "NOT within");

    server->stop();
    // With the guards gone, each run() returns once its remaining work is done, which is what lets
    // the joins finish.
    serverGuard.reset();
    clientGuard.reset();
    serverThread.join();
    clientThread.join();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    // Only the number delivered decides the exit code; missing the time bound is just printed.
    return delivered == count ? 0 : 1;
}
