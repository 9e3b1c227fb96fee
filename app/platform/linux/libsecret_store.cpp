/*
 * Reads, finds, stores and deletes secrets in the desktop's Secret Service through libsecret's
 * blocking calls, so each method holds its thread until the service answers. All four methods
 * match items by one shared schema plus the UTF-8 bytes of service and account. A failure arrives
 * as a GError, which takeError turns into text and frees before the method logs it and returns.
 */
#include "platform/linux/libsecret_store.h"

#include "platform/log.h"

#include <libsecret/secret.h>

namespace velta {

namespace {

const SecretSchema *schema()
{
    // Without the flag that ignores it, the schema name is matched too: after a rename, items
    // already stored would no longer be found. The null attribute name ends the list.
    static const SecretSchema s = {
        "com.orvid.velta.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// Takes ownership of the error, so the caller must not touch it afterwards. Null is accepted
// because write also fails on a false return, which may come without an error.
QString takeError(GError *error)
{
    QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
    if (error)
        g_error_free(error);
    return text;
}

} // namespace

SecretRead LibsecretStore::read(const QString &service, const QString &account)
{
    QByteArray s = service.toUtf8();
    QByteArray a = account.toUtf8();
    GError *error = nullptr;
    // The named byte arrays keep the attribute pointers valid during the call, and the final null
    // ends the variadic list.
    SecretValue *value = secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", s.constData(), "account", a.constData(), nullptr);
    SecretRead result;
    if (error) {
        // Kept apart from notFound, so a service that failed is not mistaken for a secret that was
        // never stored.
        result.status = SecretRead::Status::unavailable;
        result.error = takeError(error);
        qCWarning(lcSecrets) << "read failed for" << service << result.error;
        if (value)
            secret_value_unref(value);
        return result;
    }
    if (!value) {
        result.status = SecretRead::Status::notFound;
        return result;
    }
    gsize length = 0;
    const gchar *bytes = secret_value_get(value, &length);
    result.status = SecretRead::Status::found;
    // The bytes belong to the value, so they are copied before the unref; the explicit length
    // keeps zero bytes inside a secret.
    result.secret = QByteArray(bytes, qsizetype(length));
    secret_value_unref(value);
    return result;
}

std::optional<bool> LibsecretStore::contains(const QString &service, const QString &account)
{
    QByteArray s = service.toUtf8();
    QByteArray a = account.toUtf8();
    GError *error = nullptr;
    // With no flags the search neither unlocks items nor loads their secrets, and it stops at the
    // first match.
    GList *items = secret_password_search_sync(schema(), SECRET_SEARCH_NONE, nullptr, &error, "service", s.constData(),
                                               "account", a.constData(), nullptr);
    if (error) {
        qCWarning(lcSecrets) << "search failed for" << service << takeError(error);
        g_list_free_full(items, g_object_unref);
        // Neither yes nor no: the service could not tell.
        return std::nullopt;
    }
    bool found = items != nullptr;
    g_list_free_full(items, g_object_unref);
    return found;
}

SecretResult LibsecretStore::write(const QString &service, const QString &account, const QByteArray &secret)
{
    QByteArray s = service.toUtf8();
    QByteArray a = account.toUtf8();
    // Only a title for keyring programs, such as "mail/me"; lookups go by the attributes.
    QByteArray label = (service + QLatin1Char('/') + account).toUtf8();
    SecretValue *value = secret_value_new(secret.constData(), gssize(secret.size()), "application/octet-stream");
    GError *error = nullptr;
    // An item with the same attributes is replaced, not duplicated.
    gboolean ok = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.constData(), value, nullptr, &error,
        "service", s.constData(), "account", a.constData(), nullptr);
    secret_value_unref(value);
    if (!ok || error) {
        SecretResult result{false, takeError(error)};
        qCWarning(lcSecrets) << "write failed for" << service << result.error;
        return result;
    }
    return {true, {}};
}

SecretResult LibsecretStore::remove(const QString &service, const QString &account)
{
    QByteArray s = service.toUtf8();
    QByteArray a = account.toUtf8();
    GError *error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.constData(), "account", a.constData(), nullptr);
    // The returned flag is ignored because it is also false when nothing matched; removing an
    // absent item thus succeeds.
    if (error) {
        SecretResult result{false, takeError(error)};
        qCWarning(lcSecrets) << "remove failed for" << service << result.error;
        return result;
    }
    return {true, {}};
}

} // namespace velta
