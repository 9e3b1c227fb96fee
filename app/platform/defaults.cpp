/*
 * Turns a raw key-value backend into a typed store. Writes are reduced by normalized() to a few
 * canonical kinds before they reach the virtual store(); reads ask storedValue() first and fall
 * back to the in-memory defaults. The typed readers go through object() and compare the exact type
 * id instead of converting, so they depend on the backend handing back the same kinds that
 * normalized() produces.
 */
#include "platform/defaults.h"

#include "platform/log.h"

#include <cmath>

namespace velta {

QVariant Defaults::object(const QString &key) const
{
    QVariant stored = storedValue(key);
    // Validity decides, not truth: a stored false, 0 or empty text still hides the registered
    // default.
    if (stored.isValid())
        return stored;
    return m_registered.value(key);
}

void Defaults::set(const QString &key, const QVariant &value)
{
    QVariant canonical = normalized(value);
    // Refusal leaves the key's earlier value in place. An invalid QVariant is refused too, so
    // clearing a key takes remove().
    if (!canonical.isValid()) {
        qCWarning(lcDefaults) << "refused a value of type" << value.metaType().name() << "for" << key;
        return;
    }
    store(key, canonical);
}

void Defaults::remove(const QString &key)
{
    // With the stored value gone, object() answers with the registered default again, if there is
    // one.
    store(key, QVariant());
}

void Defaults::registerDefaults(const QVariantMap &defaults)
{
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) {
        QVariant canonical = normalized(it.value());
        // Merges into the table: a repeated key takes the newer default, while a value without a
        // canonical form is skipped and any earlier default stays.
        if (canonical.isValid())
            m_registered.insert(it.key(), canonical);
    }
}

std::optional<bool> Defaults::boolValue(const QString &key) const
{
    QVariant v = object(key);
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    return std::nullopt;
}

std::optional<double> Defaults::number(const QString &key) const
{
    QVariant v = object(key);
    // Beyond 2^53 the double may round: 9007199254740993 reads as 9007199254740992.
    if (v.typeId() == QMetaType::LongLong)
        return double(v.toLongLong());
    if (v.typeId() == QMetaType::Double)
        return v.toDouble();
    return std::nullopt;
}

std::optional<qint64> Defaults::integer(const QString &key) const
{
    QVariant v = object(key);
    if (v.typeId() == QMetaType::LongLong)
        return v.toLongLong();
    // A whole double counts as an integer: 3.0 gives 3, while 3.5, NaN and infinity give nothing.
    if (v.typeId() == QMetaType::Double) {
        double d = v.toDouble();
        // 2^63 itself does not fit; the range check keeps the conversion defined.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return qint64(d);
    }
    return std::nullopt;
}

std::optional<QString> Defaults::string(const QString &key) const
{
    QVariant v = object(key);
    if (v.typeId() == QMetaType::QString)
        return v.toString();
    return std::nullopt;
}

std::optional<QByteArray> Defaults::data(const QString &key) const
{
    QVariant v = object(key);
    if (v.typeId() == QMetaType::QByteArray)
        return v.toByteArray();
    return std::nullopt;
}

std::optional<QVariantList> Defaults::array(const QString &key) const
{
    QVariant v = object(key);
    if (v.typeId() == QMetaType::QVariantList)
        return v.toList();
    return std::nullopt;
}

void Defaults::setJson(const QString &key, const QJsonDocument &document)
{
    set(key, document.toJson(QJsonDocument::Compact));
}

std::optional<QJsonDocument> Defaults::json(const QString &key) const
{
    std::optional<QByteArray> bytes = data(key);
    if (!bytes)
        return std::nullopt;
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    // Bytes that do not parse read the same as a missing key.
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return document;
}

QVariant Defaults::normalized(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
        return QVariant(value.toLongLong());
    // These widen to qint64 without loss, so integer() needs to look for one integer type only.
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return QVariant(qint64(value.toULongLong()));
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::Long: {
        bool ok = false;
        qint64 n = value.toLongLong(&ok);
        return ok ? QVariant(n) : QVariant(value.toDouble());
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return QVariant(value.toDouble());
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QByteArray:
        return value.toByteArray();
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        // One item without a canonical form rejects the whole list, at any depth, so no list is
        // stored with gaps. A QStringList comes out as a QVariantList, the type array() checks
        // for.
        QVariantList out;
        for (const QVariant &item : value.toList()) {
            QVariant canonical = normalized(item);
            if (!canonical.isValid())
                return {};
            out.append(canonical);
        }
        return out;
    }
    case QMetaType::QVariantMap: {
        QVariantMap out;
        const QVariantMap in = value.toMap();
        for (auto it = in.cbegin(); it != in.cend(); ++it) {
            QVariant canonical = normalized(it.value());
            if (!canonical.isValid())
                return {};
            out.insert(it.key(), canonical);
        }
        return out;
    }
    default:
        return {};
    }
}

} // namespace velta
