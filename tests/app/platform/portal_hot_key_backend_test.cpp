/*
 * Drives the portal hot key backend against a fake GlobalShortcuts portal on a private bus, with a
 * fake key grab as its fallback. The backend first creates a session and then binds the shortcut;
 * the fake records both calls and answers each one twice, with a reply at once and a Response
 * signal later. Its fields choose that answer, so they have to be set before the shortcut is
 * registered. The tests then check which route is in force by pressing the grab or sending an
 * activation, and counting the presses that arrive.
 */
#include "platform/linux/dbus/portal_hot_key_backend.h"

#include "private_bus.h"
#include "support/dbus_shapes.h"
#include "support/fake_hot_key_backend.h"
#include "wait.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace velta;

namespace {

// One entry of the a(sa{sv}) the portal answers BindShortcuts with.
struct BoundShortcutEntry {
    QString id;
    QVariantMap properties;
};

// Writes the (sa{sv}) structure; the order of the fields is the wire format and must match the
// reading operator.
QDBusArgument &operator<<(QDBusArgument &argument, const BoundShortcutEntry &entry)
{
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, BoundShortcutEntry &entry)
{
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

} // namespace

// The macro specialises a template of Qt's, so it has to stand at global scope; that is why the
// unnamed namespace closes and opens again around it.
Q_DECLARE_METATYPE(BoundShortcutEntry)

namespace {

// The desktop's GlobalShortcuts portal as KDE's backend answers it: each call returns a
// request path and answers on it with a Response signal.
class FakeShortcutsPortal : public QDBusVirtualObject {
public:
    explicit FakeShortcutsPortal(QDBusConnection bus)
        : m_bus(std::move(bus))
    {
        // Both the entry and its list need registering before QtDBus can marshal the list inside a
        // variant.
        qDBusRegisterMetaType<BoundShortcutEntry>();
        qDBusRegisterMetaType<QList<BoundShortcutEntry>>();
    }

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override
    {
        // Returning false leaves the message unhandled, and QtDBus answers it with an error.
        if (message.interface() != QStringLiteral("org.freedesktop.portal.GlobalShortcuts"))
            return false;
        calls << message.member();
        // The options map is the last argument of both calls, whatever comes before it.
        const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().constLast());
        // The request path is built from the caller's unique name without its colon and with dots
        // replaced: ":1.42" with the token "t" gives ".../request/1_42/t". The client can work out
        // the same path and listen on it before it calls.
        QString sender = message.service().mid(1);
        sender.replace(u'.', u'_');
        const QString request = QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + u'/' +
                                options.value(QStringLiteral("handle_token")).toString();
        m_bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        QVariantMap results;
        if (message.member() == QStringLiteral("CreateSession")) {
            results.insert(QStringLiteral("session_handle"), session);
        } else if (message.member() == QStringLiteral("BindShortcuts")) {
            // KDE answers an empty list until its user accepts the shortcut.
            QList<BoundShortcutEntry> given;
            if (bindAnswer == BindAnswer::bound)
                given.append({PortalHotKeyBackend::shortcutId,
                              {{QStringLiteral("trigger_description"), QStringLiteral("Alt+Space")}}});
            // A refusal leaves the list out altogether, even when shortcutsAs is set, while an
            // empty answer sends a list with no entries.
            if (bindAnswer != BindAnswer::refused)
                results.insert(QStringLiteral("shortcuts"), shortcutsAs.isValid() ? shortcutsAs : QVariant::fromValue(given));
            // Unpacks the requested shortcuts by hand, noting each as its id, a space and its
            // preferred trigger. Each begin call needs its matching end for the cursor to move on
            // to the next entry.
            const QDBusArgument shortcuts = message.arguments().at(1).value<QDBusArgument>();
            shortcuts.beginArray();
            while (!shortcuts.atEnd()) {
                QString id;
                QVariantMap properties;
                shortcuts.beginStructure();
                shortcuts >> id >> properties;
                shortcuts.endStructure();
                bound << id + u' ' + properties.value(QStringLiteral("preferred_trigger")).toString();
            }
            shortcuts.endArray();
        }
        QDBusMessage response = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"),
                                                           QStringLiteral("Response"));
        // Response code 1 is sent only for a refused BindShortcuts; CreateSession still succeeds
        // with 0, so the backend gets as far as binding.
        response.setArguments({uint(bindAnswer == BindAnswer::refused && message.member() == QStringLiteral("BindShortcuts") ? 1 : 0),
                               results});
        // Replaces the whole argument list, code included, so a test can also change the signature
        // of the signal.
        if (message.member() == QStringLiteral("CreateSession") && !createResponseAs.isEmpty())
            response.setArguments(createResponseAs);
        // The answer comes after the reply, as the portal's does.
        QTimer::singleShot(10, [this, response]() mutable {
            m_bus.send(response);
            ++responses;
        });
        return true;
    }

