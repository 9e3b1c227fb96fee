#pragma once

#include "platform/linux/loaders/network_libraries.h"

#include <QObject>

#include <memory>

class QNetworkAccessManager;

namespace velta {

// The network plugin's root object: GETs through Qt Network.
class NetworkPlugin final : public QObject, public NetworkLibraries {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID VeltaNetworkLibraries_iid)
    Q_INTERFACES(velta::NetworkLibraries)
public:
    std::unique_ptr<HttpTransfer> get(const HttpRequest &request, std::function<void(HttpAnswer)> done) override;

private:
    // Shared by the transfers under way and let go after the last: an idle manager keeps a
    // thread and its connections, and one left until the application ends is torn down
    // after the event loop, with a connection still open leaking part of it.
    std::weak_ptr<QNetworkAccessManager> m_manager;
};

} // namespace velta
