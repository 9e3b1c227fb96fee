#pragma once

// What the PipeWire tap's parts share: its state and the names it looks for. The files:
// pipewire_tap_backend.cpp (the backend, the filter and its process callback),
// pipewire_tap_graph.cpp (the registry and the metadata as they change),
// pipewire_tap_players.cpp (which streams are the player's),
// pipewire_tap_routing.cpp (the links, the moved streams and the keeper).

#include "platform/linux/pipewire/pipewire_tap_backend.h"

#include "platform/linux/pipewire/pipewire_connection.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace velta {

inline constexpr const char *kStreamClass = "Stream/Output/Audio";
inline constexpr const char *kSinkClass = "Audio/Sink";
// Our sink is no device: the session manager picks the default output and input (a
// sink's monitor counts as an input) by session priority, counting a node without one as
// -1; ours is far below, so it never outranks a device, with or without a priority.
inline constexpr const char *kPrivateSinkPriority = "-1000";
inline constexpr const char *kPrivateSinkPrefix = "velta.equalizer.";
inline constexpr const char *kTargetKey = "target.object";
// Second paths of one stream removed at most in one route.
inline constexpr int kMaxStrayRemovals = 20;
// Frames handed to the equalizer at once; a longer cycle is done in pieces.
inline constexpr std::uint32_t kChunkFrames = 4096;

struct PipeWireTapBackend::Impl {
    struct Node {
        Impl *impl = nullptr;
        std::uint32_t id = 0;
        QString mediaClass;
        QString name;
        int pid = 0;
        std::uint32_t client = SPA_ID_INVALID; // the connection that made it
        QString binary;
        QString appName;
        bool described = false; // its full properties have arrived
        pw_proxy *proxy = nullptr;
        spa_hook listener{};
    };
    struct Port {
        std::uint32_t node = 0;
        bool output = false;
        bool monitor = false;
        QString channel;
    };
    struct Link {
        pw_proxy *proxy = nullptr;
        spa_hook listener{};
        bool failed = false;
    };
    using LinkKey = std::pair<std::uint32_t, std::uint32_t>; // output port, input port
    // A stream's target.object in the "default" metadata.
    struct Target {
        QByteArray type;
        QByteArray value;
    };

    struct Route {
        Impl *impl = nullptr;
        QString bundleID;
        bool equalizing = false;
        TapIO *io = nullptr;
        QString filterName;
        QString sinkName;
        pw_filter *filter = nullptr;
        spa_hook filterListener{};
        std::array<void *, 2> inputs{};
        std::array<void *, 2> outputs{};
        pw_proxy *sink = nullptr;
        std::set<std::uint32_t> moved; // streams whose target we set
        // Second paths removed per stream: a session manager that keeps making one is
        // not fought without end.
        std::map<std::uint32_t, int> strayRemovals;
        std::map<LinkKey, std::unique_ptr<Link>> links;
        std::vector<float> scratch = std::vector<float>(2 * kChunkFrames);
    };

    PipeWireTapBackend *q = nullptr;
    PlayerProcessLookup players;
    PipeWireConnection pipewire;
    pw_core *core = nullptr; // the connection's, while it is open
    spa_hook coreListener{};
    pw_registry *registry = nullptr;
    spa_hook registryListener{};
    pw_metadata *metadata = nullptr;
    std::uint32_t metadataId = SPA_ID_INVALID;
    spa_hook metadataListener{};
    bool lost = false;
    double rate = 0;
    // The graph as it was when we connected has arrived once two syncs came back: the
    // first brings the globals, the second the properties of the streams bound meanwhile.
    int syncSeq = 0;
    int syncRound = 0;
    bool synced = false;
    std::map<std::uint32_t, Target> targets; // target.object of each subject, from the metadata
    // The target each stream we moved had of its own (none: it followed the default),
    // kept across routes: after a rebuild the metadata may still show our sink.
    std::map<std::uint32_t, std::optional<Target>> ownTargets;
    std::set<std::uint32_t> retired; // our sinks on their way out, whose name a new one may reuse
    int keeper = -1; // our end of the keeper's socket
    pid_t keeperPid = 0;

    std::map<std::uint32_t, std::unique_ptr<Node>> nodes;
    std::map<std::uint32_t, Port> ports;
    // The graph's links, by the nodes they join: to see whether a player has one path.
    struct GraphLink {
        std::uint32_t outNode = 0;
        std::uint32_t inNode = 0;
    };
    std::map<std::uint32_t, GraphLink> graphLinks;
    std::map<std::uint32_t, int> clientPids; // each connection's process
    // A stream's process: its own word, else its connection's.
    int processOf(const Node &node) const
    {
        if (node.pid > 0)
            return node.pid;
        const auto it = clientPids.find(node.client);
        return it == clientPids.end() ? 0 : it->second;
    }
    // Which streams are the player's is judged from /proc on a thread of our own (not the
    // main thread's to wait for), once per stream: for `kinOwner`, the owner of the
    // player's name, each stream's process is in its family or not.
    int kinOwner = 0;
    quint64 kinGeneration = 0;
    std::map<std::uint32_t, bool> kin;
    std::set<std::uint32_t> judging;
    std::optional<QString> ownerBinary; // for sandboxed players, whose ids are of another namespace
    bool askedBinary = false;
    QThread judge;
    QObject judgeContext; // lives on `judge`
    QString defaultSink;
    std::map<QString, int> pids; // bundle → MPRIS owner's pid, 0 when it has none
    std::unique_ptr<Route> route;
    int routeCount = 0;

    QTimer work; // coalesces reactions to the registry until PipeWire's events are done
    bool streamsChanged = false;
    bool outputChanged = false;

    Impl(PipeWireTapBackend *owner, PlayerProcessLookup lookup)
        : q(owner)
        , players(std::move(lookup))
    {
        work.setSingleShot(true);
        work.setInterval(0);
        QObject::connect(&work, &QTimer::timeout, q, [this] { onWork(); });
        // The server went away: start again from scratch at the next start.
        QObject::connect(&pipewire, &PipeWireConnection::lost, q, [this] {
            lost = true;
            schedule();
        });
        judge.setObjectName(QStringLiteral("velta-tap-judge"));
    }

    ~Impl()
    {
        disconnect();
        closeKeeper();
        judge.quit();
        judge.wait();
    }

    QString connect();
    void disconnect();
    void schedule() { work.start(); }
    void onWork();

    void lookUpPlayer(const QString &bundleID);
    // The player's streams among those judged; `pending` tells whether some are still
    // being judged.
    std::vector<const Node *> streamsOf(const QString &bundleID, bool *pending = nullptr);
    void judgeKin(std::vector<std::pair<std::uint32_t, int>> streams, bool binary);
    void dropStrayPaths(const std::vector<const Node *> &streams, const Node *filter);
    bool makeSink();
    const Node *nodeNamed(const QString &name, const char *mediaClass = nullptr) const;
    std::vector<std::uint32_t> portsOf(std::uint32_t node, bool output, bool monitor) const;

    void reconcile();
    void forget(std::uint32_t stream);
    const Node *privateSink() const;
    void setTarget(std::uint32_t subject, const std::optional<Target> &target);
    void giveBack(std::uint32_t stream);
    void dropStaleTargets();
    void tellKeeper(const QByteArray &line);
    void closeKeeper();
    void onSynced();
    void addLink(std::map<LinkKey, std::unique_ptr<Link>> &next, std::uint32_t out, std::uint32_t in);
    void teardown();

    static void onProcess(void *data, spa_io_position *position);
};

} // namespace velta
