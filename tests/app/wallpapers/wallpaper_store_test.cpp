/*
 * Checks how wallpaper names, picture files and the desktop come together when a wallpaper is
 * applied. `WallpaperStore` looks up the full size file, hands its path and the screens to the
 * desktop, and changes its current wallpaper or its error once the count of refusing screens comes
 * back. The fixture supplies a temporary resource folder and a fake desktop that records what it
 * is given and answers as told. Each test builds its own store after `SetUp` has written the
 * pictures, and the fixture's desktop outlives that store.
 */
#include "wallpapers/wallpaper_store.h"

#include "platform/desktop_picture.h"
#include "support/hostile_files.h"
#include "wait.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>

using namespace velta;

namespace {

// A desktop that takes the picture on all but `refusing` screens, answering at once or
// when told.
class FakeDesktop : public DesktopPicture {
public:
    // May be larger than the number of screens: `set` caps it, so 99 means that all of them
    // refuse.
    int refusing = 0;
    bool answerLater = false;
    QStringList files;
    // Answers held back, in the order of the calls, for a test to release in whatever order it
    // likes.
    std::vector<Done> pending;
    int screensSeen = 0;

    void set(const QString &file, const QList<QScreen *> &screens, Done done) override
    {
        files << file;
        screensSeen = int(screens.size());
        // The count is fixed at the time of the call. A held answer carries this number and
        // ignores the one it is later called with, so changing `refusing` afterwards does not
        // alter it.
        const int refused = std::min(refusing, int(screens.size()));
        if (answerLater)
            pending.push_back([done, refused](int) { done(refused); });
        else
            done(refused);
    }
};

class WallpaperStoreTest : public ::testing::Test {
protected:
    QTemporaryDir resources;
    FakeDesktop desktop;

    void SetUp() override
    {
        QDir(resources.path()).mkpath(QStringLiteral("Wallpapers"));
        QDir(resources.path()).mkpath(QStringLiteral("WallpaperThumbs"));
        // Ondas is left without a picture on purpose: it stands for the missing file in the tests
        // below. The thumbnail folder exists but starts empty.
        for (Wallpaper w : allWallpapers)
            if (w != Wallpaper::ondas)
                addPicture(QStringLiteral("Wallpapers/") + rawValue(w) + QStringLiteral("-3456x2160.jpg"));
    }

    void addPicture(const QString &relative)
    {
        // The picture is only 16 × 10 although its name may say 3456x2160, which keeps the set-up
        // quick; the size read back tells a test that this very file was loaded.
        QImage image(16, 10, QImage::Format_RGB32);
        image.fill(Qt::blue);
        ASSERT_TRUE(image.save(resources.filePath(relative), "jpg"));
    }
};

TEST(WallpaperTest, RawValuesAndTitles)
{
    const std::vector<std::pair<QString, QString>> expected{
        {QStringLiteral("deriva"), QStringLiteral("Deriva")},   {QStringLiteral("ondas"), QStringLiteral("Ondas")},
        {QStringLiteral("mareas"), QStringLiteral("Mareas")},   {QStringLiteral("niebla"), QStringLiteral("Niebla")},
        {QStringLiteral("constelacion"), QStringLiteral("Constelación")}, {QStringLiteral("marmol"), QStringLiteral("Mármol")}};
    // The order of `allWallpapers` is pinned along with the names, since entries are compared by
    // position.
    ASSERT_EQ(allWallpapers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rawValue(allWallpapers[i]), expected[i].first);
        EXPECT_EQ(title(allWallpapers[i]), expected[i].second);
        EXPECT_EQ(wallpaperFromRaw(expected[i].first), allWallpapers[i]);
    }
    // Raw names must match to the letter: case, accents and trailing spaces all count, and an
    // empty name is no wallpaper.
    for (const char *wrong : {"Marmol", "mármol", "marmol ", "", "MARMOL"})
        EXPECT_FALSE(wallpaperFromRaw(QString::fromUtf8(wrong))) << wrong;
}

TEST_F(WallpaperStoreTest, PicturesAreLookedUpAsFiles)
{
    const std::optional<QUrl> marmol = fullSizeURL(Wallpaper::marmol, resources.path());
    ASSERT_TRUE(marmol);
    EXPECT_EQ(marmol->toLocalFile(), resources.filePath(QStringLiteral("Wallpapers/marmol-3456x2160.jpg")));
    EXPECT_FALSE(fullSizeURL(Wallpaper::ondas, resources.path()));

    // The folder has no thumbnails yet, so this null image means a missing file; the one at the
    // end means a file that cannot be decoded.
    EXPECT_TRUE(thumbnail(Wallpaper::niebla, resources.path()).isNull());
    addPicture(QStringLiteral("WallpaperThumbs/niebla.jpg"));
    EXPECT_EQ(thumbnail(Wallpaper::niebla, resources.path()).size(), QSize(16, 10));
    // Not a picture at all.
    QFile bad(resources.filePath(QStringLiteral("WallpaperThumbs/mareas.jpg")));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not a jpeg");
    // Closing writes out the buffered bytes, so the lookup below meets the bad content and not an
    // empty file.
    bad.close();
    EXPECT_TRUE(thumbnail(Wallpaper::mareas, resources.path()).isNull());
}

