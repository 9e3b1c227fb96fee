/*
 * Gives QtDBus a marshaller and a demarshaller for structures it doesn't know, so tests can send
 * them inside a QVariant. Each pair of operators has to stream the same fields in the same order,
 * because that order is the D-Bus signature. registerDBusShapes() has to run before a value of
 * these types is sent or read.
 */
#pragma once

// Shapes a hostile D-Bus peer sends where others are expected: a{ss}, a{oa{ss}}, a(ss),
// a(s), a(ia{sv}). Registered with QtDBus by registerDBusShapes().
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QMap>
#include <QString>
#include <QVariantMap>

namespace velta::test {

struct TwoTexts {
    QString a, b;
};
struct OneText {
    QString a;
};
struct NumberAndMap {
    int i = 0;
    QVariantMap map;
};

using StringMap = QMap<QString, QString>;
using PathStringMaps = QMap<QDBusObjectPath, StringMap>;

inline QDBusArgument &operator<<(QDBusArgument &arg, const TwoTexts &v)
{
    // The brackets make one (ss) value; without them the texts would go out as two separate
    // strings.
    arg.beginStructure();
    arg << v.a << v.b;
    arg.endStructure();
    return arg;
}
inline const QDBusArgument &operator>>(const QDBusArgument &arg, TwoTexts &v)
{
    arg.beginStructure();
    arg >> v.a >> v.b;
    arg.endStructure();
    return arg;
}
inline QDBusArgument &operator<<(QDBusArgument &arg, const OneText &v)
{
    arg.beginStructure();
    arg << v.a;
    arg.endStructure();
    return arg;
}
inline const QDBusArgument &operator>>(const QDBusArgument &arg, OneText &v)
{
    arg.beginStructure();
    arg >> v.a;
    arg.endStructure();
    return arg;
}
inline QDBusArgument &operator<<(QDBusArgument &arg, const NumberAndMap &v)
{
    arg.beginStructure();
    // The int and the QVariantMap, a{sv} on the wire, together make (ia{sv}).
    arg << v.i << v.map;
    arg.endStructure();
    return arg;
}
inline const QDBusArgument &operator>>(const QDBusArgument &arg, NumberAndMap &v)
{
    arg.beginStructure();
    arg >> v.i >> v.map;
    arg.endStructure();
    return arg;
}

} // namespace velta::test

Q_DECLARE_METATYPE(velta::test::TwoTexts)
Q_DECLARE_METATYPE(velta::test::OneText)
Q_DECLARE_METATYPE(velta::test::NumberAndMap)

namespace velta::test {

inline void registerDBusShapes()
{
    // A container's signature is built from that of its elements, so each structure is registered
    // as well as its list, and StringMap as well as the map holding it.
    qDBusRegisterMetaType<StringMap>();
    qDBusRegisterMetaType<PathStringMaps>();
    qDBusRegisterMetaType<TwoTexts>();
    qDBusRegisterMetaType<QList<TwoTexts>>();
    qDBusRegisterMetaType<OneText>();
    qDBusRegisterMetaType<QList<OneText>>();
    qDBusRegisterMetaType<NumberAndMap>();
    qDBusRegisterMetaType<QList<NumberAndMap>>();
}

} // namespace velta::test
