#include "platform/linux/dbus/secret_service_store.h"

#include "crypto/system_random.h"
#include "platform/dbus_value.h"
#include "platform/log.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QMap>

// OpenSSL's SHA-256 and AES block functions, deprecated in favour of EVP: any EVP fetch sets
// up OpenSSL's providers, about 1.6 MB that a resting Velta otherwise never makes resident,
// and the keyring is read at every start.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <optional>
#include <span>

namespace velta::secret_wire {

// The Secret Service's secret: (session, parameters, value, content type).
struct Secret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

QDBusArgument &operator<<(QDBusArgument &arg, const Secret &s)
{
    arg.beginStructure();
    arg << s.session << s.parameters << s.value << s.contentType;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, Secret &s)
{
    arg.beginStructure();
    arg >> s.session >> s.parameters >> s.value >> s.contentType;
    arg.endStructure();
    return arg;
}

using Attributes = QMap<QString, QString>;
using Secrets = QMap<QDBusObjectPath, Secret>;

} // namespace velta::secret_wire

Q_DECLARE_METATYPE(velta::secret_wire::Secret)
Q_DECLARE_METATYPE(velta::secret_wire::Secrets)

namespace velta {

namespace {

using secret_wire::Attributes;
using WireSecret = secret_wire::Secret;
using WireSecrets = secret_wire::Secrets;

const QString kKeyringName = QStringLiteral("org.freedesktop.secrets");
const QString kKeyringPath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kCollectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kItemInterface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kPromptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
const QString kSessionInterface = QStringLiteral("org.freedesktop.Secret.Session");
const QString kNoPrompt = QStringLiteral("/");
// The schema name libsecret wrote beside our own attributes; searches match it too.
const QString kSchemaName = QStringLiteral("com.orvid.velta.GenericPassword");
const QString kContentType = QStringLiteral("application/octet-stream");
// Read of the keyring's answers at most: items a search or unlock lists, secrets in one
// answer, and bytes of a key or secret.
constexpr qsizetype maxKeyringItems = 1024;
constexpr qsizetype maxSecretBytes = 1 << 20;

// An object path the keyring sent; the empty path when it sent none.
QDBusObjectPath keyringPath(const DBusValue &value)
{
    const std::optional<QString> path = value.objectPath();
    return path ? QDBusObjectPath(*path) : QDBusObjectPath();
}

void registerWireTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<WireSecret>();
        qDBusRegisterMetaType<WireSecrets>();
        qDBusRegisterMetaType<Attributes>();
        return true;
    }();
    Q_UNUSED(registered);
}

Attributes attributesFor(const QString &service, const QString &account)
{
    return {{QStringLiteral("service"), service},
            {QStringLiteral("account"), account},
            {QStringLiteral("xdg:schema"), kSchemaName}};
}

// --- the session's cryptography --------------------------------------------------

using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using BignumContext = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

Bignum bignum(BIGNUM *value = nullptr)
{
    return Bignum(value ? value : BN_new(), &BN_clear_free);
}

// One side of "dh-ietf1024-sha256-aes128-cbc-pkcs7": Diffie-Hellman in the 1024-bit MODP
// group of RFC 2409 with generator 2; the shared value, big-endian and padded to the
// prime's 128 bytes, through HKDF-SHA256 (no salt, no info) gives the AES-128 key.
// Everything runs on BIGNUM arithmetic and a kernel-drawn exponent, so OpenSSL's random
// generator is never set up for it.
class DhAesSession {
public:
    static constexpr int primeBytes = 128;
    static constexpr std::size_t keyBytes = 16;
    static constexpr int blockBytes = 16;

    ~DhAesSession() { OPENSSL_cleanse(m_key.data(), m_key.size()); }

