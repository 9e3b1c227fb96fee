/*
 * Converts a map of settings to JSON text and back, keeping the kinds of value that JSON lacks by
 * wrapping them in one-key objects. The inner `encode` and `decode` call themselves for lists and
 * maps and mirror each other, so a new kind needs a case in both. A kind without a case is dropped
 * rather than failing the whole file. The outer pair handles the top-level object, whose keys are
 * written without a tag.
 */
#include "platform/linux/files/defaults_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>

namespace velta::DefaultsJson {

namespace {

const QString kData = QStringLiteral("$data");
const QString kDict = QStringLiteral("$dict");
const QString kDouble = QStringLiteral("$double");

QJsonValue encode(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::LongLong:
        return value.toLongLong();
    case QMetaType::Double: {
        double d = value.toDouble();
        if (std::isfinite(d))
            return d;
        // JSON has no NaN or infinity: keep them as text rather than losing the value.
        return QJsonObject{{kDouble, std::isnan(d) ? QStringLiteral("nan") : d > 0 ? QStringLiteral("inf") : QStringLiteral("-inf")}};
    }
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QByteArray:
        return QJsonObject{{kData, QString::fromLatin1(value.toByteArray().toBase64())}};
    case QMetaType::QVariantList: {
        QJsonArray array;
        for (const QVariant &item : value.toList())
            array.append(encode(item));
        return array;
    }
    case QMetaType::QVariantMap: {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object.insert(it.key(), encode(it.value()));
        // Wrapped even when no key looks like a tag, so a map's own keys cannot be mistaken for
        // one: a map holding `$data` = "x" becomes {"$dict": {"$data": "x"}} and reads back as a
        // map.
        return QJsonObject{{kDict, object}};
    }
    default:
        // Inserting Undefined into a JSON object leaves the key out, so a value of another kind
        // vanishes from its map.
        return QJsonValue(QJsonValue::Undefined);
    }
}

QVariant decodeNumber(double d)
{
    // Integers come back as integers so that integer readers see them as such.
    if (d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0)
        return QVariant(qint64(d));
    return QVariant(d);
}

QVariant decode(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double:
        return decodeNumber(value.toDouble());
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Array: {
        QVariantList list;
        for (const QJsonValue &item : value.toArray()) {
            QVariant v = decode(item);
            // An invalid variant means null or an unknown object. Leaving it out of a list moves
            // the later items up by one.
            if (v.isValid())
                list.append(v);
        }
        return list;
    }
    case QJsonValue::Object: {
        QJsonObject object = value.toObject();
        // A tag counts only as the sole key and with the expected type of value; an object that
        // fits no tag ends as invalid below.
        if (object.size() == 1 && object.value(kData).isString())
            return QByteArray::fromBase64(object.value(kData).toString().toLatin1());
        if (object.size() == 1 && object.value(kDouble).isString()) {
            QString text = object.value(kDouble).toString();
            if (text == QStringLiteral("nan"))
                return QVariant(std::nan(""));
            // Apart from "nan" only the sign is looked at, so "-inf" gives minus infinity and
            // other text plus infinity.
            return QVariant(text.startsWith(QLatin1Char('-')) ? -HUGE_VAL : HUGE_VAL);
        }
        if (object.size() == 1 && object.value(kDict).isObject()) {
            QVariantMap map;
            const QJsonObject inner = object.value(kDict).toObject();
            for (auto it = inner.begin(); it != inner.end(); ++it) {
                QVariant v = decode(it.value());
                if (v.isValid())
                    map.insert(it.key(), v);
            }
            return map;
        }
        return {};
    }
    default:
        return {};
    }
}

} // namespace

Decoded decode(const QByteArray &file)
{
    Decoded out;
    QByteArray bytes = file;
    // Decoding and encoding again puts U+FFFD in place of bad bytes, so any difference means the
    // input was not clean UTF-8. This comes before parsing because the JSON parser would reject
    // the whole file for one bad string.
    const QByteArray valid = QString::fromUtf8(bytes).toUtf8();
    if (valid != bytes) {
        out.repaired = true;
        bytes = valid;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        // Valid JSON with an array at the top has no parser error, hence the text of our own.
        out.error = error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("not an object");
        return out;
    }
    out.readable = true;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        QVariant v = decode(it.value());
        if (v.isValid())
            out.values.insert(it.key(), v);
    }
    return out;
}

QByteArray encode(const QVariantMap &values)
{
    QJsonObject object;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        object.insert(it.key(), encode(it.value()));
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

} // namespace velta::DefaultsJson
