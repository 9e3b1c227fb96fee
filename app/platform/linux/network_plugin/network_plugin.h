#pragma once

#include "platform/linux/network_libraries.h"

#include <QObject>
#include <QPointer>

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
    // The application's child, not the plugin's: the plugin's root object lives until the
    // library is unloaded, after the application.
    QPointer<QNetworkAccessManager> m_manager;
};

} // namespace velta