    bool begin()
    {
        if (!m_prime || !m_private || !m_public || !m_context)
            return false;
        std::array<std::uint8_t, primeBytes> drawn{};
        // Below 2^1023, and so below the prime; one or zero would give a fixed secret.
        do {
            if (!systemRandom(drawn))
                return false;
            const bool ok = BN_bin2bn(drawn.data(), int(drawn.size()), m_private.get()) && BN_mask_bits(m_private.get(), 1023);
            OPENSSL_cleanse(drawn.data(), drawn.size());
            if (!ok)
                return false;
        } while (BN_num_bits(m_private.get()) < 2);
        BN_set_flags(m_private.get(), BN_FLG_CONSTTIME);
        Bignum generator = bignum();
        return generator && BN_set_word(generator.get(), 2)
            && BN_mod_exp_mont_consttime(m_public.get(), generator.get(), m_private.get(), m_prime.get(), m_context.get(), nullptr);
    }

    QByteArray publicKey() const
    {
        QByteArray out(BN_num_bytes(m_public.get()), Qt::Uninitialized);
        BN_bn2bin(m_public.get(), reinterpret_cast<unsigned char *>(out.data()));
        return out;
    }

    bool agree(const QByteArray &peerKey)
    {
        Bignum peer = bignum(BN_bin2bn(reinterpret_cast<const unsigned char *>(peerKey.constData()), int(peerKey.size()), nullptr));
        Bignum highest = bignum(BN_dup(m_prime.get()));
        Bignum shared = bignum();
        if (!peer || !highest || !shared || !BN_sub_word(highest.get(), 1))
            return false;
        // 1 < peer < p - 1, or the shared value is one the peer chose.
        if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), highest.get()) >= 0)
            return false;
        if (!BN_mod_exp_mont_consttime(shared.get(), peer.get(), m_private.get(), m_prime.get(), m_context.get(), nullptr))
            return false;
        std::array<std::uint8_t, primeBytes> material{};
        if (BN_bn2binpad(shared.get(), material.data(), int(material.size())) != primeBytes)
            return false;
        // HKDF-SHA256 without salt or info, for one block: PRK = HMAC(zeros, material),
        // key = HMAC(PRK, 0x01) cut to 16 bytes.
        std::array<unsigned char, SHA256_DIGEST_LENGTH> prk{}, okm{};
        hmacSha256({}, material, prk);
        const std::array<unsigned char, 1> counter{1};
        hmacSha256(prk, counter, okm);
        std::copy_n(okm.begin(), m_key.size(), m_key.begin());
        OPENSSL_cleanse(material.data(), material.size());
        OPENSSL_cleanse(prk.data(), prk.size());
        OPENSSL_cleanse(okm.data(), okm.size());
        return true;
    }

    // The secret as the service takes it: a fresh IV as the parameters, the value sealed.
    std::optional<WireSecret> seal(const QDBusObjectPath &session, const QByteArray &plain) const
    {
        QByteArray iv(blockBytes, Qt::Uninitialized);
        if (!systemRandom({reinterpret_cast<std::uint8_t *>(iv.data()), std::size_t(iv.size())}))
            return std::nullopt;
        std::optional<QByteArray> sealed = crypt(true, iv, plain);
        if (!sealed)
            return std::nullopt;
        return WireSecret{session, iv, *sealed, kContentType};
    }

    std::optional<QByteArray> open(const WireSecret &secret) const
    {
        if (secret.parameters.size() != blockBytes)
            return std::nullopt;
        return crypt(false, secret.parameters, secret.value);
    }

