/*
 * Tests the owner dialog, where a fingerprint reader and a password field race for one answer. A
 * fake fprintd on a private bus records the calls it gets and emits the scan result a test has
 * chosen, while a scripted password check stands in for the system's. Most cases go through run(),
 * which opens a dialog, lets the test act on it, waits for a decision and sees the dialog deleted.
 * The call log shows that the reader is claimed, started and given back in order. The last test
 * uses one authenticator over many dialogs, because the count of wrong passwords has to survive
 * each of them.
 */
#include "lock/owner_auth_dialog.h"

#include "platform/linux/dbus/fprintd_fingerprint_reader.h"
#include "platform/password_check.h"
#include "private_bus.h"
#include "wait.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace velta;

namespace {

// The device is registered under this path, the manager returns it and the signals are sent from
// it. The three must agree, or the reader would not receive the status of its scan.
const QString kDevicePath = QStringLiteral("/net/reactivated/Fprint/Device/0");

// Q_OBJECT inside a source file needs the .moc include at the end of the file; without it the
// class would not link.
class FakeFprintManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.reactivated.Fprint.Manager")
public:
    bool hasDevice = true;
public Q_SLOTS:
    QDBusObjectPath GetDefaultDevice()
    {
        // After an error reply has been sent Qt ignores the slot's return value, so the path below
        // does not reach the caller in this case.
        if (!hasDevice)
            sendErrorReply(QStringLiteral("net.reactivated.Fprint.Error.NoSuchDevice"), QStringLiteral("No devices available"));
        return QDBusObjectPath(kDevicePath);
    }
};

// A reader whose next scan gives the result the test chose.
class FakeFprintDevice : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.reactivated.Fprint.Device")
public:
    explicit FakeFprintDevice(QDBusConnection bus)
        : m_bus(std::move(bus))
    {
    }
    QString scan; // "verify-match", "verify-no-match", or empty: nobody touches it
    // A log in order of arrival, so tests can check both which calls came and which was the last.
    QStringList calls;
    QString claimedBy;

public Q_SLOTS:
    void Claim(const QString &user)
    {
        calls << QStringLiteral("Claim");
        claimedBy = user;
    }
    void VerifyStart(const QString &finger)
    {
        calls << QStringLiteral("VerifyStart:") + finger;
        // With no scan chosen the start succeeds and no status follows, like a reader waiting for
        // a finger.
        if (scan.isEmpty())
            return;
        // Queued so that the signals go out after this slot has returned and not from inside the
        // call. The scan result is read at that later moment.
        QMetaObject::invokeMethod(this, [this] {
            QDBusMessage retry = QDBusMessage::createSignal(kDevicePath, QStringLiteral("net.reactivated.Fprint.Device"),
                                                            QStringLiteral("VerifyStatus"));
            // The false says that the scan is not finished. The dialog has to take this status
            // without deciding and wait for the next one, which carries true.
            retry << QStringLiteral("verify-retry-scan") << false;
            m_bus.send(retry);
            QDBusMessage status = QDBusMessage::createSignal(kDevicePath, QStringLiteral("net.reactivated.Fprint.Device"),
                                                             QStringLiteral("VerifyStatus"));
            status << scan << true;
            m_bus.send(status);
        }, Qt::QueuedConnection);
    }
    void VerifyStop() { calls << QStringLiteral("VerifyStop"); }
    void Release() { calls << QStringLiteral("Release"); }

private:
    QDBusConnection m_bus;
};

// For cases where the password must play no part: a call makes the test fail, even if the dialog's
// result would have been right.
class NeverCalled final : public PasswordCheck {
public:
    PasswordVerdict check(QByteArray &password) override
    {
        wipeSecret(password);
        ADD_FAILURE() << "no password was typed";
        return PasswordVerdict::rejected;
    }
};

class RecordingCheck final : public PasswordCheck {
public:
    PasswordVerdict check(QByteArray &password) override
    {
        // Both the copy and the comparison have to come before the wipe, since the password's
        // content is gone afterwards.
        seen = password;
        const bool ok = password == "clave";
        wipeSecret(password);
        return ok ? PasswordVerdict::accepted : PasswordVerdict::rejected;
    }
    QByteArray seen;
};

class OwnerAuthDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning());
        // The fake service has its own connection, so the dialog's reader talks to it across the
        // bus as it would to another process.
        service = bus.newConnection(QStringLiteral("fprintd"));
        ASSERT_TRUE(service.registerObject(QStringLiteral("/net/reactivated/Fprint/Manager"), &manager,
                                           QDBusConnection::ExportAllSlots));
        device = std::make_unique<FakeFprintDevice>(service);
        ASSERT_TRUE(service.registerObject(kDevicePath, device.get(), QDBusConnection::ExportAllSlots));
        // The name is claimed last, so that whoever finds the service on the bus also finds its
        // two objects.
        ASSERT_TRUE(service.registerService(QStringLiteral("net.reactivated.Fprint")));
    }

    // Opens a dialog with the fake reader and returns what it decided, if anything.
    std::optional<OwnerAuthResult> run(std::shared_ptr<PasswordCheck> check, const std::function<void(OwnerAuthDialog &)> &act,
                                       QString *hint = nullptr, int waitMs = 3000)
    {
        // The callback writes to this local variable, so run() must not return while a dialog that
        // could still answer is alive.
        std::optional<OwnerAuthResult> result;
        DialogOwnerAuthenticator authenticator(std::move(check), [this] {
            return std::make_unique<FprintdFingerprintReader>(bus.connection());
        });
        authenticator.authenticate(QStringLiteral("probar"), [&](OwnerAuthResult r) { result = r; });
        // Guarded, because the dialog may delete itself as soon as it has an answer; each later
        // use checks the pointer first.
        QPointer<OwnerAuthDialog> dialog = DialogOwnerAuthenticator::openDialog();
        EXPECT_TRUE(dialog);
        act(*dialog);
        // The return value is not checked, because running into the time limit is the expected end
        // for tests that want no decision.
        test::waitUntil([&] { return result.has_value(); }, waitMs);
        if (hint && dialog)
            *hint = dialog->hint();
        // Copied before the close below. Closing counts as a cancel and would fill the result,
        // which would hide that nothing had been decided.
        const std::optional<OwnerAuthResult> decided = result;
        if (dialog && !decided)
            dialog->close();
        EXPECT_TRUE(test::waitUntil([&] { return dialog.isNull(); }, 2000));
        return decided;
    }

    test::PrivateBus bus;
    // A placeholder without a connection until SetUp() replaces it.
    QDBusConnection service{QString()};
    FakeFprintManager manager;
    std::unique_ptr<FakeFprintDevice> device;
};

} // namespace

TEST_F(OwnerAuthDialogTest, TheFirstAnswerWins)
{
    // A finger that matches, with no password typed.
    device->scan = QStringLiteral("verify-match");
    EXPECT_EQ(run(std::make_shared<NeverCalled>(), [](OwnerAuthDialog &) {}), OwnerAuthResult::success);
    // The answer can arrive before the reader has been released, so the log needs a wait of its
    // own.
    EXPECT_TRUE(test::waitUntil([&] { return device->calls.contains(QStringLiteral("Release")); }))
        << "the reader is given back";
    EXPECT_EQ(device->calls.mid(0, 2), (QStringList{QStringLiteral("Claim"), QStringLiteral("VerifyStart:any")}));
    EXPECT_FALSE(device->claimedBy.isEmpty());

    // A finger that does not match ends that scan only: the reader is tried again and
    // the password still opens.
    device->calls.clear();
    device->scan = QStringLiteral("verify-no-match");
    auto afterMismatch = std::make_shared<RecordingCheck>();
    EXPECT_EQ(run(afterMismatch,
                  [&](OwnerAuthDialog &dialog) {
                      // The fake answers each start with another mismatch, so a second start shows
                      // that the dialog began a new scan after the first one failed.
                      EXPECT_TRUE(test::waitUntil(
                          [&] { return device->calls.count(QStringLiteral("VerifyStart:any")) >= 2; }))
                          << "the reader takes another finger";
                      EXPECT_FALSE(dialog.hasDecided());
                      EXPECT_TRUE(dialog.hint().contains(QStringLiteral("no coincide"))) << dialog.hint().toStdString();
                      EXPECT_TRUE(dialog.passwordField()->isEnabled());
                      dialog.passwordField()->setText(QStringLiteral("clave"));
                      dialog.acceptButton()->click();
                  }),
              OwnerAuthResult::success);
    // Its calls to give the reader back may still be on the bus: let them land before the
    // next case counts calls.
    EXPECT_TRUE(test::waitUntil([&] { return device->calls.endsWith(QStringLiteral("Release")); }))
        << "the reader is given back after a finger that does not match";

    // The password answers first: the scan that was waiting is stopped.
    device->calls.clear();
    device->scan.clear();
    auto check = std::make_shared<RecordingCheck>();
    EXPECT_EQ(run(check,
                  [&](OwnerAuthDialog &dialog) {
                      // Two entries, the claim and the start, mean that the reader is waiting for
                      // a finger before the password is typed.
                      test::waitUntil([&] { return device->calls.size() == 2; });
                      dialog.passwordField()->setText(QStringLiteral("clave"));
                      dialog.acceptButton()->click();
                      EXPECT_TRUE(dialog.passwordField()->text().isEmpty()) << "the field lets the password go";
                  }),
              OwnerAuthResult::success);
    EXPECT_EQ(check->seen, "clave") << "the password reaches the check as typed";
    EXPECT_TRUE(test::waitUntil([&] { return device->calls.endsWith(QStringLiteral("Release")); }))
        << "the scan that was waiting is given back";

    // The scan is still empty, so the reader stays silent and the wrong password alone decides. It
    // ends the dialog as failed, unlike a finger that does not match.
    device->calls.clear();
    EXPECT_EQ(run(check,
                  [&](OwnerAuthDialog &dialog) {
                      dialog.passwordField()->setText(QStringLiteral("otra"));
                      dialog.acceptButton()->click();
                  }),
              OwnerAuthResult::failed);
}

