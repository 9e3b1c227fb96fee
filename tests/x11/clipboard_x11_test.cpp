#include "clipboard/clipboard_store.h"

#include "platform/linux/qt/qt_pasteboard.h"
#include "support/memory_secret_store.h"
#include "support/settings_fixture.h"
#include "wait.h"
#include "x11_display.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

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

// A Qt program that puts text (and "type=value" extras) on the clipboard and serves it
// until it is killed.
class QtCopier {
public:
    explicit QtCopier(const QStringList &args)
    {
        m_process.start(QStringLiteral(VELTA_CLIP_SOURCE), args);
        m_copied = m_process.waitForReadyRead(10000) && m_process.readAll().startsWith("copied");
    }
    ~QtCopier()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    bool copied() const { return m_copied; }

private:
    QProcess m_process;
    bool m_copied = false;
};

// An X client that takes the CLIPBOARD selection and never answers a request for it, as a
// hung program would.
class HungOwner {
public:
    HungOwner()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const xcb_window_t window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_intern_atom_reply_t *a =
            xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, false, 9, "CLIPBOARD"), nullptr);
        xcb_set_selection_owner(m_connection, window, a->atom, XCB_CURRENT_TIME);
        xcb_get_selection_owner_reply_t *owner =
            xcb_get_selection_owner_reply(m_connection, xcb_get_selection_owner(m_connection, a->atom), nullptr);
        m_owns = owner && owner->owner == window;
        std::free(owner);
        std::free(a);
    }
    ~HungOwner() { xcb_disconnect(m_connection); }
    bool owns() const { return m_owns; }

private:
    xcb_connection_t *m_connection;
    bool m_owns = false;
};

// The longest the main thread went without running its event loop while it was watched.
class StallProbe : public QObject {
public:
    StallProbe()
    {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_longest = std::max(m_longest, m_since.restart());
        });
        m_since.start();
        m_timer.start();
    }
    qint64 longestMs() const { return m_longest; }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
};

class ClipboardX11Test : public test::SettingsFixture {
protected:
    std::unique_ptr<ClipboardStore> startedStore()
    {
        auto store = std::make_unique<ClipboardStore>(home.dataHome() + QStringLiteral("/Velta"),
                                                      ClipboardVault(QStringLiteral("com.orvid.velta.clipboard"), secrets),
                                                      defaults, board, [] { return std::optional<QString>(); });
        store->start();
        store->waitForDisk();
        return store;
    }

    test::MemorySecretStore secrets;
    QtPasteboard board;
};

} // namespace

// Nothing here calls check(): each copy is recorded because the clipboard told of its new
// owner, with no timer behind it.
TEST_F(ClipboardX11Test, CopiesOfXclipAndOfAQtProgramAreRecordedAsTheyHappen)
{
    VELTA_REQUIRE_X11();
    auto started = startedStore();
    ClipboardStore &store = *started;

    XclipOwner first("copiado desde xclip\n");
    ASSERT_TRUE(test::waitUntil([&] { return !store.entries().isEmpty(); }));
    EXPECT_EQ(store.entries().first().content.text, QStringLiteral("copiado desde xclip"));

    {
        QtCopier qt({QStringLiteral("copiado desde Qt")});
        ASSERT_TRUE(qt.copied());
        ASSERT_TRUE(test::waitUntil([&] { return store.entries().size() == 2; }));
        EXPECT_EQ(store.entries().first().content.text, QStringLiteral("copiado desde Qt"));
    }

    store.copy(store.entries().at(1));
    QTest::qWait(300);
    EXPECT_EQ(store.entries().size(), 2) << "our own copy-back was recorded again";
    EXPECT_EQ(board.text(), QStringLiteral("copiado desde xclip"));

    // Concealed copies, by xclip and by a Qt program, come through with their hint and are
    // skipped.
    {
        XclipOwner concealed("secret", QStringLiteral("x-kde-passwordManagerHint"));
        ASSERT_TRUE(test::waitUntil([&] { return board.types().contains(QStringLiteral("x-kde-passwordManagerHint")); }));
        EXPECT_EQ(board.data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
    }
    {
        QtCopier qt({QStringLiteral("contraseña de Qt"), QStringLiteral("x-kde-passwordManagerHint=secret")});
        ASSERT_TRUE(qt.copied());
        ASSERT_TRUE(test::waitUntil([&] { return board.text() == QStringLiteral("contraseña de Qt"); }));
    }
    QTest::qWait(200);
    store.waitForDisk();
    EXPECT_EQ(store.entries().size(), 2);
    EXPECT_EQ(store.entries().first().content.text, QStringLiteral("copiado desde xclip"));
}

// A program that takes the clipboard and never answers costs the island nothing: the
// copy is skipped, the main thread keeps turning, and the next real copy is captured.
TEST_F(ClipboardX11Test, AHungClipboardOwnerNeverStallsTheMainThread)
{
    VELTA_REQUIRE_X11();
    auto started = startedStore();
    ClipboardStore &store = *started;

    StallProbe probe;
    {
        HungOwner hung;
        ASSERT_TRUE(hung.owns());
        // The news of the new owner comes; its read times out on the reader's thread.
        QTest::qWait(3000);
        EXPECT_TRUE(store.entries().isEmpty());
    }
    XclipOwner next("después del colgado");
    ASSERT_TRUE(test::waitUntil([&] { return !store.entries().isEmpty(); }, 8000));
    EXPECT_EQ(store.entries().first().content.text, QStringLiteral("después del colgado"));
    EXPECT_LT(probe.longestMs(), 1000) << "the main thread waited for the clipboard's owner";
}

// A copy offering hundreds of types with its text (and a concealed copy's marker) after
// them: the text is found and recorded, the concealed one skipped.
TEST_F(ClipboardX11Test, TheWantedTypesAreFoundPastAHundredsLongList)
{
    VELTA_REQUIRE_X11();
    auto started = startedStore();
    ClipboardStore &store = *started;
    {
        QtCopier qt({QStringLiteral("--text-after"), QStringLiteral("300"), QStringLiteral("texto al final")});
        ASSERT_TRUE(qt.copied());
        ASSERT_TRUE(test::waitUntil([&] { return !store.entries().isEmpty(); }, 8000)) << "the copy was skipped";
        EXPECT_EQ(store.entries().first().content.text, QStringLiteral("texto al final"));
    }
    {
        QtCopier qt({QStringLiteral("--text-after"), QStringLiteral("300"), QStringLiteral("oculto al final"),
                     QStringLiteral("org.nspasteboard.ConcealedType=1")});
        ASSERT_TRUE(qt.copied());
        ASSERT_TRUE(test::waitUntil([&] { return board.text() == QStringLiteral("oculto al final"); }, 8000));
        EXPECT_TRUE(board.types().contains(QStringLiteral("org.nspasteboard.ConcealedType")));
    }
    store.waitForDisk();
    EXPECT_EQ(store.entries().size(), 1) << "a concealed copy was recorded";
}
