/*
 * Tracks which audio sink is the default and what kind of device it is, by mirroring part of
 * PipeWire's graph. Registry events bind the sink nodes and the "default" metadata object; their
 * own events then fill in node properties and the default sink's name, and current() joins the two
 * by name. Changes pass through announce(), which merges bursts and holds them back until two sync
 * round trips have completed the first picture. The Graph exists only while connected. When it is
 * lost, or could not be opened, the socket's folder is watched and a new one is tried.
 */
#include "platform/linux/pipewire/pipewire_default_output.h"

#include "platform/linux/pipewire/pipewire_connection.h"
#include "platform/log.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <cstring>
#include <map>

namespace velta {

namespace {

// A socket may appear a moment before the daemon listens on it.
constexpr int kRefusedRetryMs = 200;
constexpr int kRefusedRetries = 5;

// A null dictionary and a missing key both give an empty string, so callers need not tell them
// apart.
QString property(const spa_dict *props, const char *key)
{
    const char *value = props ? spa_dict_lookup(props, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

} // namespace

// One connection to PipeWire with what it has told about sinks and the default.
struct PipeWireDefaultOutput::Graph {
    // PipeWire keeps the address of `listener` and of the Node itself, so a Node must stay where
    // it is while it is bound. The map holds it through a unique_ptr for that reason.
    struct Node {
        Graph *graph = nullptr;
        uint32_t id = 0;
        pw_proxy *proxy = nullptr;
        spa_hook listener{};
        bool known = false; // its properties have arrived
        QString name, description, nick, api, address;
    };

    explicit Graph(PipeWireDefaultOutput *owner)
        : q(owner)
    {
        // Queued: dropping the graph deletes the connection that tells.
        QObject::connect(&connection, &PipeWireConnection::lost, q, [owner = q] { owner->onGraphLost(); },
                         Qt::QueuedConnection);
    }
    ~Graph() { close(); }

    bool open();
    void close();
    void sync();
    void notify() { q->announce(); }

    PipeWireDefaultOutput *q;
    PipeWireConnection connection;
    pw_core *core = nullptr; // the connection's, while it is open
    pw_registry *registry = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    pw_metadata *metadata = nullptr;
    uint32_t metadataId = SPA_ID_INVALID;
    spa_hook metadataListener{};
    std::map<uint32_t, std::unique_ptr<Node>> nodes;
    QString defaultSink;
    // Sequence number of the newest sync; a done event carrying another number is ignored. -1
    // stands for none sent yet.
    int pendingSync = -1;
    int syncRounds = 0;
    bool ready = false;
};

namespace {

void onOutputNodeInfo(void *data, const pw_node_info *info)
{
    auto *node = static_cast<PipeWireDefaultOutput::Graph::Node *>(data);
    // An info event may report other changes alone, such as state. Without the properties bit the
    // stored strings stay as they are.
    if (!(info->change_mask & PW_NODE_CHANGE_MASK_PROPS))
        return;
    node->known = true;
    node->name = property(info->props, PW_KEY_NODE_NAME);
    node->description = property(info->props, PW_KEY_NODE_DESCRIPTION);
    node->nick = property(info->props, PW_KEY_NODE_NICK);
    node->api = property(info->props, PW_KEY_DEVICE_API);
    node->address = property(info->props, "api.bluez5.address");
    node->graph->notify();
}

const pw_node_events kNodeEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = onOutputNodeInfo;
    return events;
}();

// Keeps defaultSink in step with the metadata. A value of {"name": "speakers"} stores "speakers";
// a null value means the key was removed and clears it. JSON that does not parse, or has no name,
// also ends up empty, which current() reports as no output.
int onOutputMetadataProperty(void *data, uint32_t subject, const char *key, const char *, const char *value)
{
    auto *graph = static_cast<PipeWireDefaultOutput::Graph *>(data);
    // Entries about the whole graph are filed under subject 0, the core's id; others belong to
    // single objects such as streams.
    if (subject != PW_ID_CORE)
        return 0;
    if (key == nullptr) {
        graph->defaultSink.clear(); // everything was cleared
    } else if (std::strcmp(key, "default.audio.sink") == 0) {
        // The value is JSON: {"name": "<node name>"}.
        graph->defaultSink = value ? QJsonDocument::fromJson(QByteArray(value)).object().value(QStringLiteral("name")).toString()
                                   : QString();
    } else {
        return 0;
    }
    graph->notify();
    return 0;
}

const pw_metadata_events kMetadataEvents = [] {
    pw_metadata_events events{};
    events.version = PW_VERSION_METADATA_EVENTS;
    events.property = onOutputMetadataProperty;
    return events;
}();

// Called for objects that exist when the listener is added and for later ones. The announcement
// alone does not carry all of a node's properties, so each sink is bound and its info event
// awaited; until then it is in the map with `known` false. Only the first metadata object named
// "default" is taken while one is held.
void onOutputGlobal(void *data, uint32_t id, uint32_t, const char *type, uint32_t, const spa_dict *props)
{
    auto *graph = static_cast<PipeWireDefaultOutput::Graph *>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0
        && property(props, PW_KEY_MEDIA_CLASS) == QStringLiteral("Audio/Sink")) {
        auto node = std::make_unique<PipeWireDefaultOutput::Graph::Node>();
        node->graph = graph;
        node->id = id;
        node->proxy = static_cast<pw_proxy *>(pw_registry_bind(graph->registry, id, type, PW_VERSION_NODE, 0));
        if (!node->proxy)
            return;
        pw_proxy_add_object_listener(node->proxy, &node->listener, &kNodeEvents, node.get());
        graph->nodes[id] = std::move(node);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && !graph->metadata
               && property(props, PW_KEY_METADATA_NAME) == QStringLiteral("default")) {
        graph->metadata = static_cast<pw_metadata *>(pw_registry_bind(graph->registry, id, type, PW_VERSION_METADATA, 0));
        if (!graph->metadata)
            return;
        graph->metadataId = id;
        pw_metadata_add_listener(graph->metadata, &graph->metadataListener, &kMetadataEvents, graph);
    }
}

// The id alone says what went away, so it is looked up among the sinks and then compared with the
// metadata object. Ids of objects never bound here fall through without a notification. Each hook
// is unlinked before its proxy is destroyed and its memory freed.
void onOutputGlobalRemove(void *data, uint32_t id)
{
    auto *graph = static_cast<PipeWireDefaultOutput::Graph *>(data);
    if (auto it = graph->nodes.find(id); it != graph->nodes.end()) {
        spa_hook_remove(&it->second->listener);
        pw_proxy_destroy(it->second->proxy);
        graph->nodes.erase(it);
    } else if (id == graph->metadataId && graph->metadata) {
        spa_hook_remove(&graph->metadataListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(graph->metadata));
        graph->metadata = nullptr;
        graph->metadataId = SPA_ID_INVALID;
        // The name came from the object that has gone, so it must not outlive it. A new "default"
        // object can now be bound, since `metadata` is null again.
        graph->defaultSink.clear();
    } else {
        return;
    }
    graph->notify();
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = onOutputGlobal;
    events.global_remove = onOutputGlobalRemove;
    return events;
}();

// Decides when the first picture is complete. The first matching done raises syncRounds from 0 to
// 1 and sends another sync, because the binds made during that round have yet to be answered. The
// second raises it to 2 and sets `ready`, and notify() then releases the first announcement.
void onCoreDone(void *data, uint32_t id, int seq)
{
    auto *graph = static_cast<PipeWireDefaultOutput::Graph *>(data);
    if (id != PW_ID_CORE || seq != graph->pendingSync)
        return;
    // The first round trip brings the objects; the second what the bound ones said.
    if (++graph->syncRounds < 2) {
        graph->sync();
        return;
    }
    graph->ready = true;
    graph->notify();
}

const pw_core_events kGraphCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = onCoreDone;
    return events;
}();

} // namespace

