/*
 * Gets the key that protects the clipboard history from a secret store, making one when the store
 * holds none, and seals and opens byte arrays with it through AES-GCM. The member calls seal and
 * open fetch the key on each call, while sealWith and openWith take a key the caller already holds
 * and touch no store. Results come back as status values with an error text, so a caller can tell
 * a key it could not get from a box that will not open.
 */
#include "clipboard/clipboard_vault.h"

#include "crypto/aes_gcm.h"
#include "platform/platform.h"

#include <span>

namespace velta {

namespace {

std::span<const std::uint8_t> bytes(const QByteArray &data)
{
    return {reinterpret_cast<const std::uint8_t *>(data.constData()), std::size_t(data.size())};
}

// data() detaches a shared array first, so writing through the span changes no other copy; the
// span stays valid only while the array lives and is not resized.
std::span<std::uint8_t> writable(QByteArray &data)
{
    return {reinterpret_cast<std::uint8_t *>(data.data()), std::size_t(data.size())};
}

} // namespace

ClipboardVault::ClipboardVault(QString service)
    : m_service(std::move(service))
{
}

ClipboardVault::ClipboardVault(QString service, SecretStore &secrets)
    : m_service(std::move(service))
    , m_secrets(&secrets)
{
}

SecretStore &ClipboardVault::secrets() const
{
    return m_secrets ? *m_secrets : Platform::secretStore();
}

ClipboardVault::Key ClipboardVault::key() const
{
    return keyFrom(secrets().read(m_service, account()));
}

ClipboardVault::Key ClipboardVault::keyUnprompted() const
{
    return keyFrom(secrets().readUnprompted(m_service, account()));
}

ClipboardVault::Key ClipboardVault::keyFrom(SecretRead read) const
{
    QString replaced;
    switch (read.status) {
    case SecretRead::Status::found:
        if (read.secret.size() == qsizetype(AesGcm::keySize))
            return {Key::Status::found, read.secret, {}};
        // A key of another size opens nothing, so replacing it costs nothing more than
        // what is already lost; keeping it would stop the history for good.
        replaced = QStringLiteral("the stored key was %1 bytes, not 32; ").arg(read.secret.size());
        break;
    // An unreachable store may still hold the key, so none is made here: a new one written over it
    // would leave earlier boxes unopenable.
    case SecretRead::Status::unavailable:
        return {Key::Status::failed, {}, read.error, read.locked};
    case SecretRead::Status::notFound:
        break;
    }
    QByteArray fresh(qsizetype(AesGcm::keySize), Qt::Uninitialized);
    if (!AesGcm::newKey(writable(fresh).first<AesGcm::keySize>()))
        return {Key::Status::failed, {}, QStringLiteral("no random bytes for a new key")};
    // The new key is handed out only once it is stored, so nothing gets sealed with a key that the
    // next read could not find.
    SecretResult written = secrets().write(m_service, account(), fresh);
    if (!written.ok)
        return {Key::Status::failed, {}, written.error, written.locked};
    return {Key::Status::created, fresh, replaced};
}

ClipboardVault::Sealed ClipboardVault::seal(const QByteArray &plaintext) const
{
    Key k = key();
    if (k.status == Key::Status::failed)
        return {false, {}, k.error};
    return sealWith(k.bytes, plaintext);
}

ClipboardVault::Sealed ClipboardVault::sealWith(const QByteArray &key, const QByteArray &plaintext)
{
    QByteArray box(plaintext.size() + qsizetype(AesGcm::overhead), Qt::Uninitialized);
    if (!AesGcm::seal(bytes(key), bytes(plaintext), writable(box)))
        return {false, {}, QStringLiteral("sealing failed")};
    return {true, box, {}};
}

std::optional<QByteArray> ClipboardVault::openWith(const QByteArray &key, const QByteArray &box)
{
    // A shorter box would give a negative size below; one of exactly the overhead holds an empty
    // plaintext, which differs from nullopt.
    if (box.size() < qsizetype(AesGcm::overhead))
        return std::nullopt;
    QByteArray plain(box.size() - qsizetype(AesGcm::overhead), Qt::Uninitialized);
    if (!AesGcm::open(bytes(key), bytes(box), writable(plain)))
        return std::nullopt;
    return plain;
}

ClipboardVault::Opened ClipboardVault::open(const QByteArray &box) const
{
    Key k = key();
    if (k.status == Key::Status::failed)
        return {Opened::Status::failed, {}, k.error};
    // A key made just now cannot open a box sealed before it, so the decryption is not attempted.
    if (k.status == Key::Status::created)
        return {Opened::Status::lost, {}, k.error + QStringLiteral("there was no key; a new one was made")};
    if (box.size() < qsizetype(AesGcm::overhead))
        return {Opened::Status::lost, {}, QStringLiteral("the file is too short to be sealed")};
    QByteArray plain(box.size() - qsizetype(AesGcm::overhead), Qt::Uninitialized);
    if (!AesGcm::open(bytes(k.bytes), bytes(box), writable(plain)))
        return {Opened::Status::lost, {}, QStringLiteral("the file does not open with the key")};
    return {Opened::Status::opened, plain, {}};
}

SecretResult ClipboardVault::removeKey() const
{
    return secrets().remove(m_service, account());
}

} // namespace velta
