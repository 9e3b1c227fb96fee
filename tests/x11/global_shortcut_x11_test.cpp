#include "platform/linux/x11/x11_hot_key_backend.h"
#include "platform/linux/x11/x11_support.h"
#include "shell/global_shortcut_manager.h"

#include "platform/linux/files/json_file_defaults.h"
#include "temp_home.h"
#include "wait.h"
#include "x11_display.h"
#include "key_grab_probe.h"
#include "qt_messages.h"

#include <QLineEdit>
#include <QProcess>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <X11/keysym.h>

#include <cstdlib>

using namespace velta;

namespace {

// Another X client holding a key combination, as a different program would.
class OtherClientGrab {
public:
    OtherClientGrab(xcb_keysym_t keysym, std::uint16_t modifiers)
    {
        m_connection = xcb_connect(nullptr, nullptr);
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(m_connection);
        xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, keysym);
        m_keycode = codes ? codes[0] : 0;
        std::free(codes);
        xcb_key_symbols_free(symbols);
        xcb_void_cookie_t cookie = xcb_grab_key_checked(m_connection, 1, m_root, modifiers, m_keycode,
                                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t *error = xcb_request_check(m_connection, cookie);
        m_ok = m_keycode != 0 && !error;
        std::free(error);
    }
    ~OtherClientGrab() { xcb_disconnect(m_connection); }
    bool ok() const { return m_ok; }

private:
    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = 0;
    xcb_keycode_t m_keycode = 0;
    bool m_ok = false;
};

class GlobalShortcutX11Test : public test::TempHomeTest {
protected:
    JsonFileDefaults defaults{JsonFileDefaults::standardFilePath()};
    int presses = 0;

    // The stored (default) shortcut grabbed, counting its presses.
    std::unique_ptr<GlobalShortcutManager> registered()
    {
        auto manager = std::make_unique<GlobalShortcutManager>(std::make_unique<X11HotKeyBackend>(), defaults);
        manager->setAction([this] { ++presses; });
        manager->set(*manager->combo());
        EXPECT_EQ(manager->error(), std::nullopt);
        return manager;
    }
};

} // namespace

