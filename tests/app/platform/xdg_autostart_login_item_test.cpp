/*
 * Checks that starting at login is switched on and off by writing and removing a desktop entry in
 * the autostart folder. The tests work on real files under a temporary home and read them back, so
 * the state reported by isEnabled is compared with what is on disk. The last test covers the
 * quoting of the program path by itself.
 */
#include "platform/linux/files/xdg_autostart_login_item.h"

#include "temp_home.h"
#include "qt_messages.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace velta;
using velta::test::TempHomeTest;

namespace {

QByteArray readBytes(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened reads as empty, so the checks on its text fail.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST_F(TempHomeTest, AutostartEntryIsWrittenAndRemoved)
{
    QString entry = XdgAutostartLoginItem::standardEntryPath();
    EXPECT_EQ(entry, home.configHome() + QStringLiteral("/autostart/velta.desktop"));
    XdgAutostartLoginItem item(entry, QStringLiteral("/opt/My Apps/velta"));
    EXPECT_FALSE(item.isEnabled());

    ASSERT_TRUE(item.setEnabled(true));
    EXPECT_TRUE(item.isEnabled());
    QByteArray text = readBytes(entry);
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nExec=\"/opt/My Apps/velta\"\n")) << text.constData();

    ASSERT_TRUE(item.setEnabled(false));
    EXPECT_FALSE(item.isEnabled());
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_TRUE(item.setEnabled(false)) << "removing an absent entry is not a failure";
}

TEST_F(TempHomeTest, AutostartEntryHiddenByTheDesktopCountsAsOff)
{
    QString entry = XdgAutostartLoginItem::standardEntryPath();
    XdgAutostartLoginItem item(entry, QStringLiteral("/usr/bin/velta"));
    ASSERT_TRUE(item.setEnabled(true));
    // Appending keeps the entry as written and adds one key, so the file still exists yet must
    // read as disabled.
    QFile f(entry);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("Hidden=true\n");
    f.close();
    EXPECT_FALSE(item.isEnabled());
}

TEST_F(TempHomeTest, AutostartEntryFailsWhenItsFolderCannotBeMade)
{
    // Tests run as root, so a file where the folder should be is what makes the write fail.
    QFile blocker(home.configHome() + QStringLiteral("/autostart"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    test::ExpectedQtWarning logged(QStringLiteral("cannot create"));
    XdgAutostartLoginItem item(XdgAutostartLoginItem::standardEntryPath(), QStringLiteral("/usr/bin/velta"));
    EXPECT_FALSE(item.setEnabled(true));
    EXPECT_FALSE(item.isEnabled());
}

TEST(XdgAutostartLoginItem, ExecArgumentsAreQuotedAsDesktopEntriesRequire)
{
    // Spaces call for quotes. Inside them $ and " take a backslash, which is itself doubled
    // because the value is unescaped once as a string before the quotes are read. A percent sign
    // is doubled since a single one begins a field code.
    struct Case {
        const char *in;
        const char *out;
    };
    for (Case c : {Case{"/usr/bin/velta", "/usr/bin/velta"},
                   Case{"/a b/velta", "\"/a b/velta\""},
                   Case{"/a$b", "\"/a\\\\$b\""},
                   Case{"/100%/velta", "/100%%/velta"},
                   Case{"/a\"b", "\"/a\\\\\"b\""}}) {
        EXPECT_EQ(XdgAutostartLoginItem::quotedExecArgument(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
    }
}