private:
    static void hmacSha256(std::span<const unsigned char> key, std::span<const unsigned char> message,
                           std::span<unsigned char, SHA256_DIGEST_LENGTH> out)
    {
        // Keys here are at most one digest long, so they are only padded, never hashed.
        std::array<unsigned char, SHA256_CBLOCK> inner{}, outer{};
        std::copy(key.begin(), key.end(), inner.begin());
        std::copy(key.begin(), key.end(), outer.begin());
        for (std::size_t i = 0; i < inner.size(); ++i) {
            inner[i] ^= 0x36;
            outer[i] ^= 0x5c;
        }
        SHA256_CTX ctx;
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, inner.data(), inner.size());
        SHA256_Update(&ctx, message.data(), message.size());
        SHA256_Final(out.data(), &ctx);
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, outer.data(), outer.size());
        SHA256_Update(&ctx, out.data(), out.size());
        SHA256_Final(out.data(), &ctx);
        OPENSSL_cleanse(&ctx, sizeof ctx);
        OPENSSL_cleanse(inner.data(), inner.size());
        OPENSSL_cleanse(outer.data(), outer.size());
    }

    // AES-128-CBC with PKCS#7 padding.
    std::optional<QByteArray> crypt(bool encrypt, const QByteArray &iv, const QByteArray &in) const
    {
        QByteArray data = in;
        if (encrypt) {
            const int pad = blockBytes - int(data.size() % blockBytes);
            data.append(pad, char(pad));
        } else if (data.isEmpty() || data.size() % blockBytes != 0) {
            return std::nullopt;
        }
        AES_KEY key;
        if ((encrypt ? AES_set_encrypt_key(m_key.data(), 128, &key) : AES_set_decrypt_key(m_key.data(), 128, &key)) != 0)
            return std::nullopt;
        std::array<unsigned char, blockBytes> chain{};
        std::copy_n(reinterpret_cast<const unsigned char *>(iv.constData()), chain.size(), chain.begin());
        QByteArray out(data.size(), Qt::Uninitialized);
        AES_cbc_encrypt(reinterpret_cast<const unsigned char *>(data.constData()), reinterpret_cast<unsigned char *>(out.data()),
                        std::size_t(data.size()), &key, chain.data(), encrypt ? AES_ENCRYPT : AES_DECRYPT);
        OPENSSL_cleanse(&key, sizeof key);
        OPENSSL_cleanse(data.data(), std::size_t(data.size()));
        if (!encrypt) {
            const int pad = static_cast<unsigned char>(out.back());
            bool padded = pad >= 1 && pad <= blockBytes;
            for (int i = 1; padded && i <= pad; ++i)
                padded = static_cast<unsigned char>(out.at(out.size() - i)) == pad;
            if (!padded) {
                OPENSSL_cleanse(out.data(), std::size_t(out.size()));
                return std::nullopt;
            }
            out.chop(pad);
        }
        return out;
    }

    Bignum m_prime = bignum(BN_get_rfc2409_prime_1024(nullptr));
    Bignum m_private = bignum();
    Bignum m_public = bignum();
    BignumContext m_context{BN_CTX_secure_new(), &BN_CTX_free};
    std::array<unsigned char, keyBytes> m_key{};
};

// --- prompts ---------------------------------------------------------------------

// Waits on its own thread for a prompt's Completed, or for the keyring to leave the bus.
class PromptWaiter : public QObject {
    Q_OBJECT
public:
    bool finished = false;
    bool dismissed = true;
    DBusValue result;

public Q_SLOTS:
    // Completed (bv); any other shape counts as dismissed.
    void completed(const QDBusMessage &message)
    {
        const auto args = DBusValue::arguments(message, u"bv", "the keyring prompt's Completed");
        dismissed = !args || args->at(0).boolean().value_or(true);
        if (args)
            result = args->at(1).variant();
        finish();
    }
    void keyringLeft() { finish(); }

Q_SIGNALS:
    void done();

private:
    void finish()
    {
        finished = true;
        Q_EMIT done();
    }
};

// --- one conversation with the keyring -------------------------------------------

class Keyring {
public:
    explicit Keyring(QDBusConnection bus)
        : m_bus(std::move(bus))
    {
        registerWireTypes();
    }

    QString error;

    // The answer's arguments when it has exactly `signature`; a call that failed leaves
    // its reason in `error`.
    std::optional<QList<DBusValue>> call(const QString &path, const QString &interface, const QString &method,
                                         const QVariantList &arguments, QStringView signature)
    {
        std::optional<QDBusMessage> reply = call(path, interface, method, arguments);
        if (!reply)
            return std::nullopt;
        auto values = DBusValue::arguments(*reply, signature, "an answer of the keyring");
        if (!values)
            error = QStringLiteral("unexpected answer to ") + method;
        return values;
    }

