#pragma once

#include "portal/bytes.h"
#include "portal/portal_discovery.h"
#include "portal/portal_endpoint.h"
#include "portal/portal_kind.h"
#include "portal/portal_offer.h"
#include "portal/portal_pair_grant.h"
#include "portal/portal_result.h"
#include "portal/portal_transition.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velta::portal {

// The sending end of the transfer protocol: finds computers, pairs by code and sends items,
// retrying failed attempts. Holds only the device name; operations are independent and may
// run at the same time.
class PortalConnection;
class PortalFrame;

class PortalClient {
public:
    struct Item {
        // For text: a file holding the text's UTF-8 bytes.
        std::filesystem::path url;
        std::string name;
        PortalKind kind = PortalKind::file;

        // Without a name, the file's own.
        Item(std::filesystem::path file, std::optional<std::string> itemName, PortalKind itemKind);
    };

    static constexpr double connectTimeoutSeconds = 5;
    static constexpr std::string_view pairingRefused = "El código no es correcto o la ventana de emparejado se cerró.";

    // How long the grant, and the result after the end frame, may keep us waiting. The
    // result may follow a copy of the whole file on the computer, so its wait grows with the
    // size: one second for every `answerBytesPerSecond` bytes on top.
    static constexpr std::chrono::milliseconds answerLimit{60'000};
    static constexpr std::int64_t answerBytesPerSecond = 16 << 20;

    explicit PortalClient(std::string device, std::chrono::milliseconds answerWait = answerLimit)
        : m_device(std::move(device)), m_answerWait(answerWait) {}
    const std::string& device() const { return m_device; }

    // Reports every change of the set of services of `type` (PortalService::transfer or
    // ::pairing) until the browser is dropped; the handler runs on the browser's thread.
    static std::unique_ptr<PortalBrowser> browse(std::string_view type, PortalBrowser::Handler handler);

    // One pairing exchange. Not reaching the pairing window, for whatever reason, is
    // PortalError rejected with pairingRefused; an answer that is not a grant is malformed,
    // and no answer in time is closed.
    asio::awaitable<PortalPairGrant> pair(std::vector<PortalEndpoint> endpoints, std::string code) const;

    // Sends one item and returns the computer's successful result. Failed attempts are
    // retried up to `attempts` in all, waiting 1 s, 2 s, ... between them, or a tenth of
    // that when the computer was busy; integrity and unpaired are never retried. `progress` gets the fraction sent (not capped), and 0 after
    // each failed attempt.
    asio::awaitable<PortalResult> send(Item item, std::vector<PortalEndpoint> endpoints, Bytes key,
                                       PortalTransition transition, int attempts,
                                       std::function<void(double)> progress) const;

    // A new random (version 4) identifier.
    static Uuid newId();

private:
    asio::awaitable<PortalResult> transfer(const PortalOffer& offer, const std::filesystem::path& file,
                                           const std::vector<PortalEndpoint>& endpoints, const Bytes& key,
                                           const std::function<void(double)>& progress) const;

    asio::awaitable<PortalFrame> answer(PortalConnection& connection, std::int64_t size) const;

    std::string m_device;
    std::chrono::milliseconds m_answerWait;
};

} // namespace velta::portal
