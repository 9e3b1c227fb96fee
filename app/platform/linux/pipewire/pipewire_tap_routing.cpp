// The PipeWire tap's route: the links into and out of the filter, the streams moved to
// the private sink and given back, second paths, and the keeper that gives them back if
// Velta ends first.

#include "platform/linux/pipewire/pipewire_tap_impl.h"

#include "platform/log.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace velta {

namespace {

// 0 = left, 1 = right, 2 = both (a mono port).
int side(const QString &channel)
{
    if (channel == QLatin1String("MONO"))
        return 2;
    return channel.endsWith(QLatin1Char('R')) ? 1 : 0;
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

} // namespace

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
        qCInfo(lcProcessTap, "Removing a second path of %s (link %u)", qUtf8Printable(logText(route->bundleID)), id);
        pw_registry_destroy(registry, id);
        graphLinks.erase(id);
    }
    for (std::uint32_t stream : remind) {
        if (++route->strayRemovals[stream] == kMaxStrayRemovals)
            qCWarning(lcProcessTap, "A second path of %s keeps coming back; it is left", qUtf8Printable(logText(route->bundleID)));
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

} // namespace velta
