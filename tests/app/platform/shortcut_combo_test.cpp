/*
 * Checks how a key combination is labelled, stored as JSON and made from a Qt key event. The three
 * paths meet in one pair of numbers, a key code and a bit mask of modifiers, and the tests build
 * that pair directly to compare with what each path returns. Unusable input comes back as an empty
 * optional.
 */
#include "platform/shortcut_combo.h"

#include <QKeyEvent>

#include <gtest/gtest.h>

using namespace velta;

TEST(ShortcutCombo, LabelsNameTheModifiersInOrderThenTheKey)
{
    // The mask bits read 0x1000 Ctrl, 0x800 Alt, 0x200 Mayús and 0x100 Super, so 0x1b00 holds all
    // four. A key code without a name falls back to its number, as in "tecla 96".
    struct Case {
        ShortcutCombo combo;
        const char *label;
    };
    for (const Case &c : {Case{ShortcutCombo::defaultCombo(), "Alt+Espacio"}, Case{{0, 0x1000 | 0x100}, "Ctrl+Super+A"},
                          Case{{96, 0x1000 | 0x200}, "Ctrl+Mayús+tecla 96"},
                          Case{{29, 0x1b00}, "Ctrl+Alt+Mayús+Super+0"}, Case{{118, 0x100}, "Super+F4"},
                          Case{{126, 0x800}, "Alt+↑"}}) {
        EXPECT_EQ(c.combo.label(), QString::fromUtf8(c.label));
    }
}

TEST(ShortcutCombo, StoredJsonRoundTripsAndBadDataIsRejected)
{
    ShortcutCombo combo{0, 4352};
    EXPECT_EQ(combo.toJson(), QByteArray(R"({"carbonModifiers":4352,"keyCode":0})"));
    EXPECT_EQ(ShortcutCombo::fromJson(combo.toJson()), combo);
    EXPECT_EQ(ShortcutCombo::fromJson(R"({"keyCode":49,"carbonModifiers":2048,"extra":true})"), ShortcutCombo::defaultCombo());
    // Both fields must be present and be whole, non-negative numbers. 4294967296 is 2³², which
    // would wrap to key 0 if cut to 32 bits.
    for (const char *bad : {"not json", "[49,2048]", R"({"keyCode":49})", R"({"keyCode":-1,"carbonModifiers":2048})",
                            R"({"keyCode":49.5,"carbonModifiers":2048})", R"({"keyCode":"49","carbonModifiers":2048})",
                            R"({"keyCode":4294967296,"carbonModifiers":2048})"}) {
        EXPECT_EQ(ShortcutCombo::fromJson(bad), std::nullopt) << bad;
    }
}

TEST(ShortcutCombo, OnlyAKeyPressWithAModifierMakesACombo)
{
    EXPECT_EQ(ShortcutCombo::fromKeyEvent(QKeyEvent(QEvent::KeyPress, Qt::Key_Space, Qt::AltModifier)),
              ShortcutCombo::defaultCombo());
    EXPECT_EQ(ShortcutCombo::fromKeyEvent(QKeyEvent(QEvent::KeyPress, Qt::Key_F5, Qt::ShiftModifier)), std::nullopt)
        << "shift alone makes no global shortcut";
    // Shift counts once another modifier joins it: 0x800 | 0x200 is 0xA00.
    EXPECT_EQ(ShortcutCombo::fromKeyEvent(QKeyEvent(QEvent::KeyPress, Qt::Key_F5, Qt::ShiftModifier | Qt::AltModifier)),
              (ShortcutCombo{96, 0xA00}));
    EXPECT_EQ(ShortcutCombo::fromKeyEvent(QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier | Qt::MetaModifier)),
              (ShortcutCombo{0, 0x1100}));
    EXPECT_EQ(ShortcutCombo::fromKeyEvent(QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier)), std::nullopt);
    EXPECT_EQ(ShortcutCombo::fromKeyEvent(QKeyEvent(QEvent::KeyRelease, Qt::Key_A, Qt::ControlModifier)), std::nullopt);
    EXPECT_EQ(ShortcutCombo::fromKeyEvent(QKeyEvent(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier)),
              std::nullopt) << "a modifier alone is not a key";
}