    std::optional<QDBusMessage> call(const QString &path, const QString &interface, const QString &method,
                                     const QVariantList &arguments = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(kKeyringName, path, interface, method);
        message.setArguments(arguments);
        // The bus's own time limit (25 s) bounds a keyring that hangs.
        QDBusMessage reply = m_bus.call(message, QDBus::Block);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            error = reply.errorName().isEmpty() ? QStringLiteral("no answer from the keyring")
                                                : reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
            return std::nullopt;
        }
        return reply;
    }

    // Items matching the attributes: unlocked ones, then locked ones.
    std::optional<std::pair<QList<QDBusObjectPath>, QList<QDBusObjectPath>>> search(const Attributes &attributes)
    {
        const auto reply = call(kKeyringPath, kServiceInterface, QStringLiteral("SearchItems"),
                                {QVariant::fromValue(attributes)}, u"aoao");
        if (!reply)
            return std::nullopt;
        return std::pair{paths(reply->at(0)), paths(reply->at(1))};
    }

    // Shows the prompt and waits for the user's answer, however long it takes; the
    // keyring leaving the bus ends the wait. None when dismissed or failed.
    std::optional<DBusValue> prompt(const QDBusObjectPath &path)
    {
        if (path.path() == kNoPrompt)
            return DBusValue();
        PromptWaiter waiter;
        QEventLoop loop;
        QObject::connect(&waiter, &PromptWaiter::done, &loop, &QEventLoop::quit);
        // Listening before asking, so the answer cannot pass by.
        if (!m_bus.connect(kKeyringName, path.path(), kPromptInterface, QStringLiteral("Completed"), &waiter,
                           SLOT(completed(QDBusMessage)))) {
            error = QStringLiteral("cannot listen to the keyring's prompt");
            return std::nullopt;
        }
        QDBusServiceWatcher watcher(kKeyringName, m_bus, QDBusServiceWatcher::WatchForOwnerChange);
        QObject::connect(&watcher, &QDBusServiceWatcher::serviceOwnerChanged, &waiter, &PromptWaiter::keyringLeft);
        std::optional<QDBusMessage> shown = call(path.path(), kPromptInterface, QStringLiteral("Prompt"), {QString()});
        if (shown && !waiter.finished)
            loop.exec();
        m_bus.disconnect(kKeyringName, path.path(), kPromptInterface, QStringLiteral("Completed"), &waiter,
                         SLOT(completed(QDBusMessage)));
        if (!shown)
            return std::nullopt;
        if (!waiter.finished || waiter.dismissed) {
            error = waiter.dismissed && waiter.finished ? QStringLiteral("the keyring's prompt was dismissed")
                                                        : QStringLiteral("the keyring left while prompting");
            return std::nullopt;
        }
        return waiter.result;
    }

    // Unlocks the objects, prompting if the keyring asks to.
    bool unlock(const QList<QDBusObjectPath> &objects)
    {
        const auto reply = call(kKeyringPath, kServiceInterface, QStringLiteral("Unlock"),
                                {QVariant::fromValue(objects)}, u"aoo");
        if (!reply)
            return false;
        const QList<QDBusObjectPath> unlocked = paths(reply->at(0));
        const QDBusObjectPath promptPath = keyringPath(reply->at(1));
        if (promptPath.path() == kNoPrompt)
            return unlocked.size() == objects.size();
        return prompt(promptPath).has_value();
    }

    bool openSession()
    {
        if (!m_crypto.begin()) {
            error = QStringLiteral("no key for a keyring session");
            return false;
        }
        const auto reply =
            call(kKeyringPath, kServiceInterface, QStringLiteral("OpenSession"),
                 {QStringLiteral("dh-ietf1024-sha256-aes128-cbc-pkcs7"), QVariant::fromValue(QDBusVariant(m_crypto.publicKey()))},
                 u"vo");
        if (!reply)
            return false;
        const QByteArray peer = reply->at(0).variant().bytes(maxSecretBytes).value_or(QByteArray());
        m_session = keyringPath(reply->at(1));
        if (!m_crypto.agree(peer)) {
            error = QStringLiteral("the keyring's session key is not usable");
            closeSession();
            return false;
        }
        return true;
    }

    void closeSession()
    {
        if (m_session.path().isEmpty() || m_session.path() == kNoPrompt)
            return;
        QDBusMessage close = QDBusMessage::createMethodCall(kKeyringName, m_session.path(), kSessionInterface, QStringLiteral("Close"));
        m_bus.call(close, QDBus::Block);
        m_session = {};
    }

    const QDBusObjectPath &session() const { return m_session; }

    // An item list (ao), at most maxKeyringItems long.
    static QList<QDBusObjectPath> paths(const DBusValue &value)
    {
        QList<QDBusObjectPath> result;
        for (const QString &path : value.objectPaths(maxKeyringItems).value_or(QStringList()))
            result.append(QDBusObjectPath(path));
        return result;
    }

    // GetSecrets' answer (a{o(oayays)}): the secrets by item, at most maxKeyringItems of them.
    static std::optional<WireSecrets> secrets(const DBusValue &value)
    {
        const auto entries = value.entries(u"a{o(oayays)}", maxKeyringItems);
        if (!entries)
            return std::nullopt;
        WireSecrets result;
        for (const auto &[item, secret] : *entries) {
            const auto fields = secret.fields(u"(oayays)");
            if (!fields)
                continue;
            WireSecret wire;
            wire.session = keyringPath(fields->at(0));
            wire.parameters = fields->at(1).bytes(maxSecretBytes).value_or(QByteArray());
            wire.value = fields->at(2).bytes(maxSecretBytes).value_or(QByteArray());
            wire.contentType = fields->at(3).text().value_or(QString());
            result.insert(keyringPath(item), wire);
        }
        return result;
    }
    DhAesSession &crypto() { return m_crypto; }

