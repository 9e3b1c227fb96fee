/*
 * Checks when VeltaLock locks and unlocks, what it keeps in the settings and the secret store, and
 * how a face template is stored and compared. The lock takes its settings when it is built, while
 * its first look for a stored face is answered a little later, so tests either let that read
 * finish or race it. Unlocking goes through a replaceable OwnerAuthenticator; locking comes from
 * switching on, the idle check, desktop signals or a wipe. Deletions in the secret store end after
 * the call that asks for them, so their results are awaited.
 */
#include "lock/velta_lock.h"

#include "clipboard/clipboard_store.h"
#include "lock/face_print.h"
#include "lock/face_template.h"
#include "platform/linux/dbus/logind_session_events.h"
#include "services/services.h"
#include "shelf/shelf_store.h"
#include "support/services_fixture.h"
#include "dbus_mock.h"
#include "private_bus.h"
#include "wait.h"

#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace velta;

namespace {

const QString kFaceService = QStringLiteral("com.orvid.velta.face");
const QString kFaceAccount = QStringLiteral("template");

// Answers every request with a result chosen by the test and remembers the reasons.
class FakeAuthenticator final : public OwnerAuthenticator {
public:
    explicit FakeAuthenticator(OwnerAuthResult result, QStringList *reasons = nullptr)
        : m_result(result)
        , m_reasons(reasons)
    {
    }
    void authenticate(const QString &reason, std::function<void(OwnerAuthResult)> done) override
    {
        if (m_reasons)
            m_reasons->append(reason);
        done(m_result);
    }

private:
    OwnerAuthResult m_result;
    QStringList *m_reasons;
};

// Two bins that add up to 1 and zeros after them: 0.2 gives 0.2, 0.8, 0, 0 and so on. A different
// `first` therefore gives a different print.
FacePrint printOf(float first)
{
    FacePrint print;
    print.bins.assign(FacePrint::binsPerCell, 0.0f);
    print.bins[0] = first;
    print.bins[1] = 1.0f - first;
    return print;
}

class VeltaLockTest : public test::ServicesFixture {
protected:
    // Runs the event loop before handing the lock out, so that the launch-time read is answered
    // before a test sets hasFace itself.
    std::unique_ptr<VeltaLock> makeLock(VeltaLock::IdleSeconds idle = {})
    {
        auto lock = std::make_unique<VeltaLock>(defaults, secrets, sessionEvents, std::move(idle));
        QTest::qWait(20); // the launch-time face read
        return lock;
    }
};

} // namespace

TEST_F(VeltaLockTest, StoredSettingsAndTheirFallbacks)
{
    // Whole numbers from 1 to 1440, a day, are taken; text, 2.5, 0, -3 and 1441 give 5. The case
    // with nothing stored has to stay first, because the others leave their value under the same
    // key.
    struct Case {
        QVariant stored;
        int minutes;
    } cases[] = {{{}, 5}, {QStringLiteral("15"), 5}, {2.5, 5}, {qint64(60), 60}, {qint64(1), 1},
                     {qint64(1440), 1440}, {qint64(0), 5}, {qint64(-3), 5}, {qint64(1441), 5}};
    for (const Case &c : cases) {
        if (c.stored.isValid())
            defaults.set(QStringLiteral("lock.autoMinutes"), c.stored);
        auto lock = makeLock();
        EXPECT_EQ(lock->autoLockMinutes(), c.minutes) << c.stored.toString().toStdString();
        EXPECT_FALSE(lock->enabled());
        EXPECT_TRUE(lock->isLocked());
        EXPECT_FALSE(lock->hasFace());
        EXPECT_TRUE(lock->lastError().isEmpty());
    }

    auto lock = makeLock();
    lock->setAutoLockMinutes(15);
    lock->setEnabled(true);
    auto again = makeLock();
    EXPECT_EQ(again->autoLockMinutes(), 15);
    EXPECT_TRUE(again->enabled());
}

