// Runs under pam_wrapper (see tests/app/CMakeLists.txt): PAM reads the services of a
// folder of the test's own and pam_matrix checks against a password list written here.
#include "lock/owner_auth_dialog.h"
#include "lock/velta_lock.h"
#include "platform/linux/system/pam_password_check.h"
#include "platform/session_events.h"
#include "support/memory_secret_store.h"
#include "support/settings_fixture.h"
#include "wait.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

using namespace velta;

namespace {

// Each test gets a password list of its own, with one entry for the account that runs the tests.
class PamTest : public test::SettingsFixture {
protected:
    void SetUp() override
    {
        test::SettingsFixture::SetUp();
        // GTEST_SKIP returns from SetUp and the test body is not run, so without the wrapper no
        // check reaches the machine's own PAM services.
        if (qEnvironmentVariable("PAM_WRAPPER") != QLatin1String("1"))
            GTEST_SKIP() << "not started under pam_wrapper";
        ASSERT_TRUE(dir.isValid());
        const QString passdb = dir.filePath(QStringLiteral("passdb"));
        QFile db(passdb);
        ASSERT_TRUE(db.open(QIODevice::WriteOnly));
        // An entry reads user:password:service, and the service must equal the name the tests give
        // to PamPasswordCheck, here velta.
        db.write(QByteArray(getpwuid(getuid())->pw_name) + ":secreto-de-prueba:velta\n");
        db.close();
        qputenv("PAM_MATRIX_PASSWD", passdb.toLocal8Bit());
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(PamTest, PasswordVerdicts)
{
    PamPasswordCheck velta(QStringLiteral("velta"));
    // Besides the right password: one that stops early, one that runs on, and one of 19 bytes,
    // made of the 17 right ones, a NUL and an x. A comparison of C strings would stop at the NUL
    // and accept it.
    struct Case {
        QByteArray password;
        PasswordVerdict verdict;
    } cases[] = {
        {"secreto-de-prueba", PasswordVerdict::accepted},
        {"secreto", PasswordVerdict::rejected},
        {"secreto-de-prueba-y-mas", PasswordVerdict::rejected},
        {QByteArray("secreto-de-prueba\0x", 19), PasswordVerdict::rejected},
    };
    for (Case &c : cases) {
        QByteArray password = c.password;
        // Gives the copy bytes of its own, so wiping it leaves c.password whole for the failure
        // message.
        password.detach();
        EXPECT_EQ(velta.check(password), c.verdict) << c.password.toStdString();
        EXPECT_TRUE(password.isEmpty()) << "the buffer is wiped";
    }
    QByteArray password("secreto-de-prueba");
    // The password is the right one, so the verdict comes from the service alone and must differ
    // from a rejection.
    EXPECT_EQ(PamPasswordCheck(QStringLiteral("no-such-service")).check(password), PasswordVerdict::unavailable);
}

TEST_F(PamTest, StandardServiceFallsBackToLogin)
{
    EXPECT_EQ(PamPasswordCheck::standardService(dir.path()), QStringLiteral("login"));
    // An empty file is enough: the choice follows from the file being there, not from its
    // contents.
    QFile service(dir.filePath(QStringLiteral("velta")));
    ASSERT_TRUE(service.open(QIODevice::WriteOnly));
    service.close();
    EXPECT_EQ(PamPasswordCheck::standardService(dir.path()), QStringLiteral("velta"));
}

TEST_F(PamTest, UnlockWithTheAccountPassword)
{
    test::MemorySecretStore secrets;
    SessionEvents sessionEvents;
    VeltaLock lock(defaults, secrets, sessionEvents, {});
    lock.setEnabled(true);
    lock.setOwnerAuthenticator(std::make_unique<DialogOwnerAuthenticator>(
        std::make_shared<PamPasswordCheck>(QStringLiteral("velta")), DialogOwnerAuthenticator::ReaderFactory{}));

    // Makes one whole unlock attempt, an empty password standing for the cancel button. An ASSERT
    // in here leaves only the lambda, so the test goes on.
    auto typeAndAccept = [&](const QString &password) {
        lock.unlockWithSystem();
        QPointer<OwnerAuthDialog> dialog = DialogOwnerAuthenticator::openDialog();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->hint(), QStringLiteral("Escribe tu contraseña."));
        if (password.isEmpty()) {
            dialog->cancelButton()->click();
        } else {
            dialog->passwordField()->setText(password);
            dialog->acceptButton()->click();
        }
        // The QPointer turns null when the dialog is destroyed, which marks the end of the attempt
        // for the checks after each call.
        EXPECT_TRUE(test::waitUntil([&] { return dialog.isNull(); }, 10000));
    };

    typeAndAccept(QStringLiteral("equivocada"));
    EXPECT_TRUE(lock.isLocked());
    EXPECT_EQ(lock.lastError(), QStringLiteral("No se pudo verificar tu identidad."));

    // Cancelling straight after a failure must remove that failure's message without unlocking.
    typeAndAccept(QString());
    EXPECT_TRUE(lock.isLocked());
    EXPECT_TRUE(lock.lastError().isEmpty());

    typeAndAccept(QStringLiteral("secreto-de-prueba"));
    EXPECT_FALSE(lock.isLocked());
    EXPECT_TRUE(lock.lastError().isEmpty());
}