private:
    QDBusConnection m_bus;
    DhAesSession m_crypto;
    QDBusObjectPath m_session;
};

// Closes the keyring session however the call ends.
class SessionScope {
public:
    explicit SessionScope(Keyring &keyring)
        : m_keyring(keyring)
    {
    }
    ~SessionScope() { m_keyring.closeSession(); }
    SessionScope(const SessionScope &) = delete;
    SessionScope &operator=(const SessionScope &) = delete;

private:
    Keyring &m_keyring;
};

// Unlocking without waiting, on the main thread: the search, the unlock and the prompt are
// asynchronous calls, and the prompt's answer comes as a signal. Collections that another
// program unlocks are heard from the service's CollectionChanged.
class ServiceUnlock final : public SecretUnlock {
    Q_OBJECT
public:
    explicit ServiceUnlock(QDBusConnection bus, QObject *parent)
        : SecretUnlock(parent)
        , m_bus(std::move(bus))
        , m_watcher(kKeyringName, m_bus, QDBusServiceWatcher::WatchForOwnerChange)
    {
        registerWireTypes();
        m_bus.connect(kKeyringName, kKeyringPath, kServiceInterface, QStringLiteral("CollectionChanged"), this,
                      SLOT(collectionChanged()));
        // A keyring that comes (back) may hold the secret unlocked.
        connect(&m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] {
            forgetPrompt();
            Q_EMIT changed();
        });
    }
    ~ServiceUnlock() override { forgetPrompt(); }

    void request(const QString &service, const QString &account) override
    {
        if (m_asking)
            return;
        m_asking = true;
        QDBusMessage search = QDBusMessage::createMethodCall(kKeyringName, kKeyringPath, kServiceInterface, QStringLiteral("SearchItems"));
        search.setArguments({QVariant::fromValue(attributesFor(service, account))});
        whenAnswered(search, [this](const QDBusMessage &reply) {
            const auto found = DBusValue::arguments(reply, u"aoao", "the keyring's SearchItems");
            const QList<QDBusObjectPath> locked = found ? Keyring::paths(found->at(1)) : QList<QDBusObjectPath>();
            if (!locked.isEmpty()) {
                unlock(locked);
                return;
            }
            // No locked item: a new secret goes to the default collection, which may be
            // the locked one.
            QDBusMessage alias = QDBusMessage::createMethodCall(kKeyringName, kKeyringPath, kServiceInterface, QStringLiteral("ReadAlias"));
            alias.setArguments({QStringLiteral("default")});
            whenAnswered(alias, [this](const QDBusMessage &answer) {
                const QDBusObjectPath collection = keyringPath(DBusValue::first(answer, u"o", "the keyring's ReadAlias"));
                if (collection.path().isEmpty() || collection.path() == kNoPrompt) {
                    m_asking = false;
                    Q_EMIT changed();
                    return;
                }
                unlock({collection});
            });
        });
    }

    bool prompting() const override { return m_asking; }

