// Peers on a bus that answer or signal with types other than the ones they should: each
// reader of another process's values reads them through DBusValue, so a wrong type is
// missing, never a crash, and an array is read only up to its count.
#include "platform/dbus_value.h"
#include "platform/linux/dbus/desktop_picture_backends.h"
#include "platform/linux/dbus/logind_session_events.h"
#include "platform/linux/dbus/secret_service_store.h"
#include "platform/linux/dbus/upower_power_source.h"

#include "private_bus.h"
#include "qt_messages.h"
#include "support/dbus_shapes.h"
#include "wait.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

using namespace velta;

namespace {

using test::NumberAndMap;
using test::OneText;
using test::PathStringMaps;
using test::StringMap;
using test::TwoTexts;

// QtDBus can put a custom type on the wire only once it is registered, so each test calls this
// before it sends any of the shapes.
void registerShapes()
{
    test::registerDBusShapes();
}

// An a{ss}, which differs from the a{sv} of a property map only in the type of its values. That
// makes it the wrong answer closest to the right one.
QVariant stringMap()
{
    return QVariant::fromValue(StringMap{{QStringLiteral("UID"), QStringLiteral("x")}, {QStringLiteral("Active"), QStringLiteral("no")}});
}

// Wraps `inner` in `depth` nested D-Bus variants: 0 returns it unchanged, 1 gives v holding it, 2
// gives v holding v holding it.
QVariant deepVariant(int depth, const QVariant &inner)
{
    QVariant v = inner;
    for (int i = 0; i < depth; ++i)
        v = QVariant::fromValue(QDBusVariant(v));
    return v;
}

// A peer whose every method answers what `answer` gives for it (no reply when it gives
// nothing); it records the members called.
class Peer : public QDBusVirtualObject {
public:
    explicit Peer(QDBusConnection bus)
        : m_bus(std::move(bus))
    {
    }
    QString introspect(const QString &) const override { return {}; }
    // Returning true tells QtDBus the message is dealt with, even when no reply was sent; with
    // false it would answer the caller with an error of its own. An unset `answer` counts as no
    // reply, which suits peers that only emit signals.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override
    {
        // Recorded before the answer is worked out, so calls left unanswered are listed too.
        calls << message.member();
        const std::optional<QVariantList> reply = answer ? answer(message) : std::nullopt;
        if (reply) {
            QDBusMessage r = message.createReply();
            // The reply's signature follows from the types of these arguments, so a wrong type
            // here is a wrong type on the wire.
            r.setArguments(*reply);
            m_bus.send(r);
        }
        return true;
    }
    // Sent from the peer's own connection, the one that owns the service name, so a receiver that
    // matches on the sender accepts it. Nothing needs to be registered at `path`.
    void emitSignal(const QString &path, const QString &interface, const QString &name, const QVariantList &args)
    {
        QDBusMessage signal = QDBusMessage::createSignal(path, interface, name);
        signal.setArguments(args);
        m_bus.send(signal);
    }
    bool publish(const QString &service)
    {
        // SubPath lets this one object answer for every path below the root. The name is requested
        // last, and only if the object could be registered.
        return m_bus.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath) && m_bus.registerService(service);
    }

    std::function<std::optional<QVariantList>(const QDBusMessage &)> answer;
    QStringList calls;

private:
    QDBusConnection m_bus;
};

// --- the gate itself ---------------------------------------------------------------

// The peer's answer to Give, with this thread's loop running meanwhile (the peer answers
// from it).
QDBusMessage ask(QDBusConnection bus)
{
    // A blocking call would stop this thread's loop, and with it the peer that has to answer, so
    // the call is asynchronous.
    QDBusPendingCall call = bus.asyncCall(QDBusMessage::createMethodCall(
        QStringLiteral("org.example.Peer"), QStringLiteral("/"), QStringLiteral("org.example.Peer"), QStringLiteral("Give")));
    EXPECT_TRUE(test::waitUntil([&] { return call.isFinished(); }));
    // If the wait ran out, this is an invalid message rather than a reply, which callers notice by
    // checking its type.
    return call.reply();
}

struct GateCase {
    const char *name;
    QVariant sent; // the single argument of the answer
    // True when the reader did the right thing, which in many cases means that it refused the
    // value.
    std::function<bool(const DBusValue &)> readAsExpected;
};

