// velta-sound-keeper: gives players their own outputs back when Velta ends without doing
// it itself (killed, crashed).
//
// Equalizing moves a player's streams to Velta's private sink through the "default"
// metadata. PipeWire removes the sink with Velta's connection but keeps the metadata, so
// the streams would fall to the default output, away from the output the user chose,
// with a target naming a node that no longer exists. Velta starts this keeper with one
// end of a socket as its standard input and tells it each move:
//
//   move <subject> <our target, hex> <own type, hex or -> <own target, hex or ->
//
// When that socket closes, every stream whose target still names Velta's sink gets its
// own target back (or none when it had none); a stream that is gone loses the entry.
// Streams Velta gave back itself, or that the user moved since, are left alone.

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace {

struct Move {
    std::string ours;
    std::optional<std::string> type;
    std::optional<std::string> own;
};

std::optional<std::string> fromHex(const std::string &hex)
{
    if (hex == "-" || hex.size() % 2)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Reads the lines until Velta's end of the socket closes.
std::map<std::uint32_t, Move> readMoves()
{
    std::map<std::uint32_t, Move> moves;
    std::string pending;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(0, chunk, sizeof chunk);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
        if (n < 0)
            continue;
        pending.append(chunk, std::size_t(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            std::istringstream line(pending.substr(0, end));
            std::string word, subject, ours, type, own;
            line >> word >> subject;
            try {
                const auto id = std::uint32_t(std::stoul(subject));
                if (word == "move" && (line >> ours >> type >> own)) {
                    if (auto name = fromHex(ours))
                        moves[id] = Move{*name, fromHex(type), fromHex(own)};
                }
            } catch (const std::exception &) {
                // A torn line: nothing to remember from it.
            }
        }
    }
    return moves;
}

struct Keeper {
    pw_main_loop *loop = nullptr;
    pw_core *core = nullptr;
    pw_registry *registry = nullptr;
    pw_metadata *metadata = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    spa_hook metadataListener{};
    std::set<std::uint32_t> nodes;
    std::map<std::uint32_t, std::string> targets; // subject → target.object now
    std::map<std::uint32_t, Move> moves;
    int seq = 0;
    int round = 0;

    void restore()
    {
        for (const auto &[subject, move] : moves) {
            const auto now = targets.find(subject);
            if (now == targets.end() || now->second != move.ours)
                continue;
            if (nodes.count(subject) && move.own)
                pw_metadata_set_property(metadata, subject, "target.object",
                                         move.type ? move.type->c_str() : "Spa:String", move.own->c_str());
            else
                pw_metadata_set_property(metadata, subject, "target.object", nullptr, nullptr);
        }
    }
};

void onGlobal(void *data, uint32_t id, uint32_t, const char *type, uint32_t, const spa_dict *props)
{
    auto *k = static_cast<Keeper *>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        k->nodes.insert(id);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && !k->metadata) {
        const char *name = props ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
        if (!name || std::strcmp(name, "default") != 0)
            return;
        k->metadata = static_cast<pw_metadata *>(pw_registry_bind(k->registry, id, type, PW_VERSION_METADATA, 0));
        if (!k->metadata)
            return;
        static const pw_metadata_events events = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = [](void *keeper, uint32_t subject, const char *key, const char *, const char *value) {
                auto *self = static_cast<Keeper *>(keeper);
                if (key && std::strcmp(key, "target.object") == 0) {
                    if (value)
                        self->targets[subject] = value;
                    else
                        self->targets.erase(subject);
                }
                return 0;
            };
            return e;
        }();
        pw_metadata_add_listener(k->metadata, &k->metadataListener, &events, k);
    }
}

// Three rounds: the first brings the globals, the second the metadata's properties; after
// the third the changes have reached the server.
void onDone(void *data, uint32_t id, int seq)
{
    auto *k = static_cast<Keeper *>(data);
    if (id != PW_ID_CORE || seq != k->seq)
        return;
    ++k->round;
    if (k->round == 2) {
        if (!k->metadata) {
            pw_main_loop_quit(k->loop);
            return;
        }
        k->restore();
    }
    if (k->round == 3) {
        pw_main_loop_quit(k->loop);
        return;
    }
    k->seq = pw_core_sync(k->core, PW_ID_CORE, k->seq);
}

void onError(void *data, uint32_t id, int, int, const char *)
{
    if (id == PW_ID_CORE)
        pw_main_loop_quit(static_cast<Keeper *>(data)->loop);
}

} // namespace

int main()
{
    Keeper k;
    k.moves = readMoves();
    if (k.moves.empty())
        return 0;

    pw_init(nullptr, nullptr);
    k.loop = pw_main_loop_new(nullptr);
    pw_context *context = pw_context_new(pw_main_loop_get_loop(k.loop), nullptr, 0);
    k.core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
    int status = 1;
    if (k.core) {
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = onDone;
            e.error = onError;
            return e;
        }();
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = onGlobal;
            return e;
        }();
        pw_core_add_listener(k.core, &k.coreListener, &coreEvents, &k);
        k.registry = pw_core_get_registry(k.core, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(k.registry, &k.registryListener, &registryEvents, &k);
        k.seq = pw_core_sync(k.core, PW_ID_CORE, 0);
        // A server that does not answer does not keep the keeper forever.
        spa_source *timeout = pw_loop_add_timer(
            pw_main_loop_get_loop(k.loop), [](void *loop, uint64_t) { pw_main_loop_quit(static_cast<pw_main_loop *>(loop)); },
            k.loop);
        timespec five{5, 0};
        pw_loop_update_timer(pw_main_loop_get_loop(k.loop), timeout, &five, nullptr, false);
        pw_main_loop_run(k.loop);
        status = k.round == 3 ? 0 : 1;
        if (k.metadata) {
            spa_hook_remove(&k.metadataListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy *>(k.metadata));
        }
        spa_hook_remove(&k.registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(k.registry));
        spa_hook_remove(&k.coreListener);
        pw_core_disconnect(k.core);
    }
    if (context)
        pw_context_destroy(context);
    pw_main_loop_destroy(k.loop);
    pw_deinit();
    return status;
}
