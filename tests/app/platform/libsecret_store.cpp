/*
 * Each operation encodes the service and account as UTF-8, makes one blocking libsecret call with
 * them as the lookup attributes, and turns a GError into a value the caller can test. Failures are
 * also logged with the service and the error text. No state is kept between calls, so they need no
 * particular order. Reading has three outcomes, since a matching item can exist while its secret
 * can't be had; the presence check has its own third outcome, an empty optional when the search
 * fails.
 */
#include "libsecret_store.h"

#include "platform/log.h"

#include <libsecret/secret.h>

namespace velta {

namespace {

// A function-local static keeps one schema alive for the whole program, so the returned pointer
// never dangles. With SECRET_SCHEMA_NONE the schema name takes part in matching: changing it would
// leave items already stored out of reach. The null entry ends the attribute list.
const SecretSchema *schema()
{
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

// Takes ownership: the message is copied before the error is freed, so the caller must not touch
// the pointer afterwards. A null error gives "unknown error".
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
    // Named locals, because the pointers from constData() must stay valid until the search
    // returns.
    QByteArray s = service.toUtf8();
    QByteArray a = account.toUtf8();
    GError *error = nullptr;
    // A search over every collection, locked ones included, so an item in a locked
    // collection is never taken for a missing one. The unlock may prompt; a dismissed or
    // unanswered prompt leaves the item locked, with no error: that is "unavailable".
    GList *items = secret_password_search_sync(
        schema(), SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error, "service", s.constData(), "account", a.constData(), nullptr);
    SecretRead result;
    if (error) {
        result.status = SecretRead::Status::unavailable;
        result.error = takeError(error);
        qCWarning(lcSecrets) << "read failed for" << service << result.error;
        g_list_free_full(items, g_object_unref);
        return result;
    }
    if (!items) {
        result.status = SecretRead::Status::notFound;
        return result;
    }
    // Something matched, so the answer is "unavailable" until an item yields its secret. With a
    // locked item first and an unlocked one second, the loop skips the first and returns the
    // second.
    result.status = SecretRead::Status::unavailable;
    result.error = QStringLiteral("the secret is in a locked collection");
    for (GList *l = items; l; l = l->next) {
        // Secrets of unlocked items came with the search; a locked item has none.
        SecretValue *value = SECRET_IS_ITEM(l->data) ? secret_item_get_secret(SECRET_ITEM(l->data)) : nullptr;
        if (!value)
            continue;
        gsize length = 0;
        const gchar *bytes = secret_value_get(value, &length);
        result.status = SecretRead::Status::found;
        // The explicit length keeps zero bytes inside the secret, and the copy must be made before
        // the value is released.
        result.secret = QByteArray(bytes, qsizetype(length));
        result.error.clear();
        secret_value_unref(value);
        break;
    }
    g_list_free_full(items, g_object_unref);
    if (result.status == SecretRead::Status::unavailable)
        qCWarning(lcSecrets) << "read failed for" << service << result.error;
    return result;
}

// Searches without the unlock and load flags, so it looks for the item without asking for its
// secret. An empty optional means the search failed, which callers must keep apart from false, "no
// such item".
std::optional<bool> LibsecretStore::contains(const QString &service, const QString &account)
{
    QByteArray s = service.toUtf8();
    QByteArray a = account.toUtf8();
    GError *error = nullptr;
    GList *items = secret_password_search_sync(schema(), SECRET_SEARCH_NONE, nullptr, &error, "service", s.constData(),
                                               "account", a.constData(), nullptr);
    if (error) {
        qCWarning(lcSecrets) << "search failed for" << service << takeError(error);
        g_list_free_full(items, g_object_unref);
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
    QByteArray label = (service + QLatin1Char('/') + account).toUtf8();
    SecretValue *value = secret_value_new(secret.constData(), gssize(secret.size()), "application/octet-stream");
    GError *error = nullptr;
    gboolean ok = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.constData(), value, nullptr, &error,
        "service", s.constData(), "account", a.constData(), nullptr);
    secret_value_unref(value);
    // A failure may come without a GError; takeError then supplies the text.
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
    // The return value is left aside because it is also false when nothing matched: removing an
    // absent item counts as success, and only an error is a failure.
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.constData(), "account", a.constData(), nullptr);
    if (error) {
        SecretResult result{false, takeError(error)};
        qCWarning(lcSecrets) << "remove failed for" << service << result.error;
        return result;
    }
    return {true, {}};
}

} // namespace velta
