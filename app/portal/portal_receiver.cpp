#include "portal/portal_receiver.h"

#include "design/file_icons.h"
#include "design/system_colors.h"
#include "platform/dbus_value.h"
#include "platform/defaults.h"
#include "platform/late_library.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/secret_store.h"
#include "portal/arrival_overlay.h"
#include "portal/kit_thread.h"

#include "portal/portal_delivery.h"
#include "portal/portal_discovery.h"
#include "portal/portal_security.h"
#include "portal/portal_server.h"

#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSysInfo>
#include <QHash>
#include <QImageReader>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPainter>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <qrencode.h>

#include <openssl/crypto.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace velta {

using portal::PortalDelivery;
using portal::PortalKind;
using portal::PortalSecurity;
using portal::PortalServer;
using portal::PortalTransition;

namespace {

const QString sideKey = QStringLiteral("portal.side");
// A photo larger than this goes to the clipboard as a PNG made from it only.
constexpr qint64 photoClipboardLimit = qint64(256) << 20;
constexpr int arrivalIconSize = 128;
// How long an arrival waits for a kind's first theme icon before it plays with the generic one.
constexpr std::chrono::milliseconds iconWait{300};

// Runs `work` on the main thread unless `receiver` is gone by then.
template <typename Work>
void onMainThread(const QPointer<PortalReceiver> &receiver, Work work)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [receiver, work = std::move(work)]() mutable {
            if (receiver)
                work(*receiver);
        },
        Qt::QueuedConnection);
}

QString text(const std::string &utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

bool isUnpublished(const std::system_error &error)
{
    return error.code() == std::make_error_code(std::errc::host_unreachable) ||
           portal::PortalAdvertisement::isPublicationError(error.code());
}

// How a start went: published, or listening unpublished and why.
struct Started {
    bool published = false;
    bool noDaemon = false;
    QString why;
};

// Starts the server published, or, when the DNS-SD daemon cannot be reached or refuses,
// unpublished: phones that know the address still get through.
asio::awaitable<Started> startServer(std::shared_ptr<PortalServer> server, bool advertise)
{
    Started started;
    if (advertise) {
        try {
            co_await server->start(true);
            started.published = true;
            co_return started;
        } catch (const std::system_error &e) {
            if (!isUnpublished(e))
                throw;
            started.noDaemon = e.code() == std::make_error_code(std::errc::host_unreachable);
            started.why = QString::fromLocal8Bit(e.what());
        }
    }
    co_await server->start(false);
    co_return started;
}

asio::awaitable<bool> openPairing(std::shared_ptr<PortalServer> server, std::string code, bool advertise)
{
    if (advertise) {
        try {
            co_await server->openPairing(code, PortalReceiver::pairingSeconds, true);
            co_return true;
        } catch (const std::system_error &e) {
            if (!isUnpublished(e))
                throw;
        }
    }
    co_await server->openPairing(code, PortalReceiver::pairingSeconds, false);
    co_return false;
}

QString describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

const QString unpublishedText = QStringLiteral(
    "El servicio de descubrimiento de la red (Avahi) no responde: el iPhone no encontrará este ordenador por sí solo.");
const QString refusedText = QStringLiteral(
    "El servicio de descubrimiento de la red (Avahi) no aceptó anunciar este ordenador: el iPhone no lo encontrará por sí solo.");

} // namespace

struct PortalReceiver::Prepared {
    QByteArray key;
    QString name;
    QString error;
    // The key is in a locked keyring: the receiver starts once it is unlocked.
    bool locked = false;
};

// What the server reported and the main thread has not taken yet, in order. A burst of
// thousands of files is one main-thread call, not one per file, and reports of progress
// in a row keep only the latest.
struct PortalReceiver::Inbox {
    // A file this computer could not write or save, with the name offered.
    struct Unsaved {
        QString name;
    };
    using Event = std::variant<std::optional<Receiving>, PortalDelivery, Unsaved>;
    std::mutex lock;
    std::vector<Event> events;
    bool posted = false;

    // True when the caller has to ask the main thread to take them.
    bool put(Event event)
    {
        const std::lock_guard guard(lock);
        // Only a newer fraction replaces an older one: a transfer's start and end still show.
        auto *fraction = std::get_if<std::optional<Receiving>>(&event);
        auto *last = events.empty() ? nullptr : std::get_if<std::optional<Receiving>>(&events.back());
        if (fraction && fraction->has_value() && last && last->has_value())
            events.back() = std::move(event);
        else
            events.push_back(std::move(event));
        return !std::exchange(posted, true);
    }
    std::vector<Event> take()
    {
        const std::lock_guard guard(lock);
        posted = false;
        return std::exchange(events, {});
    }
};

