#include "clipboard/clipboard_store.h"

#include "platform/linux/qt_pasteboard.h"
#include "support/memory_secret_store.h"
#include "support/settings_fixture.h"
#include "wait.h"
#include "x11_display.h"

#include <QProcess>

using namespace velta;

namespace {

// Another X client takes the CLIPBOARD selection with `xclip` and keeps serving it until
// the next owner comes.
class XclipOwner {
public:
    XclipOwner(const QByteArray &data, const QString &type = QString())
    {
        QStringList args{QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-i")};
        if (!type.isEmpty())
            args << QStringLiteral("-t") << type;
        m_process.start(QStringLiteral("xclip"), args);
        m_process.waitForStarted();
        m_process.write(data);
        m_process.closeWriteChannel();
    }
    ~XclipOwner()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
};

class ClipboardX11Test : public test::SettingsFixture {
protected:
    test::MemorySecretStore secrets;
    QtPasteboard board;
};

} // namespace

TEST_F(ClipboardX11Test, AnotherClientsCopyIsCapturedOnceAndOurCopyBackIsNot)
{
    VELTA_REQUIRE_X11();
    ClipboardStore store(home.dataHome() + QStringLiteral("/Velta"),
                         ClipboardVault(QStringLiteral("com.orvid.velta.clipboard"), secrets), defaults, board,
                         [] { return std::optional<QString>(); });
    store.start();
    store.waitForDisk();

    XclipOwner first("copiado desde xclip\n");
    ASSERT_TRUE(test::waitUntil([&] {
        store.check();
        return !store.entries().isEmpty();
    }));
    EXPECT_EQ(store.entries().first().content.text, QStringLiteral("copiado desde xclip"));

    XclipOwner second("otro");
    ASSERT_TRUE(test::waitUntil([&] {
        store.check();
        return store.entries().size() == 2;
    }));

    store.copy(store.entries().at(1));
    QTest::qWait(300);
    store.check();
    EXPECT_EQ(store.entries().size(), 2);
    EXPECT_EQ(board.text(), QStringLiteral("copiado desde xclip"));

    // A password manager's hint comes through as a type of its own.
    XclipOwner concealed("secret", QStringLiteral("x-kde-passwordManagerHint"));
    ASSERT_TRUE(test::waitUntil([&] { return board.types().contains(QStringLiteral("x-kde-passwordManagerHint")); }));
    EXPECT_EQ(board.data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
    store.check();
    store.waitForDisk();
    EXPECT_EQ(store.entries().size(), 2);
}
