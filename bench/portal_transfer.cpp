// One large file through the real transfer path on loopback: TLS-PSK, chunk frames, hashing
// and writing on the receiving side, digest check and delivery into a folder. Prints the
// rate beside this machine's single-core AES-128-GCM and SHA-256 rates.
// Usage: portal_transfer [MiB, default 1024]

#include "portal/portal_client.h"
#include "portal/portal_server.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace velta::portal;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// MB/s of one core over `total` bytes in 1 MiB steps.
double aesRate(std::size_t total) {
    std::vector<unsigned char> in(1 << 20, 0x42), out(in.size() + 16);
    unsigned char key[16] = {1}, iv[12] = {2}, tag[16];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto start = Clock::now();
    for (std::size_t done = 0; done < total; done += in.size()) {
        int length = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
        EVP_EncryptUpdate(ctx, out.data(), &length, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + length, &length);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    }
    EVP_CIPHER_CTX_free(ctx);
    return static_cast<double>(total) / 1e6 / seconds(start);
}

double shaRate(std::size_t total) {
    std::vector<unsigned char> in(1 << 20, 0x42);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const auto start = Clock::now();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::size_t done = 0; done < total; done += in.size()) EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return static_cast<double>(total) / 1e6 / seconds(start);
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const std::size_t size = mebibytes << 20;
    // The folder and the partial files on one file system, as in real use.
    const fs::path root = fs::temp_directory_path() / ("velta-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "tmp");
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    {
        std::ofstream out(root / "grande.bin", std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
        for (std::size_t i = 0; i < mebibytes; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const Bytes key(32, 0x33);

    // Server and client each on a thread of their own, as on two machines.
    asio::io_context serverIo;
    asio::io_context clientIo;
    auto serverGuard = asio::make_work_guard(serverIo);
    std::thread serverThread([&] { serverIo.run(); });
    PortalServer::Limits limits;
    limits.address = asio::ip::address_v4::loopback();
    auto server = PortalServer::create(serverIo.get_executor(), key, root / "recibidos", "Banco de pruebas", limits);
    asio::co_spawn(serverIo, server->start(false), asio::use_future).get();

    const PortalClient client("Banco");
    const std::vector<PortalEndpoint> endpoints{PortalEndpoint{PortalEndpoint::HostPort{"127.0.0.1", *server->port()}}};
    const auto start = Clock::now();
    auto result = asio::co_spawn(clientIo,
                                 client.send(PortalClient::Item(root / "grande.bin", std::nullopt, PortalKind::file),
                                             endpoints, key, PortalTransition::ink, 1, {}),
                                 asio::use_future);
    clientIo.run();
    const PortalResult answer = result.get();
    const double elapsed = seconds(start);

    server->stop();
    serverGuard.reset();
    serverThread.join();
    server.reset();

    // The client's digest pass is part of a send; it is timed with it.
    const double rate = static_cast<double>(size) / 1e6 / elapsed;
    const double aes = aesRate(size / 4);
    const double sha = shaRate(size / 4);
    std::printf("resultado: %s\n", answer.message.c_str());
    std::printf("transferencia: %zu MiB en %.2f s = %.0f MB/s\n", mebibytes, elapsed, rate);
    std::printf("AES-128-GCM, un núcleo: %.0f MB/s (transferencia/AES = %.2f)\n", aes, rate / aes);
    std::printf("SHA-256, un núcleo: %.0f MB/s (transferencia/SHA-256 = %.2f)\n", sha, rate / sha);
    fs::remove_all(root);
    return answer.ok ? 0 : 1;
}