PortalReceiver::PortalReceiver(Defaults &defaults, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_secrets(nullptr)
    , m_folder(Paths::downloads() + QStringLiteral("/Velta Portal"))
    , m_inbox(std::make_shared<Inbox>())
{
    m_playing.setSingleShot(true);
    m_playing.setInterval(gatherMs);
    connect(&m_playing, &QTimer::timeout, this, &PortalReceiver::playGathered);
    m_side = defaults.string(sideKey) == QStringLiteral("right") ? Side::right : Side::left;
    // Avahi's DNS-SD compatibility layer would otherwise warn about itself on every start.
    if (!qEnvironmentVariableIsSet("AVAHI_COMPAT_NOWARN"))
        qputenv("AVAHI_COMPAT_NOWARN", "1");
    playArrival = [](PortalTransition transition, Side side, const QImage &preview, const QString &title) {
        ArrivalOverlay::shared().play(transition, side, preview, title);
    };
    // The application's receiver lives as long as the process and is never destroyed, so
    // quitting (also on SIGTERM) has to end the server: it takes its partial files with it.
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &PortalReceiver::finish);
}

PortalReceiver::PortalReceiver(Defaults &defaults, SecretStore &secrets, QString downloads, QObject *parent)
    : PortalReceiver(defaults, parent)
{
    m_secrets = &secrets;
    m_folder = downloads + QStringLiteral("/Velta Portal");
}

PortalReceiver::~PortalReceiver()
{
    // The workers use the secret store, which may go right after this receiver.
    m_workers.waitForDone();
    finish();
    OPENSSL_cleanse(m_key.data(), size_t(m_key.size()));
}

void PortalReceiver::finish()
{
    stop();
    // Every server this thread ran stops hashing and writing first: a chunk finished on one
    // of their threads must not meet a context being destroyed.
    for (const auto &weak : m_servers) {
        if (auto server = weak.lock())
            server->halt();
    }
    m_servers.clear();
    // Destroying the thread's context drops the coroutines that still hold the stopped
    // server, so the server is gone (and its folder removed) when this returns.
    m_thread.reset();
}

void PortalReceiver::setSide(Side side)
{
    const bool changed = side != m_side;
    m_side = side;
    m_defaults.set(sideKey, side == Side::right ? QStringLiteral("right") : QStringLiteral("left"));
    if (changed)
        Q_EMIT sideChanged();
}

void PortalReceiver::setRunning(bool running)
{
    if (running == m_running)
        return;
    m_running = running;
    Q_EMIT runningChanged();
}

void PortalReceiver::setReceiving(std::optional<Receiving> receiving)
{
    const bool wasLive = m_receiving.has_value();
    m_receiving = std::move(receiving);
    Q_EMIT receivingChanged();
    if (wasLive != m_receiving.has_value() && onLiveChange)
        onLiveChange();
}

void PortalReceiver::setPairing(std::optional<QString> code, std::optional<ContinuousClock::time_point> ends)
{
    if (code == m_pairingCode && ends == m_pairingEnds)
        return;
    m_pairingCode = std::move(code);
    m_pairingEnds = std::move(ends);
    Q_EMIT pairingChanged();
}

void PortalReceiver::setError(const QString &error)
{
    if (error == m_error)
        return;
    m_error = error;
    Q_EMIT errorChanged();
}

QString PortalReceiver::lookUpComputerName()
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.hostname1"), QStringLiteral("/org/freedesktop/hostname1"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.hostname1") << QStringLiteral("PrettyHostname");
    call.setAutoStartService(true);
    const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 1000);
    const QString pretty =
        DBusValue::first(reply, u"v", "the computer's name").variant().text().value_or(QString()).trimmed();
    if (!pretty.isEmpty())
        return pretty;
    const QString host = QSysInfo::machineHostName().trimmed();
    if (!host.isEmpty())
        return host;
    return QStringLiteral("Ordenador");
}

void PortalReceiver::start()
{
    if (m_server || m_starting)
        return;
    m_starting = true;
    readKey(++m_attempt);
}