TEST(DBusValue, ReadsOnlyTheTypeAskedForAndNoMoreThanTheCount)
{
    registerShapes();
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    QDBusConnection other = bus.newConnection(QStringLiteral("peer"));
    Peer peer(other);
    ASSERT_TRUE(peer.publish(QStringLiteral("org.example.Peer")));
    QVariant next;
    // Captures `next` by reference, so one handler serves every case: the loop changes the value
    // before each question.
    peer.answer = [&](const QDBusMessage &) { return std::optional<QVariantList>({next}); };

    QVariantMap hundred;
    for (int i = 0; i < 100; ++i)
        hundred.insert(QString::number(i), i);
    QList<QDBusObjectPath> paths;
    for (int i = 0; i < 5; ++i)
        paths.append(QDBusObjectPath(QStringLiteral("/p/%1").arg(i)));
    // Each name gives the type sent and, where it differs, the type asked for. Arrays and maps
    // longer than their count are cut: 5 paths read with 3 give the first three in order, and 100
    // properties read with 10 give 10. Bytes are refused instead: 100 of them give nothing with a
    // cap of 99 and are read with 100. A wrong element type gives no value at all, even where the
    // outer container matches.
    const GateCase cases[] = {
        {"a{sv} as properties", QVariantMap{{QStringLiteral("k"), QStringLiteral("v")}},
         [](const DBusValue &v) { return v.properties(10)->value(QStringLiteral("k")).text() == QStringLiteral("v"); }},
        {"a{ss} as properties", stringMap(), [](const DBusValue &v) { return !v.properties(10); }},
        {"a{ss} as a{oa{sa{sv}}}", stringMap(), [](const DBusValue &v) { return !v.entries(u"a{oa{sa{sv}}}", 10); }},
        {"a{oa{ss}} as a{oa{sa{sv}}}",
         QVariant::fromValue(PathStringMaps{{QDBusObjectPath(QStringLiteral("/s")), {{QStringLiteral("a"), QStringLiteral("b")}}}}),
         [](const DBusValue &v) { return !v.entries(u"a{oa{sa{sv}}}", 10); }},
        {"ai as a{oa{sa{sv}}}", QVariant::fromValue(QList<int>{1, 2}), [](const DBusValue &v) { return !v.entries(u"a{oa{sa{sv}}}", 10); }},
        {"ai as object paths", QVariant::fromValue(QList<int>{1, 2, 3}), [](const DBusValue &v) { return !v.objectPaths(10); }},
        {"a{ss} as object paths", stringMap(), [](const DBusValue &v) { return !v.objectPaths(10); }},
        {"ao cut at its count", QVariant::fromValue(paths),
         [](const DBusValue &v) { return v.objectPaths(3) == QStringList{QStringLiteral("/p/0"), QStringLiteral("/p/1"), QStringLiteral("/p/2")}; }},
        {"a map read up to its count", hundred, [](const DBusValue &v) { return v.properties(10)->size() == 10; }},
        {"as cut at its count", QStringList(50, QStringLiteral("x")), [](const DBusValue &v) { return v.texts(4)->size() == 4; }},
        {"a(ss) as a(sa{sv})", QVariant::fromValue(QList<TwoTexts>{{QStringLiteral("a"), QStringLiteral("b")}}),
         [](const DBusValue &v) { return !v.items(u"a(sa{sv})", 10); }},
        {"a(s) as a(sa{sv})", QVariant::fromValue(QList<OneText>{{QStringLiteral("a")}}),
         [](const DBusValue &v) { return !v.items(u"a(sa{sv})", 10); }},
        {"a(ia{sv}) as a(sa{sv})", QVariant::fromValue(QList<NumberAndMap>{{1, {}}}),
         [](const DBusValue &v) { return !v.items(u"a(sa{sv})", 10); }},
        {"a text in thirty variants", deepVariant(30, QStringLiteral("x")), [](const DBusValue &v) { return !v.variant().text(); }},
        {"a text in one variant", deepVariant(1, QStringLiteral("x")), [](const DBusValue &v) { return v.variant().text() == QStringLiteral("x"); }},
        {"NaN as a number", deepVariant(1, std::numeric_limits<double>::quiet_NaN()), [](const DBusValue &v) { return !v.variant().number(); }},
        {"a text as a number", deepVariant(1, QStringLiteral("7")), [](const DBusValue &v) { return !v.variant().number(); }},
        {"a text as a flag", QStringLiteral("true"), [](const DBusValue &v) { return !v.boolean(); }},
        {"an array of bytes over its cap", QByteArray(100, 'x'), [](const DBusValue &v) { return !v.bytes(99) && v.bytes(100); }},
    };
    for (const GateCase &c : cases) {
        SCOPED_TRACE(c.name);
        next = c.sent;
        const QDBusMessage reply = ask(bus.connection());
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
        // The reply's own signature is passed as the expected one, so this step lets every type
        // through and the refusal has to come from the reader under test.
        const auto args = DBusValue::arguments(reply, reply.signature(), "a test value");
        ASSERT_TRUE(args && args->size() == 1);
        EXPECT_TRUE(c.readAsExpected(args->at(0)));
    }

    // A message of another signature has no arguments at all.
    peer.answer = [](const QDBusMessage &) {
        // Sends ai twice, so the number of arguments matches the aoao asked for below and only the
        // element type differs.
        return std::optional<QVariantList>({QVariant::fromValue(QList<int>{1}), QVariant::fromValue(QList<int>{2})});
    };
    const QDBusMessage reply = ask(bus.connection());
    EXPECT_FALSE(DBusValue::arguments(reply, u"aoao", "a test value"));
    // The shorthand for a single argument reports the same mismatch as a missing value instead of
    // an empty optional.
    EXPECT_TRUE(DBusValue::first(reply, u"aoao", "a test value").isMissing());
}

