#include "platform/linux/pipewire/pipewire_tap_backend.h"

#include "platform/linux/pipewire/pipewire_connection.h"
#include "platform/log.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace velta {

namespace {

constexpr const char *kStreamClass = "Stream/Output/Audio";
constexpr const char *kSinkClass = "Audio/Sink";
constexpr const char *kPrivateSinkPrefix = "velta.equalizer.";
constexpr const char *kTargetKey = "target.object";
// Second paths of one stream removed at most in one route.
constexpr int kMaxStrayRemovals = 20;
// Frames handed to the equalizer at once; a longer cycle is done in pieces.
constexpr std::uint32_t kChunkFrames = 4096;

QString text(const spa_dict *props, const char *key)
{
    const char *value = props ? spa_dict_lookup(props, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

// 0 = left, 1 = right, 2 = both (a mono port).
int side(const QString &channel)
{
    if (channel == QLatin1String("MONO"))
        return 2;
    return channel.endsWith(QLatin1Char('R')) ? 1 : 0;
}

// The parent of a process, from its /proc stat; 0 when it cannot be told.
int parentOf(int pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char line[1024];
    const ssize_t n = ::read(fd, line, sizeof line - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    line[n] = 0;
    // The name may hold spaces and parentheses: the fields follow the last ')'.
    const char *close = std::strrchr(line, ')');
    char state = 0;
    int parent = 0;
    if (!close || std::sscanf(close + 1, " %c %d", &state, &parent) != 2)
        return 0;
    return parent;
}

// Whether `pid` is `ancestor` or one of its descendants: its own line of parents only,
// never the whole process table.
bool descendsFrom(int pid, int ancestor)
{
    for (int hops = 0; pid > 0 && hops < 128; ++hops) {
        if (pid == ancestor)
            return true;
        pid = parentOf(pid);
    }
    return false;
}

QString binaryOf(int pid)
{
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName();
}

QByteArray hexOrDash(const std::optional<QByteArray> &value)
{
    return value ? (value->isEmpty() ? QByteArray("-") : value->toHex()) : QByteArray("-");
}

QString keeperProgram()
{
    const QString installed =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../libexec/velta/velta-sound-keeper");
    if (QFileInfo(installed).isExecutable())
        return installed;
    return QStringLiteral(VELTA_SOUND_KEEPER);
}

extern "C" char **environ;

} // namespace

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

namespace {

void onCoreInfo(void *data, const pw_core_info *info)
{
    auto *d = static_cast<PipeWireTapBackend::Impl *>(data);
    const QString rate = text(info->props, "default.clock.rate");
    if (!rate.isEmpty())
        d->rate = rate.toDouble();
}

void onTapCoreDone(void *data, uint32_t id, int seq)
{
    auto *d = static_cast<PipeWireTapBackend::Impl *>(data);
    if (id != PW_ID_CORE || d->synced || seq != d->syncSeq)
        return;
    if (++d->syncRound < 2)
        d->syncSeq = pw_core_sync(d->core, PW_ID_CORE, d->syncSeq);
    else
        d->onSynced();
}

const pw_core_events &coreEvents()
{
    static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.info = onCoreInfo;
        e.done = onTapCoreDone;
        return e;
    }();
    return events;
}

void onNodeInfo(void *data, const pw_node_info *info)
{
    auto *node = static_cast<PipeWireTapBackend::Impl::Node *>(data);
    if (!info->props)
        return;
    // Later updates may carry only what changed.
    if (const QString pid = text(info->props, PW_KEY_APP_PROCESS_ID); !pid.isEmpty() && pid.toInt() != node->pid) {
        node->pid = pid.toInt();
        node->impl->forget(node->id);
    }
    if (const QString binary = text(info->props, PW_KEY_APP_PROCESS_BINARY); !binary.isEmpty())
        node->binary = binary;
    if (const QString name = text(info->props, PW_KEY_APP_NAME); !name.isEmpty())
        node->appName = name;
    node->described = true;
    node->impl->streamsChanged = true;
    node->impl->schedule();
}

const pw_node_events &nodeEvents()
{
    static const pw_node_events events = [] {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.info = onNodeInfo;
        return e;
    }();
    return events;
}

int onMetadataProperty(void *data, uint32_t subject, const char *key, const char *type, const char *value)
{
    auto *d = static_cast<PipeWireTapBackend::Impl *>(data);
    if (key && qstrcmp(key, kTargetKey) == 0) {
        if (value)
            d->targets[subject] = {QByteArray(type ? type : "Spa:String"), QByteArray(value)};
        else
            d->targets.erase(subject);
        return 0;
    }
    if (subject != PW_ID_CORE || !key || qstrcmp(key, "default.audio.sink") != 0)
        return 0;
    QString name;
    if (value)
        name = QJsonDocument::fromJson(QByteArray(value)).object().value(QStringLiteral("name")).toString();
    // With no other sink left the session manager picks our private one; following it
    // would rebuild the route around itself without end.
    if (name.startsWith(QLatin1String(kPrivateSinkPrefix)))
        return 0;
    if (name != d->defaultSink) {
        const bool had = !d->defaultSink.isEmpty();
        d->defaultSink = name;
        // The first report is where things stand, not a change.
        if (had)
            d->outputChanged = true;
        d->schedule();
    }
    return 0;
}

const pw_metadata_events &metadataEvents()
{
    static const pw_metadata_events events = [] {
        pw_metadata_events e{};
        e.version = PW_VERSION_METADATA_EVENTS;
        e.property = onMetadataProperty;
        return e;
    }();
    return events;
}

void onGlobal(void *data, uint32_t id, uint32_t, const char *type, uint32_t, const spa_dict *props)
{
    auto *d = static_cast<PipeWireTapBackend::Impl *>(data);
    if (qstrcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        auto node = std::make_unique<PipeWireTapBackend::Impl::Node>();
        node->impl = d;
        node->id = id;
        node->mediaClass = text(props, PW_KEY_MEDIA_CLASS);
        node->name = text(props, PW_KEY_NODE_NAME);
        bool known = false;
        if (const std::uint32_t client = text(props, PW_KEY_CLIENT_ID).toUInt(&known); known)
            node->client = client;
        if (node->mediaClass == QLatin1String(kStreamClass)) {
            // The process of a stream is only in the node's full properties.
            node->proxy = static_cast<pw_proxy *>(pw_registry_bind(d->registry, id, type, PW_VERSION_NODE, 0));
            if (node->proxy)
                pw_node_add_listener(reinterpret_cast<pw_node *>(node->proxy), &node->listener, &nodeEvents(),
                                     node.get());
        }
        d->nodes[id] = std::move(node);
        d->schedule();
    } else if (qstrcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        // Native streams may not name their process; their connection does, as the
        // server saw it.
        QString pid = text(props, PW_KEY_SEC_PID);
        if (pid.isEmpty())
            pid = text(props, PW_KEY_APP_PROCESS_ID);
        if (!pid.isEmpty())
            d->clientPids[id] = pid.toInt();
    } else if (qstrcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        PipeWireTapBackend::Impl::Port port;
        port.node = text(props, PW_KEY_NODE_ID).toUInt();
        port.output = text(props, PW_KEY_PORT_DIRECTION) == QLatin1String("out");
        port.monitor = text(props, PW_KEY_PORT_MONITOR) == QLatin1String("true");
        port.channel = text(props, PW_KEY_AUDIO_CHANNEL);
        d->ports[id] = port;
        d->schedule();
    } else if (qstrcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        d->graphLinks[id] = {text(props, PW_KEY_LINK_OUTPUT_NODE).toUInt(), text(props, PW_KEY_LINK_INPUT_NODE).toUInt()};
        if (d->route)
            d->schedule();
    } else if (qstrcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && text(props, PW_KEY_METADATA_NAME) == QLatin1String("default")
               && !d->metadata) {
        d->metadata = static_cast<pw_metadata *>(pw_registry_bind(d->registry, id, type, PW_VERSION_METADATA, 0));
        if (d->metadata) {
            d->metadataId = id;
            pw_metadata_add_listener(d->metadata, &d->metadataListener, &metadataEvents(), d);
        }
    }
}

void destroyNode(PipeWireTapBackend::Impl::Node &node)
{
    if (node.proxy) {
        spa_hook_remove(&node.listener);
        pw_proxy_destroy(node.proxy);
        node.proxy = nullptr;
    }
}

void onGlobalRemove(void *data, uint32_t id)
{
    auto *d = static_cast<PipeWireTapBackend::Impl *>(data);
    if (auto it = d->nodes.find(id); it != d->nodes.end()) {
        if (it->second->mediaClass == QLatin1String(kStreamClass))
            d->streamsChanged = true;
        destroyNode(*it->second);
        d->nodes.erase(it);
        d->retired.erase(id);
        // The stream is gone: so goes our entry for it.
        if (d->route && d->route->moved.erase(id))
            d->giveBack(id);
        d->ownTargets.erase(id);
        d->forget(id);
        d->schedule();
    } else if (d->clientPids.erase(id)) {
    } else if (d->ports.erase(id)) {
        d->schedule();
    } else if (d->graphLinks.erase(id)) {
        if (d->route)
            d->schedule();
    } else if (id == d->metadataId && d->metadata) {
        spa_hook_remove(&d->metadataListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(d->metadata));
        d->metadata = nullptr;
        d->metadataId = SPA_ID_INVALID;
    }
}

const pw_registry_events &registryEvents()
{
    static const pw_registry_events events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = onGlobal;
        e.global_remove = onGlobalRemove;
        return e;
    }();
    return events;
}

void onLinkError(void *data, int, int, const char *)
{
    static_cast<PipeWireTapBackend::Impl::Link *>(data)->failed = true;
}

const pw_proxy_events &linkEvents()
{
    static const pw_proxy_events events = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.error = onLinkError;
        return e;
    }();
    return events;
}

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

QString PipeWireTapBackend::Impl::connect()
{
    if (lost)
        disconnect();
    if (core)
        return {};
    if (const int error = pipewire.open("Velta", PipeWireConnection::Threads::Realtime); error < 0)
        return QStringLiteral("status(%1)").arg(error);
    core = pipewire.core();
    registry = pipewire.registry();
    pw_core_add_listener(core, &coreListener, &coreEvents(), this);
    pw_registry_add_listener(registry, &registryListener, &registryEvents(), this);
    syncRound = 0;
    syncSeq = pw_core_sync(core, PW_ID_CORE, 0);
    // Takes in whatever the connection already brought.
    pipewire.iterate();
    return {};
}

void PipeWireTapBackend::Impl::disconnect()
{
    teardown();
    for (auto &[id, node] : nodes)
        destroyNode(*node);
    nodes.clear();
    ports.clear();
    graphLinks.clear();
    clientPids.clear();
    kin.clear();
    judging.clear();
    ++kinGeneration;
    if (metadata) {
        spa_hook_remove(&metadataListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(metadata));
        metadata = nullptr;
    }
    if (registry) {
        spa_hook_remove(&registryListener);
        registry = nullptr;
    }
    if (core) {
        spa_hook_remove(&coreListener);
        core = nullptr;
    }
    pipewire.close();
    defaultSink.clear();
    targets.clear();
    ownTargets.clear();
    retired.clear();
    synced = false;
    lost = false;
}

void PipeWireTapBackend::Impl::onSynced()
{
    synced = true;
    dropStaleTargets();
    // A start that waited for the graph may now be judged.
    streamsChanged = true;
    schedule();
}

// Entries that name a sink of ours that no longer exists, left by a Velta that ended
// before it could take them back: the streams they hold are already on the default output.
void PipeWireTapBackend::Impl::dropStaleTargets()
{
    if (!metadata)
        return;
    std::vector<std::uint32_t> stale;
    for (const auto &[subject, target] : targets) {
        const QString name = QString::fromUtf8(target.value);
        if (name.startsWith(QLatin1String(kPrivateSinkPrefix)) && !nodeNamed(name))
            stale.push_back(subject);
    }
    for (std::uint32_t subject : stale)
        setTarget(subject, std::nullopt);
}

void PipeWireTapBackend::Impl::setTarget(std::uint32_t subject, const std::optional<Target> &target)
{
    if (!metadata)
        return;
    if (target)
        pw_metadata_set_property(metadata, subject, kTargetKey, target->type.constData(), target->value.constData());
    else
        pw_metadata_set_property(metadata, subject, kTargetKey, nullptr, nullptr);
}

// The stream's own target back, or none; a gone stream only loses our entry. A target
// someone else chose since ours is theirs to keep.
void PipeWireTapBackend::Impl::giveBack(std::uint32_t stream)
{
    std::optional<Target> own;
    if (auto it = ownTargets.find(stream); it != ownTargets.end())
        own = it->second;
    const auto now = targets.find(stream);
    // Our own setting may not have come back from the server yet: then the metadata still
    // shows what was there before.
    const bool chosenSince = now != targets.end() && !now->second.value.startsWith(kPrivateSinkPrefix)
        && !(own && own->value == now->second.value);
    if (!nodes.count(stream))
        setTarget(stream, std::nullopt);
    else if (!chosenSince)
        setTarget(stream, own);
    // The keeper is not told: a give-back sent just before we quit may never leave the
    // socket, and the keeper only touches targets that still name our sink.
}

void PipeWireTapBackend::Impl::tellKeeper(const QByteArray &line)
{
    if (keeper < 0) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // A session of its own: a signal to Velta's process group (Ctrl+C) does not end it.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        const QByteArray program = QFile::encodeName(keeperProgram());
        char *argv[] = {const_cast<char *>(program.constData()), nullptr};
        const int failed = posix_spawn(&keeperPid, program.constData(), &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(ends[1]);
        if (failed) {
            ::close(ends[0]);
            keeperPid = 0;
            qCWarning(lcProcessTap, "No keeper for the players' outputs (%s): %s", program.constData(), strerror(failed));
            return;
        }
        keeper = ends[0];
    }
    const QByteArray data = line + '\n';
    if (::send(keeper, data.constData(), std::size_t(data.size()), MSG_NOSIGNAL) != data.size())
        closeKeeper();
}

void PipeWireTapBackend::Impl::closeKeeper()
{
    if (keeper < 0)
        return;
    ::close(keeper);
    keeper = -1;
    // It gives back what still names our sink, which takes a moment that is not the main
    // thread's to wait.
    if (waitpid(keeperPid, nullptr, WNOHANG) == 0)
        std::thread([pid = keeperPid] { waitpid(pid, nullptr, 0); }).detach();
    keeperPid = 0;
}

void PipeWireTapBackend::Impl::onWork()
{
    if (lost) {
        disconnect();
        return;
    }
    if (route)
        reconcile();
    // The tap may stop or restart the route from these, so they come last.
    const bool output = std::exchange(outputChanged, false);
    const bool streams = std::exchange(streamsChanged, false);
    QPointer<PipeWireTapBackend> self(q);
    if (output && route && q->onDefaultOutputChanged)
        q->onDefaultOutputChanged();
    if (self && streams && q->onStreamsChanged)
        q->onStreamsChanged();
}

void PipeWireTapBackend::Impl::lookUpPlayer(const QString &bundleID)
{
    if (!players)
        return;
    QPointer<PipeWireTapBackend> self(q);
    players(bundleID, [this, self, bundleID](int pid) {
        if (!self || (pids.count(bundleID) && pids[bundleID] == pid))
            return;
        pids[bundleID] = pid;
        streamsChanged = true;
        schedule();
    });
}

void PipeWireTapBackend::Impl::forget(std::uint32_t stream)
{
    kin.erase(stream);
    judging.erase(stream);
}

std::vector<const PipeWireTapBackend::Impl::Node *> PipeWireTapBackend::Impl::streamsOf(const QString &bundleID,
                                                                                       bool *pending)
{
    std::vector<const Node *> found;
    const auto known = pids.find(bundleID);
    if (known == pids.end() || known->second <= 0)
        return found;
    if (known->second != kinOwner) {
        // Another player, or the player restarted: every stream is judged again.
        kinOwner = known->second;
        kin.clear();
        judging.clear();
        ownerBinary.reset();
        askedBinary = false;
        ++kinGeneration;
    }
    std::vector<std::pair<std::uint32_t, int>> ask;
    bool waiting = false;
    for (const auto &[id, node] : nodes) {
        if (!node->described || node->mediaClass != QLatin1String(kStreamClass))
            continue;
        const auto judged = kin.find(id);
        if (judged == kin.end()) {
            waiting = true;
            if (judging.insert(id).second)
                ask.emplace_back(id, processOf(*node));
        } else if (judged->second) {
            found.push_back(node.get());
        }
    }
    const bool wantBinary = !askedBinary && found.empty();
    if (!ask.empty() || wantBinary) {
        askedBinary = askedBinary || wantBinary;
        judgeKin(std::move(ask), wantBinary);
    }
    waiting = waiting || (found.empty() && !ownerBinary);
    if (pending)
        *pending = waiting;
    if (!found.empty() || !ownerBinary || ownerBinary->isEmpty())
        return found;
    // Sandboxed players report process ids of another namespace: fall back to the binary.
    for (const auto &[id, node] : nodes) {
        if (node->described && node->mediaClass == QLatin1String(kStreamClass) && processOf(*node) != getpid()
            && (node->binary == *ownerBinary || node->appName.compare(*ownerBinary, Qt::CaseInsensitive) == 0))
            found.push_back(node.get());
    }
    return found;
}

void PipeWireTapBackend::Impl::judgeKin(std::vector<std::pair<std::uint32_t, int>> streams, bool binary)
{
    if (!judge.isRunning()) {
        judgeContext.moveToThread(&judge);
        judge.start(QThread::LowPriority);
    }
    // The destructor ends the thread before the backend goes, so the answer lands on a
    // live backend or is dropped with it.
    QMetaObject::invokeMethod(&judgeContext, [backend = q, streams = std::move(streams), binary, owner = kinOwner,
                                              generation = kinGeneration] {
        std::vector<std::pair<std::uint32_t, bool>> verdicts;
        for (const auto &[id, pid] : streams)
            verdicts.emplace_back(id, pid > 0 && descendsFrom(pid, owner));
        std::optional<QString> name;
        if (binary)
            name = binaryOf(owner);
        QMetaObject::invokeMethod(
            backend, [backend, verdicts = std::move(verdicts), name = std::move(name), generation] {
                Impl &d = *backend->d;
                if (generation != d.kinGeneration)
                    return;
                for (const auto &[id, inFamily] : verdicts) {
                    // A stream that went, or changed process, while it was judged is judged again.
                    if (d.judging.erase(id) && d.nodes.count(id))
                        d.kin[id] = inFamily;
                }
                if (name)
                    d.ownerBinary = name;
                d.streamsChanged = true;
                d.schedule();
            },
            Qt::QueuedConnection);
    });
}

// The live node of the route's private sink; a sink of an earlier route by the same name
// may still be on its way out.
const PipeWireTapBackend::Impl::Node *PipeWireTapBackend::Impl::privateSink() const
{
    for (const auto &[id, node] : nodes) {
        if (node->name == route->sinkName && node->mediaClass == QLatin1String(kSinkClass) && !retired.count(id))
            return node.get();
    }
    return nullptr;
}

const PipeWireTapBackend::Impl::Node *PipeWireTapBackend::Impl::nodeNamed(const QString &name,
                                                                          const char *mediaClass) const
{
    if (name.isEmpty())
        return nullptr;
    for (const auto &[id, node] : nodes) {
        if (node->name == name && (!mediaClass || node->mediaClass == QLatin1String(mediaClass)))
            return node.get();
    }
    return nullptr;
}

std::vector<std::uint32_t> PipeWireTapBackend::Impl::portsOf(std::uint32_t node, bool output, bool monitor) const
{
    std::vector<std::uint32_t> found;
    for (const auto &[id, port] : ports) {
        if (port.node == node && port.output == output && port.monitor == monitor)
            found.push_back(id);
    }
    return found;
}

void PipeWireTapBackend::Impl::addLink(std::map<LinkKey, std::unique_ptr<Link>> &next, std::uint32_t out,
                                       std::uint32_t in)
{
    const LinkKey key{out, in};
    if (next.count(key))
        return;
    if (auto it = route->links.find(key); it != route->links.end() && !it->second->failed) {
        next[key] = std::move(it->second);
        route->links.erase(it);
        return;
    }
    const QByteArray outNode = QByteArray::number(ports[out].node), inNode = QByteArray::number(ports[in].node);
    const QByteArray outPort = QByteArray::number(out), inPort = QByteArray::number(in);
    pw_properties *props = pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, outNode.constData(), PW_KEY_LINK_OUTPUT_PORT,
                                             outPort.constData(), PW_KEY_LINK_INPUT_NODE, inNode.constData(),
                                             PW_KEY_LINK_INPUT_PORT, inPort.constData(), PW_KEY_OBJECT_LINGER, "false",
                                             nullptr);
    auto link = std::make_unique<Link>();
    link->proxy = static_cast<pw_proxy *>(
        pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    if (!link->proxy)
        return;
    pw_proxy_add_listener(link->proxy, &link->listener, &linkEvents(), link.get());
    next[key] = std::move(link);
}

// Brings the links and the moved streams in line with what the registry shows now.
void PipeWireTapBackend::Impl::reconcile()
{
    const Node *filter = nodeNamed(route->filterName);
    if (!filter)
        return;
    std::array<std::vector<std::uint32_t>, 2> inputs; // our left and right inputs
    for (std::uint32_t id : portsOf(filter->id, false, false))
        inputs[side(ports[id].channel) == 1 ? 1 : 0].push_back(id);

    std::map<LinkKey, std::unique_ptr<Link>> next;
    auto feed = [&](std::uint32_t out) {
        const int s = side(ports[out].channel);
        for (int k = 0; k < 2; ++k) {
            if (s == 2 || s == k)
                for (std::uint32_t in : inputs[k])
                    addLink(next, out, in);
        }
    };

    const auto streams = streamsOf(route->bundleID);
    if (!route->equalizing) {
        for (const Node *stream : streams)
            for (std::uint32_t out : portsOf(stream->id, true, false))
                feed(out);
    } else if (const Node *sink = privateSink()) {
        for (const Node *stream : streams) {
            if (!metadata || !route->moved.insert(stream->id).second)
                continue;
            // Remember where the user sent it, to give that back. A target naming a sink of
            // ours is no choice: an earlier route's, or a leftover.
            const auto it = targets.find(stream->id);
            if (it == targets.end() || !it->second.value.startsWith(kPrivateSinkPrefix))
                ownTargets[stream->id] = it == targets.end() ? std::nullopt : std::optional(it->second);
            const std::optional<Target> own = ownTargets[stream->id];
            const Target ours{"Spa:String", route->sinkName.toUtf8()};
            tellKeeper("move " + QByteArray::number(stream->id) + ' ' + ours.value.toHex() + ' '
                       + hexOrDash(own ? std::optional(own->type) : std::nullopt) + ' '
                       + hexOrDash(own ? std::optional(own->value) : std::nullopt));
            setTarget(stream->id, ours);
        }
        for (std::uint32_t out : portsOf(sink->id, true, true))
            feed(out);
        const Node *output = nodeNamed(defaultSink, kSinkClass);
        if (output && output != sink) {
            const auto playback = portsOf(output->id, false, false);
            for (std::uint32_t out : portsOf(filter->id, true, false)) {
                const int s = side(ports[out].channel);
                bool linked = false;
                for (std::uint32_t in : playback) {
                    const int t = side(ports[in].channel);
                    if (t == s || t == 2) {
                        addLink(next, out, in);
                        linked = true;
                    }
                }
                if (!linked && !playback.empty())
                    addLink(next, out, playback[std::min<std::size_t>(s, playback.size() - 1)]);
            }
        }
    }
    // What is left in the old set is no longer wanted: dropping the proxy removes the link.
    for (auto &[key, link] : route->links) {
        spa_hook_remove(&link->listener);
        pw_proxy_destroy(link->proxy);
    }
    route->links = std::move(next);
    dropStrayPaths(streams, filter);
}

// One path to the output for each of the player's streams while equalizing: once the
// metadata sends a stream to our sink, a link of it straight to another sink is a second,
// unfiltered path (a move the session manager did not finish after quick changes, or a
// link someone made by hand). It goes, and the session manager is reminded where the
// stream belongs. The graph's links are watched, so this runs again whenever they change.
// While analysing, where the stream plays is the session manager's business alone.
void PipeWireTapBackend::Impl::dropStrayPaths(const std::vector<const Node *> &streams, const Node *filter)
{
    const Node *sink = route->sinkName.isEmpty() ? nullptr : privateSink();
    if (!sink || !route->equalizing)
        return;
    std::vector<std::uint32_t> stray;
    std::set<std::uint32_t> remind;
    for (const Node *stream : streams) {
        const auto target = targets.find(stream->id);
        // A move not yet shown in the metadata is the session manager's to make.
        if (target == targets.end() || target->second.value != route->sinkName.toUtf8())
            continue;
        for (const auto &[id, link] : graphLinks) {
            if (link.outNode != stream->id || link.inNode == filter->id)
                continue;
            const auto into = nodes.find(link.inNode);
            if (into == nodes.end() || into->second->mediaClass != QLatin1String(kSinkClass))
                continue;
            if (link.inNode != sink->id && route->strayRemovals[stream->id] < kMaxStrayRemovals) {
                stray.push_back(id);
                remind.insert(stream->id);
            }
        }
    }
    for (std::uint32_t id : stray) {
        qCInfo(lcProcessTap, "Removing a second path of %s (link %u)", qUtf8Printable(route->bundleID), id);
        pw_registry_destroy(registry, id);
        graphLinks.erase(id);
    }
    for (std::uint32_t stream : remind) {
        if (++route->strayRemovals[stream] == kMaxStrayRemovals)
            qCWarning(lcProcessTap, "A second path of %s keeps coming back; it is left", qUtf8Printable(route->bundleID));
        setTarget(stream, Target{"Spa:String", route->sinkName.toUtf8()});
    }
}

void PipeWireTapBackend::Impl::teardown()
{
    if (!route)
        return;
    for (std::uint32_t stream : route->moved)
        giveBack(stream);
    if (const Node *sink = route->sinkName.isEmpty() ? nullptr : privateSink())
        retired.insert(sink->id);
    for (auto &[key, link] : route->links) {
        spa_hook_remove(&link->listener);
        pw_proxy_destroy(link->proxy);
    }
    route->links.clear();
    if (route->filter) {
        spa_hook_remove(&route->filterListener);
        // Returns once the data thread has let go of the node, so the TapIO is free.
        pw_filter_destroy(route->filter);
    }
    if (route->sink)
        pw_proxy_destroy(route->sink);
    route.reset();
}

void PipeWireTapBackend::Impl::onProcess(void *data, spa_io_position *position)
{
    auto *r = static_cast<Route *>(data);
    const std::uint32_t n = position ? std::uint32_t(position->clock.duration) : 0;
    std::array<float *, 2> in{};
    std::array<float *, 2> out{};
    for (int k = 0; k < 2; ++k) {
        in[k] = static_cast<float *>(pw_filter_get_dsp_buffer(r->inputs[k], n));
        if (r->outputs[k])
            out[k] = static_cast<float *>(pw_filter_get_dsp_buffer(r->outputs[k], n));
    }
    for (std::uint32_t offset = 0; offset < n; offset += kChunkFrames) {
        const std::uint32_t frames = std::min(kChunkFrames, n - offset);
        float *scratch = r->scratch.data();
        // Missing input is silence, so outputs always get written.
        for (std::uint32_t j = 0; j < frames; ++j) {
            scratch[2 * j] = in[0] ? in[0][offset + j] : 0.0f;
            scratch[2 * j + 1] = in[1] ? in[1][offset + j] : 0.0f;
        }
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
        r->io->process(input, output);
    }
}

PipeWireTapBackend::PipeWireTapBackend(PlayerProcessLookup players, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>(this, std::move(players)))
{
}

PipeWireTapBackend::~PipeWireTapBackend() = default;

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
    if (streams.empty())
        return pending ? StartResult(NotYetKnown{}) : StartResult(QStringLiteral("noProcess"));

