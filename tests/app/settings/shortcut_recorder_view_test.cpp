/*
 * Sends key events to a shortcut recorder and checks which of them end a recording, what is
 * captured and how often the change of state is announced. Both tests use the same small window,
 * whose callbacks write to two lists in the order they are called.
 */
#include "settings/shortcut_recorder_view.h"

#include "wait.h"

#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace velta;

namespace {

struct RecorderWindow {
    QWidget window;
    // The window is declared first because members are initialised in that order and both children
    // need it as their parent, which also deletes them.
    QLineEdit *other = new QLineEdit(&window);
    ShortcutRecorderView *view = new ShortcutRecorderView(&window);
    QList<bool> recordingChanges;
    QList<ShortcutCombo> captures;

    RecorderWindow()
    {
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(other);
        layout->addWidget(view);
        view->onRecordingChange = [this](bool on) { recordingChanges.append(on); };
        view->onCapture = [this](const ShortcutCombo &c) { captures.append(c); };
        window.show();
        window.activateWindow();
        QApplication::setActiveWindow(&window);
        // The focus starts on the other field, so the recorder does not already have it when
        // recording is switched on.
        other->setFocus();
        test::waitUntil([this] { return other->hasFocus(); }, 2000);
    }
};

} // namespace

TEST(ShortcutRecorderView, CapturesTheFirstKeyWithAModifierAndStops)
{
    RecorderWindow r;
    r.view->setRecording(true);
    ASSERT_TRUE(test::waitUntil([&] { return r.view->recording(); }, 2000));
    EXPECT_EQ(r.recordingChanges, QList<bool>{true});

    QTest::keyClick(r.view, Qt::Key_A);
    QTest::keyClick(r.view, Qt::Key_F5, Qt::ShiftModifier);
    EXPECT_TRUE(r.view->recording()) << "a bare key and shift alone are ignored";
    EXPECT_TRUE(r.captures.isEmpty());

    // The F5 with Shift ignored above counts once Control is held too. The key code 96 returns in
    // the label as "tecla 96".
    QTest::keyClick(r.view, Qt::Key_F5, Qt::ShiftModifier | Qt::ControlModifier);
    ASSERT_EQ(r.captures.size(), 1);
    EXPECT_EQ(r.captures[0], (ShortcutCombo{96, 0x1200}));
    EXPECT_EQ(r.captures[0].label(), QStringLiteral("Ctrl+Mayús+tecla 96"));
    EXPECT_FALSE(r.view->recording());
    // The capture itself ended the recording; nobody called setRecording(false).
    EXPECT_EQ(r.recordingChanges, (QList<bool>{true, false}));
}

TEST(ShortcutRecorderView, EscapeEndsRecordingWithoutACapture)
{
    RecorderWindow r;
    r.view->setRecording(true);
    ASSERT_TRUE(test::waitUntil([&] { return r.view->recording(); }, 2000));
    QTest::keyClick(r.view, Qt::Key_Escape);
    EXPECT_FALSE(r.view->recording());
    EXPECT_TRUE(r.captures.isEmpty());
    // Already off after Escape, so this must not announce a second false.
    r.view->setRecording(false);
    EXPECT_EQ(r.recordingChanges, (QList<bool>{true, false}));
}
