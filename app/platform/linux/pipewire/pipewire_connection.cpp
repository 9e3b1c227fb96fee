/*
 * Opens and closes a client connection to the PipeWire daemon and drives its loop from Qt. open()
 * builds loop, context, core and registry in that order, each needing the one before, then puts
 * the loop's descriptor under a notifier that calls iterate(). Callbacks therefore run inside
 * iterate(), on the thread that opened the connection. close() takes everything down in reverse
 * and is also the cleanup for an open() that fails halfway. prepare() may run first to do the slow
 * loading on a worker thread.
 */
#include "platform/linux/pipewire/pipewire_connection.h"

#include "platform/io_pool.h"

#include <pipewire/pipewire.h>

#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace velta {

struct PipeWireConnection::Hooks {
    spa_hook core{};
};

namespace {

// Runs inside iterate(), where tearing down the loop would pull it from under its own caller, so
// the signal waits for a zero timer. The timer is bound to the connection and dies with it;
// isOpen() is asked again because close() may have run meanwhile. Errors on other objects, or
// other codes on the core, are ignored.
void onCoreError(void *data, uint32_t id, int, int res, const char *)
{
    auto *connection = static_cast<PipeWireConnection *>(data);
    if (id == PW_ID_CORE && res == -EPIPE) {
        QTimer::singleShot(0, connection, [connection] {
            if (connection->isOpen())
                Q_EMIT connection->lost();
        });
    }
}

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = onCoreError;
    return events;
}();

} // namespace

namespace {

std::atomic<bool> pipeWirePrepared{false};
// Never destroyed nor connected: what it loaded stays loaded for every later connection.
pw_loop *preparedLoop = nullptr;
pw_context *preparedContext = nullptr;

} // namespace

void PipeWireConnection::prepare(QObject *context, std::function<void()> then)
{
    if (pipeWirePrepared.load()) {
        then();
        return;
    }
    const bool queued = runOnIoPool(
        context,
        [] {
            static std::once_flag once;
            std::call_once(once, [] {
                pw_init(nullptr, nullptr);
                preparedLoop = pw_loop_new(nullptr);
                if (preparedLoop)
                    preparedContext = pw_context_new(
                        preparedLoop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
            });
            // Set even when the loop or context could not be made: preparing is tried once per
            // process, and later callers go straight to `then`.
            pipeWirePrepared.store(true);
            return true;
        },
        [then](bool) { then(); }, "pipewire");
    if (!queued)
        then(); // the pool refused it: the connection loads what it needs itself
}

PipeWireConnection::PipeWireConnection(QObject *parent)
    : QObject(parent)
{
}

PipeWireConnection::~PipeWireConnection()
{
    close();
}

int PipeWireConnection::open(const char *applicationName, Threads threads)
{
    if (m_core)
        return 0;
    pw_init(nullptr, nullptr);
    // errno is read before close(), whose own calls could overwrite it. If it is zero, -EIO keeps
    // the result negative, as callers test for that.
    auto fail = [this] {
        const int error = errno ? -errno : -EIO;
        close();
        return error;
    };
    m_loop = pw_loop_new(nullptr);
    if (!m_loop)
        return fail();
    m_context = pw_context_new(
        m_loop, threads == Threads::Realtime ? pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr) : nullptr,
        0);
    if (!m_context)
        return fail();
    m_core = pw_context_connect(
        m_context, applicationName ? pw_properties_new(PW_KEY_APP_NAME, applicationName, nullptr) : nullptr, 0);
    if (!m_core)
        return fail();
    m_hooks = std::make_unique<Hooks>();
    pw_core_add_listener(m_core, &m_hooks->core, &kCoreEvents, this);
    m_registry = pw_core_get_registry(m_core, PW_VERSION_REGISTRY, 0);
    if (!m_registry)
        return fail();
    m_notifier = std::make_unique<QSocketNotifier>(pw_loop_get_fd(m_loop), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { iterate(); });
    return 0;
}

void PipeWireConnection::close()
{
    // The notifier goes first so that no event can call iterate() on a loop being destroyed. The
    // core's hook lives in m_hooks, so it is unlinked before that memory is freed. Null checks
    // make a second call, or one after a partial open(), harmless.
    m_notifier.reset();
    if (m_registry) {
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(m_registry));
        m_registry = nullptr;
    }
    if (m_core) {
        spa_hook_remove(&m_hooks->core);
        pw_core_disconnect(m_core);
        m_core = nullptr;
    }
    m_hooks.reset();
    if (m_context) {
        pw_context_destroy(m_context);
        m_context = nullptr;
    }
    if (m_loop) {
        pw_loop_destroy(m_loop);
        m_loop = nullptr;
    }
}

QString PipeWireConnection::socketPath()
{
    QString name = qEnvironmentVariable("PIPEWIRE_REMOTE");
    if (name.isEmpty())
        name = QStringLiteral("pipewire-0");
    if (name.startsWith(QLatin1Char('/')))
        return name;
    QString folder = qEnvironmentVariable("PIPEWIRE_RUNTIME_DIR");
    if (folder.isEmpty())
        folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty())
        return {};
    return folder + QLatin1Char('/') + name;
}

void PipeWireConnection::iterate()
{
    if (!m_loop)
        return;
    // A timeout of 0 handles what is ready and returns, so the Qt thread never waits here.
    // Entering and leaving mark this thread as the loop's for the duration.
    pw_loop_enter(m_loop);
    pw_loop_iterate(m_loop, 0);
    pw_loop_leave(m_loop);
}

} // namespace velta
