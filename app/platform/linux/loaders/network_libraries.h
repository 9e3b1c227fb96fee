#pragma once

#include "platform/http.h"

#include <QtPlugin>

#include <functional>
#include <memory>

namespace velta {

// Qt Network, with the proxy, Kerberos and compression libraries it brings, for the few
// web requests (weather, lyrics, artwork by address). A resting island makes none, so it
// lives in a plugin of its own ("network"), loaded at the first request.
class NetworkLibraries {
public:
    virtual ~NetworkLibraries() = default;

    // As Platform::httpGet, on the main thread, with every limit of the request filled in.
    virtual std::unique_ptr<HttpTransfer> get(const HttpRequest &request, std::function<void(HttpAnswer)> done) = 0;

    // The plugin's libraries; none when it is missing. Slow the first time in a process:
    // call it off the main thread.
    static NetworkLibraries *load();
    // What a request answers when the plugin is missing.
    static QString missingMessage();
};

} // namespace velta

#define VeltaNetworkLibraries_iid "org.velta.NetworkLibraries/1"
Q_DECLARE_INTERFACE(velta::NetworkLibraries, VeltaNetworkLibraries_iid)