TEST_F(OwnerAuthDialogTest, CancelAndNoReader)
{
    // No scan has been chosen in this test, so the reader does not answer before the cancel.
    EXPECT_EQ(run(std::make_shared<NeverCalled>(), [](OwnerAuthDialog &dialog) { dialog.cancelButton()->click(); }),
              OwnerAuthResult::cancelled);
    // Closing the window is a cancel too.
    EXPECT_EQ(run(std::make_shared<NeverCalled>(), [](OwnerAuthDialog &dialog) { dialog.close(); }),
              OwnerAuthResult::cancelled);

    // Without a reader the dialog asks for the password only and keeps waiting.
    manager.hasDevice = false;
    QString hint;
    // No decision within 400 ms is the wanted result here. The hint is read before run() closes
    // the dialog.
    EXPECT_EQ(run(std::make_shared<NeverCalled>(), [](OwnerAuthDialog &) {}, &hint, 400),
              std::nullopt);
    EXPECT_EQ(hint, QStringLiteral("Escribe tu contraseña."));

    // Nor does a missing fprintd, or a machine without a system bus.
    {
        std::optional<OwnerAuthResult> result;
        DialogOwnerAuthenticator noBus(std::make_shared<NeverCalled>(), [] {
            // A connection name that was never opened gives a disconnected QDBusConnection, which
            // stands for a machine without a system bus.
            return std::make_unique<FprintdFingerprintReader>(QDBusConnection(QStringLiteral("nowhere")));
        });
        noBus.authenticate(QStringLiteral("probar"), [&](OwnerAuthResult r) { result = r; });
        QPointer<OwnerAuthDialog> dialog = DialogOwnerAuthenticator::openDialog();
        ASSERT_TRUE(dialog);
        EXPECT_TRUE(test::waitUntil([&] { return dialog->hint() == QStringLiteral("Escribe tu contraseña."); }, 2000));
        EXPECT_FALSE(result);
        dialog->close();
        EXPECT_TRUE(test::waitUntil([&] { return dialog.isNull(); }));
    }
    // The objects stay registered but nobody owns the service name any more, so calls to it go
    // unanswered by the fake.
    service.unregisterService(QStringLiteral("net.reactivated.Fprint"));
    EXPECT_EQ(run(std::make_shared<NeverCalled>(), [](OwnerAuthDialog &) {}, &hint, 400),
              std::nullopt);
    EXPECT_EQ(hint, QStringLiteral("Escribe tu contraseña."));
}

