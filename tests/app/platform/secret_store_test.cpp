#include "platform/linux/dbus/secret_service_store.h"

#include "private_bus.h"
#include "private_keyring.h"
#include "temp_home.h"
#include "wait.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velta;

namespace {

// The keyring that scripts/test starts in the session bus. Outside that script the
// real-keyring tests skip instead of touching the developer's own keyring.
bool haveTestKeyring()
{
    return qEnvironmentVariableIsSet("VELTA_TEST_SERVICES");
}

// Velta's store in a process of its own; or, with `program` VELTA_LIBSECRET_PROBE, the
// libsecret store of earlier versions.
QString probe(const QStringList &args, const QString &busAddress, const char *program = VELTA_SECRET_PROBE)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    p.setProcessEnvironment(env);
    p.start(QString::fromLocal8Bit(program), args);
    if (!p.waitForFinished(60000))
        return QStringLiteral("probe hung");
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

} // namespace

TEST(SecretStore, WritesReadsReplacesAndRemovesInTheRealKeyring)
{
    if (!haveTestKeyring())
        GTEST_SKIP() << "needs the keyring that scripts/test starts (VELTA_TEST_SERVICES)";
    SecretServiceStore store;
    // A service of its own per run: parallel test processes share the keyring.
    QString service = QStringLiteral("com.orvid.velta.test.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QByteArray key("\x00\x01\xfe\xff binary key", 16);

    EXPECT_EQ(store.read(service, QStringLiteral("key")).status, SecretRead::Status::notFound);
    EXPECT_EQ(store.contains(service, QStringLiteral("key")), false);
    ASSERT_TRUE(store.write(service, QStringLiteral("key"), key).ok);
    EXPECT_EQ(store.contains(service, QStringLiteral("key")), true);
    SecretRead r = store.read(service, QStringLiteral("key"));
    EXPECT_EQ(r.status, SecretRead::Status::found);
    EXPECT_EQ(r.secret, key);

    ASSERT_TRUE(store.write(service, QStringLiteral("key"), "second").ok);
    EXPECT_EQ(store.read(service, QStringLiteral("key")).secret, QByteArray("second"));
    EXPECT_EQ(store.read(service, QStringLiteral("other")).status, SecretRead::Status::notFound);

    EXPECT_TRUE(store.remove(service, QStringLiteral("key")).ok);
    EXPECT_EQ(store.read(service, QStringLiteral("key")).status, SecretRead::Status::notFound);
    EXPECT_EQ(store.contains(service, QStringLiteral("key")), false);
    EXPECT_TRUE(store.remove(service, QStringLiteral("key")).ok) << "removing nothing is not a failure";
}

TEST(SecretStore, WithoutASecretServiceReadsAreUnavailableAndNothingIsWrittenInTheClear)
{
    test::TempHome home;
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    const QString secretHex = QStringLiteral("5345435245542d4d41524b4552"); // "SECRET-MARKER"

    for (const QString &address : {bus.address(), QStringLiteral("unix:path=/nonexistent/velta-bus")}) {
        SCOPED_TRACE(address.toStdString());
        EXPECT_EQ(probe({QStringLiteral("read"), QStringLiteral("com.orvid.velta.test"), QStringLiteral("key")}, address),
                  QStringLiteral("unavailable"));
        EXPECT_EQ(probe({QStringLiteral("contains"), QStringLiteral("com.orvid.velta.test"), QStringLiteral("key")}, address),
                  QStringLiteral("unavailable"));
        EXPECT_EQ(probe({QStringLiteral("write"), QStringLiteral("com.orvid.velta.test"), QStringLiteral("key"), secretHex},
                        address),
                  QStringLiteral("error"));
    }

    QDirIterator it(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_FALSE(f.readAll().contains("SECRET-MARKER")) << f.fileName().toStdString();
    }
}

namespace {

// The Secret Service's secret struct, for setting up a keyring of the test's own.
struct ServiceSecret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

QDBusArgument &operator<<(QDBusArgument &arg, const ServiceSecret &s)
{
    arg.beginStructure();
    arg << s.session << s.parameters << s.value << s.contentType;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, ServiceSecret &s)
{
    arg.beginStructure();
    arg >> s.session >> s.parameters >> s.value >> s.contentType;
    arg.endStructure();
    return arg;
}

} // namespace

Q_DECLARE_METATYPE(ServiceSecret)

namespace {

// A gnome-keyring of its own on a private bus: its "login" collection is made at start,
// unlocked with `password`; further collections are made without a prompt through the
// daemon's own interface. Nothing can answer an unlock prompt here, as when the user
// dismisses it.
class OwnKeyring {
public:
    explicit OwnKeyring(test::PrivateBus &bus)
        : m_bus(bus)
        , m_keyring(bus, QByteArrayLiteral("login-password"))
    {
        qDBusRegisterMetaType<ServiceSecret>();
        qDBusRegisterMetaType<QMap<QString, QString>>();
        QDBusMessage opened = call(service(QStringLiteral("OpenSession"), {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))}));
        if (opened.arguments().size() == 2)
            m_session = opened.arguments().at(1).value<QDBusObjectPath>();
    }

    bool ready() const { return !m_session.path().isEmpty(); }

    QString create(const QString &label, const QByteArray &password)
    {
        QVariantMap props{{QStringLiteral("org.freedesktop.Secret.Collection.Label"), label}};
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                                                        QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
                                                        QStringLiteral("CreateWithMasterPassword"));
        m.setArguments({props, QVariant::fromValue(secret(password))});
        QDBusMessage reply = call(m);
        return reply.arguments().isEmpty() ? QString() : reply.arguments().at(0).value<QDBusObjectPath>().path();
    }
    bool setDefault(const QString &collection)
    {
        return call(service(QStringLiteral("SetAlias"), {QStringLiteral("default"), QVariant::fromValue(QDBusObjectPath(collection))}))
                   .type() == QDBusMessage::ReplyMessage;
    }
    bool lock(const QString &collection)
    {
        return call(service(QStringLiteral("Lock"), {QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(collection)})}))
                   .type() == QDBusMessage::ReplyMessage;
    }
    bool unlock(const QString &collection, const QByteArray &password)
    {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                                                        QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
                                                        QStringLiteral("UnlockWithMasterPassword"));
        m.setArguments({QVariant::fromValue(QDBusObjectPath(collection)), QVariant::fromValue(secret(password))});
        return call(m).type() == QDBusMessage::ReplyMessage;
    }

    // Every item, locked or not, whose attributes include these.
    QList<QDBusObjectPath> search(const QMap<QString, QString> &attributes)
    {
        QDBusMessage reply = call(service(QStringLiteral("SearchItems"), {QVariant::fromValue(attributes)}));
        if (reply.arguments().size() != 2)
            return {};
        return qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0)) + qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
    }
    QVariantMap itemProperties(const QDBusObjectPath &item)
    {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), item.path(),
                                                        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
        m.setArguments({QStringLiteral("org.freedesktop.Secret.Item")});
        QDBusMessage reply = call(m);
        QVariantMap properties = reply.arguments().isEmpty() ? QVariantMap() : qdbus_cast<QVariantMap>(reply.arguments().at(0));
        properties[QStringLiteral("Attributes")] =
            QVariant::fromValue(qdbus_cast<QMap<QString, QString>>(properties.value(QStringLiteral("Attributes"))));
        return properties;
    }
    // The item's secret as the keyring holds it, through the test's own session.
    ServiceSecret secretOf(const QDBusObjectPath &item)
    {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), item.path(),
                                                        QStringLiteral("org.freedesktop.Secret.Item"), QStringLiteral("GetSecret"));
        m.setArguments({QVariant::fromValue(m_session)});
        QDBusMessage reply = call(m);
        return reply.arguments().isEmpty() ? ServiceSecret{} : qdbus_cast<ServiceSecret>(reply.arguments().at(0));
    }