private Q_SLOTS:
    void completed(const QDBusMessage &message)
    {
        // Any other shape than (bv) counts as dismissed.
        const auto args = DBusValue::arguments(message, u"bv", "the keyring prompt's Completed");
        const bool dismissed = !args || args->at(0).boolean().value_or(true);
        forgetPrompt();
        if (dismissed)
            Q_EMIT this->dismissed();
        else
            Q_EMIT changed();
    }
    // Heard only as a nudge: nothing of it is read.
    void collectionChanged() { Q_EMIT changed(); }

private:
    void unlock(const QList<QDBusObjectPath> &objects)
    {
        QDBusMessage unlock = QDBusMessage::createMethodCall(kKeyringName, kKeyringPath, kServiceInterface, QStringLiteral("Unlock"));
        unlock.setArguments({QVariant::fromValue(objects)});
        whenAnswered(unlock, [this](const QDBusMessage &answer) {
            const auto unlocked = DBusValue::arguments(answer, u"aoo", "the keyring's Unlock");
            const QDBusObjectPath prompt = unlocked ? keyringPath(unlocked->at(1)) : QDBusObjectPath();
            if (prompt.path().isEmpty() || prompt.path() == kNoPrompt) {
                m_asking = false;
                Q_EMIT changed();
                return;
            }
            m_prompt = prompt.path();
            // Listening before asking, so the answer cannot pass by.
            m_bus.connect(kKeyringName, m_prompt, kPromptInterface, QStringLiteral("Completed"), this,
                          SLOT(completed(QDBusMessage)));
            QDBusMessage show = QDBusMessage::createMethodCall(kKeyringName, m_prompt, kPromptInterface, QStringLiteral("Prompt"));
            show.setArguments({QString()});
            whenAnswered(show, [](const QDBusMessage &) {});
        });
    }

    // Runs `next` with the reply; a call that fails ends the request with a log line.
    template <typename Next> void whenAnswered(const QDBusMessage &message, Next next)
    {
        auto *watch = new QDBusPendingCallWatcher(m_bus.asyncCall(message), this);
        connect(watch, &QDBusPendingCallWatcher::finished, this, [this, watch, next = std::move(next), method = message.member()] {
            watch->deleteLater();
            const QDBusMessage reply = watch->reply();
            if (reply.type() != QDBusMessage::ReplyMessage) {
                qCWarning(lcSecrets) << "cannot ask the keyring to unlock:" << method << reply.errorName() << reply.errorMessage();
                forgetPrompt();
                return;
            }
            next(reply);
        });
    }
    void forgetPrompt()
    {
        if (!m_prompt.isEmpty())
            m_bus.disconnect(kKeyringName, m_prompt, kPromptInterface, QStringLiteral("Completed"), this,
                             SLOT(completed(QDBusMessage)));
        m_prompt.clear();
        m_asking = false;
    }

    QDBusConnection m_bus;
    QDBusServiceWatcher m_watcher;
    QString m_prompt;
    bool m_asking = false;
};