void PortalReceiver::readKey(std::uint64_t attempt)
{
    if (!m_secrets)
        m_secrets = &Platform::secretStore();
    SecretStore *secrets = m_secrets;
    QPointer<PortalReceiver> self(this);
    // The secret store and hostnamed may keep a caller waiting: neither is asked here. A
    // locked keyring is never prompted from the worker: the prompt is asked on the main
    // thread without waiting, and the key read again when the keyring opens.
    m_workers.start([self, secrets, attempt] {
        Prepared prepared;
        const QString service = QString::fromLatin1(keyService);
        const QString account = QString::fromLatin1(keyAccount);
        const SecretRead read = secrets->readUnprompted(service, account);
        if (read.status == SecretRead::Status::found && read.secret.size() == keyLength) {
            prepared.key = read.secret;
        } else if (read.locked) {
            prepared.locked = true;
        } else if (read.status == SecretRead::Status::unavailable) {
            // Never a new key after a failed read: it would unpair every phone for nothing.
            qCWarning(lcPortal) << "cannot read the transfer key:" << read.error;
            prepared.error = QStringLiteral("No se pudo leer la clave del Portal en el depósito de claves.");
        } else {
            // Not found, or not a key of ours: a new one, stored before any phone can see it.
            const portal::Bytes fresh = PortalSecurity::newKey();
            QByteArray key(reinterpret_cast<const char *>(fresh.data()), qsizetype(fresh.size()));
            const SecretResult written = secrets->write(service, account, key);
            if (written.ok) {
                prepared.key = key;
            } else if (written.locked) {
                prepared.locked = true;
            } else {
                qCWarning(lcPortal) << "cannot store the transfer key:" << written.error;
                prepared.error = QStringLiteral("No se pudo guardar la clave del Portal en el depósito de claves.");
            }
            OPENSSL_cleanse(key.data(), size_t(key.size()));
        }
        if (prepared.error.isEmpty() && !prepared.locked)
            prepared.name = lookUpComputerName();
        onMainThread(self, [prepared = std::move(prepared), attempt](PortalReceiver &receiver) mutable {
            receiver.launch(attempt, prepared);
            OPENSSL_cleanse(prepared.key.data(), size_t(prepared.key.size()));
        });
    });
}

void PortalReceiver::launch(std::uint64_t attempt, const Prepared &prepared)
{
    if (attempt != m_attempt)
        return; // stopped (and maybe started again) while the key was read
    if (prepared.locked) {
        waitForUnlock();
        return;
    }
    m_starting = false;
    if (!prepared.error.isEmpty()) {
        setError(prepared.error);
        return;
    }
    OPENSSL_cleanse(m_key.data(), size_t(m_key.size()));
    m_key = prepared.key;
    m_name = prepared.name;
    if (!m_thread)
        m_thread = std::make_unique<KitThread>();

    PortalServer::Limits limits;
    if (m_network.loopbackOnly)
        limits.address = asio::ip::address_v4::loopback();
    const portal::Bytes key(m_key.begin(), m_key.end());
    auto server = PortalServer::create(m_thread->executor(), key, m_folder.toStdString(), m_name.toStdString(), limits);

    QPointer<PortalReceiver> self(this);
    auto report = [self, inbox = m_inbox](Inbox::Event event) {
        if (inbox->put(std::move(event)))
            onMainThread(self, [](PortalReceiver &receiver) { receiver.takeDeliveries(); });
    };
    server->setOnDelivery([report](const PortalDelivery &delivery) { report(delivery); });
    server->setOnProgress([report](const portal::PortalOffer &offer, double fraction) {
        if (fraction < 1)
            report(std::optional<Receiving>(Receiving{text(offer.name), fraction}));
        else
            report(std::optional<Receiving>());
    });
    server->setOnTransferFailed([report](const portal::PortalOffer &offer, const portal::PortalResult &result) {
        report(std::optional<Receiving>());
        if (result.message == PortalServer::wroteNothing || result.message == PortalServer::storedNothing)
            report(Inbox::Unsaved{text(offer.name)});
    });
    server->setOnPaired([self](const std::string &device) {
        onMainThread(self, [device = text(device)](PortalReceiver &receiver) { receiver.paired(device); });
    });
    server->setOnPairingClosed([self] {
        onMainThread(self, [](PortalReceiver &receiver) { receiver.setPairing(std::nullopt, std::nullopt); });
    });
    m_server = server;
    std::erase_if(m_servers, [](const std::weak_ptr<PortalServer> &weak) { return weak.expired(); });
    m_servers.push_back(server);

    const bool advertise = m_network.advertise;
    asio::co_spawn(m_thread->executor(), startServer(server, advertise),
                   [self, server](std::exception_ptr error, Started started) {
                       onMainThread(self, [server, error, started](PortalReceiver &receiver) {
                           if (receiver.m_server != server)
                               return; // stopped meanwhile; that server was told to stop
                           if (error) {
                               qCWarning(lcPortal) << "the transfer server did not start:" << describe(error);
                               receiver.m_server.reset();
                               return;
                           }
                           if (!started.published && receiver.m_network.advertise) {
                               qCWarning(lcPortal).noquote()
                                   << started.why << "- listening unpublished on port" << server->port().value_or(0);
                               receiver.setError(started.noDaemon ? unpublishedText : refusedText);
                           } else if (receiver.m_error == unpublishedText || receiver.m_error == refusedText) {
                               receiver.setError({});
                           }
                           receiver.setRunning(true);
                       });
                   });
}

