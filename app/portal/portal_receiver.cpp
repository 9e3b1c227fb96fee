#include "portal/portal_receiver.h"

#include "design/system_colors.h"
#include "platform/defaults.h"
#include "platform/late_library.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/secret_store.h"
#include "portal/arrival_overlay.h"
#include "portal/kit_thread.h"

#include "portal/portal_delivery.h"
#include "portal/portal_security.h"
#include "portal/portal_server.h"

#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFileIconProvider>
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

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <qrencode.h>

#include <openssl/crypto.h>

#include <system_error>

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
    return error.code() == std::make_error_code(std::errc::host_unreachable);
}

// Starts the server published, or, when the DNS-SD daemon cannot be reached, unpublished:
// phones that know the address still get through. Returns whether it is published.
asio::awaitable<bool> startServer(std::shared_ptr<PortalServer> server, bool advertise)
{
    if (advertise) {
        try {
            co_await server->start(true);
            co_return true;
        } catch (const std::system_error &e) {
            if (!isUnpublished(e))
                throw;
        }
    }
    co_await server->start(false);
    co_return false;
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

} // namespace

struct PortalReceiver::Prepared {
    QByteArray key;
    QString name;
    QString error;
    // The key is in a locked keyring: the receiver starts once it is unlocked.
    bool locked = false;
};

PortalReceiver::PortalReceiver(Defaults &defaults, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_secrets(nullptr)
    , m_folder(Paths::downloads() + QStringLiteral("/Velta Portal"))
{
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
    if (m_server)
        m_server->stop();
    m_server.reset();
    m_thread.reset();
    OPENSSL_cleanse(m_key.data(), size_t(m_key.size()));
}

void PortalReceiver::finish()
{
    stop();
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

void PortalReceiver::setPairing(std::optional<QString> code, std::optional<QDateTime> ends)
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
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        const QString pretty = reply.arguments().constFirst().value<QDBusVariant>().variant().toString().trimmed();
        if (!pretty.isEmpty())
            return pretty;
    }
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
    server->setOnDelivery([self](const PortalDelivery &delivery) {
        onMainThread(self, [delivery](PortalReceiver &receiver) { receiver.delivered(delivery); });
    });
    server->setOnProgress([self](const portal::PortalOffer &offer, double fraction) {
        onMainThread(self, [name = text(offer.name), fraction](PortalReceiver &receiver) {
            if (fraction < 1)
                receiver.setReceiving(Receiving{name, fraction});
            else
                receiver.setReceiving(std::nullopt);
        });
    });
    server->setOnTransferFailed([self](const portal::PortalOffer &, const portal::PortalResult &) {
        onMainThread(self, [](PortalReceiver &receiver) {
            if (receiver.m_receiving)
                receiver.setReceiving(std::nullopt);
        });
    });
    server->setOnPaired([self](const std::string &device) {
        onMainThread(self, [device = text(device)](PortalReceiver &receiver) { receiver.paired(device); });
    });
    server->setOnPairingClosed([self] {
        onMainThread(self, [](PortalReceiver &receiver) { receiver.setPairing(std::nullopt, std::nullopt); });
    });
    m_server = server;

    const bool advertise = m_network.advertise;
    asio::co_spawn(m_thread->executor(), startServer(server, advertise),
                   [self, server](std::exception_ptr error, bool published) {
                       onMainThread(self, [server, error, published](PortalReceiver &receiver) {
                           if (receiver.m_server != server)
                               return; // stopped meanwhile; that server was told to stop
                           if (error) {
                               qCWarning(lcPortal) << "the transfer server did not start:" << describe(error);
                               receiver.m_server.reset();
                               return;
                           }
                           if (!published && receiver.m_network.advertise) {
                               qCWarning(lcPortal) << "no DNS-SD daemon: listening unpublished on port"
                                                   << server->port().value_or(0);
                               receiver.setError(unpublishedText);
                           } else if (receiver.m_error == unpublishedText) {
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
                           receiver.setPairing(text(code), QDateTime::currentDateTime().addSecs(pairingSeconds));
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

void PortalReceiver::delivered(const PortalDelivery &delivery)
{
    setReceiving(std::nullopt);
    const portal::PortalOffer &offer = delivery.offer();
    const QString offered = text(offer.name);
    if (const auto *item = std::get_if<PortalDelivery::Text>(&delivery.value)) {
        QGuiApplication::clipboard()->setText(text(item->content));
        arrived(Notice{QStringLiteral("doc.on.clipboard"), QStringLiteral("Texto del ") + text(offer.device),
                       QStringLiteral("Copiado en el portapapeles"), Qt::white},
                offer.transition, {}, offered);
        return;
    }
    const auto &file = std::get<PortalDelivery::File>(delivery.value);
    const QString path = QString::fromStdString(file.url.string());
    const Notice notice{QStringLiteral("arrow.down.to.line"), QFileInfo(path).fileName(),
                        QStringLiteral("Descargas › Velta Portal"), Qt::white};
    const PortalTransition transition = offer.transition;
    if (offer.kind != PortalKind::photo) {
        const QImage icon = QFileIconProvider().icon(QFileInfo(path)).pixmap(128).toImage();
        arrived(notice, transition, icon, offered);
        return;
    }
    // Photos are decoded off the main thread; one that does not decode keeps the file's icon.
    // The clipboard gets the photo's own bytes (and a PNG made here when it is not one), so
    // a clipboard manager asking for it costs the main thread no encoding.
    QPointer<PortalReceiver> self(this);
    m_workers.start([self, path, notice, transition, offered] {
        QImageReader reader(path);
        reader.setAutoTransform(true);
        const QByteArray format = reader.format();
        QImage photo = reader.read();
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
        onMainThread(self, [photo = std::move(photo), offers = std::move(offers), path, notice, transition,
                            offered](PortalReceiver &receiver) {
            if (photo.isNull()) {
                const QImage icon = QFileIconProvider().icon(QFileInfo(path)).pixmap(128).toImage();
                receiver.arrived(notice, transition, icon, offered);
                return;
            }
            auto *mime = new QMimeData;
            for (auto it = offers.cbegin(); it != offers.cend(); ++it)
                mime->setData(it.key(), it.value());
            QGuiApplication::clipboard()->setMimeData(mime);
            receiver.arrived(notice, transition, photo, offered);
        });
    });
}

void PortalReceiver::arrived(const Notice &notice, PortalTransition transition, const QImage &preview,
                             const QString &title)
{
    if (playArrival)
        playArrival(transition, m_side, preview, title);
    if (onArrival)
        onArrival(notice);
}

} // namespace velta
