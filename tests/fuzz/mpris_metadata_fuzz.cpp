// A player's answer as it reaches Velta: the input is a D-Bus signature (its first byte is
// the signature's length) and a little-endian body. What libdbus accepts as a message is
// sent over a real session bus (run under dbus-run-session), received by QtDBus as any
// player's answer is, and read through the D-Bus gate: as MPRIS player properties, and
// walked whole by its own signature.
#include "music/mpris_answer.h"
#include "platform/dbus_value.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QObject>

#include <dbus/dbus.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void align(std::string &out, std::size_t to)
{
    while (out.size() % to)
        out.push_back('\0');
}

void putU32(std::string &out, std::uint32_t value)
{
    align(out, 4);
    out.append(reinterpret_cast<const char *>(&value), 4);
}

// One header field (code, variant of a string-like type).
void putField(std::string &out, char code, char type, const std::string &value)
{
    align(out, 8);
    out.push_back(code);
    out.push_back('\1');
    out.push_back(type);
    out.push_back('\0');
    if (type == 'g') {
        out.push_back(char(value.size()));
    } else {
        putU32(out, std::uint32_t(value.size()));
    }
    out += value;
    out.push_back('\0');
}

// A signal /f org.velta.Fuzz.Value with the given signature and body, as wire bytes.
std::string wireMessage(const std::string &signature, const std::string &body)
{
    std::string out{'l', '\4', '\0', '\1'};
    putU32(out, std::uint32_t(body.size()));
    putU32(out, 1);
    std::string fields;
    putField(fields, '\1', 'o', "/f");
    putField(fields, '\2', 's', "org.velta.Fuzz");
    putField(fields, '\3', 's', "Value");
    if (!signature.empty())
        putField(fields, '\10', 'g', signature);
    putU32(out, std::uint32_t(fields.size()));
    align(out, 8);
    out += fields;
    align(out, 8);
    return out + body;
}

// Reads every part of a value by its own signature, as deep as it goes.
void walk(const velta::DBusValue &value, int depth)
{
    if (depth > 70 || value.isMissing())
        return;
    const QString signature = value.signature();
    if (signature.startsWith(u"a{")) {
        if (const auto entries = value.entries(signature, 64))
            for (const auto &[key, item] : *entries) {
                walk(key, depth + 1);
                walk(item, depth + 1);
            }
    } else if (signature.startsWith(u'a')) {
        if (const auto items = value.items(signature, 64))
            for (const velta::DBusValue &item : *items)
                walk(item, depth + 1);
    } else if (signature.startsWith(u'(')) {
        if (const auto fields = value.fields(signature))
            for (const velta::DBusValue &field : *fields)
                walk(field, depth + 1);
    } else if (signature == u"v") {
        walk(value.variant(), depth + 1);
    } else {
        value.text();
        value.objectPath();
        value.boolean();
        value.number();
    }
    // Each value read as the other shapes too: a wrong type is missing.
    value.properties(64);
    value.objectPaths(64);
    value.texts(64);
    value.entries(u"a{oa{sa{sv}}}", 64);
    value.items(u"a(sa{sv})", 64);
    value.fields(u"(oayays)");
    value.bytes(1 << 20);
}

class Receiver : public QObject {
    Q_OBJECT
public:
    bool done = false;

public Q_SLOTS:
    void take(const QDBusMessage &message)
    {
        if (message.member() == QLatin1String("Done")) {
            done = true;
            return;
        }
        velta::readMprisAnswer(message, {200000, 64, 4004});
        if (const auto args = velta::DBusValue::arguments(message, message.signature(), "a fuzzed value"))
            for (const velta::DBusValue &arg : *args)
                walk(arg, 0);
    }
};

DBusConnection *sender = nullptr;
Receiver *receiver = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    DBusError error;
    dbus_error_init(&error);
    sender = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (!sender || !QDBusConnection::sessionBus().isConnected()) {
        std::fprintf(stderr, "mpris_metadata_fuzz needs a session bus: run it under dbus-run-session\n");
        std::exit(1);
    }
    dbus_connection_set_exit_on_disconnect(sender, false);
    receiver = new Receiver;
    QDBusConnection::sessionBus().connect(QString(), QStringLiteral("/f"), QStringLiteral("org.velta.Fuzz"), QString(),
                                          receiver, SLOT(take(QDBusMessage)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || std::size_t(data[0]) + 1 > size)
        return 0;
    const std::string signature(reinterpret_cast<const char *>(data + 1), data[0]);
    const std::string body(reinterpret_cast<const char *>(data + 1 + data[0]), size - 1 - data[0]);
    const std::string wire = wireMessage(signature, body);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage *message = dbus_message_demarshal(wire.data(), int(wire.size()), &error);
    if (!message) {
        dbus_error_free(&error);
        return 0;
    }
    DBusMessage *done = dbus_message_new_signal("/f", "org.velta.Fuzz", "Done");
    receiver->done = false;
    dbus_connection_send(sender, message, nullptr);
    dbus_connection_send(sender, done, nullptr);
    dbus_connection_flush(sender);
    dbus_message_unref(message);
    dbus_message_unref(done);
    // The bus keeps one sender's order: the marker comes after the value.
    const QDeadlineTimer deadline(10000);
    while (!receiver->done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!receiver->done)
        std::abort(); // the bus or the reader hung
    return 0;
}

#include "mpris_metadata_fuzz.moc"