void PortalReceiver::waitForUnlock()
{
    SecretUnlock *unlock = m_secrets ? m_secrets->unlocking() : nullptr;
    if (!unlock) {
        m_starting = false;
        setError(QStringLiteral("No se pudo leer la clave del Portal en el depósito de claves."));
        return;
    }
    qCInfo(lcPortal) << "the keyring is locked: the receiver starts when it opens";
    if (!m_unlockWatch) {
        // Read again whenever the keyring may have opened, for the start that waits now
        // (a stop in between drew a new number, and the start after it waits the same way).
        m_unlockWatch = connect(unlock, &SecretUnlock::changed, this, [this] {
            if (m_starting && m_waitingForKey) {
                m_waitingForKey = false;
                readKey(m_attempt);
            }
        });
    }
    m_waitingForKey = true;
    // Once for each start: a keyring that says "changed" but stays locked is not asked again.
    if (m_unlockAskedFor != m_attempt) {
        m_unlockAskedFor = m_attempt;
        unlock->request(QString::fromLatin1(keyService), QString::fromLatin1(keyAccount));
    }
}

void PortalReceiver::stop()
{
    ++m_attempt;
    m_starting = false;
    m_waitingForKey = false;
    if (m_server)
        m_server->stop();
    m_server.reset();
    setRunning(false);
    // The stopped server's window is gone with it, whatever its callback still says.
    setPairing(std::nullopt, std::nullopt);
}

void PortalReceiver::beginPairing()
{
    if (!m_server)
        return;
    const std::string code = PortalSecurity::pairingCode();
    QPointer<PortalReceiver> self(this);
    auto server = m_server;
    asio::co_spawn(m_thread->executor(), openPairing(server, code, m_network.advertise),
                   [self, server, code](std::exception_ptr error, bool) {
                       onMainThread(self, [server, code, error](PortalReceiver &receiver) {
                           if (receiver.m_server != server)
                               return;
                           if (error) {
                               qCWarning(lcPortal) << "cannot open the pairing window:" << describe(error);
                               receiver.setError(QStringLiteral("No se pudo abrir el emparejamiento."));
                               return;
                           }
                           receiver.setPairing(text(code), ContinuousClock::now() + std::chrono::seconds(pairingSeconds));
                       });
                   });
}

void PortalReceiver::cancelPairing()
{
    if (m_server)
        m_server->closePairing();
}

void PortalReceiver::forgetPairedPhones()
{
    if (!m_secrets)
        m_secrets = &Platform::secretStore();
    SecretStore *secrets = m_secrets;
    QPointer<PortalReceiver> self(this);
    m_workers.start([self, secrets] {
        const SecretResult removed =
            secrets->remove(QString::fromLatin1(keyService), QString::fromLatin1(keyAccount));
        onMainThread(self, [removed](PortalReceiver &receiver) {
            if (!removed.ok) {
                // The old key would only be read back: say so instead of pretending.
                qCWarning(lcPortal) << "cannot delete the transfer key:" << removed.error;
                receiver.setError(QStringLiteral("No se pudo borrar la clave del Portal del depósito de claves."));
                return;
            }
            receiver.setError({});
            receiver.stop();
            receiver.start();
        });
    });
}