private:
    ServiceSecret secret(const QByteArray &password) const
    {
        return {m_session, {}, password, QStringLiteral("text/plain")};
    }
    static QDBusMessage service(const QString &method, const QVariantList &args)
    {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                                                        QStringLiteral("org.freedesktop.Secret.Service"), method);
        m.setArguments(args);
        return m;
    }
    QDBusMessage call(const QDBusMessage &m)
    {
        QDBusMessage reply = m_bus.connection().call(m, QDBus::Block, 20000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << m.member().toStdString() << " " << reply.errorMessage().toStdString();
        return reply;
    }

    test::PrivateBus &m_bus;
    test::PrivateKeyring m_keyring;
    QDBusObjectPath m_session;
};

} // namespace

// The key lives in "login", another collection is the default, and "login" gets locked:
// a read whose unlock nobody answers must say "unavailable", or the caller makes a new key
// and the old data is lost.
TEST(SecretStore, AnItemInALockedCollectionIsUnavailableNeverNotFound)
{
    test::TempHome home;
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    OwnKeyring keyring(bus);
    ASSERT_TRUE(keyring.ready());
    const QString service = QStringLiteral("com.orvid.velta.test");
    auto read = [&](const QString &account) { return probe({QStringLiteral("read"), service, account}, bus.address()); };

    ASSERT_EQ(probe({QStringLiteral("write"), service, QStringLiteral("key"), QStringLiteral("0a0b")}, bus.address()),
              QStringLiteral("ok"));
    const QString login = QStringLiteral("/org/freedesktop/secrets/collection/login");
    const QString other = keyring.create(QStringLiteral("otra"), "other-password");
    ASSERT_FALSE(other.isEmpty());
    ASSERT_TRUE(keyring.setDefault(other));
    EXPECT_EQ(read(QStringLiteral("key")), QStringLiteral("found:0a0b")) << "found outside the default collection";

    ASSERT_TRUE(keyring.lock(login));
    EXPECT_EQ(read(QStringLiteral("key")), QStringLiteral("unavailable"));
    EXPECT_EQ(probe({QStringLiteral("contains"), service, QStringLiteral("key")}, bus.address()), QStringLiteral("yes"));
    EXPECT_EQ(read(QStringLiteral("otra")), QStringLiteral("notFound")) << "nothing anywhere is still not found";

    // Removing it needs an unlock too: with the prompt dismissed it fails and the key stays.
    EXPECT_EQ(probe({QStringLiteral("remove"), service, QStringLiteral("key")}, bus.address()), QStringLiteral("error"));
    EXPECT_EQ(probe({QStringLiteral("contains"), service, QStringLiteral("key")}, bus.address()), QStringLiteral("yes"));

    // A locked collection that does not hold the item does not hide a real "not found".
    ASSERT_TRUE(keyring.unlock(login, "login-password"));
    ASSERT_TRUE(keyring.lock(other));
    EXPECT_EQ(read(QStringLiteral("key")), QStringLiteral("found:0a0b"));
    EXPECT_EQ(read(QStringLiteral("otra")), QStringLiteral("notFound"));
    // A locked default collection takes nothing, and nothing goes elsewhere instead.
    EXPECT_EQ(probe({QStringLiteral("write"), service, QStringLiteral("nueva"), QStringLiteral("0c")}, bus.address()),
              QStringLiteral("error"));
    EXPECT_EQ(probe({QStringLiteral("contains"), service, QStringLiteral("nueva")}, bus.address()), QStringLiteral("no"));
}

