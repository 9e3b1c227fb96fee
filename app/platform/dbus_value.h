#pragma once

#include <QDBusMessage>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <utility>

namespace velta {

// A value another process sent over D-Bus, and the one way Velta reads one. Nothing is
// read before its signature is checked against the one the caller names, at every depth:
// Qt's demarshalling trusts the type it is asked for and crashes on another. A value of
// the wrong type reads as missing and is logged once per peer; arrays and maps are read
// entry by entry up to the count the caller names, the rest left unread.
class DBusValue {
public:
    DBusValue() = default;
    // One of a message's arguments (as QDBusMessage::arguments() gives them) or a
    // variant's content; `peer` and `what` name it in the log.
    DBusValue(QVariant value, QString peer, const char *what);

    // The arguments of a reply or signal whose signature is exactly `signature`; none for
    // an error reply or a wrong signature (the latter logged once per peer).
    static std::optional<QList<DBusValue>> arguments(const QDBusMessage &message, QStringView signature,
                                                     const char *what);
    // The first argument of a reply or signal of exactly `signature`; missing otherwise.
    static DBusValue first(const QDBusMessage &message, QStringView signature, const char *what);

    bool isMissing() const { return !m_value.isValid(); }
    // The D-Bus signature of the value, empty when missing.
    QString signature() const;
    // Whether the value has exactly `signature`; another (present) one is logged.
    bool is(QStringView signature) const;

    std::optional<QString> text() const;       // s
    std::optional<QString> objectPath() const; // o
    std::optional<bool> boolean() const;       // b
    // Any integer type or a finite double.
    std::optional<double> number() const;
    std::optional<QByteArray> bytes(qsizetype maxBytes) const;      // ay, none past the cap
    std::optional<QStringList> texts(qsizetype maxCount) const;     // as, cut at the count
    std::optional<QStringList> objectPaths(qsizetype maxCount) const; // ao, cut at the count
    // The content of a variant (v); missing for anything else.
    DBusValue variant() const;
    // A property map (a{sv}): the contents of the wanted keys (all keys when `wanted` is
    // empty), looking at no more than `maxEntries` entries.
    std::optional<QHash<QString, DBusValue>> properties(qsizetype maxEntries, const QStringList &wanted = {}) const;
    // Any map of exactly `signature` ("a{...}"): its first `maxEntries` key/value pairs.
    std::optional<QList<std::pair<DBusValue, DBusValue>>> entries(QStringView signature, qsizetype maxEntries) const;
    // Any array of exactly `signature` ("a..."): its first `maxItems` items.
    std::optional<QList<DBusValue>> items(QStringView signature, qsizetype maxItems) const;
    // A structure of exactly `signature` ("(...)"): its fields.
    std::optional<QList<DBusValue>> fields(QStringView signature) const;

    const QString &peer() const { return m_peer; }

private:
    DBusValue child(QVariant value) const { return DBusValue(std::move(value), m_peer, m_what); }
    void wrongType(QStringView expected) const;

    QVariant m_value;
    QString m_peer;
    const char *m_what = "";
};

} // namespace velta
