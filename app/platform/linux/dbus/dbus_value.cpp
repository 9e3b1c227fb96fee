/*
 * Reads D-Bus replies and signals as typed values, where a type other than the expected one counts
 * as missing. A message enters through arguments() or first(), which check its signature;
 * container readers then hand out child values, and scalar readers end the path with an optional.
 * Type checks go by signature(), and mismatches are logged through a set of peers that the whole
 * process shares under a mutex. An invalid value fails quietly in the readers, so calls can be
 * chained and checked once at the end.
 */
#include "platform/dbus_value.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QLoggingCategory>
#include <QMutex>
#include <QSet>

#include <cmath>

// Its own category: the calendar plugin builds this file too, and links nothing else of Velta.
Q_LOGGING_CATEGORY(lcDBusValue, "velta.dbus")

namespace velta {

namespace {

// Peers already named in the log; a peer that keeps sending wrong types is named once.
constexpr qsizetype maxLoggedPeers = 4096;

// Once the set is full a new peer gets false as well, so neither the set nor the log grows with
// the number of peers.
bool firstWrongFrom(const QString &peer)
{
    static QMutex lock;
    static QSet<QString> logged;
    // The set is static, so threads that read messages at the same time must take turns here.
    const QMutexLocker locked(&lock);
    if (logged.contains(peer) || logged.size() >= maxLoggedPeers)
        return false;
    logged.insert(peer);
    return true;
}

void logWrongType(const QString &peer, const char *what, const QString &got, QStringView expected)
{
    if (firstWrongFrom(peer))
        qCInfo(lcDBusValue).nospace() << "D-Bus peer " << peer << " sent " << what << " as " << got << " where "
                                      << expected.toString() << " was expected: read as missing (said once per peer)";
}

} // namespace

DBusValue::DBusValue(QVariant value, QString peer, const char *what)
    : m_value(std::move(value))
    , m_peer(std::move(peer))
    , m_what(what)
{
}

// The signature covers the whole argument list: where "ua{sv}" is expected, a message with
// "ua{sv}s" gives nothing, not its first two arguments. An error reply gives nothing either, and
// is not logged as a wrong type.
std::optional<QList<DBusValue>> DBusValue::arguments(const QDBusMessage &message, QStringView signature,
                                                     const char *what)
{
    if (message.type() != QDBusMessage::ReplyMessage && message.type() != QDBusMessage::SignalMessage)
        return std::nullopt;
    if (message.signature() != signature) {
        logWrongType(message.service(), what, message.signature(), signature);
        return std::nullopt;
    }
    // arguments() itself only ever makes basic values, string and byte lists and
    // QDBusArguments: reading by the signature starts here.
    QList<DBusValue> values;
    const QList<QVariant> arguments = message.arguments();
    values.reserve(arguments.size());
    for (const QVariant &argument : arguments)
        values.append(DBusValue(argument, message.service(), what));
    return values;
}

// Failure comes back as an invalid value, not as an optional, so a caller can go straight on to
// text() or entries() and test only that result.
DBusValue DBusValue::first(const QDBusMessage &message, QStringView signature, const char *what)
{
    const auto all = arguments(message, signature, what);
    return all && !all->isEmpty() ? all->constFirst() : DBusValue();
}

QString DBusValue::signature() const
{
    if (!m_value.isValid())
        return {};
    // A container not yet unpacked carries its own signature; other values go by their Qt type.
    if (m_value.metaType() == QMetaType::fromType<QDBusArgument>())
        return m_value.value<QDBusArgument>().currentSignature();
    // Null for a type without a D-Bus signature. The empty string made from it matches none of the
    // types the readers ask for.
    const char *known = QDBusMetaType::typeToSignature(m_value.metaType());
    return known ? QString::fromLatin1(known) : QString();
}

bool DBusValue::is(QStringView expected) const
{
    // A missing value is no fault of the peer, so it is left out of the log.
    if (!m_value.isValid())
        return false;
    const QString got = signature();
    if (got == expected)
        return true;
    logWrongType(m_peer, m_what, got, expected);
    return false;
}

void DBusValue::wrongType(QStringView expected) const
{
    logWrongType(m_peer, m_what, signature(), expected);
}

std::optional<QString> DBusValue::text() const
{
    if (!is(u"s"))
        return std::nullopt;
    return m_value.toString();
}

std::optional<QString> DBusValue::objectPath() const
{
    if (!is(u"o"))
        return std::nullopt;
    return m_value.value<QDBusObjectPath>().path();
}

std::optional<bool> DBusValue::boolean() const
{
    if (!is(u"b"))
        return std::nullopt;
    return m_value.toBool();
}

std::optional<double> DBusValue::number() const
{
    // One letter for each numeric D-Bus type. A boolean is not among them and is refused.
    static const QString numeric = QStringLiteral("ynqiuxtd");
    const QString got = signature();
    if (got.size() != 1 || !numeric.contains(got.front())) {
        if (m_value.isValid())
            wrongType(u"a number");
        return std::nullopt;
    }
    bool ok = false;
    // `t` is read as unsigned because its upper half does not fit a signed 64-bit integer. Whole
    // numbers beyond 2^53 may be rounded in the double.
    const double n = got == QLatin1String("t") ? double(m_value.toULongLong(&ok))
                   : got == QLatin1String("d") ? m_value.toDouble(&ok)
                                               : double(m_value.toLongLong(&ok));
    if (!ok || !std::isfinite(n))
        return std::nullopt;
    return n;
}

std::optional<QByteArray> DBusValue::bytes(qsizetype maxBytes) const
{
    if (!is(u"ay"))
        return std::nullopt;
    QByteArray b = m_value.toByteArray();
    // Past the cap nothing is returned, not a shortened block; texts() keeps its first maxCount
    // entries instead.
    if (b.size() > maxBytes)
        return std::nullopt;
    return b;
}

std::optional<QStringList> DBusValue::texts(qsizetype maxCount) const
{
    if (!is(u"as"))
        return std::nullopt;
    QStringList list = m_value.toStringList();
    if (list.size() > maxCount)
        list.resize(maxCount);
    return list;
}

std::optional<QStringList> DBusValue::objectPaths(qsizetype maxCount) const
{
    const auto all = items(u"ao", maxCount);
    if (!all)
        return std::nullopt;
    QStringList paths;
    paths.reserve(all->size());
    // No check per item is needed: items() has matched the array against "ao", so its elements are
    // object paths.
    for (const DBusValue &item : *all)
        paths.append(item.m_value.value<QDBusObjectPath>().path());
    return paths;
}

DBusValue DBusValue::variant() const
{
    if (!is(u"v"))
        return {};
    return child(m_value.value<QDBusVariant>().variant());
}

std::optional<QHash<QString, DBusValue>> DBusValue::properties(qsizetype maxEntries, const QStringList &wanted) const
{
    if (!is(u"a{sv}"))
        return std::nullopt;
    QHash<QString, DBusValue> result;
    // The const matters: QDBusArgument has const and non-const overloads of beginMap(),
    // beginMapEntry() and their like, and the const ones read while the others write. The same
    // holds for the containers below.
    const QDBusArgument map = m_value.value<QDBusArgument>();
    map.beginMap();
    // The cap counts entries passed over as well. With maxEntries 2 and the keys A, B, C, a wanted
    // C is not found.
    for (qsizetype n = 0; !map.atEnd() && n < maxEntries; ++n) {
        map.beginMapEntry();
        QString key;
        map >> key;
        // A value not wanted is skipped unread.
        if (wanted.isEmpty() || wanted.contains(key)) {
            QDBusVariant value;
            map >> value;
            result.insert(key, child(value.variant()));
        }
        map.endMapEntry();
    }
    map.endMap();
    return result;
}

std::optional<QList<std::pair<DBusValue, DBusValue>>> DBusValue::entries(QStringView expected, qsizetype maxEntries) const
{
    // The prefix is tested first, so a caller that asks for something other than a map gets
    // nothing without the peer being blamed in the log.
    if (!expected.startsWith(u"a{") || !is(expected))
        return std::nullopt;
    QList<std::pair<DBusValue, DBusValue>> result;
    const QDBusArgument map = m_value.value<QDBusArgument>();
    map.beginMap();
    for (qsizetype n = 0; !map.atEnd() && n < maxEntries; ++n) {
        map.beginMapEntry();
        // Each asVariant() moves on to the next element, so the key has to be read before the
        // value.
        QVariant key = map.asVariant();
        QVariant value = map.asVariant();
        map.endMapEntry();
        result.append({child(std::move(key)), child(std::move(value))});
    }
    map.endMap();
    return result;
}

std::optional<QList<DBusValue>> DBusValue::items(QStringView expected, qsizetype maxItems) const
{
    if (!expected.startsWith(u"a") || expected.startsWith(u"a{") || !is(expected))
        return std::nullopt;
    QList<DBusValue> result;
    // A list of strings or bytes comes whole from Qt; anything else is read item by item.
    if (m_value.metaType() != QMetaType::fromType<QDBusArgument>()) {
        // is() has already matched the type, so a list here that is not "as" is "ay".
        if (expected == u"as") {
            for (const QString &s : m_value.toStringList()) {
                if (result.size() == maxItems)
                    break;
                result.append(child(s));
            }
        } else {
            const QByteArray b = m_value.toByteArray();
            for (qsizetype i = 0; i < b.size() && i < maxItems; ++i)
                result.append(child(QVariant::fromValue(uchar(b[i]))));
        }
        return result;
    }
    const QDBusArgument array = m_value.value<QDBusArgument>();
    array.beginArray();
    for (qsizetype n = 0; !array.atEnd() && n < maxItems; ++n)
        result.append(child(array.asVariant()));
    array.endArray();
    return result;
}

std::optional<QList<DBusValue>> DBusValue::fields(QStringView expected) const
{
    if (!expected.startsWith(u"(") || !is(expected))
        return std::nullopt;
    QList<DBusValue> result;
    const QDBusArgument structure = m_value.value<QDBusArgument>();
    structure.beginStructure();
    // The matched signature bounds this loop: "(iiay)" has three fields, whatever the peer sends.
    while (!structure.atEnd())
        result.append(child(structure.asVariant()));
    structure.endStructure();
    return result;
}

} // namespace velta