// Keys stored by earlier versions (through libsecret) are found, replaced and removed by
// this store, and what it stores is an item libsecret finds as its own: same attributes
// (its "xdg:schema" included), label, type and content type.
TEST(SecretStore, ItemsStayInterchangeableWithWhatLibsecretStored)
{
    test::TempHome home;
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    OwnKeyring keyring(bus);
    ASSERT_TRUE(keyring.ready());
    const QString service = QStringLiteral("com.orvid.velta.clipboard");
    auto ours = [&](const QStringList &args) { return probe(args, bus.address()); };
    auto libsecret = [&](const QStringList &args) { return probe(args, bus.address(), VELTA_LIBSECRET_PROBE); };
    auto items = [&](const QString &account) {
        return keyring.search({{QStringLiteral("service"), service}, {QStringLiteral("account"), account}});
    };

    ASSERT_EQ(libsecret({QStringLiteral("write"), service, QStringLiteral("key"), QStringLiteral("00ff0a")}), QStringLiteral("ok"));
    EXPECT_EQ(ours({QStringLiteral("contains"), service, QStringLiteral("key")}), QStringLiteral("yes"));
    EXPECT_EQ(ours({QStringLiteral("read"), service, QStringLiteral("key")}), QStringLiteral("found:00ff0a"));
    // Replaced, not stored beside it: libsecret reads the new key and one item remains.
    ASSERT_EQ(ours({QStringLiteral("write"), service, QStringLiteral("key"), QStringLiteral("0b0c")}), QStringLiteral("ok"));
    EXPECT_EQ(libsecret({QStringLiteral("read"), service, QStringLiteral("key")}), QStringLiteral("found:0b0c"));
    EXPECT_EQ(items(QStringLiteral("key")).size(), 1);

    // An item of each, side by side.
    ASSERT_EQ(ours({QStringLiteral("write"), service, QStringLiteral("a"), QStringLiteral("0d")}), QStringLiteral("ok"));
    ASSERT_EQ(libsecret({QStringLiteral("write"), service, QStringLiteral("b"), QStringLiteral("0d")}), QStringLiteral("ok"));
    ASSERT_EQ(items(QStringLiteral("a")).size(), 1);
    ASSERT_EQ(items(QStringLiteral("b")).size(), 1);
    const QVariantMap written = keyring.itemProperties(items(QStringLiteral("a")).at(0));
    const QVariantMap expected = keyring.itemProperties(items(QStringLiteral("b")).at(0));
    EXPECT_EQ(written.value(QStringLiteral("Label")).toString(), service + QStringLiteral("/a"));
    EXPECT_EQ(expected.value(QStringLiteral("Label")).toString(), service + QStringLiteral("/b"));
    auto attributes = written.value(QStringLiteral("Attributes")).value<QMap<QString, QString>>();
    auto expectedAttributes = expected.value(QStringLiteral("Attributes")).value<QMap<QString, QString>>();
    EXPECT_EQ(attributes.take(QStringLiteral("account")), QStringLiteral("a"));
    EXPECT_EQ(expectedAttributes.take(QStringLiteral("account")), QStringLiteral("b"));
    EXPECT_EQ(attributes, expectedAttributes);
    EXPECT_EQ(attributes.value(QStringLiteral("xdg:schema")), QStringLiteral("com.orvid.velta.GenericPassword"));
    EXPECT_EQ(written.value(QStringLiteral("Type")), expected.value(QStringLiteral("Type")));
    const ServiceSecret writtenSecret = keyring.secretOf(items(QStringLiteral("a")).at(0));
    const ServiceSecret expectedSecret = keyring.secretOf(items(QStringLiteral("b")).at(0));
    EXPECT_EQ(writtenSecret.value, QByteArray("\x0d", 1));
    EXPECT_EQ(writtenSecret.contentType, expectedSecret.contentType);

    // Each removes what the other stored.
    EXPECT_EQ(libsecret({QStringLiteral("remove"), service, QStringLiteral("a")}), QStringLiteral("ok"));
    EXPECT_EQ(ours({QStringLiteral("read"), service, QStringLiteral("a")}), QStringLiteral("notFound"));
    EXPECT_EQ(ours({QStringLiteral("remove"), service, QStringLiteral("b")}), QStringLiteral("ok"));
    EXPECT_EQ(libsecret({QStringLiteral("read"), service, QStringLiteral("b")}), QStringLiteral("notFound"));
}