TEST_F(VeltaLockTest, HasFaceAtLaunchOnlyForATemplateThatDecodes)
{
    secrets.write(kFaceService, kFaceAccount, "not json");
    auto broken = makeLock();
    // Nothing changes when a broken template is refused, so there is no condition to wait for and
    // a fixed time has to do.
    QTest::qWait(100);
    EXPECT_FALSE(broken->hasFace());

    ASSERT_TRUE((FaceTemplate{{printOf(0.5f).encode()}, 0.4f}.save(secrets)));
    auto lock = makeLock();
    EXPECT_TRUE(test::waitUntil([&] { return lock->hasFace(); }));

    // The owner forgets the face before the launch-time read answers: it stays forgotten.
    auto racing = std::make_unique<VeltaLock>(defaults, secrets, sessionEvents, VeltaLock::IdleSeconds{});
    // Built without makeLock(), and no event loop runs between construction and this call, so the
    // answer of the read is still to come.
    racing->forgetFace();
    QTest::qWait(100);
    EXPECT_FALSE(racing->hasFace());
    EXPECT_FALSE(secrets.items.contains({kFaceService, kFaceAccount}));

    // An enrolment that lands while a forget is still on its way keeps the new face.
    ASSERT_TRUE((FaceTemplate{{printOf(0.5f).encode()}, 0.4f}.save(secrets)));
    racing->setHasFace(true);
    racing->forgetFace();
    racing->setHasFace(true);
    QTest::qWait(100);
    EXPECT_TRUE(racing->hasFace());
}

TEST_F(VeltaLockTest, SwitchingOnLocksAndSwitchingOffLeavesTheFlag)
{
    auto lock = makeLock();
    lock->setIsLocked(false);
    lock->setEnabled(true);
    EXPECT_TRUE(lock->isLocked()) << "switching on locks, even right after an unlock";
    lock->setEnabled(false);
    EXPECT_TRUE(lock->isLocked());
    lock->setIsLocked(false);
    lock->setEnabled(false);
    EXPECT_FALSE(lock->isLocked());
}

TEST_F(VeltaLockTest, IdleRule)
{
    std::optional<double> idle;
    auto lock = makeLock([&] { return idle; });
    // The limit is minutes × 60 and counts once reached: for 1 minute 59.0 s is too early and 60.0
    // locks, while 3599.5 falls short of 60 × 60 = 3600. An unknown idle time does not lock. A 0
    // set here locks at once, although a 0 read from the settings becomes 5.
    struct Case {
        bool enabled;
        int minutes;
        std::optional<double> idle;
        bool locks;
    } cases[] = {
        {true, 1, 59.0, false}, {true, 1, 60.0, true},   {true, 0, 0.0, true},
        {false, 1, 600.0, false}, {true, 1, std::nullopt, false}, {true, 60, 3599.5, false},
    };
    for (const Case &c : cases) {
        lock->setEnabled(c.enabled);
        lock->setAutoLockMinutes(c.minutes);
        // Has to follow setEnabled(), which locks when it switches on and would hide whether
        // checkIdle() did.
        lock->setIsLocked(false);
        idle = c.idle;
        lock->checkIdle();
        EXPECT_EQ(lock->isLocked(), c.locks) << c.minutes << " min, idle " << c.idle.value_or(-1);
    }
}