// Whatever stands in a thumbnail's place is no picture, and never blocks or floods the read.
TEST_F(WallpaperStoreTest, SpecialFilesAreNoThumbnail)
{
    const Wallpaper all[] = {Wallpaper::deriva, Wallpaper::ondas, Wallpaper::mareas,
                             Wallpaper::niebla, Wallpaper::constelacion, Wallpaper::marmol};
    std::map<std::string, Wallpaper> byKind;
    // Called with a kind, the function picks where that special file goes. The size of `byKind`
    // before the insertion serves as the index, and the modulo keeps it within the six wallpapers.
    test::SpecialFiles specials([&](const char *kind) {
        const Wallpaper wallpaper = all[byKind.size() % std::size(all)];
        byKind.emplace(kind, wallpaper);
        return resources.filePath(QStringLiteral("WallpaperThumbs/") + rawValue(wallpaper) + QStringLiteral(".jpg"));
    });
    for (const auto &special : specials.all()) {
        SCOPED_TRACE(special.kind);
        // The read runs under a time limit, so one that blocks gives an empty result instead of
        // stopping the whole run. The lambda holds its own copies of the wallpaper and the path.
        const auto image = test::endsWithin(
            [wallpaper = byKind.at(special.kind), where = resources.path()] { return thumbnail(wallpaper, where); });
        ASSERT_TRUE(image.has_value()) << "the read hangs";
        EXPECT_TRUE(image->isNull());
    }
}

TEST_F(WallpaperStoreTest, AppliesWhenAtLeastOneScreenTakesThePicture)
{
    WallpaperStore store(desktop, resources.path());
    // The desktop answers within `apply` here, so the results can be checked straight after each
    // call without running the event loop.
    QSignalSpy current(&store, &WallpaperStore::currentChanged);
    store.apply(Wallpaper::niebla);
    ASSERT_EQ(desktop.files.size(), 1);
    EXPECT_EQ(desktop.files[0], resources.filePath(QStringLiteral("Wallpapers/niebla-3456x2160.jpg")));
    EXPECT_EQ(desktop.screensSeen, QGuiApplication::screens().size());
    EXPECT_EQ(store.current(), Wallpaper::niebla);
    EXPECT_FALSE(store.error());
    EXPECT_EQ(current.count(), 1);
    // Again: the picture is set again, nobody is told of a change.
    store.apply(Wallpaper::niebla);
    EXPECT_EQ(desktop.files.size(), 2);
    EXPECT_EQ(current.count(), 1);
}

TEST_F(WallpaperStoreTest, EveryScreenRefusingKeepsThePreviousWallpaper)
{
    WallpaperStore store(desktop, resources.path());
    // With no wallpaper applied before, a full refusal leaves the current one empty.
    desktop.refusing = 99;
    store.apply(Wallpaper::marmol);
    EXPECT_FALSE(store.current());
    EXPECT_EQ(store.error(), QStringLiteral("El sistema no dejó cambiar el fondo. Revisa los ajustes de fondo de tu escritorio."));

    desktop.refusing = 0;
    store.apply(Wallpaper::deriva);
    // Now there is a wallpaper to keep: Mármol is refused, so Deriva has to stay while the error
    // is set.
    desktop.refusing = 99;
    store.apply(Wallpaper::marmol);
    EXPECT_EQ(store.current(), Wallpaper::deriva);
    ASSERT_TRUE(store.error());

    // A later success clears the error.
    desktop.refusing = 0;
    store.apply(Wallpaper::mareas);
    EXPECT_FALSE(store.error());
    EXPECT_EQ(store.current(), Wallpaper::mareas);
}

TEST_F(WallpaperStoreTest, AMissingPictureTouchesNoScreen)
{
    WallpaperStore store(desktop, resources.path());
    store.apply(Wallpaper::deriva);
    // Starts listening after the first success, so the one change counted below belongs to Ondas.
    QSignalSpy error(&store, &WallpaperStore::errorChanged);
    store.apply(Wallpaper::ondas);
    // Still only Deriva's call: the lookup has to fail before the desktop is asked for anything.
    EXPECT_TRUE(desktop.files.size() == 1);
    EXPECT_EQ(store.error(), QStringLiteral("No encuentro la imagen de «Ondas»."));
    EXPECT_EQ(store.current(), Wallpaper::deriva);
    EXPECT_EQ(error.count(), 1);
    // A missing thumbnail does not matter to applying.
    store.apply(Wallpaper::constelacion);
    EXPECT_EQ(store.current(), Wallpaper::constelacion);
}

TEST_F(WallpaperStoreTest, OnlyTheLatestApplyCounts)
{
    WallpaperStore store(desktop, resources.path());
    desktop.answerLater = true;
    store.apply(Wallpaper::marmol);
    store.apply(Wallpaper::mareas);
    // Both calls have reached the desktop and neither has been answered: entry 0 is Mármol's,
    // entry 1 Mareas's.
    ASSERT_EQ(desktop.pending.size(), 2u);
    // Both answers report success, so only the order of the calls can decide. If Mármol's late
    // answer were taken, it would replace the newer choice.
    desktop.pending[1](0);
    desktop.pending[0](0); // the older answer arrives last
    EXPECT_EQ(store.current(), Wallpaper::mareas);
}

} // namespace
