/*
 * Plays an MPRIS player as a virtual D-Bus object, so calls to its path arrive in handleMessage()
 * as raw messages. Each call is first written to the record, then left hanging, refused or
 * answered from the public fields. The same property map serves GetAll, Get and announce(), so a
 * changed field shows in the next answer, but clients hear of it unasked only when the test calls
 * announce().
 */
#include "support/fake_mpris_player.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QRegularExpression>
#include <QTimer>

namespace velta::test {

namespace {
const QString kPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kPlayer = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString kRoot = QStringLiteral("org.mpris.MediaPlayer2");
} // namespace

FakeMprisPlayer::FakeMprisPlayer(QDBusConnection bus, const QString &busName)
    : m_bus(bus)
    , m_busName(busName)
{
    // The object goes in before the name is claimed, so a client that sees the name appear already
    // finds something answering at the path.
    m_registered = m_bus.registerVirtualObject(kPath, this, QDBusConnection::SingleNode) && m_bus.registerService(busName);
}

FakeMprisPlayer::~FakeMprisPlayer()
{
    quit();
}

void FakeMprisPlayer::quit()
{
    // Makes a second call harmless: the destructor calls quit() again after a test has done so.
    if (!m_registered)
        return;
    m_bus.unregisterService(m_busName);
    m_bus.unregisterObject(kPath);
    m_registered = false;
}

qsizetype FakeMprisPlayer::count(const QString &member) const
{
    // The space keeps longer names apart: "Set" counts "Set Volume 0.55" but not "SetPosition /t/1
    // 42000000".
    return std::count_if(calls.begin(), calls.end(), [&](const QString &call) {
        return call == member || call.startsWith(member + u' ');
    });
}

QVariantMap FakeMprisPlayer::playerProperties() const
{
    QVariantMap metadata{{QStringLiteral("xesam:title"), title},
                         {QStringLiteral("xesam:artist"), artists},
                         {QStringLiteral("xesam:album"), album},
                         {QStringLiteral("mpris:length"), lengthUs}};
    if (!trackId.isEmpty())
        metadata.insert(QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(trackId)));
    if (!artUrl.isEmpty())
        metadata.insert(QStringLiteral("mpris:artUrl"), artUrl);
    // Inserted last, so an entry here replaces the one of the same key built from the fields.
    metadata.insert(extraMetadata);
    return {{QStringLiteral("PlaybackStatus"), status},
            {QStringLiteral("Metadata"), metadataAs.isValid() ? metadataAs : QVariant(metadata)},
            {QStringLiteral("Position"), positionUs},
            {QStringLiteral("Volume"), volume}};
}

void FakeMprisPlayer::announce()
{
    QDBusMessage signal = QDBusMessage::createSignal(kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    signal << kPlayer << playerProperties() << QStringList();
    m_bus.send(signal);
}

QString FakeMprisPlayer::introspect(const QString &) const
{
    return {};
}

bool FakeMprisPlayer::handleMessage(const QDBusMessage &message, const QDBusConnection &connection)
{
    QStringList record{message.member()};
    const QVariantList args = message.arguments();
    for (const QVariant &arg : args) {
        if (arg.userType() == qMetaTypeId<QDBusObjectPath>())
            record << arg.value<QDBusObjectPath>().path();
        else if (arg.userType() == qMetaTypeId<QDBusVariant>())
            record << arg.value<QDBusVariant>().variant().toString();
        else
            record << arg.toString();
    }
    // Set carries interface, property and value, so dropping the first argument leaves "Set Volume
    // 0.55". GetAll keeps its interface name in the record.
    if (message.member() == QStringLiteral("Set") || message.member() == QStringLiteral("Get"))
        record.removeAt(1); // the interface name
    calls << record.join(u' ');
    // Returning true tells QtDBus the call was handled, so it sends no error of its own and the
    // caller waits until its timeout. This wins over refuse.
    if (hang)
        return true;
    if (refuse) {
        connection.send(message.createErrorReply(QDBusError::AccessDenied, QStringLiteral("no")));
        return true;
    }

    const QString member = message.member();
    if (member == QStringLiteral("GetAll")) {
        const QVariant properties = getAllAs.isValid() ? getAllAs : QVariant(playerProperties());
        const QDBusMessage reply = message.createReply(args.value(0).toString() == kPlayer ? properties
                                                                                           : QVariant(QVariantMap()));
        // The reply is already built, so a late answer carries the values from when the call came.
        // With slowAnswers at 1, a second GetAll can be answered before the first.
        if (slowAnswers > 0) {
            --slowAnswers;
            QTimer::singleShot(slowAnswerMs, this, [connection, reply] { QDBusConnection(connection).send(reply); });
        } else {
            connection.send(reply);
        }
    } else if (member == QStringLiteral("Get")) {
        const QString name = args.value(1).toString();
        QVariant value = name == QStringLiteral("DesktopEntry") ? QVariant(desktopEntry) : playerProperties().value(name);
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
    } else if (member == QStringLiteral("Set")) {
        // Only Volume is stored; setting another property is acknowledged without effect.
        if (args.value(1).toString() == QStringLiteral("Volume"))
            volume = args.value(2).value<QDBusVariant>().variant().toDouble();
        connection.send(message.createReply());
    } else {
        // Commands such as PlayPause get an empty reply and leave status as it is; the test
        // changes the fields itself.
        connection.send(message.createReply());
    }
    return true;
}

} // namespace velta::test