TEST_F(VeltaLockTest, TheDesktopsLockSleepAndSessionSwitchLockIt)
{
    // logind lives on the system bus and the screen saver on the session bus, so each mock gets a
    // private bus and the desktop's own two are left alone.
    test::PrivateBus systemBus;
    test::PrivateBus sessionBus;
    ASSERT_TRUE(systemBus.isRunning() && sessionBus.isRunning());
    test::DBusMock logind{systemBus, QStringLiteral("logind"), QStringLiteral("org.freedesktop.login1")};
    VELTA_REQUIRE_DBUSMOCK(logind);
    test::DBusMock screensaver{sessionBus, QStringLiteral("gnome_screensaver"), QStringLiteral("org.gnome.ScreenSaver")};
    VELTA_REQUIRE_DBUSMOCK(screensaver);
    const QString root = QStringLiteral("/org/freedesktop/login1");
    const QString mockInterface = QStringLiteral("org.freedesktop.DBus.Mock");
    const QString sessionPath = root + QStringLiteral("/session/c1");
    // The mock has to name a session for whatever process id it is asked about; the answer is the
    // path of session c1, which AddSession creates next.
    logind.call(root, mockInterface, QStringLiteral("AddMethod"),
                {QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetSessionByPID"), QStringLiteral("u"),
                 QStringLiteral("o"), QStringLiteral("ret = dbus.ObjectPath('%1')").arg(sessionPath)});
    logind.call(root, mockInterface, QStringLiteral("AddSession"),
                {QStringLiteral("c1"), QStringLiteral("seat0"), uint(getuid()), QStringLiteral("owner"), true});

    LogindSessionEvents events(systemBus.connection(), sessionBus.connection());
    auto lock = std::make_unique<VeltaLock>(defaults, secrets, events, VeltaLock::IdleSeconds{});
    lock->setEnabled(true);
    lock->start();
    lock->start();
    // The session's path is asked for asynchronously, and until it answers logind's Lock
    // is lost: sent until one locks. Each try ends with a round trip on the connection
    // that listens, so no earlier Lock is still on its way after.
    lock->setIsLocked(false);
    ASSERT_TRUE(test::waitUntil([&] {
        logind.call(sessionPath, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Lock"));
        test::roundTrip(systemBus.connection());
        return lock->isLocked();
    }));
    // And the screen saver's signal is followed on the session bus by now.
    test::roundTrip(sessionBus.connection());

    // Clears the flag first, so that the lock seen afterwards comes from the step, and gives false
    // if none arrives before the wait runs out.
    auto unlockedThen = [&](const std::function<void()> &step) {
        lock->setIsLocked(false);
        step();
        return test::waitUntil([&] { return lock->isLocked(); });
    };
    EXPECT_TRUE(unlockedThen([&] {
        screensaver.call(QStringLiteral("/org/gnome/ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver"),
                         QStringLiteral("SetActive"), {true});
    })) << "the screen saver's lock";
    EXPECT_TRUE(unlockedThen([&] {
        logind.call(sessionPath, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Lock"));
    })) << "logind's Lock";
    EXPECT_TRUE(unlockedThen([&] {
        // PrepareForSleep carries true before sleep and false on waking. EmitSignal takes its
        // arguments as an array of variants, hence the nested wrapping.
        logind.call(root, mockInterface, QStringLiteral("EmitSignal"),
                    {QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                     QStringLiteral("b"), QVariant::fromValue(QVariantList{QVariant::fromValue(QDBusVariant(true))})});
    })) << "going to sleep";
    EXPECT_TRUE(unlockedThen([&] {
        logind.setProperty(sessionPath, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Active"),
                           false);
    })) << "the session switched away";

    // While switched off the flag is set all the same, with nothing to show for it.
    lock->setEnabled(false);
    EXPECT_TRUE(unlockedThen([&] {
        screensaver.call(QStringLiteral("/org/gnome/ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver"),
                         QStringLiteral("SetActive"), {true});
    }));
}

TEST_F(VeltaLockTest, SystemUnlockOutcomes)
{
    auto lock = makeLock();
    lock->setEnabled(true);
    QStringList reasons;

    lock->setOwnerAuthenticator(std::make_unique<FakeAuthenticator>(OwnerAuthResult::failed, &reasons));
    lock->unlockWithSystem();
    EXPECT_TRUE(lock->isLocked());
    EXPECT_EQ(lock->lastError(), QStringLiteral("No se pudo verificar tu identidad."));

    lock->setOwnerAuthenticator(std::make_unique<FakeAuthenticator>(OwnerAuthResult::cancelled, &reasons));
    lock->unlockWithSystem();
    EXPECT_TRUE(lock->isLocked());
    EXPECT_TRUE(lock->lastError().isEmpty()) << "a cancel removes an earlier failure";

    // The cancel left the message empty, so one is put back to show that a success clears it too.
    lock->setLastError(QStringLiteral("antes"));
    lock->setOwnerAuthenticator(std::make_unique<FakeAuthenticator>(OwnerAuthResult::success, &reasons));
    lock->unlockWithSystem();
    EXPECT_FALSE(lock->isLocked());
    EXPECT_TRUE(lock->lastError().isEmpty());
    EXPECT_EQ(reasons, QStringList(3, QStringLiteral("desbloquear tus datos de Velta")));
}

TEST_F(VeltaLockTest, OwnerAuthenticationReportsAndChangesNothing)
{
    auto lock = makeLock();
    lock->setEnabled(true);
    // Even a success leaves the lock shut, and a failure leaves no message: the call reports the
    // answer, and acting on it is up to the caller.
    for (auto [result, expected] : {std::pair{OwnerAuthResult::success, true}, std::pair{OwnerAuthResult::failed, false},
                                    std::pair{OwnerAuthResult::cancelled, false}}) {
        lock->setOwnerAuthenticator(std::make_unique<FakeAuthenticator>(result));
        // Starts empty, so a callback that has not run by the time of the comparison fails it,
        // even where false is expected.
        std::optional<bool> answer;
        lock->authenticateOwner(QStringLiteral("desactivar Velta Lock"), [&](bool ok) { answer = ok; });
        EXPECT_EQ(answer, expected);
        EXPECT_TRUE(lock->isLocked());
        EXPECT_TRUE(lock->enabled());
        EXPECT_TRUE(lock->lastError().isEmpty());
    }
}

TEST_F(VeltaLockTest, WipeEmptiesThePrivateDataAndLocksWithoutWaitingForTheKeyring)
{
    auto services = makeServices();
    VeltaLock &lock = *services->lock;
    ClipboardStore &clipboard = *services->clipboard;
    const std::pair<QString, QString> clipboardKey{QStringLiteral("com.orvid.velta.clipboard"), QStringLiteral("key")};
    secrets.write(clipboardKey.first, clipboardKey.second, QByteArray(32, 'k'));
    services->shelf->add({QUrl::fromLocalFile(home.path() + QStringLiteral("/a.txt"))});
    ASSERT_TRUE((FaceTemplate{{printOf(0.5f).encode()}, 0.4f}.save(secrets)));
    lock.setHasFace(true);
    lock.setIsLocked(false);
    // Marks the end of the wipe: the text is cleared once the deletions in the store are done, and
    // the wait below looks for that.
    lock.setLastError(QStringLiteral("antes"));
    QTest::qWait(20); // the launch-time face read

    // A slow keyring must never hold up the window: no store call on the main thread.
    secrets.watchMainThread = true;
    lock.wipeAll(services->clipboard.get(), services->shelf.get());
    // No event loop has run since the call, so the lock, the clipboard entries and the shelf are
    // dealt with before wipeAll() returns; the entries in the store follow later.
    EXPECT_TRUE(lock.isLocked());
    EXPECT_TRUE(clipboard.entries().isEmpty());
    EXPECT_TRUE(services->shelf->items().isEmpty());
    ASSERT_TRUE(defaults.array(QStringLiteral("shelf.bookmarks")));
    EXPECT_TRUE(defaults.array(QStringLiteral("shelf.bookmarks"))->isEmpty());
    EXPECT_TRUE(test::waitUntil([&] { return lock.lastError().isEmpty(); }));
    EXPECT_FALSE(lock.hasFace());
    EXPECT_FALSE(secrets.items.contains(clipboardKey));
    EXPECT_FALSE(secrets.items.contains({kFaceService, kFaceAccount}));
    EXPECT_EQ(secrets.mainThreadCalls, 0);
    // Watching ends here because the test itself writes to the store from this thread further
    // down.
    secrets.watchMainThread = false;

    // Nothing stored at all: the wipe still completes.
    lock.setIsLocked(false);
    lock.wipeAll(services->clipboard.get(), services->shelf.get());
    EXPECT_TRUE(lock.isLocked());
    // The message was empty before this wipe, so it cannot mark the end and a fixed wait takes its
    // place.
    QTest::qWait(50);
    EXPECT_TRUE(lock.lastError().isEmpty());

    // Deletions the store refuses are named, in the order of the wipe.
    struct Case {
        QStringList refused;
        QString error;
    } cases[] = {
        {{clipboardKey.first}, QStringLiteral("No se pudo borrar la clave del historial del portapapeles.")},
        {{kFaceService}, QStringLiteral("No se pudo borrar tu cara guardada.")},
        {{clipboardKey.first, kFaceService},
         QStringLiteral("No se pudo borrar la clave del historial del portapapeles ni tu cara guardada.")},
    };
    for (const Case &c : cases) {
        secrets.refusedRemovals = QSet<QString>(c.refused.begin(), c.refused.end());
        // Both entries are written again in each round, since the round before deleted those it
        // was not refused.
        secrets.write(clipboardKey.first, clipboardKey.second, QByteArray(32, 'k'));
        secrets.write(kFaceService, kFaceAccount, FaceTemplate{{printOf(0.5f).encode()}, 0.4f}.toJson());
        lock.setHasFace(true);
        // The marker works the other way round here: the message starts empty, and the wait ends
        // when it is filled.
        lock.setLastError({});
        lock.wipeAll(services->clipboard.get(), services->shelf.get());
        EXPECT_TRUE(test::waitUntil([&] { return !lock.lastError().isEmpty(); })) << c.error.toStdString();
        EXPECT_EQ(lock.lastError(), c.error);
        // The flag follows the store: false in the first case, where the template went, and true
        // in the other two, where its removal was refused.
        EXPECT_EQ(lock.hasFace(), c.refused.contains(kFaceService)) << c.error.toStdString();
    }
}

TEST(FaceTemplate, StoredFormAndDistances)
{
    test::MemorySecretStore secrets;
    const FaceTemplate first{{printOf(0.2f).encode(), printOf(0.6f).encode()}, 0.3f};
    const FaceTemplate second{{printOf(0.9f).encode()}, 0.25f};
    ASSERT_TRUE(first.save(secrets));
    ASSERT_TRUE(second.save(secrets));
    EXPECT_EQ(secrets.items.size(), 1);
    EXPECT_EQ(FaceTemplate::load(secrets), second);

    // The stored JSON: exactly "samples" (base64 texts) and "threshold".
    const auto json = QJsonDocument::fromJson(secrets.items.value({kFaceService, kFaceAccount})).object();
    EXPECT_EQ(json.keys(), (QStringList{QStringLiteral("samples"), QStringLiteral("threshold")}));
    EXPECT_EQ(QByteArray::fromBase64(json.value(QStringLiteral("samples")).toArray().at(0).toString().toLatin1()),
              printOf(0.9f).encode());

    // In turn: both fields missing, samples given as text instead of an array, a sample that is
    // not base64, and JSON that breaks off.
    for (const QByteArray &bad : {QByteArray("{}"), QByteArray(R"({"samples":"x","threshold":1})"),
                                  QByteArray(R"({"samples":["@@"],"threshold":1})"), QByteArray("[")}) {
        secrets.items.insert({kFaceService, kFaceAccount}, bad);
        EXPECT_FALSE(FaceTemplate::load(secrets)) << bad.toStdString();
    }

    // One undecodable sample of six is skipped; an undecodable probe gives nothing.
    FaceTemplate six;
    for (float f : {0.1f, 0.2f, 0.3f, 0.4f, 0.5f})
        six.samples.append(printOf(f).encode());
    // The list becomes 0.1, 0.2, garbage, 0.3, 0.4, 0.5. The five distances close the gap, so
    // entry 1 belongs to 0.2 and entry 4 to 0.5, and an index past a skipped sample no longer
    // matches its place in `samples`.
    six.samples.insert(2, QByteArray("garbage"));
    const std::vector<float> distances = six.distances(printOf(0.1f).encode());
    ASSERT_EQ(distances.size(), 5u);
    EXPECT_FLOAT_EQ(distances[0], 0.0f);
    EXPECT_GT(distances[4], distances[1]) << "the order of the samples is kept";
    // An empty list means that nothing was compared, which is not the same as a distance of 0.
    EXPECT_TRUE(six.distances(QByteArray("VLBP")).empty());
}
