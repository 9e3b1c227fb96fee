#include "platform/linux/secret_service_store.h"

#include "private_bus.h"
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

QString probe(const QStringList &args, const QString &busAddress)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(VELTA_SECRET_PROBE), args);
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
    {
        qDBusRegisterMetaType<ServiceSecret>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        m_daemon.setProcessEnvironment(env);
        m_daemon.start(QStringLiteral("gnome-keyring-daemon"),
                       {QStringLiteral("--foreground"), QStringLiteral("--components=secrets"), QStringLiteral("--unlock")});
        m_daemon.waitForStarted(10000);
        m_daemon.write("login-password");
        m_daemon.closeWriteChannel();
        test::waitUntil([&] { return bus.connection().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value(); },
                        20000);
        QDBusMessage opened = call(service(QStringLiteral("OpenSession"), {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))}));
        if (opened.arguments().size() == 2)
            m_session = opened.arguments().at(1).value<QDBusObjectPath>();
    }
    ~OwnKeyring()
    {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(5000))
            m_daemon.kill();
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
    QProcess m_daemon;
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

    // A locked collection that does not hold the item does not hide a real "not found".
    ASSERT_TRUE(keyring.unlock(login, "login-password"));
    ASSERT_TRUE(keyring.lock(other));
    EXPECT_EQ(read(QStringLiteral("key")), QStringLiteral("found:0a0b"));
    EXPECT_EQ(read(QStringLiteral("otra")), QStringLiteral("notFound"));
}