SecretResult secretFailure(const char *what, const QString &service, const QString &error)
{
    qCWarning(lcSecrets) << what << "failed for" << service << error;
    return {false, error};
}

} // namespace

SecretServiceStore::SecretServiceStore(QString connectionName)
    : m_connectionName(std::move(connectionName))
{
}

SecretServiceStore::~SecretServiceStore()
{
    delete m_unlocking.data();
}

namespace {

QDBusConnection busFor(const QString &connectionName)
{
    return connectionName.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(connectionName);
}

} // namespace

SecretRead SecretServiceStore::read(const QString &service, const QString &account)
{
    return read(service, account, true);
}

SecretRead SecretServiceStore::readUnprompted(const QString &service, const QString &account)
{
    return read(service, account, false);
}

SecretUnlock *SecretServiceStore::unlocking()
{
    if (!m_unlocking)
        m_unlocking = new ServiceUnlock(busFor(m_connectionName), QCoreApplication::instance());
    return m_unlocking.data();
}

SecretRead SecretServiceStore::read(const QString &service, const QString &account, bool mayPrompt)
{
    Keyring keyring(busFor(m_connectionName));
    SecretRead result;
    auto unavailable = [&](const QString &error) {
        result.status = SecretRead::Status::unavailable;
        result.error = error;
        qCWarning(lcSecrets) << "read failed for" << service << result.error;
        return result;
    };
    const Attributes attributes = attributesFor(service, account);
    auto found = keyring.search(attributes);
    if (!found)
        return unavailable(keyring.error);
    if (found->first.isEmpty() && found->second.isEmpty()) {
        result.status = SecretRead::Status::notFound;
        return result;
    }
    // Only locked items: they are unlocked first, which may prompt. A dismissed or
    // unanswered prompt leaves them locked: "unavailable", never "not found", or the
    // caller would make a new key and orphan what the old one sealed.
    if (found->first.isEmpty()) {
        if (!mayPrompt) {
            result.status = SecretRead::Status::unavailable;
            result.locked = true;
            result.error = QStringLiteral("the secret is in a locked collection");
            return result;
        }
        if (!keyring.unlock(found->second))
            return unavailable(QStringLiteral("the secret is in a locked collection"));
        found = keyring.search(attributes);
        if (!found)
            return unavailable(keyring.error);
        if (found->first.isEmpty())
            return unavailable(QStringLiteral("the secret is in a locked collection"));
    }
    if (!keyring.openSession())
        return unavailable(keyring.error);
    SessionScope scope(keyring);
    const auto reply = keyring.call(kKeyringPath, kServiceInterface, QStringLiteral("GetSecrets"),
                                    {QVariant::fromValue(found->first), QVariant::fromValue(keyring.session())},
                                    u"a{o(oayays)}");
    const std::optional<WireSecrets> read = reply ? Keyring::secrets(reply->at(0)) : std::nullopt;
    if (!read)
        return unavailable(keyring.error);
    const WireSecrets &secrets = *read;
    for (const QDBusObjectPath &item : std::as_const(found->first)) {
        const auto secret = secrets.constFind(item);
        if (secret == secrets.cend())
            continue;
        std::optional<QByteArray> plain = keyring.crypto().open(*secret);
        if (!plain)
            return unavailable(QStringLiteral("the keyring's secret does not open with the session key"));
        result.status = SecretRead::Status::found;
        result.secret = *plain;
        return result;
    }
    return unavailable(QStringLiteral("the keyring gave no secret for the item"));
}

