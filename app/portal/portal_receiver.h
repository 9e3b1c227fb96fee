#pragma once

#include "activities/live_activity.h"
#include "platform/continuous_clock.h"

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velta {

namespace portal {
class PortalServer;
struct PortalDelivery;
enum class PortalTransition;
} // namespace portal

class Defaults;
class KitThread;
class SecretStore;

// The computer's side of the phone transfer: keeps the transfer key in the secret store,
// runs the receiving server on a thread of its own while the Portal module is on, and
// turns what the server reports into state on the main thread: `receiving` while a
// transfer runs, text and photos on the clipboard, an arrival animation and a notice per
// delivered item, and the pairing window of a new phone. Main thread only.
class PortalReceiver : public QObject {
    Q_OBJECT
public:
    enum class Side { left, right };
    struct Receiving {
        QString name;
        double progress = 0;
        bool operator==(const Receiving &) const = default;
    };
    // Where the server listens. The application publishes on every IPv4 interface; tests
    // stay on loopback and publish nothing.
    struct Network {
        bool advertise = true;
        bool loopbackOnly = false;
    };

    static constexpr const char *keyService = "com.orvid.velta.portal";
    static constexpr const char *keyAccount = "transfer-key";
    static constexpr int keyLength = 32;
    static constexpr int pairingSeconds = 120;

    // Over the platform's secret store and Downloads folder.
    explicit PortalReceiver(Defaults &defaults, QObject *parent = nullptr);
    PortalReceiver(Defaults &defaults, SecretStore &secrets, QString downloads, QObject *parent = nullptr);
    ~PortalReceiver() override;

    Side side() const { return m_side; }
    // Stored under "portal.side" on every assignment; notifies only on a change.
    void setSide(Side side);
    bool running() const { return m_running; }
    std::optional<Receiving> receiving() const { return m_receiving; }
    std::optional<QString> pairingCode() const { return m_pairingCode; }
    // When the pairing window closes, on the continuous clock: a wall clock set meanwhile
    // moves no countdown.
    std::optional<ContinuousClock::time_point> pairingEnds() const { return m_pairingEnds; }
    std::optional<QString> lastPaired() const { return m_lastPaired; }
    // The last failure worth telling the person (secret store, pairing, publication); empty
    // when there is none.
    QString error() const { return m_error; }
    // "Velta Portal" in the Downloads folder; created by the server on the first file.
    QString folder() const { return m_folder; }
    // The name phones see, settled at each start; empty before the first.
    QString computerName() const { return m_name; }

    // Returns at once; the key is read and the server started on other threads.
    void start();
    void stop();
    // Opens a 120 s window keyed by a new six-digit code; nothing without a server.
    void beginPairing();
    void cancelPairing();
    // Deletes the key, so every phone must pair again, and restarts with a new one. A key
    // that cannot be deleted is reported and the receiver is left as it was.
    void forgetPairedPhones();
    // The pairing QR code for the key the running server uses; null while none runs.
    QImage qrImage() const;

    // The listening ports, for direct connections (tests, diagnostics).
    std::optional<std::uint16_t> port() const;
    std::optional<std::uint16_t> pairingPort() const;
    void setNetwork(Network network) { m_network = network; }

    std::function<void()> onLiveChange;
    std::function<void(const Notice &)> onArrival;
    // Plays the arrival animation of one delivered item, or of several gathered into one
    // (the overlay in the application).
    std::function<void(portal::PortalTransition, Side, const QImage &preview, const QString &title)> playArrival;

    // Arrivals that come while one plays wait this long at most and then play as one.
    static constexpr int gatherMs = 3600;
    // The long side of a card's picture, in pixels: the card shows at most 300 points.
    static constexpr int previewPixels = 600;

    // The PrettyHostname of systemd-hostnamed, else the host name, else "Ordenador". Blocks
    // for at most a second; call it off the main thread.
    static QString lookUpComputerName();

Q_SIGNALS:
    void runningChanged();
    void receivingChanged();
    void sideChanged();
    void pairingChanged();
    void lastPairedChanged();
    void errorChanged();

protected:
    Side m_side = Side::left;
    bool m_running = false;
    std::optional<Receiving> m_receiving;

private:
    struct Prepared;
    struct Inbox;
    struct Arrival {
        Notice notice;
        portal::PortalTransition transition;
        QImage preview;
        QString title;
        bool file = true;
    };
    void readKey(std::uint64_t attempt);
    void waitForUnlock();
    void launch(std::uint64_t attempt, const Prepared &prepared);
    void setRunning(bool running);
    void setReceiving(std::optional<Receiving> receiving);
    void setPairing(std::optional<QString> code, std::optional<ContinuousClock::time_point> ends);
    void setError(const QString &error);
    void finish();
    void paired(const QString &device);
    void delivered(const portal::PortalDelivery &delivery);
    void takeDeliveries();
    void arriveWithIcon(Arrival arrival, const QString &path);
    void arrived(Arrival arrival);
    void playGathered();

    Defaults &m_defaults;
    SecretStore *m_secrets; // null: the platform's, taken at the first start
    QString m_folder;
    Network m_network;
    std::optional<QString> m_pairingCode;
    std::optional<ContinuousClock::time_point> m_pairingEnds;
    std::optional<QString> m_lastPaired;
    QString m_error;
    QByteArray m_key;
    QString m_name;
    // Each start and stop draws a new number; a key read or server start that finishes
    // under an older number belongs to a receiver state that is gone and is dropped.
    std::uint64_t m_attempt = 0;
    bool m_starting = false;
    bool m_waitingForKey = false;
    std::uint64_t m_unlockAskedFor = 0;
    QMetaObject::Connection m_unlockWatch;
    // Secret-store calls and image decoding.
    QThreadPool m_workers;
    // Deliveries the server reported, taken on the main thread in one go however many came.
    std::shared_ptr<Inbox> m_inbox;
    // Running while an arrival plays; what arrives meanwhile is counted, the last one kept.
    QTimer m_playing;
    int m_gathered = 0;
    int m_gatheredFiles = 0;
    std::optional<Arrival> m_lastGathered;
    std::optional<ContinuousClock::time_point> m_unsavedShownAt;
    // Photos delivered so far; a decode for one that a newer photo followed is skipped.
    std::shared_ptr<std::atomic<std::uint64_t>> m_photos = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::unique_ptr<KitThread> m_thread;
    std::shared_ptr<portal::PortalServer> m_server;
    // Every server started on m_thread that may still be finishing its transfers.
    std::vector<std::weak_ptr<portal::PortalServer>> m_servers;
};

} // namespace velta