    // Sends the signal for whatever id is given, bound or not, so tests can also imitate another
    // shortcut's press.
    void activate(const QString &id)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.GlobalShortcuts"),
                                                         QStringLiteral("Activated"));
        signal.setArguments({QVariant::fromValue(QDBusObjectPath(session)), id, quint64(1), QVariantMap()});
        m_bus.send(signal);
    }

    // Has to be a valid object path: it goes out as plain text in CreateSession's results but as
    // an object path in Activated.
    QString session = QStringLiteral("/org/freedesktop/portal/desktop/session/1/velta");
    enum class BindAnswer { bound, empty, refused };
    BindAnswer bindAnswer = BindAnswer::bound;
    QStringList calls;
    QStringList bound;
    QVariant shortcutsAs;          // when set, sent as the bound shortcuts instead (any D-Bus type)
    QVariantList createResponseAs; // when set, CreateSession's Response instead
    int responses = 0;

private:
    QDBusConnection m_bus;
};

// Members are built in order and destroyed in reverse: the portal needs the desktop connection,
// which needs the bus, and the backend goes before all of them. The grab pointer is only borrowed,
// since the backend owns the fallback, and it is null until registerShortcut() has run.
struct PortalFixture {
    test::PrivateBus bus;
    QDBusConnection desktop = bus.newConnection(QStringLiteral("desktop"));
    FakeShortcutsPortal portal{desktop};

    test::FakeHotKeyBackend *grab = nullptr;
    std::unique_ptr<PortalHotKeyBackend> backend;
    int presses = 0;

    // The default shortcut registered through the portal, over a fake key grab.
    bool registerShortcut()
    {
        auto fallback = std::make_unique<test::FakeHotKeyBackend>();
        grab = fallback.get();
        backend = std::make_unique<PortalHotKeyBackend>(bus.connection(), std::move(fallback));
        return backend->registerHotKey(ShortcutCombo::defaultCombo(), [this] { ++presses; });
    }

    // The object goes up before the name, so the first call to the name finds it.
    bool publish()
    {
        return desktop.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal) &&
               desktop.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }
};

} // namespace

TEST(PortalHotKeyBackend, TheDesktopBindsTheShortcutAndDeliversItsPresses)
{
    PortalFixture f;
    ASSERT_TRUE(f.bus.isRunning());
    ASSERT_TRUE(f.publish());
    ASSERT_TRUE(f.registerShortcut());

    ASSERT_TRUE(test::waitUntil([&] { return f.backend->isBound(); }));
    EXPECT_EQ(f.portal.calls, QStringList({QStringLiteral("CreateSession"), QStringLiteral("BindShortcuts")}));
    EXPECT_EQ(f.portal.bound, QStringList{PortalHotKeyBackend::shortcutId + QStringLiteral(" ALT+space")});
    EXPECT_FALSE(f.grab->registered) << "the key grab is let go once the desktop delivers the shortcut";
    EXPECT_TRUE(f.backend->reach().contains(QStringLiteral("portal")));

    // The foreign id is sent first on the same connection, so it has been delivered by the time
    // our own press is counted. The wait after that would reveal a late second press.
    f.portal.activate(QStringLiteral("otro-atajo"));
    f.portal.activate(PortalHotKeyBackend::shortcutId);
    EXPECT_TRUE(test::waitUntil([&] { return f.presses == 1; }));
    QTest::qWait(100);
    EXPECT_EQ(f.presses, 1) << "only our shortcut's activation counts";
}

