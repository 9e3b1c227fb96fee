// Frame encode/decode throughput for chunk frames, with the machine's single-core AES-128-GCM
// and SHA-256 rates beside it: a transfer moves every chunk through all three, so their ratio
// tells which one bounds it.
#include "portal/portal_frame.h"
#include "portal/portal_security.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <array>
#include <memory>

using namespace velta::portal;

namespace {

// The frame is built before the loop, so the timing covers encoded() and the life of the bytes it
// yields, not the filling of the payload.
void EncodeChunk(benchmark::State& state) {
    const PortalFrame frame = PortalFrame::chunk(Bytes(static_cast<std::size_t>(state.range(0)), 0x5A));
    for (auto _ : state) {
        Bytes bytes = frame.encoded();
        benchmark::DoNotOptimize(bytes.data());
    }
    // Counts payload bytes only, without the frame header, so the rate can be set directly against
    // the cipher and hash rates below.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Encodes one frame up front and decodes that same buffer on each pass. The span only views
// `bytes`, which therefore has to outlive the loop.
void DecodeChunk(benchmark::State& state) {
    const Bytes bytes = PortalFrame::chunk(Bytes(static_cast<std::size_t>(state.range(0)), 0x5A)).encoded();
    const std::span<const std::uint8_t> all(bytes);
    for (auto _ : state) {
        // Decoding takes two steps: the first headerSize bytes give the type, then decode() gets
        // that type with everything after them. The buffer comes from encoded(), so it is long
        // enough for first().
        const auto header = PortalFrame::header(all.first(PortalFrame::headerSize));
        PortalFrame frame = PortalFrame::decode(header.type, all.subspan(PortalFrame::headerSize));
        benchmark::DoNotOptimize(&frame);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Times encoding and decoding together on a frame of named fields rather than bulk data. No byte
// count is set, so the result is a time per round trip and not a rate.
void OfferRoundTrip(benchmark::State& state) {
    const PortalFrame frame = PortalFrame::offer({*Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                                                  "IMG_0042.HEIC", PortalKind::photo, 3'145'728,
                                                  std::string(64, 'a'), PortalTransition::ink, "Teléfono"});
    for (auto _ : state) {
        const Bytes bytes = frame.encoded();
        // The type is taken straight from the first encoded byte instead of through header(), so
        // this relies on the type being at offset 0.
        PortalFrame back = PortalFrame::decode(bytes[0], std::span(bytes).subspan(PortalFrame::headerSize));
        benchmark::DoNotOptimize(&back);
    }
}

struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Like `openssl speed -evp aes-128-gcm`: one context, blocks encrypted back to back.
void Aes128Gcm(benchmark::State& state) {
    const auto block = static_cast<std::size_t>(state.range(0));
    const Bytes key = PortalSecurity::newKey();
    const std::array<std::uint8_t, 12> iv{};
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    // Key and IV are set once, outside the timing. The loop only feeds data and never finishes the
    // message or fetches a tag, which leaves the bulk rate without per-message costs.
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), iv.data());
    Bytes in(block, 0x5A);
    Bytes out(block + 16);
    for (auto _ : state) {
        int written = 0;
        EVP_EncryptUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(block));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Goes through PortalSecurity::sha256, so each pass also pays for starting a hash and building the
// digest string; that weighs more at 16 KiB than at larger blocks.
void Sha256(benchmark::State& state) {
    const Bytes in(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        std::string digest = PortalSecurity::sha256(in);
        benchmark::DoNotOptimize(digest.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(EncodeChunk)->Arg(PortalFrame::chunkSize)->Arg(PortalFrame::maxPayload);
BENCHMARK(DecodeChunk)->Arg(PortalFrame::chunkSize)->Arg(PortalFrame::maxPayload);
BENCHMARK(OfferRoundTrip);
BENCHMARK(Aes128Gcm)->Arg(16 * 1024)->Arg(PortalFrame::chunkSize);
BENCHMARK(Sha256)->Arg(16 * 1024)->Arg(PortalFrame::chunkSize);

BENCHMARK_MAIN();
