// The yardstick of bench/playing.py for what listening to a player costs: the least any
// program showing its levels does. A plain PipeWire client (no Qt, no Velta) captures the
// default output's monitor (the only stream playing is the player's) on a real-time data
// thread, at whatever block size the graph runs, and runs one 1024-point KissFFT over each
// 1024 frames of the first channel with the same window and five bands as Velta's tap.
// Usage: capture_yardstick [SINK] [--report FILE]
// FILE receives, at the end (SIGTERM or SIGINT), the blocks seen and their most common size.
#include <kiss_fftr.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <numbers>
#include <string>

namespace {

constexpr int kSize = 1024;
constexpr std::array<int, 6> kEdges{1, 4, 12, 40, 120, 512};

struct Capture {
    pw_main_loop *loop = nullptr;
    pw_stream *stream = nullptr;
    spa_hook listener{};
    kiss_fftr_cfg fft = nullptr;
    std::array<float, kSize> window{};
    std::array<float, kSize> block{};
    std::array<float, kSize> windowed{};
    std::array<kiss_fft_cpx, kSize / 2 + 1> bins{};
    std::array<float, 5> levels{};
    std::atomic<float> published[5];
    int filled = 0;
    std::uint32_t channels = 2;
    std::atomic<std::uint64_t> blocks{0};
    std::map<std::uint32_t, std::uint64_t> sizes; // frames per block → blocks, data thread only
};

void analyse(Capture &c)
{
    for (int n = 0; n < kSize; ++n)
        c.windowed[n] = c.block[n] * c.window[n];
    kiss_fftr(c.fft, c.windowed.data(), c.bins.data());
    for (std::size_t i = 0; i + 1 < kEdges.size(); ++i) {
        double sum = 0;
        for (int k = kEdges[i]; k < kEdges[i + 1]; ++k)
            sum += 4.0 * (c.bins[k].r * c.bins[k].r + c.bins[k].i * c.bins[k].i);
        const double mean = sum / (kEdges[i + 1] - kEdges[i]) / (double(kSize) * kSize);
        float level = float((10 * std::log10(mean + 1e-12) + 70) / 55);
        level = std::clamp(level, 0.0f, 1.0f);
        c.levels[i] = std::max(level, 0.82f * c.levels[i]);
        c.published[i].store(c.levels[i], std::memory_order_relaxed);
    }
}

void onProcess(void *data)
{
    auto &c = *static_cast<Capture *>(data);
    pw_buffer *b = pw_stream_dequeue_buffer(c.stream);
    if (!b)
        return;
    const spa_buffer *buf = b->buffer;
    if (buf->datas[0].data && buf->datas[0].chunk) {
        const auto *samples = static_cast<const float *>(buf->datas[0].data);
        const std::uint32_t frames = buf->datas[0].chunk->size / (sizeof(float) * c.channels);
        ++c.sizes[frames];
        for (std::uint32_t j = 0; j < frames; ++j) {
            c.block[c.filled++] = samples[j * c.channels];
            if (c.filled == kSize) {
                c.filled = 0;
                analyse(c);
            }
        }
        c.blocks.fetch_add(1, std::memory_order_relaxed);
    }
    pw_stream_queue_buffer(c.stream, b);
}

void onSignal(void *data, int)
{
    pw_main_loop_quit(static_cast<Capture *>(data)->loop);
}

} // namespace

int main(int argc, char **argv)
{
    std::string sink, report;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--report") == 0 && i + 1 < argc)
            report = argv[++i];
        else
            sink = argv[i];
    }
    pw_init(&argc, &argv);
    Capture c;
    for (int n = 0; n < kSize; ++n)
        c.window[n] = float(0.5 * (1 - std::cos(2 * std::numbers::pi * n / kSize)));
    c.fft = kiss_fftr_alloc(kSize, 0, nullptr, nullptr);
    c.loop = pw_main_loop_new(nullptr);
    // Through the loop, blocked before any thread starts: the report is written once the
    // data thread has stopped.
    pw_loop_add_signal(pw_main_loop_get_loop(c.loop), SIGTERM, onSignal, &c);
    pw_loop_add_signal(pw_main_loop_get_loop(c.loop), SIGINT, onSignal, &c);
    // The data thread is real-time, as Velta's tap's is.
    pw_context *context = pw_context_new(pw_main_loop_get_loop(c.loop),
                                         pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    pw_core *core = pw_context_connect(context, nullptr, 0);
    if (!core) {
        std::fprintf(stderr, "capture_yardstick: no PipeWire\n");
        return 1;
    }
    pw_properties *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Music", PW_KEY_STREAM_CAPTURE_SINK, "true",
                                             PW_KEY_NODE_NAME, "capture-yardstick", nullptr);
    if (!sink.empty())
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, sink.c_str());
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = onProcess;
        return e;
    }();
    c.stream = pw_stream_new(core, "capture-yardstick", props);
    pw_stream_add_listener(c.stream, &c.listener, &events, &c);
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = 48000;
    info.channels = c.channels;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod *params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // No latency asked for: the graph keeps the block size the player chose.
    pw_stream_connect(c.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS
                                      | PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
    pw_main_loop_run(c.loop);

    // The stream goes first: its data thread no longer touches what is read below.
    pw_stream_destroy(c.stream);
    if (!report.empty()) {
        if (FILE *f = std::fopen(report.c_str(), "w")) {
            std::uint32_t common = 0;
            std::uint64_t most = 0;
            for (const auto &[frames, count] : c.sizes)
                if (count > most) {
                    most = count;
                    common = frames;
                }
            std::fprintf(f, "blocks %llu frames %u\n", static_cast<unsigned long long>(c.blocks.load()), common);
            std::fclose(f);
        }
    }
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(c.loop);
    kiss_fftr_free(c.fft);
    pw_deinit();
    return 0;
}
