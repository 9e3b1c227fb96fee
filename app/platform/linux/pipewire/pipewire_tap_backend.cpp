// The tap on PipeWire: the backend's calls, the filter node and its process callback.

#include "platform/linux/pipewire/pipewire_tap_backend.h"

#include "platform/linux/pipewire/pipewire_tap_impl.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include <unistd.h>

namespace velta {

namespace {

// PipeWire keeps the pointer to this table instead of copying it, so the table is static and
// outlives every filter that uses it.
const pw_filter_events &filterEvents()
{
    static const pw_filter_events events = [] {
        pw_filter_events e{};
        e.version = PW_VERSION_FILTER_EVENTS;
        e.process = PipeWireTapBackend::Impl::onProcess;
        return e;
    }();
    return events;
}

} // namespace

// Runs once per graph cycle on PipeWire's real-time data thread, because start() connects with
// PW_FILTER_FLAG_RT_PROCESS. It must not block or allocate, which is why it works in the route's
// ready-made scratch buffer. The two mono inputs are interleaved there, handed to the TapIO, and
// its result goes straight into the output ports' buffers.
void PipeWireTapBackend::Impl::onProcess(void *data, spa_io_position *position)
{
    auto *r = static_cast<Route *>(data);
    // Without a position the cycle's length is unknown; n is then 0 and the loop below does
    // nothing.
    const std::uint32_t n = position ? std::uint32_t(position->clock.duration) : 0;
    std::array<float *, 2> in{};
    std::array<float *, 2> out{};
    for (int k = 0; k < 2; ++k) {
        in[k] = static_cast<float *>(pw_filter_get_dsp_buffer(r->inputs[k], n));
        if (r->outputs[k])
            out[k] = static_cast<float *>(pw_filter_get_dsp_buffer(r->outputs[k], n));
    }
    // The scratch buffer holds one chunk, so a longer cycle is split. A cycle of two and a half
    // chunks takes three passes, the last with half the frames, and `offset` moves inputs and
    // outputs along together.
    for (std::uint32_t offset = 0; offset < n; offset += kChunkFrames) {
        const std::uint32_t frames = std::min(kChunkFrames, n - offset);
        float *scratch = r->scratch.data();
        // Missing input is silence, so outputs always get written.
        for (std::uint32_t j = 0; j < frames; ++j) {
            // Frame j takes places 2j and 2j + 1, left then right: frame 3 is at 6 and 7.
            scratch[2 * j] = in[0] ? in[0][offset + j] : 0.0f;
            scratch[2 * j + 1] = in[1] ? in[1][offset + j] : 0.0f;
        }
        // Sizes are in bytes: 256 stereo frames are 256 * 2 * 4 = 2048 here, while each mono
        // output below is 1024.
        const AudioBuffer input[] = {AudioBuffer{2, std::uint32_t(frames * 2 * sizeof(float)), scratch}};
        // Analysing, the outputs (linked or on their way off) carry silence.
        if (!r->io->equalizing()) {
            for (float *o : out)
                if (o)
                    std::fill_n(o + offset, frames, 0.0f);
        }
        const AudioBuffer output[] = {
            AudioBuffer{1, std::uint32_t(frames * sizeof(float)), out[0] ? out[0] + offset : nullptr},
            AudioBuffer{1, std::uint32_t(frames * sizeof(float)), out[1] ? out[1] + offset : nullptr}};
        // Called for each chunk even when a port has no buffer this cycle: its data pointer is
        // then null, and the TapIO has to cope with that.
        r->io->process(input, output);
    }
}

PipeWireTapBackend::PipeWireTapBackend(PlayerProcessLookup players, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>(this, std::move(players)))
{
}

PipeWireTapBackend::~PipeWireTapBackend() = default;

// Gives one of three results: a string for a failure, NotYetKnown when the answer may still come
// and the caller can try again, or the number of processes tapped. Any earlier route is dropped
// first, so there is at most one. The TapIO is kept by address and must outlive the route.
TapBackend::StartResult PipeWireTapBackend::start(const QString &bundleID, bool equalizing, TapIO &io)
{
    stop();
    if (const QString failure = d->connect(); !failure.isEmpty())
        return failure;
    // Asked at every start: the player may have been restarted under another process.
    d->lookUpPlayer(bundleID);
    if (!d->synced || !d->pids.count(bundleID))
        return NotYetKnown{};
    bool pending = false;
    const auto streams = d->streamsOf(bundleID, &pending);
    // No streams is final only if none is pending; otherwise the player may simply not be fully
    // known yet.
    if (streams.empty())
        return pending ? StartResult(NotYetKnown{}) : StartResult(QStringLiteral("noProcess"));

    auto route = std::make_unique<Impl::Route>();
    route->impl = d.get();
    route->bundleID = bundleID;
    route->equalizing = equalizing;
    route->io = &io;
    // The process id and a counter that goes up with each route keep filter names apart, such as
    // velta.tap.4321.1 and then velta.tap.4321.2.
    const int serial = ++d->routeCount;
    route->filterName = QStringLiteral("velta.tap.%1.%2").arg(getpid()).arg(serial);

    const QByteArray filterName = route->filterName.toUtf8();
    route->filter = pw_filter_new(
        d->core, "Velta",
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Filter", PW_KEY_MEDIA_ROLE, "DSP",
                          PW_KEY_NODE_NAME, filterName.constData(), PW_KEY_NODE_DESCRIPTION, "Velta",
                          PW_KEY_NODE_ALWAYS_PROCESS, "true", nullptr));
    if (!route->filter)
        return QStringLiteral("status(%1)").arg(-errno);
    // The listener gets the Route's raw address. Moving the unique_ptr into `d` below does not
    // move the Route, so the address stays good.
    pw_filter_add_listener(route->filter, &route->filterListener, &filterEvents(), route.get());
    static constexpr std::array<const char *, 2> channels{"FL", "FR"};
    for (int k = 0; k < 2; ++k) {
        const QByteArray in = QByteArray("input_") + channels[k];
        route->inputs[k] = pw_filter_add_port(
            route->filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(int),
            pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME, in.constData(),
                              PW_KEY_AUDIO_CHANNEL, channels[k], nullptr),
            nullptr, 0);
        // Outputs also while analysing: turning the equalizer on or off keeps this node.
        const QByteArray out = QByteArray("output_") + channels[k];
        route->outputs[k] = pw_filter_add_port(
            route->filter, PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(int),
            pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME, out.constData(),
                              PW_KEY_AUDIO_CHANNEL, channels[k], nullptr),
            nullptr, 0);
    }
    // Handed over before connecting because makeSink() and reconcile() work on d->route, and
    // stop() has to find the route if a later step fails.
    d->route = std::move(route);
    Impl::Route &r = *d->route;
    if (const int res = pw_filter_connect(r.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0); res < 0) {
        stop();
        return QStringLiteral("status(%1)").arg(res);
    }

    if (equalizing && !d->makeSink()) {
        // Saved before stop(), whose calls into PipeWire may change errno.
        const int error = errno;
        stop();
        return QStringLiteral("status(%1)").arg(-error);
    }
    d->reconcile();

    // A player can have several streams from one process; the set counts that process once. Three
    // streams from two processes give 2.
    std::set<int> processes;
    for (const auto *stream : streams)
        processes.insert(d->processOf(*stream));
    return int(processes.size());
}