// Everything that crosses the bus to the keyring is watched while a key is stored and read
// back: the key never shows in the clear, and the session was the encrypted one.
TEST(SecretStore, AKeyCrossesTheBusOnlyEncrypted)
{
    test::TempHome home;
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    OwnKeyring keyring(bus);
    ASSERT_TRUE(keyring.ready());
    QProcess monitor;
    monitor.start(QStringLiteral("dbus-monitor"), {QStringLiteral("--address"), bus.address(), QStringLiteral("--binary")});
    ASSERT_TRUE(monitor.waitForStarted());
    QByteArray seen;
    // The monitor is listening once its own first message (its name) has come through.
    ASSERT_TRUE(test::waitUntil([&] {
        monitor.waitForReadyRead(50);
        seen += monitor.readAllStandardOutput();
        return !seen.isEmpty();
    }, 10000));

    const QByteArray key("VELTA-KEY-MARKER-0123456789abcdef");
    const QString service = QStringLiteral("com.orvid.velta.portal");
    ASSERT_EQ(probe({QStringLiteral("write"), service, QStringLiteral("key"), QString::fromLatin1(key.toHex())}, bus.address()),
              QStringLiteral("ok"));
    EXPECT_EQ(probe({QStringLiteral("read"), service, QStringLiteral("key")}, bus.address()),
              QStringLiteral("found:") + QString::fromLatin1(key.toHex()));
    // The last read's session is closed before the probe quits: all of it has been sent.
    QTest::qWait(300);
    monitor.terminate();
    monitor.waitForFinished(5000);
    seen += monitor.readAllStandardOutput();

    EXPECT_TRUE(seen.contains("dh-ietf1024-sha256-aes128-cbc-pkcs7")) << "the monitor saw the sessions open";
    EXPECT_FALSE(seen.contains("VELTA-KEY-MARKER")) << "the key crossed the bus in the clear";
    EXPECT_FALSE(seen.contains(key.toHex())) << "the key crossed the bus in the clear";
}