// True means connected, not that anything is known yet: `ready` is set later by onCoreDone().
// Listeners are added before the sync so that the objects' events come ahead of its done event.
// The one iterate() handles what is ready now without waiting.
bool PipeWireDefaultOutput::Graph::open()
{
    if (connection.open() < 0)
        return false;
    core = connection.core();
    registry = connection.registry();
    pw_core_add_listener(core, &coreListener, &kGraphCoreEvents, this);
    pw_registry_add_listener(registry, &registryListener, &kRegistryEvents, this);
    sync();
    connection.iterate();
    return true;
}

void PipeWireDefaultOutput::Graph::sync()
{
    pendingSync = pw_core_sync(core, PW_ID_CORE, pendingSync);
}

// Everything hung on the connection is released before connection.close() destroys the core and
// registry beneath it. Safe to repeat, and after a failed open(), since each pointer is checked
// and then cleared. The registry proxy itself belongs to the connection, so only its hook is
// removed here.
void PipeWireDefaultOutput::Graph::close()
{
    for (auto &[id, node] : nodes) {
        spa_hook_remove(&node->listener);
        pw_proxy_destroy(node->proxy);
    }
    nodes.clear();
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
    connection.close();
}

PipeWireDefaultOutput::PipeWireDefaultOutput(QObject *parent)
    : DefaultOutput(parent)
{
}