void PipeWireTapBackend::stop()
{
    d->teardown();
}

// Switches a running route without rebuilding its filter. False means there is no route or
// connection, or the sink could not be made; the route then keeps its former mode. Asking for the
// mode already set succeeds without doing anything.
bool PipeWireTapBackend::setEqualizing(bool equalizing)
{
    if (!d->route || !d->core)
        return false;
    Impl::Route &r = *d->route;
    if (r.equalizing == equalizing)
        return true;
    // The sink stays once made: a name retired and reused at every toggle is what
    // the session manager could confuse.
    if (equalizing && !r.sink && !d->makeSink())
        return false;
    if (!equalizing) {
        // Streams moved for equalizing are given back before the mode changes, and the list is
        // emptied so that none is given back twice.
        for (std::uint32_t stream : r.moved)
            d->giveBack(stream);
        r.moved.clear();
    }
    r.equalizing = equalizing;
    d->reconcile();
    return true;
}

// Needs d->route and an open core. The request is asynchronous: true means that it was sent and a
// proxy exists, while the sink itself appears in the graph later.
bool PipeWireTapBackend::Impl::makeSink()
{
    // One name per player, so the session manager's memory of where streams went
    // does not grow with every route.
    route->sinkName = QLatin1String(kPrivateSinkPrefix) + route->bundleID;
    const QByteArray sinkName = route->sinkName.toUtf8();
    // No lingering: PipeWire removes the sink with our connection, and the streams
    // whose target it was fall back to the default sink.
    pw_properties *props = pw_properties_new(
        "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, sinkName.constData(), PW_KEY_NODE_DESCRIPTION,
        "Velta", PW_KEY_MEDIA_CLASS, kSinkClass, "audio.position", "FL,FR", PW_KEY_OBJECT_LINGER, "false",
        PW_KEY_PRIORITY_SESSION, kPrivateSinkPriority, PW_KEY_PRIORITY_DRIVER, "0", "monitor.channel-volumes", "false",
        PW_KEY_NODE_VIRTUAL, "true", nullptr);
    route->sink = static_cast<pw_proxy *>(
        pw_core_create_object(core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
    // The properties stay ours after the call, so they are freed whether or not it succeeded.
    pw_properties_free(props);
    return route->sink != nullptr;
}

double PipeWireTapBackend::sampleRate() const
{
    return d->rate;
}

QString PipeWireTapBackend::filterNodeName() const
{
    return d->route ? d->route->filterName : QString();
}

// Empty until equalizing is first turned on for this route. It stays set after equalizing is
// turned off, as the sink does.
QString PipeWireTapBackend::privateSinkName() const
{
    return d->route ? d->route->sinkName : QString();
}

} // namespace velta
