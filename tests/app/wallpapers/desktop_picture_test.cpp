/*
 * Checks the ways of setting a desktop picture: the desktop portal, GNOME's settings, a chain that
 * tries several in turn, and the composing of one root image for all screens. A backend answers
 * through a callback with the number of screens that refused, or with nullopt when its way does
 * not exist here, and the chain moves on only for nullopt. The portal runs against a fake on a
 * private bus, and GNOME's settings go to a keyfile in a temporary home. The chain is tested with
 * scripted backends that answer at once.
 */
#include "platform/linux/dbus/desktop_picture_backends.h"

#include "private_bus.h"
#include "temp_home.h"
#include "wait.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFile>
#include <QGuiApplication>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

using namespace velta;

namespace {

// The desktop portal's Wallpaper interface, answering every request with `code`
// (0 done, 1 cancelled by the user).
class FakeWallpaperPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Wallpaper")
public:
    explicit FakeWallpaperPortal(QDBusConnection connection)
        : m_connection(std::move(connection))
    {
    }
    // Read when the delayed answer is sent, not when the request comes in, so set it before the
    // request and leave it until the answer.
    uint code = 0;
    QStringList uris;
    QVariantMap lastOptions;

public Q_SLOTS:
    // Qt fills in the trailing QDBusMessage itself; it is not part of the D-Bus signature, but
    // gives access to the caller's bus name.
    QDBusObjectPath SetWallpaperURI(const QString &, const QString &uri, const QVariantMap &options, const QDBusMessage &call)
    {
        uris << uri;
        lastOptions = options;
        // Builds the request path that the caller can work out beforehand: sender ":1.42" becomes
        // "1_42", followed by its handle_token. A different path would send the response where
        // nobody listens.
        QString sender = call.service().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                 .arg(sender, options.value(QStringLiteral("handle_token")).toString());
        // The answer follows the reply, as a real portal's does.
        QTimer::singleShot(20, this, [this, path] {
            QDBusMessage response =
                QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
            response << code << QVariantMap();
            m_connection.send(response);
        });
        return QDBusObjectPath(path);
    }

private:
    QDBusConnection m_connection;
};

// Turns the callback into a return value by running events until it fires. The separate flag is
// needed because nullopt is itself a valid answer and cannot stand for "still waiting".
std::optional<int> setAndWait(DesktopPictureBackend &backend, const QString &file)
{
    bool answered = false;
    std::optional<int> refused;
    backend.set(file, QGuiApplication::screens(), [&](std::optional<int> r) {
        answered = true;
        refused = r;
    });
    EXPECT_TRUE(test::waitUntil([&] { return answered; }, 10000));
    return refused;
}

TEST(DesktopPictureTest, ThePortalSetsThePictureOrSaysNo)
{
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    auto portal = portalDesktopPicture(bus.connection());
    // No portal on the bus: the next way is tried.
    EXPECT_EQ(setAndWait(*portal, QStringLiteral("/pictures/a b.jpg")), std::nullopt);

    QDBusConnection service = bus.newConnection(QStringLiteral("portal"));
    FakeWallpaperPortal fake(service);
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &fake, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    EXPECT_EQ(setAndWait(*portal, QStringLiteral("/pictures/a b.jpg")), 0);
    ASSERT_EQ(fake.uris.size(), 1);
    // Compared as a local path, so the test does not depend on how the space is escaped in the
    // URI.
    EXPECT_EQ(QUrl(fake.uris[0]).toLocalFile(), QStringLiteral("/pictures/a b.jpg"));
    EXPECT_EQ(fake.lastOptions.value(QStringLiteral("show-preview")), false);

    fake.code = 1;
    // A cancelled request counts as every screen refusing, not as nullopt, so a chain would stop
    // here and not override the user's choice with another way.
    EXPECT_EQ(setAndWait(*portal, QStringLiteral("/pictures/b.jpg")), int(QGuiApplication::screens().size()));
}

