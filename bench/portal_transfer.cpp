// One large file through the real transfer path on loopback: TLS-PSK, chunk frames, hashing
// and writing on the receiving side, digest check and delivery into a folder. Prints the
// rate of the whole send and of its transfer phase (after the sender's digest pass) beside
// this machine's single-core AES-128-GCM and SHA-256 rates, the fixed cost of a one-byte
// send, the CPU time of each thread in the phase (a busy machine makes threads wait for a
// core; their CPU time shows the rate they would reach with a core each), and the
// process's peak memory (run it with two sizes to see that it stays flat).
// Usage: portal_transfer [MiB, default 1024]

#include "portal/portal_client.h"
#include "portal/portal_server.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <openssl/evp.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace velta::portal;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Seconds on a CPU of each of this process's threads, by thread name.
std::map<std::string, double> threadSeconds() {
    std::map<std::string, double> seconds;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::ifstream schedstat(task.path() / "schedstat");
        std::string name;
        double nanoseconds = 0;
        if (std::getline(comm, name) && schedstat >> nanoseconds) seconds[name] += nanoseconds / 1e9;
    }
    return seconds;
}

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
    // Received into a folder on disk (the current one) as in real use; the server keeps its
    // partial files beside it.
    const fs::path root = fs::current_path() / ("velta-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    {
        std::ofstream out(root / "grande.bin", std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
        for (std::size_t i = 0; i < mebibytes; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // A file to send is at rest on the disk, not a gigabyte of dirty pages still to be
    // written back while the receiver writes its copy.
    {
        const int fd = ::open((root / "grande.bin").c_str(), O_RDONLY);
        if (fd >= 0) ::fsync(fd);
        if (fd >= 0) ::close(fd);
    }
    const Bytes key(32, 0x33);

    // Server and client each on a thread of their own, as on two machines.
    asio::io_context serverIo;
    asio::io_context clientIo;
    auto serverGuard = asio::make_work_guard(serverIo);
    std::thread serverThread([&] {
        ::pthread_setname_np(::pthread_self(), "receiver-net");
        serverIo.run();
    });
    ::pthread_setname_np(::pthread_self(), "sender");
    PortalServer::Limits limits;
    limits.address = asio::ip::address_v4::loopback();
    auto server = PortalServer::create(serverIo.get_executor(), key, root / "recibidos", "Banco de pruebas", limits);
    asio::co_spawn(serverIo, server->start(false), asio::use_future).get();

    const PortalClient client("Banco");
    const std::vector<PortalEndpoint> endpoints{PortalEndpoint{PortalEndpoint::HostPort{"127.0.0.1", *server->port()}}};
    auto send = [&](const fs::path& file, std::function<void(double)> progress) {
        auto result = asio::co_spawn(clientIo,
                                     client.send(PortalClient::Item(file, std::nullopt, PortalKind::file), endpoints,
                                                 key, PortalTransition::ink, 1, std::move(progress)),
                                     asio::use_future);
        clientIo.restart();
        clientIo.run();
        return result.get();
    };

    // The first progress call comes once the offer and the first chunk are out: from
    // there on it is the transfer phase alone.
    Clock::time_point firstChunk;
    std::map<std::string, double> cpuAtFirstChunk;
    bool sawChunk = false;
    const auto start = Clock::now();
    const PortalResult answer = send(root / "grande.bin", [&](double) {
        if (!sawChunk) {
            firstChunk = Clock::now();
            cpuAtFirstChunk = threadSeconds();
        }
        sawChunk = true;
    });
    const double elapsed = seconds(start);
    const double phase = seconds(firstChunk);
    std::map<std::string, double> cpu = threadSeconds();
    for (auto& [name, value] : cpu) value -= cpuAtFirstChunk[name];

    // The fixed cost: connection, handshake, digest and the four frames of a one-byte file.
    {
        std::ofstream(root / "uno.bin") << 'x';
    }
    std::vector<double> small;
    for (int i = 0; i < 21; ++i) {
        const auto begin = Clock::now();
        send(root / "uno.bin", {});
        small.push_back(seconds(begin) * 1e3);
    }
    std::sort(small.begin(), small.end());

    server->stop();
    serverGuard.reset();
    serverThread.join();
    server.reset();

    const double rate = static_cast<double>(size) / 1e6 / elapsed;
    const double phaseBytes = static_cast<double>(size - (512 << 10));
    const double phaseRate = phaseBytes / 1e6 / phase;
    const double aes = aesRate(size / 4);
    const double sha = shaRate(size / 4);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("resultado: %s\n", answer.message.c_str());
    std::printf("envío completo: %zu MiB en %.2f s = %.0f MB/s\n", mebibytes, elapsed, rate);
    std::printf("fase de transferencia: %.2f s = %.0f MB/s\n", phase, phaseRate);
    std::printf("AES-128-GCM, un núcleo: %.0f MB/s\n", aes);
    std::printf("SHA-256, un núcleo: %.0f MB/s\n", sha);
    std::printf("fase de transferencia / mín(AES, SHA-256) = %.2f\n", phaseRate / std::min(aes, sha));
    std::printf("envío de un byte: mediana %.2f ms, mínimo %.2f ms, máximo %.2f ms\n", small[small.size() / 2],
                small.front(), small.back());
    // On a busy machine the threads wait for a core; their CPU time shows what each side
    // costs, and the rate they would reach with a core each.
    const double busiest = std::max({cpu["sender"], cpu["receiver-net"], cpu["portal-hash"], cpu["portal-write"]});
    std::printf("CPU en la fase: emisor %.2f s, red del receptor %.2f s, resumen del receptor %.2f s, "
                "escritura del receptor %.2f s\n",
                cpu["sender"], cpu["receiver-net"], cpu["portal-hash"], cpu["portal-write"]);
    std::printf("con un núcleo por hilo: %.0f MB/s (/ mín(AES, SHA-256) = %.2f)\n",
                phaseBytes / 1e6 / busiest, phaseBytes / 1e6 / busiest / std::min(aes, sha));
    std::printf("memoria máxima del proceso: %ld MiB\n", usage.ru_maxrss / 1024);
    fs::remove_all(root);
    return answer.ok ? 0 : 1;
}
