#include "platform/linux/libsecret_store.h"

#include "private_bus.h"
#include "temp_home.h"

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
    LibsecretStore store;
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