TEST_F(GlobalShortcutX11Test, AltSpaceRunsTheActionAlsoWithNumLockOn)
{
    VELTA_REQUIRE_X11();
    auto manager = registered();
    EXPECT_EQ(manager->reach(), QString()) << "on X11 the grab reaches every window";

    ASSERT_TRUE(test::xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    EXPECT_TRUE(test::waitUntil([&] { return presses == 1; }));

    ASSERT_TRUE(test::xdotool({QStringLiteral("key"), QStringLiteral("Num_Lock")}));
    ASSERT_TRUE(test::xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    EXPECT_TRUE(test::waitUntil([&] { return presses == 2; }));
    ASSERT_TRUE(test::xdotool({QStringLiteral("key"), QStringLiteral("Num_Lock")}));

    // Space alone, then the shortcut: the shortcut's press, which comes after, is the only one.
    ASSERT_TRUE(test::xdotool({QStringLiteral("key"), QStringLiteral("space")}));
    ASSERT_TRUE(test::xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    EXPECT_TRUE(test::waitUntil([&] { return presses >= 3; }));
    EXPECT_EQ(presses, 3) << "space alone is not the shortcut";

    manager->disable();
    ASSERT_TRUE(test::xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    QTest::qWait(200);
    EXPECT_EQ(presses, 3) << "a disabled shortcut does nothing";
}

TEST_F(GlobalShortcutX11Test, ACombinationHeldByAnotherClientIsRefusedAndTheOldOneKeepsWorking)
{
    VELTA_REQUIRE_X11();
    OtherClientGrab other(XK_k, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1);
    ASSERT_TRUE(other.ok());

    GlobalShortcutManager manager(std::make_unique<X11HotKeyBackend>(), defaults);
    manager.setAction([&] { ++presses; });
    manager.set(ShortcutCombo::defaultCombo());
    ASSERT_EQ(manager.error(), std::nullopt);

    test::ExpectedQtWarning grab(QStringLiteral("grab refused, X error"));
    test::ExpectedQtWarning refused(QStringLiteral("shortcut refused:"));
    manager.set(ShortcutCombo{40, 0x1000 | 0x800}); // control + option + K
    EXPECT_EQ(manager.error(), GlobalShortcutManager::refusedText);
    EXPECT_TRUE(manager.error()->contains(QStringLiteral("velta --alternar")));
    EXPECT_EQ(manager.combo(), ShortcutCombo::defaultCombo());

    ASSERT_TRUE(test::xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    EXPECT_TRUE(test::waitUntil([&] { return presses == 1; })) << "the previous shortcut still works";
}

TEST_F(GlobalShortcutX11Test, EveryPressCountsWhileOneOfOurWindowsHasTheFocus)
{
    VELTA_REQUIRE_X11();
    auto manager = registered();
    ASSERT_EQ(manager->error(), std::nullopt);

    // A window of ours with a text field, as the settings window has.
    QLineEdit field;
    field.setWindowTitle(QStringLiteral("Ajustes de Velta"));
    field.resize(300, 40);
    field.show();
    field.activateWindow();
    ASSERT_TRUE(test::waitUntil([&] { return field.hasFocus() && QGuiApplication::focusWindow() != nullptr; }));
    // The X input focus itself, as a window manager gives it on a click.
    ASSERT_TRUE(test::xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(field.winId())}));

    for (int i = 1; i <= 6; ++i) {
        ASSERT_TRUE(test::xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
        EXPECT_TRUE(test::waitUntil([&] { return presses == i; })) << "press " << i << " of six";
    }
    EXPECT_EQ(field.text(), QString()) << "the shortcut's space is not typed into the field";

    // Away from our window, the next press is not lost either.
    field.hide();
    ASSERT_TRUE(test::waitUntil([&] { return QGuiApplication::focusWindow() == nullptr; }));
    ASSERT_TRUE(test::xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    EXPECT_TRUE(test::waitUntil([&] { return presses == 7; }));
}

// The press's release may never reach the grab (a Wayland surface took the keyboard, the
// compositor passed XWayland only the press): the next press still counts, while a held
// key's repeats, coming at the keyboard's pace, count once. The server's events are
// played to the backend as Qt hands them over, on the server's own clock.
TEST_F(GlobalShortcutX11Test, EveryPressCountsThoughItsReleaseNeverCameAndAHeldKeyCountsOnce)
{
    VELTA_REQUIRE_X11();
    X11HotKeyBackend backend;
    ASSERT_TRUE(backend.registerHotKey(ShortcutCombo::defaultCombo(), [&] { ++presses; }));
    xcb_connection_t *c = X11::connection();
    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(c);
    xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, XK_space);
    ASSERT_TRUE(codes);
    const xcb_keycode_t space = codes[0];
    std::free(codes);
    xcb_key_symbols_free(symbols);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto play = [&](bool press, std::uint32_t time) {
        xcb_key_press_event_t event{};
        event.response_type = press ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
        event.detail = space;
        event.root = root;
        event.event = root;
        event.state = XCB_MOD_MASK_1;
        event.time = time;
        backend.nativeEventFilter(QByteArrayLiteral("xcb_generic_event_t"), &event, nullptr);
    };

    play(true, 10000);
    EXPECT_EQ(presses, 1);
    // Held: the first repeat after the keyboard's delay, then one every 40 ms.
    play(true, 10500);
    for (std::uint32_t t = 10540; t < 12000; t += 40)
        play(true, t);
    EXPECT_EQ(presses, 1) << "a held key toggles once";
    play(false, 12010);
    play(true, 12300);
    EXPECT_EQ(presses, 2);
    // Its release never came: the presses a person makes afterwards count, each of them.
    play(true, 14300);
    EXPECT_EQ(presses, 3) << "the press after a lost release was swallowed";
    play(true, 16000);
    EXPECT_EQ(presses, 4);
    // X's millisecond clock wraps round; a repeat across the wrap is still a repeat.
    play(false, 0xFFFFFF00u);
    play(true, 0xFFFFFFF0u);
    play(true, 0x00000100u);
    EXPECT_EQ(presses, 5);
}

namespace {

// Moves the space bar's symbol to another key for the test's length, as a change of
// keyboard layout would, and puts it back.
class SpaceOnAnotherKey {
public:
    SpaceOnAnotherKey() { m_ok = xmodmap({QStringLiteral("keycode 65 = a"), QStringLiteral("keycode 200 = space")}); }
    ~SpaceOnAnotherKey() { xmodmap({QStringLiteral("keycode 200 ="), QStringLiteral("keycode 65 = space")}); }
    bool ok() const { return m_ok; }

private:
    static bool xmodmap(const QStringList &expressions)
    {
        QStringList arguments;
        for (const QString &e : expressions)
            arguments << QStringLiteral("-e") << e;
        return QProcess::execute(QStringLiteral("xmodmap"), arguments) == 0;
    }
    bool m_ok = false;
};

} // namespace

TEST_F(GlobalShortcutX11Test, AKeyboardMappingChangeGrabsTheKeyUnderItsNewCode)
{
    VELTA_REQUIRE_X11();
    auto manager = registered();
    ASSERT_TRUE(test::xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    ASSERT_TRUE(test::waitUntil([&] { return presses == 1; }));

    SpaceOnAnotherKey moved;
    ASSERT_TRUE(moved.ok());
    // Qt reads the new map as it comes; the grab follows it onto the new key.
    ASSERT_TRUE(test::waitUntil([] { return test::keyGrabbed(XK_space, XCB_MOD_MASK_1); }, 30000))
        << "the space bar's new key was never grabbed";
    ASSERT_TRUE(test::xdotool({QStringLiteral("key"), QStringLiteral("alt+space")}));
    EXPECT_TRUE(test::waitUntil([&] { return presses == 2; })) << "the press on the space bar's new key";
}