std::optional<bool> SecretServiceStore::contains(const QString &service, const QString &account)
{
    // Locked items count: nothing is unlocked, so the keyring never prompts.
    Keyring keyring(busFor(m_connectionName));
    auto found = keyring.search(attributesFor(service, account));
    if (!found) {
        qCWarning(lcSecrets) << "search failed for" << service << keyring.error;
        return std::nullopt;
    }
    return !found->first.isEmpty() || !found->second.isEmpty();
}

SecretResult SecretServiceStore::write(const QString &service, const QString &account, const QByteArray &secret)
{
    Keyring keyring(busFor(m_connectionName));
    const auto alias = keyring.call(kKeyringPath, kServiceInterface, QStringLiteral("ReadAlias"), {QStringLiteral("default")}, u"o");
    if (!alias)
        return secretFailure("write", service, keyring.error);
    QDBusObjectPath collection = keyringPath(alias->at(0));
    if (collection.path() == kNoPrompt) {
        // A new keyring without a default collection: made as libsecret makes it, which
        // asks the user for its password.
        const QVariantMap properties{{kCollectionInterface + QStringLiteral(".Label"), QStringLiteral("Default keyring")}};
        const auto made = keyring.call(kKeyringPath, kServiceInterface, QStringLiteral("CreateCollection"),
                                       {properties, QStringLiteral("default")}, u"oo");
        if (!made)
            return secretFailure("write", service, keyring.error);
        collection = keyringPath(made->at(0));
        if (collection.path() == kNoPrompt) {
            std::optional<DBusValue> prompted = keyring.prompt(keyringPath(made->at(1)));
            if (!prompted)
                return secretFailure("write", service, keyring.error);
            collection = keyringPath(*prompted);
        }
    }

    if (!keyring.openSession())
        return secretFailure("write", service, keyring.error);
    SessionScope scope(keyring);
    std::optional<WireSecret> sealed = keyring.crypto().seal(keyring.session(), secret);
    if (!sealed)
        return secretFailure("write", service, QStringLiteral("the secret could not be sealed for the keyring"));
    const QVariantMap properties{
        {kItemInterface + QStringLiteral(".Label"), QString(service + QLatin1Char('/') + account)},
        {kItemInterface + QStringLiteral(".Attributes"), QVariant::fromValue(attributesFor(service, account))},
    };
    const QVariantList arguments{properties, QVariant::fromValue(*sealed), true};
    const auto created = keyring.call(collection.path(), kCollectionInterface, QStringLiteral("CreateItem"), arguments, u"oo");
    // A locked default collection refuses the item (IsLocked): that is a failed write, as
    // it always was here; nothing prompts for a write.
    if (!created) {
        SecretResult failed = secretFailure("write", service, keyring.error);
        failed.locked = keyring.error.startsWith(QStringLiteral("org.freedesktop.Secret.Error.IsLocked"));
        return failed;
    }
    if (created->at(0).objectPath() == kNoPrompt
        && !keyring.prompt(keyringPath(created->at(1))))
        return secretFailure("write", service, keyring.error);
    return {true, {}};
}

SecretResult SecretServiceStore::remove(const QString &service, const QString &account)
{
    Keyring keyring(busFor(m_connectionName));
    auto found = keyring.search(attributesFor(service, account));
    if (!found)
        return secretFailure("remove", service, keyring.error);
    // A locked item must be unlocked before it can go, which may prompt. A dismissed
    // prompt fails the removal: the item is still there, so it is never reported gone.
    if (!found->second.isEmpty() && !keyring.unlock(found->second))
        return secretFailure("remove", service, QStringLiteral("the secret is in a locked collection"));
    for (const QDBusObjectPath &item : found->first + found->second) {
        const auto deleted = keyring.call(item.path(), kItemInterface, QStringLiteral("Delete"), {}, u"o");
        if (!deleted)
            return secretFailure("remove", service, keyring.error);
        if (!keyring.prompt(keyringPath(deleted->at(0))))
            return secretFailure("remove", service, keyring.error);
    }
    return {true, {}};
}

} // namespace velta

#include "secret_service_store.moc"