    auto route = std::make_unique<Impl::Route>();
    route->impl = d.get();
    route->bundleID = bundleID;
    route->equalizing = equalizing;
    route->io = &io;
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
    d->route = std::move(route);
    Impl::Route &r = *d->route;
    if (const int res = pw_filter_connect(r.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0); res < 0) {
        stop();
        return QStringLiteral("status(%1)").arg(res);
    }

    if (equalizing && !d->makeSink()) {
        const int error = errno;
        stop();
        return QStringLiteral("status(%1)").arg(-error);
    }
    d->reconcile();

    std::set<int> processes;
    for (const auto *stream : streams)
        processes.insert(d->processOf(*stream));
    return int(processes.size());
}

void PipeWireTapBackend::stop()
{
    d->teardown();
}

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
        for (std::uint32_t stream : r.moved)
            d->giveBack(stream);
        r.moved.clear();
    }
    r.equalizing = equalizing;
    d->reconcile();
    return true;
}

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
        PW_KEY_PRIORITY_SESSION, "0", PW_KEY_PRIORITY_DRIVER, "0", "monitor.channel-volumes", "false",
        PW_KEY_NODE_VIRTUAL, "true", nullptr);
    route->sink = static_cast<pw_proxy *>(
        pw_core_create_object(core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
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

QString PipeWireTapBackend::privateSinkName() const
{
    return d->route ? d->route->sinkName : QString();
}

} // namespace velta
