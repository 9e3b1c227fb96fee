#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

struct pw_context;
struct pw_core;
struct pw_loop;
struct pw_registry;
class QSocketNotifier;

namespace velta {

// One connection to the PipeWire daemon whose loop runs inside the Qt event loop of the
// thread that opens it: the loop's descriptor sits under a socket notifier, so every
// PipeWire event arrives on that thread. It owns the loop, the context, the core and the
// registry; users hang their own listeners and proxies on core() and registry() and let
// go of them before close(). Main thread only.
class PipeWireConnection : public QObject {
    Q_OBJECT
public:
    explicit PipeWireConnection(QObject *parent = nullptr);
    ~PipeWireConnection() override;

    enum class Threads { Normal, Realtime };
    // 0 once connected (or already), otherwise a negative errno. `applicationName` is
    // what the graph shows for this client. A client that sits in the path of the sound
    // asks for a real-time data thread, so a busy desktop does not make it miss cycles;
    // where that is not granted it runs at normal priority.
    int open(const char *applicationName = nullptr, Threads threads = Threads::Normal);
    void close();
    bool isOpen() const { return m_core != nullptr; }

    // The first connection in a process loads PipeWire's plugins and modules and reads its
    // configuration, a good part of a second on a busy machine. This does that once on
    // Velta's I/O pool, with a context kept for the process so they stay loaded, then runs
    // `then` on `context`'s thread, unless `context` is gone (at once when it was done).
    static void prepare(QObject *context, std::function<void()> then);

    // Where the daemon listens, as libpipewire finds it: $PIPEWIRE_REMOTE (an absolute
    // path, or a name) in $PIPEWIRE_RUNTIME_DIR, else $XDG_RUNTIME_DIR; "pipewire-0".
    static QString socketPath();

    pw_core *core() const { return m_core; }
    pw_registry *registry() const { return m_registry; }
    // Runs whatever is ready on PipeWire's loop.
    void iterate();

Q_SIGNALS:
    // The daemon went away. Sent from the event loop, never from inside a PipeWire
    // callback, so a receiver may close() at once.
    void lost();

private:
    struct Hooks;

    pw_loop *m_loop = nullptr;
    pw_context *m_context = nullptr;
    pw_core *m_core = nullptr;
    pw_registry *m_registry = nullptr;
    std::unique_ptr<Hooks> m_hooks;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace velta