TEST_F(OwnerAuthDialogTest, OneDialogAtATimeAndAPauseAfterThreeWrongPasswords)
{
    manager.hasDevice = false;
    auto check = std::make_shared<RecordingCheck>();
    // The empty reader factory leaves the password as the only way in. The shared count of tries
    // gets a pause of 1.5 seconds, short enough for the test to sit through.
    DialogOwnerAuthenticator authenticator(check, {}, std::make_shared<PasswordTries>(std::chrono::milliseconds(1500)));
    auto openDialogs = [] {
        int open = 0;
        // Hidden dialogs are left out, and so are top-level widgets of another kind, for which the
        // cast gives null.
        for (QWidget *w : QApplication::topLevelWidgets())
            open += qobject_cast<OwnerAuthDialog *>(w) && w->isVisible();
        return open;
    };

    // Clicked again and again: one dialog, the later requests answered as cancelled.
    QList<OwnerAuthResult> answers;
    for (int i = 0; i < 3; ++i)
        authenticator.authenticate(QStringLiteral("probar"), [&](OwnerAuthResult r) { answers << r; });
    // The first request keeps its dialog open and has no answer yet, so two of the three requests
    // have been answered at this point.
    EXPECT_TRUE(test::waitUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers, (QList<OwnerAuthResult>{OwnerAuthResult::cancelled, OwnerAuthResult::cancelled}));
    EXPECT_EQ(openDialogs(), 1);

    // Three wrong passwords in a row, one per dialog.
    QPointer<OwnerAuthDialog> dialog = DialogOwnerAuthenticator::openDialog();
    for (int wrong = 0; wrong < 3; ++wrong) {
        // The first round uses the dialog still open from the requests above; the later rounds
        // have to ask for a new one.
        if (wrong > 0) {
            authenticator.authenticate(QStringLiteral("probar"), [&](OwnerAuthResult r) { answers << r; });
            dialog = DialogOwnerAuthenticator::openDialog();
        }
        ASSERT_TRUE(dialog);
        EXPECT_TRUE(dialog->passwordField()->isEnabled()) << wrong;
        dialog->passwordField()->setText(QStringLiteral("otra"));
        dialog->acceptButton()->click();
        // Two cancelled answers are already in the list, so the first wrong password makes it 3,
        // the second 4 and the third 5.
        ASSERT_TRUE(test::waitUntil([&] { return answers.size() == 3 + wrong; }));
        EXPECT_EQ(answers.last(), OwnerAuthResult::failed);
        // The next round begins only after the old dialog has been deleted, so each wrong password
        // belongs to a dialog of its own.
        ASSERT_TRUE(test::waitUntil([&] { return dialog.isNull(); }));
    }

    // The next dialog holds the password back for a moment and says so.
    authenticator.authenticate(QStringLiteral("probar"), [&](OwnerAuthResult r) { answers << r; });
    dialog = DialogOwnerAuthenticator::openDialog();
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->passwordField()->isEnabled());
    EXPECT_FALSE(dialog->acceptButton()->isEnabled());
    EXPECT_TRUE(dialog->hint().startsWith(QStringLiteral("Demasiados intentos fallidos. Espera "))) << dialog->hint().toStdString();
    // The last wrong password is still recorded here. Clearing it makes a call to the check during
    // the pause visible.
    check->seen.clear();
    dialog->passwordField()->setText(QStringLiteral("clave"));
    // A disabled field takes no key presses, so the signal is raised directly to show that the
    // submit path refuses the try as well.
    QMetaObject::invokeMethod(dialog->passwordField(), "returnPressed");
    QTest::qWait(200);
    EXPECT_TRUE(check->seen.isEmpty()) << "no try is taken during the pause";
    // Two cancelled and three failed answers; the attempt made during the pause has added none.
    EXPECT_EQ(answers.size(), 5);

    // The same dialog opens its field again when the 1.5 seconds are over, without a new request.
    ASSERT_TRUE(test::waitUntil([&] { return dialog->passwordField()->isEnabled(); }, 4000));
    EXPECT_EQ(dialog->hint(), QStringLiteral("Escribe tu contraseña."));
    dialog->passwordField()->setText(QStringLiteral("clave"));
    dialog->acceptButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return answers.size() == 6; }));
    EXPECT_EQ(answers.last(), OwnerAuthResult::success);
    ASSERT_TRUE(test::waitUntil([&] { return dialog.isNull(); }));

    // The right password starts the count again: one wrong try holds nothing back.
    authenticator.authenticate(QStringLiteral("probar"), [&](OwnerAuthResult r) { answers << r; });
    dialog = DialogOwnerAuthenticator::openDialog();
    dialog->passwordField()->setText(QStringLiteral("otra"));
    dialog->acceptButton()->click();
    // This is the first wrong password since the success. Had the three earlier ones still
    // counted, the next dialog would open with its field disabled.
    ASSERT_TRUE(test::waitUntil([&] { return answers.size() == 7; }));
    authenticator.authenticate(QStringLiteral("probar"), [&](OwnerAuthResult r) { answers << r; });
    dialog = DialogOwnerAuthenticator::openDialog();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->passwordField()->isEnabled());
    // Closing is a cancel and may still report into the local list, so the test waits for the
    // dialog to be deleted before that list goes out of scope.
    dialog->close();
    EXPECT_TRUE(test::waitUntil([&] { return dialog.isNull(); }));
}

#include "owner_auth_dialog_test.moc"
