// The PipeWire tap's view of the graph: the connection, the registry's nodes, ports,
// links and clients, and the "default" metadata.

#include "platform/linux/pipewire/pipewire_tap_impl.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

namespace velta {

namespace {

// PipeWire's callbacks only write down what they hear, in the maps and flags of Impl, and ask for
// a pass with schedule(); its zero timer folds a burst of events into one onWork(). connect()
// attaches the core and registry listeners, the registry brings nodes, ports, links, clients and
// the metadata, and two rounds of sync end in onSynced(). onWork() then reconciles the route and
// tells the tap what changed. disconnect() takes it all down, the route first.
QString text(const spa_dict *props, const char *key)
{
    const char *value = props ? spa_dict_lookup(props, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

void onCoreInfo(void *data, const pw_core_info *info)
{
    auto *d = static_cast<PipeWireTapBackend::Impl *>(data);
    const QString rate = text(info->props, "default.clock.rate");
    if (!rate.isEmpty())
        d->rate = rate.toDouble();
}

// An answer to a sync other than the latest is ignored. The first match makes syncRound 1 and
// sends another sync; the second makes it 2 and calls onSynced(), after which `synced` keeps this
// from running again.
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

// PipeWire keeps a pointer to the table rather than a copy, so it is static and outlives each
// listener. Events left null are skipped.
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
        // The verdict in `kin` was reached for the old process; without it streamsOf() asks again
        // with the new one.
        node->impl->forget(node->id);
    }
    if (const QString binary = text(info->props, PW_KEY_APP_PROCESS_BINARY); !binary.isEmpty())
        node->binary = binary;
    if (const QString name = text(info->props, PW_KEY_APP_NAME); !name.isEmpty())
        node->appName = name;
    // streamsOf() passes over a stream until this is set, so none is judged before its properties
    // had a chance to name its process.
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
    // Tested before the subject, because a target hangs on its stream's id while the default sink
    // hangs on PW_ID_CORE. A null value means the property was removed.
    if (key && qstrcmp(key, kTargetKey) == 0) {
        if (value)
            d->targets[subject] = {QByteArray(type ? type : "Spa:String"), QByteArray(value)};
        else
            d->targets.erase(subject);
        return 0;
    }
    if (subject != PW_ID_CORE || !key || qstrcmp(key, "default.audio.sink") != 0)
        return 0;
    // The value is JSON such as {"name":"some_sink"}. A null or unreadable one leaves the name
    // empty, which stands for no default sink: reconcile() then links our outputs to nothing.
    QString name;
    if (value)
        name = QJsonDocument::fromJson(QByteArray(value)).object().value(QStringLiteral("name")).toString();
    // With no other sink left the session manager picks our private one; following it
    // would rebuild the route around itself without end.
    if (name.startsWith(QLatin1String(kPrivateSinkPrefix)))
        return 0;
    if (name != d->defaultSink) {
        // From "" to "A" only schedules a pass, from "A" to "B" also reports a change, and so does
        // from "A" to "".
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
        // The node's listener is handed the Node alone, so this is its way back to the shared
        // state.
        node->impl = d;
        node->id = id;
        node->mediaClass = text(props, PW_KEY_MEDIA_CLASS);
        node->name = text(props, PW_KEY_NODE_NAME);
        // toUInt() gives 0 for a missing property too; the flag tells that from a real id, and
        // without one the client stays SPA_ID_INVALID.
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
        // Moving the pointer leaves the Node where it is, so the address given to the listener
        // above stays good.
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
        // Only dropStrayPaths() reads these, and it needs a route, so without one a new link is
        // recorded but starts no pass.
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

// The hook lives inside the Node, so it has to be unlinked before the Node is freed. Nodes that
// are not streams have no proxy and pass through untouched.
void destroyNode(PipeWireTapBackend::Impl::Node &node)
{
    if (node.proxy) {
        spa_hook_remove(&node.listener);
        pw_proxy_destroy(node.proxy);
        node.proxy = nullptr;
    }
}

// Only the id is given, and all kinds of objects share one range of ids, so each map is tried in
// turn until one had it.
void onGlobalRemove(void *data, uint32_t id)
{
    auto *d = static_cast<PipeWireTapBackend::Impl *>(data);
    if (auto it = d->nodes.find(id); it != d->nodes.end()) {
        if (it->second->mediaClass == QLatin1String(kStreamClass))
            d->streamsChanged = true;
        destroyNode(*it->second);
        // Erased before giveBack(), which takes a stream missing from `nodes` as gone and clears
        // its entry instead of restoring a target.
        d->nodes.erase(it);
        d->retired.erase(id);
        // The stream is gone: so goes our entry for it.
        if (d->route && d->route->moved.erase(id))
            d->giveBack(id);
        // PipeWire hands out ids again, so nothing kept under this one may pass to a later stream.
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
        // While this is null setTarget() does nothing, and onGlobal() may bind the next "default"
        // metadata that appears.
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

} // namespace

// Returns an empty string when connected, already or just now, else the error as text: -2 becomes
// "status(-2)". A lost connection is cleared here too, as a start may come before onWork() has
// done it.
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
    // Both listeners are in place before the sync is sent and events are read, so no global slips
    // by unheard.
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
    // First, while the metadata, nodes and targets are still there: giveBack() needs them to
    // return the moved streams to their own targets.
    teardown();
    for (auto &[id, node] : nodes)
        destroyNode(*node);
    nodes.clear();
    ports.clear();
    graphLinks.clear();
    clientPids.clear();
    kin.clear();
    judging.clear();
    // An answer still on its way from the judge thread carries the old number and is dropped; its
    // ids mean nothing on the next connection.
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
    // Closed only after the hooks and proxies above are gone, since they hang on this connection.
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
    // Waits for the full graph: earlier, a sink that exists but was not yet announced would look
    // gone and its entry would be dropped.
    dropStaleTargets();
    // A start that waited for the graph may now be judged.
    streamsChanged = true;
    schedule();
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
    // Both flags are taken and cleared before either callback runs, so a change raised during one
    // is kept for the next pass.
    const bool streams = std::exchange(streamsChanged, false);
    // The first callback may delete the backend, and this Impl with it; the guard is tested before
    // any member is touched again.
    QPointer<PipeWireTapBackend> self(q);
    if (output && route && q->onDefaultOutputChanged)
        q->onDefaultOutputChanged();
    if (self && streams && q->onStreamsChanged)
        q->onStreamsChanged();
}

} // namespace velta
