#include "platform/linux/loaders/network_libraries.h"

#include "platform/platform.h"
#include "platform/io_pool.h"

#include <QCoreApplication>
#include <QPointer>

#include <atomic>

namespace velta {

namespace {

std::atomic<NetworkLibraries *> loadedNetwork{nullptr};

// A request that waits for the plugin to load, then runs through it.
class PendingHttpTransfer final : public QObject, public HttpTransfer {
public:
    PendingHttpTransfer(const HttpRequest &request, std::function<void(HttpAnswer)> done)
        : m_request(request)
        , m_done(std::move(done))
    {
    }

    void start(NetworkLibraries *libraries)
    {
        if (!libraries) {
            HttpAnswer answer;
            answer.failure = HttpAnswer::Failure::missing;
            answer.error = NetworkLibraries::missingMessage();
            if (auto done = std::exchange(m_done, nullptr))
                done(std::move(answer)); // last: the listener may destroy this transfer
            return;
        }
        m_transfer = libraries->get(m_request, std::exchange(m_done, nullptr));
    }

private:
    HttpRequest m_request;
    std::function<void(HttpAnswer)> m_done;
    std::unique_ptr<HttpTransfer> m_transfer;
};

} // namespace

NetworkLibraries *NetworkLibraries::load()
{
    if (NetworkLibraries *libraries = loadedNetwork.load())
        return libraries;
    auto *libraries = qobject_cast<NetworkLibraries *>(Platform::featurePlugin(QStringLiteral("network")));
    loadedNetwork.store(libraries);
    return libraries;
}

QString NetworkLibraries::missingMessage()
{
    return QStringLiteral("Falta el componente de red de Velta (libvelta-network). Vuelve a instalar Velta.");
}

std::unique_ptr<HttpTransfer> Platform::httpGet(const HttpRequest &request, std::function<void(HttpAnswer)> done)
{
    if (NetworkLibraries *libraries = loadedNetwork.load())
        return libraries->get(request, std::move(done));
    auto transfer = std::make_unique<PendingHttpTransfer>(request, std::move(done));
    IoPool::shared().start([pending = QPointer(transfer.get())] {
        NetworkLibraries *libraries = NetworkLibraries::load();
        if (QCoreApplication *app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                app,
                [pending, libraries] {
                    if (pending)
                        pending->start(libraries);
                },
                Qt::QueuedConnection);
        }
    });
    return transfer;
}

} // namespace velta