// --- UPower, logind and the screen savers -----------------------------------------

const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// Also tells the peer which object is being asked, since it answers for both the display device
// and the UPower daemon.
const QString kUPowerDisplayDevice = QStringLiteral("/org/freedesktop/UPower/devices/DisplayDevice");

// Feeds wrong types first through the answer to GetAll and then through signals, and ends with
// good signals to show that the source still listens after refusing the bad ones.
TEST(DBusWrongTypes, UPowerPropertiesOfAnotherTypeAreMissing)
{
    registerShapes();
    test::PrivateBus system;
    ASSERT_TRUE(system.isRunning());
    Peer upower(system.newConnection(QStringLiteral("upower")));
    // Captured by reference, so clearing it later turns the same peer into one that answers
    // correctly.
    bool wrongGetAll = true;
    upower.answer = [&](const QDBusMessage &m) -> std::optional<QVariantList> {
        if (wrongGetAll)
            return QVariantList{stringMap()};
        if (m.path() == kUPowerDisplayDevice)
            return QVariantList{QVariantMap{{QStringLiteral("Type"), 2u}, {QStringLiteral("IsPresent"), true},
                                            {QStringLiteral("Percentage"), 50.0}, {QStringLiteral("State"), 2u}}};
        return QVariantList{QVariantMap{{QStringLiteral("OnBattery"), true}}};
    };
    ASSERT_TRUE(upower.publish(QStringLiteral("org.freedesktop.UPower")));

    // Before start: GetAll answers a{ss}.
    UPowerPowerSource source(system.connection());
    QSignalSpy changed(&source, &PowerSource::changed);
    source.start();
    // The source announces a change even though nothing could be read, so the signal marks the end
    // of the first attempt and read() can then be checked as empty.
    ASSERT_TRUE(test::waitUntil([&] { return changed.count() > 0; }));
    EXPECT_FALSE(source.read());

    // While running: PropertiesChanged with a{ss}, then a good one that still counts.
    wrongGetAll = false;
    // The arguments are the interface, the changed properties and the invalidated names. The
    // middle one is a{ss} here, so the whole signature is sa{ss}as instead of sa{sv}as.
    upower.emitSignal(kUPowerDisplayDevice, kPropertiesInterface, QStringLiteral("PropertiesChanged"),
                      {QStringLiteral("org.freedesktop.UPower.Device"), stringMap(), QStringList()});
    upower.emitSignal(kUPowerDisplayDevice, kPropertiesInterface, QStringLiteral("PropertiesChanged"),
                      {QStringLiteral("org.freedesktop.UPower.Device"),
                       QVariantMap{{QStringLiteral("Type"), 2u}, {QStringLiteral("IsPresent"), true},
                                   {QStringLiteral("Percentage"), 40.0}, {QStringLiteral("State"), 1u}}, QStringList()});
    // The mistake sits one level deeper here: the outer map is a proper a{sv}, so the message
    // signature is right, but the value of OnBattery is a map instead of a flag.
    upower.emitSignal(QStringLiteral("/org/freedesktop/UPower"), kPropertiesInterface, QStringLiteral("PropertiesChanged"),
                      {QStringLiteral("org.freedesktop.UPower"), QVariantMap{{QStringLiteral("OnBattery"), stringMap()}}, QStringList()});
    upower.emitSignal(QStringLiteral("/org/freedesktop/UPower"), kPropertiesInterface, QStringLiteral("PropertiesChanged"),
                      {QStringLiteral("org.freedesktop.UPower"), QVariantMap{{QStringLiteral("OnBattery"), false}}, QStringList()});
    // Tests that there is a reading before looking into it, because read() may still be empty on
    // the first passes.
    EXPECT_TRUE(test::waitUntil([&] { return source.read() && source.read()->level == 40; }));
    EXPECT_TRUE(source.read()->charging);
}