TEST(PortalHotKeyBackend, WithoutAPortalOrABindingTheKeyGrabStands)
{
    using Answer = FakeShortcutsPortal::BindAnswer;
    struct Case {
        const char *name;
        bool portal;
        Answer answer;
    };
    for (const Case &c : {Case{"no portal", false, Answer::refused}, Case{"the portal refuses", true, Answer::refused},
                          Case{"the portal binds nothing", true, Answer::empty}}) {
        SCOPED_TRACE(c.name);
        PortalFixture f;
        ASSERT_TRUE(f.bus.isRunning());
        f.portal.bindAnswer = c.answer;
        // True whenever the portal is published, so it also covers the case that answers with
        // success and an empty list.
        const bool portalRefuses = c.portal;
        if (portalRefuses) {
            ASSERT_TRUE(f.publish());
        }
        ASSERT_TRUE(f.registerShortcut());
        if (portalRefuses) {
            // Two calls mean BindShortcuts has been asked, not answered: its Response leaves 10 ms
            // later, and the wait below gives it time to arrive.
            ASSERT_TRUE(test::waitUntil([&] { return f.portal.calls.size() == 2; }));
        }
        QTest::qWait(200);
        EXPECT_FALSE(f.backend->isBound());
        ASSERT_TRUE(f.grab->registered);
        f.grab->press();
        EXPECT_EQ(f.presses, 1);
    }
}

namespace {

// Each case swaps one part of an answer for a value of another D-Bus type. The backend must
// neither bind nor lose the key grab, which is shown by a press on the grab still being counted.
TEST(PortalHotKeyBackend, AResponseOfOtherTypesBindsNothingAndTheKeyGrabStands)
{
    using test::NumberAndMap;
    using test::OneText;
    using test::StringMap;
    using test::TwoTexts;
    test::registerDBusShapes();
    const QString id = PortalHotKeyBackend::shortcutId;
    struct Case {
        const char *name;
        QVariant shortcuts;
        QVariantList createResponse;
    };
    const Case cases[] = {
        {"shortcuts a(ss)", QVariant::fromValue(QList<TwoTexts>{{id, QStringLiteral("x")}}), {}},
        {"shortcuts ai", QVariant::fromValue(QList<int>{1, 2}), {}},
        {"shortcuts a(ia{sv})", QVariant::fromValue(QList<NumberAndMap>{{1, {}}}), {}},
        {"shortcuts a{ss}", QVariant::fromValue(StringMap{{id, QStringLiteral("x")}}), {}},
        {"shortcuts a(s)", QVariant::fromValue(QList<OneText>{{id}}), {}},
        {"CreateSession's Response (u, a{ss})", {},
         {0u, QVariant::fromValue(StringMap{{QStringLiteral("session_handle"), QStringLiteral("/s")}})}},
        {"CreateSession's Response (s)", {}, {QStringLiteral("0")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PortalFixture f;
        ASSERT_TRUE(f.bus.isRunning());
        f.portal.shortcutsAs = c.shortcuts;
        f.portal.createResponseAs = c.createResponse;
        ASSERT_TRUE(f.publish());
        ASSERT_TRUE(f.registerShortcut());
        // Every Response sent has reached the backend, which read it.
        const int expected = c.createResponse.isEmpty() ? 2 : 1;
        ASSERT_TRUE(test::waitUntil([&] { return f.portal.responses == expected; }));
        // The counter only tells that the Response was handed to the desktop's connection, so both
        // ends of the bus are synchronised, sender first, before anything is checked.
        test::roundTrip(f.desktop);
        test::roundTrip(f.bus.connection());
        // An unreadable CreateSession answer has to stop the backend after one call; with
        // unreadable shortcuts both calls have been made.
        EXPECT_EQ(f.portal.calls.size(), expected);
        EXPECT_FALSE(f.backend->isBound());
        ASSERT_TRUE(f.grab->registered);
        f.grab->press();
        EXPECT_EQ(f.presses, 1);
    }
}

} // namespace
