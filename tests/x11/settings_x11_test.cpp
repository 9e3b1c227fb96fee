/*
 * Checks the general settings form against real key grabs on the X server. Both tests build the
 * services on the X11 hot key backend and give the shortcut an action before the form exists. In
 * one, openbox already holds the stored combination, so setting it fails and the form must explain
 * why; in the other, a new combination is recorded in the form and then pressed through xdotool to
 * open the island.
 */
#include "settings/forms/general_settings.h"

#include "island/island_controller.h"
#include "platform/linux/x11/x11_hot_key_backend.h"
#include "shell/global_shortcut_manager.h"
#include "settings/shortcut_recorder_view.h"
#include "support/fake_pointer.h"
#include "support/services_fixture.h"
#include "wait.h"
#include "qt_messages.h"
#include "platform/desktop_picture.h"
#include "wallpapers/animated_wallpaper_manager.h"
#include "wallpapers/wallpaper_store.h"
#include "x11_display.h"
#include "openbox_session.h"
#include "key_grab_probe.h"

#include <QAbstractButton>
#include <QLabel>
#include <QProcess>
#include <QTest>

#include <X11/keysym.h>

using namespace velta;

namespace {

class SettingsX11Test : public test::ServicesFixture {};

} // namespace

TEST_F(SettingsX11Test, UnderAWindowManagerThatOwnsAltSpaceTheFormSaysItWasRefusedAndWhatToDo)
{
    VELTA_REQUIRE_X11();
    // Comes before the shortcut is set, since X refuses a grab that another client already holds.
    // Being declared first, it is also destroyed last, after the form and the services.
    test::OpenboxSession openbox;
    ASSERT_TRUE(openbox.started()) << "openbox holds Alt+Space for its window menu";
    std::unique_ptr<Services> services = makeServices(std::make_unique<X11HotKeyBackend>());
    AnimatedWallpaperManager animated(defaults);
    WallpaperStore wallpapers(DesktopPicture::standard(), home.path());
    SettingsModels models{prefs, modules, *services, defaults, animated, wallpapers};
    // As the application does at start: the stored (default) combination.
    test::ExpectedQtWarning grab(QStringLiteral("grab refused, X error"));
    // Both expectations must be in place before set() below, which is what sets off the warnings.
    test::ExpectedQtWarning refused(QStringLiteral("shortcut refused:"));
    services->shortcut->setAction([] {});
    services->shortcut->set(*services->shortcut->combo());
    EXPECT_EQ(refused.count(), 1);

    // Built after the refusal, so the form has to show a state that already stands, not just react
    // to a change.
    GeneralSettings form(models);
    form.resize(640, 700);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QLabel *said = nullptr;
    for (QLabel *label : form.findChildren<QLabel *>())
        if (label->isVisible() && label->text() == GlobalShortcutManager::refusedText)
            said = label;
    ASSERT_NE(said, nullptr) << "the refusal is shown in the form";
    for (const char *part : {"Elige otra combinación", "velta --alternar", "GNOME", "KDE"})
        EXPECT_TRUE(said->text().contains(QString::fromUtf8(part))) << part;
}

TEST_F(SettingsX11Test, ACombinationRecordedInTheGeneralFormOpensTheIsland)
{
    VELTA_REQUIRE_X11();
    std::unique_ptr<Services> services = makeServices(std::make_unique<X11HotKeyBackend>());
    AnimatedWallpaperManager animated(defaults);
    // The General form touches no wallpaper: the store is only there to complete the set.
    WallpaperStore wallpapers(DesktopPicture::standard(), home.path());
    SettingsModels models{prefs, modules, *services, defaults, animated, wallpapers};
    test::FakePointer pointer;
    IslandController island({}, modules, prefs, pointer, NotchMetrics{});
    // As the application wires it: the shortcut toggles the island.
    services->shortcut->setAction([&island] { island.toggle(); });

    GeneralSettings form(models);
    form.resize(640, 700);
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    QAbstractButton *change = nullptr;
    for (QAbstractButton *b : form.findChildren<QAbstractButton *>()) {
        if (b->accessibleName() == QStringLiteral("Cambiar…"))
            change = b;
    }
    ASSERT_NE(change, nullptr);
    change->click();
    // The recorder takes the focus once the click has started the recording; keys sent earlier
    // could miss it.
    ASSERT_TRUE(test::waitUntil([&] { return form.recorder()->hasFocus(); }, 5000));
    // Qt hands this event straight to the recorder without passing through the X server, so it
    // tests the recording and not the grab.
    QTest::keyClick(form.recorder(), Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(form.recording());
    ASSERT_EQ(services->shortcut->combo(), (ShortcutCombo{40, 0x1000 | 0x800}));
    ASSERT_EQ(services->shortcut->error(), std::nullopt);
    // Recording a combination must not also run its action.
    EXPECT_EQ(island.state(), IslandState::resting);

    // This press does go through the X server, so the island opens only if the new combination is
    // really grabbed.
    ASSERT_TRUE(test::xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+k")}));
    EXPECT_TRUE(test::waitUntil([&] { return island.state() == IslandState::expanded; }));
    // The old combination is let go: another client can take it.
    EXPECT_FALSE(test::keyGrabbed(XK_space, XCB_MOD_MASK_1)) << "the old combination is let go";
    // Done while the island is still alive, so the shortcut is off before the object its action
    // refers to goes away.
    services->shortcut->disable();
}