QImage PortalReceiver::qrImage() const
{
    if (!m_server || m_key.size() != keyLength)
        return {};
    const std::string message = PortalSecurity::qrString(
        std::span(reinterpret_cast<const std::uint8_t *>(m_key.constData()), size_t(m_key.size())), m_name.toStdString());
    // libqrencode is loaded with the first code shown: only pairing a phone needs it.
    static const auto encode =
        Platform::lateFunction<decltype(QRcode_encodeString8bit)>("libqrencode.so.4", "QRcode_encodeString8bit");
    static const auto release = Platform::lateFunction<decltype(QRcode_free)>("libqrencode.so.4", "QRcode_free");
    QRcode *code = encode && release ? encode(message.c_str(), 0, QR_ECLEVEL_M) : nullptr;
    if (!code)
        return {};
    constexpr int scale = 8;
    constexpr int quiet = 4; // the light border a reader needs around the symbol
    const int side = (code->width + 2 * quiet) * scale;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            if (code->data[y * code->width + x] & 1)
                painter.fillRect((x + quiet) * scale, (y + quiet) * scale, scale, scale, Qt::black);
        }
    }
    painter.end();
    release(code);
    return image;
}

std::optional<std::uint16_t> PortalReceiver::port() const
{
    return m_server ? m_server->port() : std::nullopt;
}

std::optional<std::uint16_t> PortalReceiver::pairingPort() const
{
    return m_server ? m_server->pairingPort() : std::nullopt;
}

void PortalReceiver::paired(const QString &device)
{
    if (device != m_lastPaired) {
        m_lastPaired = device;
        Q_EMIT lastPairedChanged();
    }
    if (onArrival)
        onArrival(Notice{QStringLiteral("iphone"), device + QStringLiteral(" emparejado"),
                         QStringLiteral("Ya puedes lanzar cosas al ordenador"), SystemColor::green()});
}

void PortalReceiver::takeDeliveries()
{
    for (Inbox::Event &event : m_inbox->take()) {
        if (auto *receiving = std::get_if<std::optional<Receiving>>(&event)) {
            if (receiving->has_value() || m_receiving)
                setReceiving(std::move(*receiving));
        } else if (auto *unsaved = std::get_if<Inbox::Unsaved>(&event)) {
            // The server logged why; the person is told that it did not arrive.
            qCWarning(lcPortal).noquote() << "a received file could not be saved:" << logText(unsaved->name);
            // One notice for a run of failures, not one per file.
            const ContinuousClock::time_point now = ContinuousClock::now();
            if (m_unsavedShownAt && now - *m_unsavedShownAt < std::chrono::milliseconds(gatherMs))
                continue;
            m_unsavedShownAt = now;
            if (onArrival)
                onArrival(Notice{QStringLiteral("xmark"), QStringLiteral("No se pudo guardar ") + unsaved->name,
                                 QStringLiteral("Descargas › Velta Portal"), SystemColor::orange()});
        } else {
            delivered(std::get<PortalDelivery>(event));
        }
    }
}

void PortalReceiver::delivered(const PortalDelivery &delivery)
{
    setReceiving(std::nullopt);
    const portal::PortalOffer &offer = delivery.offer();
    const QString offered = text(offer.name);
    if (const auto *item = std::get_if<PortalDelivery::Text>(&delivery.value)) {
        QGuiApplication::clipboard()->setText(text(item->content));
        arrived({Notice{QStringLiteral("doc.on.clipboard"), QStringLiteral("Texto del ") + text(offer.device),
                        QStringLiteral("Copiado en el portapapeles"), Qt::white},
                 offer.transition, {}, offered, false});
        return;
    }
    const auto &file = std::get<PortalDelivery::File>(delivery.value);
    const QString path = QString::fromStdString(file.url.string());
    const Notice notice{QStringLiteral("arrow.down.to.line"), QFileInfo(path).fileName(),
                        QStringLiteral("Descargas › Velta Portal"), Qt::white};
    const PortalTransition transition = offer.transition;
    if (offer.kind != PortalKind::photo) {
        arriveWithIcon({notice, transition, {}, offered}, path);
        return;
    }
    // Photos are decoded off the main thread; one that does not decode keeps the file's icon.
    // The clipboard gets the photo's own bytes (and a PNG made here when it is not one), so
    // a clipboard manager asking for it costs the main thread no encoding.
    QPointer<PortalReceiver> self(this);
    const std::uint64_t number = ++*m_photos;
    m_workers.start([self, path, notice, transition, offered, photos = m_photos, number] {
        if (*photos != number) {
            // A newer photo came meanwhile and takes the clipboard; in a burst only a count
            // shows. Decoding this one would only hold a full-size image in the queue.
            onMainThread(self, [path, notice, transition, offered](PortalReceiver &receiver) {
                receiver.arriveWithIcon({notice, transition, {}, offered}, path);
            });
            return;
        }
        QImageReader reader(path);
        reader.setAutoTransform(true);
        const QByteArray format = reader.format();
        QImage photo = reader.read();
        // The card's picture at the size it shows, made here rather than by the card.
        QImage preview = photo.width() > previewPixels || photo.height() > previewPixels
                             ? photo.scaled(QSize(previewPixels, previewPixels), Qt::KeepAspectRatio,
                                            Qt::SmoothTransformation)
                             : photo;
        QHash<QString, QByteArray> offers;
        if (!photo.isNull()) {
            QFile own(path);
            const QMimeType type = QMimeDatabase().mimeTypeForName(QStringLiteral("image/") + QString::fromLatin1(format));
            if (type.isValid() && own.open(QIODevice::ReadOnly) && own.size() <= photoClipboardLimit)
                offers.insert(type.name(), own.readAll());
            if (!offers.contains(QStringLiteral("image/png"))) {
                QByteArray png;
                QBuffer buffer(&png);
                buffer.open(QIODevice::WriteOnly);
                if (photo.save(&buffer, "PNG"))
                    offers.insert(QStringLiteral("image/png"), png);
            }
        }
        const bool decoded = !photo.isNull();
        photo = QImage();
        onMainThread(self, [decoded, preview = std::move(preview), offers = std::move(offers), path, notice, transition,
                            offered](PortalReceiver &receiver) {
            if (!decoded) {
                receiver.arriveWithIcon({notice, transition, {}, offered}, path);
                return;
            }
            auto *mime = new QMimeData;
            for (auto it = offers.cbegin(); it != offers.cend(); ++it)
                mime->setData(it.key(), it.value());
            QGuiApplication::clipboard()->setMimeData(mime);
            receiver.arrived({notice, transition, preview, offered});
        });
    });
}