// Covers three events fed from two buses: switching away and sleep from logind on the system bus,
// and locking from two screen savers on the session bus. Each event gets wrong shapes before a
// right one.
TEST(DBusWrongTypes, SessionSignalsOfAnotherTypeAreIgnoredAndTheNextGoodOneCounts)
{
    registerShapes();
    test::PrivateBus system;
    test::PrivateBus session;
    ASSERT_TRUE(system.isRunning() && session.isRunning());
    const QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");
    Peer logind(system.newConnection(QStringLiteral("logind")));
    // Answers every method with the session's path, GetSessionByPID among them. The session
    // signals below are emitted from that same path.
    logind.answer = [&](const QDBusMessage &) {
        return std::optional<QVariantList>({QVariant::fromValue(QDBusObjectPath(sessionPath))});
    };
    ASSERT_TRUE(logind.publish(QStringLiteral("org.freedesktop.login1")));
    Peer gnome(session.newConnection(QStringLiteral("gnome")));
    ASSERT_TRUE(gnome.publish(QStringLiteral("org.gnome.ScreenSaver")));
    Peer freedesktop(session.newConnection(QStringLiteral("freedesktop")));
    ASSERT_TRUE(freedesktop.publish(QStringLiteral("org.freedesktop.ScreenSaver")));

    LogindSessionEvents events(system.connection(), session.connection());
    QSignalSpy locked(&events, &SessionEvents::screenLocked);
    QSignalSpy sleeping(&events, &SessionEvents::goingToSleep);
    QSignalSpy away(&events, &SessionEvents::sessionSwitchedAway);
    ASSERT_TRUE(test::waitUntil([&] { return logind.calls.contains(QStringLiteral("GetSessionByPID")); }));
    // The recorded call shows only that the question arrived; the answer carrying the session path
    // still has to travel back before signals from that path can be matched.
    test::roundTrip(system.connection());

    const QString login = QStringLiteral("/org/freedesktop/login1");
    const QString manager = QStringLiteral("org.freedesktop.login1.Manager");
    const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
    // Each wrong shape first, then the right one: only the right ones count.
    ASSERT_TRUE(test::waitUntil([&] {
        logind.emitSignal(sessionPath, kPropertiesInterface, QStringLiteral("PropertiesChanged"), {sessionInterface, stringMap(), QStringList()});
        logind.emitSignal(sessionPath, kPropertiesInterface, QStringLiteral("PropertiesChanged"),
                          {sessionInterface, QVariantMap{{QStringLiteral("Active"), QStringLiteral("no")}}, QStringList()});
        logind.emitSignal(sessionPath, kPropertiesInterface, QStringLiteral("PropertiesChanged"),
                          {sessionInterface, QVariantMap{{QStringLiteral("Active"), false}}, QStringList()});
        test::roundTrip(system.connection());
        return away.count() > 0;
    }));
    logind.emitSignal(login, manager, QStringLiteral("PrepareForSleep"), {stringMap()});
    // Signals from one connection arrive in the order they were sent, so the wrong one has been
    // delivered by the time this one is.
    logind.emitSignal(login, manager, QStringLiteral("PrepareForSleep"), {true});
    EXPECT_TRUE(test::waitUntil([&] { return sleeping.count() == 1; }));

    gnome.emitSignal(QStringLiteral("/org/gnome/ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver"),
                     QStringLiteral("ActiveChanged"), {stringMap()});
    // An ai where a flag belongs, from the second screen saver, so that both services are seen
    // sending a wrong type.
    freedesktop.emitSignal(QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver"),
                           QStringLiteral("ActiveChanged"), {QVariant::fromValue(QList<int>{1})});
    gnome.emitSignal(QStringLiteral("/org/gnome/ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver"),
                     QStringLiteral("ActiveChanged"), {true});
    EXPECT_TRUE(test::waitUntil([&] { return locked.count() == 1; }));
    test::roundTrip(session.connection());
    // Nothing sent on either bus since the switch may have been taken for another one.
    EXPECT_EQ(away.count(), 1);
}

