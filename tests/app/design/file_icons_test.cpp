#include "design/file_icons.h"

#include "support/icon_theme.h"
#include "wait.h"

#include <QDir>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

using namespace velta;
using namespace std::chrono_literals;

// A new kind of file gets the generic icon at once while a worker looks the theme's up,
// however long that takes; one lookup serves every file of the kind, and the answer reaches
// whoever asked, then comes from the cache.
TEST(FileIcons, ANewKindIsLookedUpOnAWorkerWhileTheGenericIconShows)
{
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<QThread *> lookedUpOn{nullptr};
    std::atomic<int> lookups{0};
    std::atomic<qreal> askedRatio{0};
    FileIcons icons([&](const QString &, int size, qreal ratio) {
        askedRatio = ratio;
        lookedUpOn = QThread::currentThread();
        ++lookups;
        // A theme on a slow disk: the lookup ends when the test lets it.
        std::unique_lock lock(mutex);
        released.wait_for(lock, 20s, [&] { return release; });
        QImage found(int(size * ratio), int(size * ratio), QImage::Format_ARGB32_Premultiplied);
        found.setDevicePixelRatio(ratio);
        found.fill(Qt::red);
        return found;
    });
    QObject tile;
    std::vector<QImage> delivered;
    const auto keep = [&](const QImage &icon) { delivered.push_back(icon); };

    EXPECT_EQ(icons.forFile(QStringLiteral("/nowhere/informe.odt"), 40, 0, &tile, keep), FileIcons::generic(false, 40));
    EXPECT_EQ(icons.forFile(QStringLiteral("/nowhere/otro.odt"), 40, 0, &tile, keep), FileIcons::generic(false, 40));
    EXPECT_EQ(icons.forFile(QDir::tempPath(), 40), FileIcons::generic(true, 40)) << "a folder gets the folder icon";
    ASSERT_TRUE(test::waitUntil([&] { return lookups == 2; }));
    EXPECT_NE(lookedUpOn.load(), QThread::currentThread()) << "the main thread looked the icon up";
    EXPECT_TRUE(delivered.empty());
    EXPECT_FALSE(icons.isKnown(QStringLiteral("/nowhere/informe.odt"), 40));

    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(test::waitUntil([&] { return delivered.size() == 2; }));
    for (const QImage &icon : delivered)
        EXPECT_EQ(icon.pixelColor(20, 20), QColor(Qt::red));
    EXPECT_TRUE(icons.isKnown(QStringLiteral("/elsewhere/tercero.odt"), 40));
    EXPECT_EQ(icons.forFile(QStringLiteral("/elsewhere/tercero.odt"), 40).pixelColor(20, 20), QColor(Qt::red));
    EXPECT_EQ(lookups, 2) << "a kind already known was looked up again";

    // Drawn at another pixel ratio (the island on a scaled output) the kind is looked up
    // again at that ratio, and the generic icon meanwhile is made at it too.
    delivered.clear();
    const QImage sharp = icons.forFile(QStringLiteral("/elsewhere/tercero.odt"), 40, 2, &tile, keep);
    EXPECT_EQ(sharp.devicePixelRatio(), 2);
    EXPECT_EQ(sharp.size(), QSize(80, 80));
    ASSERT_TRUE(test::waitUntil([&] { return delivered.size() == 1; }));
    EXPECT_EQ(askedRatio.load(), 2);
    EXPECT_EQ(delivered.front().devicePixelRatio(), 2);
    EXPECT_TRUE(icons.isKnown(QStringLiteral("/elsewhere/tercero.odt"), 40, 2));
    EXPECT_EQ(icons.forFile(QStringLiteral("/elsewhere/tercero.odt"), 40).devicePixelRatio(), 1)
        << "the picture at one ratio replaced the other's";
}

// The program's icons come from the desktop's theme, drawn on the worker.
TEST(FileIcons, TheThemesIconArrives)
{
    const QStringList paths = QIcon::themeSearchPaths();
    const QString name = QIcon::themeName();
    QTemporaryDir themes;
    ASSERT_TRUE(test::useIconTheme(themes.path(), QStringLiteral("sondeo"), QStringLiteral("48x48/mimetypes"),
                                   QStringLiteral("text-csv"), Qt::green, 48));

    QObject tile;
    QImage arrived;
    const QImage first = FileIcons::shared().forFile(QStringLiteral("/nowhere/cuentas.csv"), 37, 0, &tile,
                                                     [&](const QImage &icon) { arrived = icon; });
    EXPECT_EQ(first, FileIcons::generic(false, 37));
    const bool came = test::waitUntil([&] { return !arrived.isNull(); });
    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(name);
    ASSERT_TRUE(came);
    EXPECT_EQ(arrived.size(), QSize(37, 37));
    EXPECT_EQ(arrived.pixelColor(18, 18), QColor(Qt::green)) << "not the theme's icon";
}
