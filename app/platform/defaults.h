#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>
#include <QVariant>

#include <optional>

namespace velta {

// The user-defaults store: one flat table of typed values by key.
//
// Values keep their type: a Bool is never a number or a text, a number is a qint64 or
// a double, text is a QString, data is a QByteArray; arrays and dictionaries hold the
// same kinds. The typed readers return nothing when the stored value has another type,
// so "a value of the wrong type reads as absent" is the caller's one-liner.
//
// Registered defaults live only in memory: they answer when nothing is stored and are
// never written. Main thread only.
class Defaults {
public:
    virtual ~Defaults() = default;

    // The stored value, else the registered default, else an invalid QVariant.
    QVariant object(const QString &key) const;
    // Stores a Bool, integer, double, text, data, list or map; anything else is refused
    // (and logged) rather than stored in a form that would not read back.
    void set(const QString &key, const QVariant &value);
    void remove(const QString &key);
    void registerDefaults(const QVariantMap &defaults);

    std::optional<bool> boolValue(const QString &key) const;
    // Integers and doubles alike; never a Bool.
    std::optional<double> number(const QString &key) const;
    // A number without a fractional part that fits 64 bits.
    std::optional<qint64> integer(const QString &key) const;
    std::optional<QString> string(const QString &key) const;
    std::optional<QByteArray> data(const QString &key) const;
    std::optional<QVariantList> array(const QString &key) const;

    // JSON documents are stored as data holding their compact encoding.
    void setJson(const QString &key, const QJsonDocument &document);
    std::optional<QJsonDocument> json(const QString &key) const;

    // Brings a value to the canonical kinds above; an invalid QVariant when it has none.
    static QVariant normalized(const QVariant &value);

protected:
    virtual QVariant storedValue(const QString &key) const = 0;
    // An invalid value removes the key.
    virtual void store(const QString &key, const QVariant &value) = 0;

private:
    QVariantMap m_registered;
};

} // namespace velta