void PortalReceiver::arriveWithIcon(Arrival arrival, const QString &path)
{
    // The theme's icon is looked up on a worker the first time a kind of file comes; the
    // arrival waits for it a moment at most, then plays with the generic one.
    FileIcons &icons = FileIcons::shared();
    if (icons.isKnown(path, arrivalIconSize)) {
        arrival.preview = icons.forFile(path, arrivalIconSize);
        arrived(std::move(arrival));
        return;
    }
    auto pending = std::make_shared<std::optional<Arrival>>(std::move(arrival));
    auto play = [this, pending](const QImage &icon) {
        if (!*pending)
            return;
        Arrival ready = std::move(**pending);
        pending->reset();
        ready.preview = icon;
        arrived(std::move(ready));
    };
    const QImage generic = icons.forFile(path, arrivalIconSize, 0, this, play);
    QTimer::singleShot(iconWait, this, [play, generic] { play(generic); });
}

void PortalReceiver::arrived(Arrival arrival)
{
    // While one arrival plays, the next ones are gathered and play as one when it ends:
    // a burst of files is a few arrivals, never one window and one notice per file.
    if (m_playing.isActive()) {
        ++m_gathered;
        m_gatheredFiles += arrival.file ? 1 : 0;
        m_lastGathered = std::move(arrival);
        return;
    }
    m_playing.start();
    if (playArrival)
        playArrival(arrival.transition, m_side, arrival.preview, arrival.title);
    if (onArrival)
        onArrival(arrival.notice);
}

void PortalReceiver::playGathered()
{
    if (m_gathered == 0)
        return;
    Arrival arrival = std::move(*m_lastGathered);
    if (m_gathered > 1) {
        // Files, texts, or both.
        const bool files = m_gatheredFiles == m_gathered, texts = m_gatheredFiles == 0;
        const QString count = files ? QStringLiteral("%1 archivos").arg(m_gathered)
                              : texts ? QStringLiteral("%1 textos").arg(m_gathered)
                                      : QStringLiteral("%1 elementos").arg(m_gathered);
        arrival.title = count;
        arrival.notice = Notice{texts ? QStringLiteral("doc.on.clipboard") : QStringLiteral("arrow.down.to.line"), count,
                                files ? QStringLiteral("Descargas › Velta Portal")
                                : texts ? QStringLiteral("Copiado en el portapapeles")
                                        : QStringLiteral("Descargas y portapapeles"),
                                Qt::white};
        // One picture would speak for the others: the card shows the document face.
        arrival.preview = QImage();
    }
    m_gathered = 0;
    m_gatheredFiles = 0;
    m_lastGathered.reset();
    arrived(std::move(arrival));
}

} // namespace velta