// --- the wallpaper portal ------------------------------------------------------------

TEST(DBusWrongTypes, AWallpaperPortalResponseOfAnotherTypeIsARefusal)
{
    registerShapes();
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    QDBusConnection desktop = bus.newConnection(QStringLiteral("portal"));
    Peer portal(desktop);
    QVariantList response;
    // Plays the portal's two-step exchange: the call returns the path of a request object at once,
    // and the outcome follows as a Response signal from that path.
    portal.answer = [&](const QDBusMessage &m) -> std::optional<QVariantList> {
        const QString token = qdbus_cast<QVariantMap>(m.arguments().value(2)).value(QStringLiteral("handle_token")).toString();
        // The caller can work out the request path beforehand from its unique bus name and its
        // token: the colon is dropped and dots become underscores. With sender ":1.42" and token
        // "t1" the path ends in "/request/1_42/t1".
        QString sender = m.service().mid(1);
        sender.replace(u'.', u'_');
        const QString request = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
        // Delayed by 10 ms so that the method's reply leaves before the signal. `response` is
        // copied, so the signal carries the shape current at the time of the call, and using the
        // portal as context drops the timer if the portal is gone.
        QTimer::singleShot(10, &portal, [&portal, request, response] {
            portal.emitSignal(request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"), response);
        });
        return QVariantList{QVariant::fromValue(QDBusObjectPath(request))};
    };
    ASSERT_TRUE(portal.publish(QStringLiteral("org.freedesktop.portal.Desktop")));
    auto backend = portalDesktopPicture(bus.connection());
    const int screens = int(QGuiApplication::screens().size());
    // A proper Response is a number and an a{sv}. These are a number with an a{ss}, a map with no
    // number before it, and a text "0" in place of the number 0.
    const QVariantList shapes[] = {{0u, stringMap()}, {stringMap()}, {QStringLiteral("0"), QVariantMap()}};
    for (const QVariantList &shape : shapes) {
        response = shape;
        // The outer optional says whether the callback has run and the inner one holds what it was
        // given, so an empty result is not confused with no result yet.
        std::optional<std::optional<int>> answered;
        backend->set(QStringLiteral("/pictures/a.jpg"), QGuiApplication::screens(), [&](std::optional<int> r) { answered = r; });
        ASSERT_TRUE(test::waitUntil([&] { return answered.has_value(); }));
        // A wrong shape counts as failure on every screen, even the first one, whose code is the
        // same 0 as in the good response below.
        EXPECT_EQ(*answered, screens);
    }
    response = {0u, QVariantMap()};
    std::optional<std::optional<int>> answered;
    backend->set(QStringLiteral("/pictures/a.jpg"), QGuiApplication::screens(), [&](std::optional<int> r) { answered = r; });
    ASSERT_TRUE(test::waitUntil([&] { return answered.has_value(); }));
    // The control: with the same peer and request but the right types, no screen is reported as
    // failed.
    EXPECT_EQ(*answered, 0);
}

// --- the Secret Service --------------------------------------------------------------

struct KeyringCase {
    const char *name;
    QVariantList searchItems;
    // Left empty where the search answer is already wrong, which also marks the cases not expected
    // to get as far as GetSecrets.
    QVariantList getSecrets;
};

// Breaks one answer of the exchange at a time and expects the store to report the secret as
// unavailable, whichever step went wrong.
TEST(DBusWrongTypes, AKeyringAnsweringOtherTypesLeavesTheSecretUnavailable)
{
    registerShapes();
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    Peer keyring(bus.newConnection(QStringLiteral("keyring")));
    const QDBusObjectPath item(QStringLiteral("/org/freedesktop/secrets/collection/login/1"));
    // SearchItems answers with two lists of paths, the unlocked items and the locked ones. Here
    // one unlocked item is found, so the store goes on to ask for its secret.
    const QVariantList goodSearch{QVariant::fromValue(QList<QDBusObjectPath>{item}), QVariant::fromValue(QList<QDBusObjectPath>{})};
    // The first three cases spoil the search, with wrong element types, maps in place of lists, or
    // one list where two belong. The other three give a good search and spoil the secrets.
    const KeyringCase cases[] = {
        {"SearchItems (ai, ai)", {QVariant::fromValue(QList<int>(1000, 7)), QVariant::fromValue(QList<int>(1000, 7))}, {}},
        {"SearchItems (a{ss}, a{ss})", {stringMap(), stringMap()}, {}},
        {"SearchItems (ao)", {QVariant::fromValue(QList<QDBusObjectPath>{item})}, {}},
        {"GetSecrets a{ss}", goodSearch, {stringMap()}},
        {"GetSecrets a{oa{ss}}", goodSearch,
         {QVariant::fromValue(PathStringMaps{{item, {{QStringLiteral("a"), QStringLiteral("b")}}}})}},
        {"GetSecrets ai", goodSearch, {QVariant::fromValue(QList<int>{1, 2})}},
    };
    // The handler reads the running case through this pointer, so it must be set before the store
    // makes a call that uses it; the loop does so before it starts the reader thread.
    const KeyringCase *current = nullptr;
    keyring.answer = [&](const QDBusMessage &m) -> std::optional<QVariantList> {
        if (m.member() == QStringLiteral("SearchItems"))
            return current->searchItems;
        // Right in type, a variant and an object path, so that in the GetSecrets cases the wrong
        // types come from the secrets themselves.
        if (m.member() == QStringLiteral("OpenSession"))
            return QVariantList{QVariant::fromValue(QDBusVariant(QByteArray(1, '\x02'))),
                                QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/session/1")))};
        if (m.member() == QStringLiteral("GetSecrets"))
            return current->getSecrets;
        // Any other method gets an empty reply rather than silence, which would leave the store
        // waiting.
        return QVariantList{};
    };
    ASSERT_TRUE(keyring.publish(QStringLiteral("org.freedesktop.secrets")));
    SecretServiceStore store(bus.newConnection(QStringLiteral("store")).name());
    const test::ExpectedQtWarning refused(QStringLiteral("unexpected answer to"));
    for (const KeyringCase &c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        keyring.calls.clear();
        // The store blocks on the keyring, which answers from this thread's loop.
        SecretRead read;
        std::atomic<bool> done = false;
        // Reading on this thread would block the loop that the keyring answers from, and the two
        // would wait for each other. `read` is written before `done` is set, and this thread looks
        // at it only after joining.
        std::thread reader([&] {
            read = store.read(QStringLiteral("Velta"), QStringLiteral("face"));
            done = true;
        });
        const bool finished = test::waitUntil([&] { return done.load(); }, 60000);
        // Joined before the assertion, because a failed ASSERT returns from the test, and
        // destroying a std::thread that is still joinable ends the whole program.
        reader.join();
        ASSERT_TRUE(finished);
        EXPECT_EQ(read.status, SecretRead::Status::unavailable);
        if (!c.getSecrets.isEmpty()) {
            // Shows that the search was accepted and the refusal came from the secrets; without
            // this check an earlier failure would give the same status and the case would prove
            // nothing.
            EXPECT_TRUE(keyring.calls.contains(QStringLiteral("GetSecrets")));
        }
    }
}

} // namespace