TEST(DesktopPictureTest, GnomeBackgroundSettingsTakeBothPictures)
{
    // Must come before the settings are first used, since the keyfile is written below this home's
    // config directory.
    test::TempHome home;
    // Read once per process by GLib: this case runs in a process of its own under ctest.
    qputenv("GSETTINGS_BACKEND", "keyfile");
    qputenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    auto gnome = gnomeDesktopPicture();
    ASSERT_EQ(setAndWait(*gnome, QStringLiteral("/pictures/ondas.jpg")), 0);
    QFile keyfile(home.configHome() + QStringLiteral("/glib-2.0/settings/keyfile"));
    ASSERT_TRUE(keyfile.open(QIODevice::ReadOnly));
    const QByteArray written = keyfile.readAll();
    EXPECT_TRUE(written.contains("[org/gnome/desktop/background]")) << written.constData();
    EXPECT_TRUE(written.contains("picture-uri='file:///pictures/ondas.jpg'")) << written.constData();
    EXPECT_TRUE(written.contains("picture-uri-dark='file:///pictures/ondas.jpg'")) << written.constData();

    // Another desktop does not read these settings.
    qputenv("XDG_CURRENT_DESKTOP", "KDE");
    // The same backend object now declines, so the desktop is checked at each set() and not just
    // at creation.
    EXPECT_EQ(setAndWait(*gnome, QStringLiteral("/pictures/ondas.jpg")), std::nullopt);
    qunsetenv("XDG_CURRENT_DESKTOP");
    qunsetenv("GSETTINGS_BACKEND");
}

// What is tried after a desktop that does not offer a way, and what nothing taking it means.
class Scripted : public DesktopPictureBackend {
public:
    // The counter lives outside because the chain takes ownership of the backend; it must outlive
    // the chain.
    explicit Scripted(std::optional<int> answer, int *calls)
        : m_answer(answer)
        , m_calls(calls)
    {
    }
    // Answers before returning, so tests on a chain of these need no event loop.
    void set(const QString &, const QList<QScreen *> &, Answer answer) override
    {
        ++*m_calls;
        answer(m_answer);
    }

private:
    std::optional<int> m_answer;
    int *m_calls;
};

TEST(DesktopPictureTest, TheFirstWayThereAnswers)
{
    int first = 0, second = 0, third = 0;
    std::vector<std::unique_ptr<DesktopPictureBackend>> backends;
    backends.push_back(std::make_unique<Scripted>(std::nullopt, &first));
    backends.push_back(std::make_unique<Scripted>(1, &second));
    backends.push_back(std::make_unique<Scripted>(0, &third));
    ChainedDesktopPicture chain(std::move(backends));
    int refused = -1;
    // The null screens are never touched; only the length of the list counts.
    chain.set(QStringLiteral("/x.jpg"), {nullptr, nullptr}, [&](int r) { refused = r; });
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(third, 0);

    std::vector<std::unique_ptr<DesktopPictureBackend>> none;
    none.push_back(std::make_unique<Scripted>(std::nullopt, &first));
    ChainedDesktopPicture nothing(std::move(none));
    nothing.set(QStringLiteral("/x.jpg"), {nullptr, nullptr}, [&](int r) { refused = r; });
    // Two screens in the list and no backend taking the job give 2.
    EXPECT_EQ(refused, 2) << "no way at all: every screen refused";
}

TEST(DesktopPictureTest, TheRootPictureCoversEachScreen)
{
    // A 2:1 picture, left half red, over a 16:10 screen beside a 5:4 one.
    QImage picture(400, 200, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x)
            picture.setPixel(x, y, qRgb(255, 0, 0));
    // The expected edges follow from scaling to cover. On 1440x900 the factor is 4.5, giving
    // 1800x900 with 180 cut from each side, so red meets blue at 900 - 180 = 720. On 1280x1024 it
    // is 5.12, giving 2048x1024 with 384 cut, so the edge is at 640. The samples lie 20 pixels to
    // either side.
    const QImage root = composeRootPicture(picture, QSize(2720, 1024), {QRect(0, 0, 1440, 900), QRect(1440, 0, 1280, 1024)});
    ASSERT_EQ(root.size(), QSize(2720, 1024));
    // Cut to fit: the middle of the picture is the middle of each screen, no black bars.
    EXPECT_EQ(root.pixelColor(700, 450), QColor(Qt::red));
    EXPECT_EQ(root.pixelColor(740, 450), QColor(Qt::blue));
    EXPECT_EQ(root.pixelColor(1440 + 620, 512), QColor(Qt::red));
    EXPECT_EQ(root.pixelColor(1440 + 660, 512), QColor(Qt::blue));
    // The corner of the second screen: letterboxing would leave it black.
    EXPECT_EQ(root.pixelColor(1440, 0), QColor(Qt::red));
    EXPECT_EQ(root.pixelColor(100, 1000), QColor(Qt::black)) << "below the shorter screen";
}

} // namespace

#include "desktop_picture_test.moc"