PipeWireDefaultOutput::~PipeWireDefaultOutput() = default;

void PipeWireDefaultOutput::start()
{
    if (m_started)
        return;
    m_started = true;
    connect(&m_socketFolder, &FolderWatcher::changed, this, &PipeWireDefaultOutput::onSocketFolderChanged);
    m_refusals = kRefusedRetries;
    // PipeWire's first connection in the process loads what it needs on a worker first.
    PipeWireConnection::prepare(this, [this] {
        connectToGraph();
        if (!m_graph)
            Q_EMIT changed(); // the state at start: no output
    });
}

// Makes one attempt and leaves m_graph set only if it succeeded. A refusal while the socket file
// exists is retried after a pause: with 5 tries left and 200 ms between them, the last comes about
// a second after the first attempt. After that, only a change in the folder starts it again. An
// empty socket path fails the exists() test, so it is not retried.
void PipeWireDefaultOutput::connectToGraph()
{
    const QString socket = PipeWireConnection::socketPath();
    // Watched before trying, so a socket that appears meanwhile is not missed.
    if (!m_socketFolder.isWatching() && !socket.isEmpty() && !m_socketFolder.watch(QFileInfo(socket).path()))
        qCInfo(lcApp) << "PipeWire's socket folder cannot be watched; the default output stays unknown";
    m_graph = std::make_unique<Graph>(this);
    if (m_graph->open()) {
        // Once connected, a lost connection is what leads back here, so the folder need not be
        // watched; the next attempt starts the watch again.
        m_socketFolder.stop();
        return;
    }
    m_graph.reset();
    if (m_refusals > 0 && !m_retryPending && QFileInfo::exists(socket)) {
        --m_refusals;
        m_retryPending = true;
        QTimer::singleShot(kRefusedRetryMs, this, [this] {
            m_retryPending = false;
            // The folder watcher may have connected during the pause; a second graph must not
            // replace that one.
            if (!m_graph)
                connectToGraph();
        });
    }
}

void PipeWireDefaultOutput::onGraphLost()
{
    if (!m_graph)
        return;
    // Without a graph there is no output.
    m_graph.reset();
    // Sent after the graph is gone, so a listener that calls current() gets no device rather than
    // the old one.
    Q_EMIT changed();
    m_refusals = kRefusedRetries;
    connectToGraph();
}

void PipeWireDefaultOutput::onSocketFolderChanged()
{
    if (m_graph)
        return;
    if (!QFileInfo::exists(PipeWireConnection::socketPath()))
        return;
    // Something changed in the folder while the socket exists, perhaps a restarted daemon, so the
    // quick tries start afresh.
    m_refusals = kRefusedRetries;
    connectToGraph();
}

void PipeWireDefaultOutput::announce()
{
    // A burst of graph events is one change, told once the first state is complete.
    if (m_announcePending)
        return;
    m_announcePending = true;
    QTimer::singleShot(0, this, [this] {
        m_announcePending = false;
        // Changes before `ready` are dropped here rather than kept: onCoreDone() notifies again
        // once the state is complete. With no graph the change is still told, as the output is
        // then none.
        if (!m_graph || m_graph->ready)
            Q_EMIT changed();
    });
}

// Empty until the first state is complete, while no default is set, and while the default's node
// is missing or has not sent its properties. The metadata may name a sink before its node is
// known, so this gap is normal and ends with another changed().
std::optional<DefaultOutput::Device> PipeWireDefaultOutput::current() const
{
    if (!m_graph || !m_graph->ready || m_graph->defaultSink.isEmpty())
        return std::nullopt;
    for (const auto &[id, node] : m_graph->nodes) {
        if (!node->known || node->name != m_graph->defaultSink)
            continue;
        Device device;
        device.id = node->name;
        // The description may be missing; the nick then stands in, and if that is missing too the
        // name is empty.
        device.name = !node->description.isEmpty() ? node->description : node->nick;
        device.bluetooth = node->api == QStringLiteral("bluez5");
        device.bluetoothAddress = node->address;
        return device;
    }
    return std::nullopt;
}

} // namespace velta