// A real prompter on the bus (gcr's, started on demand on an X server of its own) and a
// locked key: the unprompted read answers "locked" at once with the prompt open, and the
// unlock is asked without waiting; whether the prompt is dismissed, answered late, or left
// open while another program unlocks the keyring, the asker hears of it.
TEST(SecretStore, AnUnlockIsAskedWithoutWaitingAndHeardHoweverItEnds)
{
    test::TempHome home;
    test::PrivatePrompter prompter;
    ASSERT_TRUE(prompter.isRunning());
    test::PrivateBus bus(prompter.serviceDir());
    ASSERT_TRUE(bus.isRunning());
    OwnKeyring keyring(bus);
    ASSERT_TRUE(keyring.ready());
    const QString service = QStringLiteral("com.orvid.velta.test");
    ASSERT_EQ(probe({QStringLiteral("write"), service, QStringLiteral("key"), QStringLiteral("0a0b")}, bus.address()),
              QStringLiteral("ok"));
    const QString login = QStringLiteral("/org/freedesktop/secrets/collection/login");
    SecretServiceStore store(bus.newConnection(QStringLiteral("store")).name());
    SecretUnlock *unlock = store.unlocking();
    ASSERT_NE(unlock, nullptr);
    QSignalSpy changes(unlock, &SecretUnlock::changed);
    QSignalSpy dismissals(unlock, &SecretUnlock::dismissed);
    auto heard = [](QSignalSpy &spy) { return [&spy] { return !spy.isEmpty(); }; };

    enum class End { dismissed, answeredLate, elsewhere };
    for (End end : {End::dismissed, End::answeredLate, End::elsewhere}) {
        SCOPED_TRACE(int(end));
        ASSERT_TRUE(keyring.lock(login));
        const SecretRead locked = store.readUnprompted(service, QStringLiteral("key"));
        EXPECT_EQ(locked.status, SecretRead::Status::unavailable);
        EXPECT_TRUE(locked.locked);
        unlock->request(service, QStringLiteral("key"));
        unlock->request(service, QStringLiteral("key")); // asked twice, prompted once
        ASSERT_TRUE(test::waitUntil([&] { return !prompter.promptWindow().isEmpty(); }, 20000)) << "no prompt shown";
        EXPECT_TRUE(unlock->prompting());
        // The keyring told of the lock before it answered the unlock.
        changes.clear();
        dismissals.clear();
        // Left open, it holds nobody: reads still answer at once.
        EXPECT_TRUE(store.readUnprompted(service, QStringLiteral("key")).locked);
        EXPECT_TRUE(changes.isEmpty());
        const QList<QStringList> escape{{QStringLiteral("key"), QStringLiteral("Escape")}};
        switch (end) {
        case End::dismissed:
            EXPECT_TRUE(prompter.answer(escape, heard(dismissals)));
            EXPECT_TRUE(store.readUnprompted(service, QStringLiteral("key")).locked);
            break;
        case End::answeredLate:
            EXPECT_TRUE(prompter.answer({{QStringLiteral("key"), QStringLiteral("ctrl+a")},
                                         {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("10"),
                                          QStringLiteral("login-password")},
                                         {QStringLiteral("key"), QStringLiteral("Return")}},
                                        heard(changes)));
            break;
        case End::elsewhere:
            ASSERT_TRUE(keyring.unlock(login, "login-password"));
            EXPECT_TRUE(test::waitUntil(heard(changes), 10000));
            EXPECT_TRUE(prompter.answer(escape, heard(dismissals)));
            break;
        }
        if (end != End::dismissed) {
            const SecretRead read = store.readUnprompted(service, QStringLiteral("key"));
            EXPECT_EQ(read.status, SecretRead::Status::found);
            EXPECT_EQ(read.secret, QByteArray("\x0a\x0b"));
        }
        EXPECT_TRUE(test::waitUntil([&] { return prompter.promptWindow().isEmpty(); }, 10000));
    }
}
