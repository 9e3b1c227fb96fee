/*
 * Puts a picture file on the desktop by trying backends in order: the desktop portal, GNOME's
 * settings, then the X11 root window. A backend answers nothing when it does not apply here, which
 * passes the request on, or the number of screens refused, which ends the chain; 0 is success.
 * Answers may come later, from D-Bus or from a worker, so the chain has to outlive its requests.
 * The blocking work, GSettings as well as decoding and sending the root picture, runs on the I/O
 * pool with plain values copied out of the screens first.
 */
#include "platform/linux/dbus/desktop_picture_backends.h"

#include "platform/dbus_value.h"
#include "platform/desktop_window.h"
#include "platform/io_pool.h"
#include "platform/linux/loaders/gsettings_library.h"
#include "platform/log.h"
#include "platform/outside_file.h"

#include <QBuffer>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QPointer>
#include <QRandomGenerator>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include <xcb/xcb.h>

#include <cstdlib>

namespace velta {

ChainedDesktopPicture::ChainedDesktopPicture(std::vector<std::unique_ptr<DesktopPictureBackend>> backends)
    : m_backends(std::move(backends))
{
}

void ChainedDesktopPicture::set(const QString &file, const QList<QScreen *> &screens, Done done)
{
    tryFrom(0, file, screens, std::move(done));
}

void ChainedDesktopPicture::tryFrom(std::size_t index, const QString &file, const QList<QScreen *> &screens, Done done)
{
    // When each backend has passed, all screens count as refused, so `done` is still called.
    if (index >= m_backends.size()) {
        done(int(screens.size()));
        return;
    }
    // The callback holds `this` and may run long after set() returned, so the chain must not be
    // destroyed while an answer is pending. A count, even one above 0, stops the search: a backend
    // that applies but fails is not followed by the next.
    m_backends[index]->set(file, screens, [this, index, file, screens, done](std::optional<int> refused) {
        if (refused)
            done(*refused);
        else
            tryFrom(index + 1, file, screens, done);
    });
}

namespace {

// The largest picture file put on the root window.
constexpr qint64 maxRootPictureBytes = 128 * 1024 * 1024;

// --- desktop portal -------------------------------------------------------------

// One SetWallpaperURI call waiting for the portal's Response.
class PortalRequest : public QObject {
    Q_OBJECT
public:
    // The wait starts at once and covers both the method call and the Response. With this object
    // as its context, the timer does nothing once the request is deleted.
    PortalRequest(DesktopPictureBackend::Answer answer, int screens)
        : m_answer(std::move(answer))
        , m_screens(screens)
    {
        // A portal that never answers has refused.
        QTimer::singleShot(30000, this, [this] { finish(m_screens); });
    }
    void listen(QDBusConnection bus, const QString &path)
    {
        // The portal normally returns the path already listened on, and a second connection would
        // only deliver the same signal again. For another path the first connection stays in place
        // as well.
        if (path == m_path)
            return;
        m_path = path;
        bus.connect(QStringLiteral("org.freedesktop.portal.Desktop"), path, QStringLiteral("org.freedesktop.portal.Request"),
                    QStringLiteral("Response"), this, SLOT(response(QDBusMessage)));
    }
    // The timer, the Response and a failed call can each end the request, and the first to come
    // wins. Without the m_done test a late one would answer again, as deleteLater() keeps the
    // object alive until control is back in the event loop.
    void finish(std::optional<int> refused)
    {
        if (m_done)
            return;
        m_done = true;
        m_answer(refused);
        deleteLater();
    }

public Q_SLOTS:
    // Response (ua{sv}); any other shape is a refusal.
    void response(const QDBusMessage &message)
    {
        const std::optional<double> code = DBusValue::first(message, u"ua{sv}", "the wallpaper portal's Response").number();
        // A message of the wrong shape leaves `code` empty, and an empty optional does not equal
        // 0, so it counts as a refusal like any code other than 0.
        finish(code == 0 ? 0 : m_screens);
    }

private:
    DesktopPictureBackend::Answer m_answer;
    int m_screens;
    QString m_path;
    bool m_done = false;
};

// Owns a PortalRequest for each call in progress; the request deletes itself once it has answered.
class PortalDesktopPicture : public QObject, public DesktopPictureBackend {
public:
    explicit PortalDesktopPicture(QDBusConnection bus)
        : m_bus(std::move(bus))
    {
    }

    void set(const QString &file, const QList<QScreen *> &screens, Answer answer) override
    {
        QDBusConnection bus = m_bus;
        if (!bus.isConnected()) {
            // Nothing rather than a count: without a bus the next backend gets its turn.
            answer(std::nullopt);
            return;
        }
        // Listen where the answer will come before asking, so it cannot be missed.
        const QString token = QStringLiteral("velta%1").arg(QRandomGenerator::global()->generate());
        // The request path is built from the caller's unique bus name without its colon and with
        // dots as underscores: ":1.42" and token "velta7" give ".../request/1_42/velta7".
        QString sender = bus.baseService().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
        auto *request = new PortalRequest(std::move(answer), int(screens.size()));
        // As a child of the backend the request dies with it, and then gives no answer.
        request->setParent(this);
        request->listen(bus, path);

        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.Wallpaper"), QStringLiteral("SetWallpaperURI"));
        // handle_token must be the same token as in the path above, or the Response comes on a
        // path nobody listens to yet.
        const QVariantMap options{{QStringLiteral("handle_token"), token},
                                  {QStringLiteral("show-preview"), false},
                                  {QStringLiteral("set-on"), QStringLiteral("background")}};
        call << QString() << QUrl::fromLocalFile(file).toString() << options;
        // A portal that is not running is not started for this; the call fails and the chain moves
        // on.
        call.setAutoStartService(false);
        // The 5 seconds are for the call to return a request path. The Response, which may wait
        // for the user, has the 30 seconds of the request's own timer. The watcher is the
        // request's child and goes with it.
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), request);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, request, [request, bus](QDBusPendingCallWatcher *w) {
            w->deleteLater();
            const std::optional<QString> requestPath =
                DBusValue::first(w->reply(), u"o", "the wallpaper portal's request").objectPath();
            if (!requestPath) {
                // No portal, or one without this interface: the next way is tried.
                request->finish(std::nullopt);
                return;
            }
            // An older portal picks its own path.
            request->listen(bus, *requestPath);
        });
    }

private:
    QDBusConnection m_bus;
};

// --- GNOME ------------------------------------------------------------------------

class GnomeDesktopPicture : public QObject, public DesktopPictureBackend {
public:
    void set(const QString &file, const QList<QScreen *> &screens, Answer answer) override
    {
        // The variable may list several names, so a part is enough: "ubuntu:GNOME" matches too.
        if (!qgetenv("XDG_CURRENT_DESKTOP").toUpper().contains("GNOME")) {
            answer(std::nullopt);
            return;
        }
        // GIO is loaded at the first picture set here, and GSettings may wait for the
        // settings daemon's write: both on a worker.
        const QByteArray uri = QUrl::fromLocalFile(file).toEncoded();
        // Only the count goes along to the callback, since a QScreen may be unplugged and deleted
        // before it runs.
        const int count = int(screens.size());
        runOnIoPool(
            this,
            [uri]() -> std::optional<bool> {
                GSettingsLibrary *gsettings = GSettingsLibrary::load();
                // Three outcomes pass through: nothing, as when the library cannot be loaded,
                // tries the next backend; false refuses all screens; true is success.
                return gsettings ? gsettings->setBackgroundPicture(uri) : std::nullopt;
            },
            [answer, count](std::optional<bool> written) {
                if (written)
                    answer(*written ? 0 : count);
                else
                    answer(std::nullopt);
            });
    }
};

// --- X11 root window --------------------------------------------------------------

template<typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

xcb_atom_t atom(xcb_connection_t *c, const char *name, bool onlyIfExists = false)
{
    // Waits for the server's reply. xcb hands replies over as malloc'ed memory, hence the free()
    // in Reply.
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, onlyIfExists, quint16(strlen(name)), name), nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

xcb_pixmap_t pixmapProperty(xcb_connection_t *c, xcb_window_t root, xcb_atom_t property)
{
    if (property == XCB_ATOM_NONE)
        return XCB_NONE;
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, property, XCB_ATOM_PIXMAP, 0, 1), nullptr), &std::free);
    // Another program wrote this property, so its type and size are checked before the bytes are
    // read as an id: one 32-bit item, 4 bytes.
    if (!reply || reply->type != XCB_ATOM_PIXMAP || xcb_get_property_value_length(reply.get()) != 4)
        return XCB_NONE;
    return *static_cast<xcb_pixmap_t *>(xcb_get_property_value(reply.get()));
}

// Puts the picture on the root window of the display Qt is on, through a connection of
// its own whose pixmap outlives it (the usual root-picture convention: the pixmap is
// named in _XROOTPMAP_ID and ESETROOT_PMAP_ID, and the previous one is freed).
bool setRootPicture(const QImage &picture)
{
    const QByteArray display = qgetenv("DISPLAY");
    int screenNumber = 0;
    // Fills screenNumber from the display name: ":0.1" gives 1, and the loop below steps that many
    // screens on.
    xcb_connection_t *c = xcb_connect(display.isEmpty() ? nullptr : display.constData(), &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        // A connection in error is still an allocated object and has to be released.
        if (c)
            xcb_disconnect(c);
        return false;
    }
    const xcb_setup_t *setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    xcb_screen_t *screen = it.data;
    // The image is sent as RGB32, 4 bytes a pixel, which is the layout expected here for depths 24
    // and 32. Other depths are refused.
    bool ok = screen && (screen->root_depth == 24 || screen->root_depth == 32);
    if (ok) {
        const xcb_window_t root = screen->root;
        const xcb_atom_t rootId = atom(c, "_XROOTPMAP_ID"), esetroot = atom(c, "ESETROOT_PMAP_ID");
        // Both ids must be read before the properties are replaced below. Only when they name the
        // same pixmap is its owner taken for an earlier root-picture setter and killed; otherwise
        // it is left alone.
        const xcb_pixmap_t old = pixmapProperty(c, root, rootId);
        const xcb_pixmap_t oldEset = pixmapProperty(c, root, esetroot);

        const QImage image = picture.convertToFormat(QImage::Format_RGB32);
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        xcb_create_pixmap(c, screen->root_depth, pixmap, root, quint16(image.width()), quint16(image.height()));
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, pixmap, 0, nullptr);
        // Rows in strips that fit one request.
        const quint32 maxBytes = xcb_get_maximum_request_length(c) * 4 - 64;
        const int rowBytes = int(image.bytesPerLine());
        const int rowsPerStrip = std::max(1, int(maxBytes / quint32(rowBytes)));
        for (int y = 0; y < image.height(); y += rowsPerStrip) {
            // The last strip takes just the rows that remain, so no read goes past the end of the
            // image.
            const int rows = std::min(rowsPerStrip, image.height() - y);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, quint16(image.width()), quint16(rows), 0, qint16(y), 0,
                          screen->root_depth, quint32(rows * rowBytes), image.constScanLine(y));
        }
        xcb_free_gc(c, gc);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, rootId, XCB_ATOM_PIXMAP, 32, 1, &pixmap);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, esetroot, XCB_ATOM_PIXMAP, 32, 1, &pixmap);
        xcb_change_window_attributes(c, root, XCB_CW_BACK_PIXMAP, &pixmap);
        // A width and height of 0 mean the whole window; clearing it paints the new background at
        // once.
        xcb_clear_area(c, 0, root, 0, 0, 0, 0);
        // The previous setter kept its pixmap alive the same way; free it now that
        // nothing names it.
        if (old != XCB_NONE && old == oldEset)
            xcb_kill_client(c, old);
        // By default the server frees a client's resources when it disconnects, which would take
        // the pixmap away with the xcb_disconnect() below.
        xcb_set_close_down_mode(c, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
        // Requests are only queued until something flushes them. Waiting for this reply sends them
        // and lets the server work through them before the connection closes; no reply means
        // failure.
        Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), &std::free);
        ok = sync && !xcb_connection_has_error(c);
    }
    xcb_disconnect(c);
    return ok;
}

class RootDesktopPicture : public QObject, public DesktopPictureBackend {
public:
    void set(const QString &file, const QList<QScreen *> &screens, Answer answer) override
    {
        // On other platforms, or without screens, there is no root window to paint through here,
        // so the backend passes.
        if (QGuiApplication::platformName() != QStringLiteral("xcb") || screens.isEmpty()) {
            answer(std::nullopt);
            return;
        }
        // A desktop-icons window of another program would hide the picture: refuse
        // rather than report a change nobody sees.
        if (DesktopWindow::anotherIsShown()) {
            qCWarning(lcSettings) << "a desktop window of another program covers the root picture";
            answer(int(screens.size()));
            return;
        }
        std::vector<QRect> rects;
        QRect all;
        // Qt gives geometry in logical pixels and the root window is measured in device pixels: at
        // ratio 2 a 1440x900 screen at the origin becomes 2880x1800.
        const qreal dpr = screens.first()->devicePixelRatio();
        for (QScreen *s : screens) {
            const QRect g = s->geometry();
            const QRect device(QPoint(qRound(g.x() * dpr), qRound(g.y() * dpr)), QSize(qRound(g.width() * dpr), qRound(g.height() * dpr)));
            rects.push_back(device);
            all |= device;
        }
        // QRect::right() is the last column inside, hence the + 1: two 1920x1080 screens side by
        // side end at 3839 and give 3840x1080. The size is counted from the origin, not from the
        // leftmost screen.
        const QSize rootSize(all.right() + 1, all.bottom() + 1);
        const int count = int(screens.size());
        // Decoding and scaling a large picture, and sending it to the server, would stall
        // the main thread; the root picture goes over a connection of its own.
        runOnIoPool(
            this,
            [file, rootSize, rects] {
                // Only a regular file, and not one larger than any picture: a FIFO or a
                // device named here must not block or flood the worker.
                OutsideFile source = OutsideFile::read(file, maxRootPictureBytes);
                if (!source.ok()) {
                    qCWarning(lcApp).noquote() << QStringLiteral("Desktop picture not read: %1").arg(source.error);
                    return false;
                }
                // The buffer reads source.bytes in place, so `source` has to live as long as the
                // reader.
                QBuffer buffer(&source.bytes);
                QImageReader reader(&buffer);
                const QImage picture = reader.read();
                // A file that does not decode ends as false, which refuses all screens.
                return !picture.isNull() && setRootPicture(composeRootPicture(picture, rootSize, rects));
            },
            [answer, count](bool shown) { answer(shown ? 0 : count); });
    }
};

} // namespace

// Fills each screen's rectangle with the picture, centred and cropped to keep its proportions.
// Screens that mirror or overlap are painted in list order, the later one on top.
QImage composeRootPicture(const QImage &picture, QSize root, const std::vector<QRect> &screens)
{
    QImage out(root, QImage::Format_RGB32);
    // Areas of the root that belong to no screen, as beside monitors of unequal height, stay
    // black; a new QImage has undefined contents.
    out.fill(Qt::black);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    for (const QRect &screen : screens) {
        const QSize scaled = picture.size().scaled(screen.size(), Qt::KeepAspectRatioByExpanding);
        // The crop is worked out in the picture's own pixels. A 4000x3000 picture for a 1920x1080
        // screen expands to 1920x1440, a factor of 4000 / 1920, so the source is 4000x2250 and
        // about 375 rows go at the top and at the bottom.
        QRect source(QPoint(0, 0), screen.size() * (double(picture.width()) / scaled.width()));
        source.moveCenter(picture.rect().center());
        p.drawImage(screen, picture, source);
    }
    return out;
}

std::unique_ptr<DesktopPictureBackend> portalDesktopPicture(QDBusConnection bus)
{
    return std::make_unique<PortalDesktopPicture>(std::move(bus));
}

std::unique_ptr<DesktopPictureBackend> gnomeDesktopPicture()
{
    return std::make_unique<GnomeDesktopPicture>();
}

std::unique_ptr<DesktopPictureBackend> rootDesktopPicture()
{
    return std::make_unique<RootDesktopPicture>();
}

DesktopPicture &DesktopPicture::standard()
{
    // Built at the first call and never deleted, so an answer still on its way finds the chain
    // alive.
    static auto *instance = [] {
        std::vector<std::unique_ptr<DesktopPictureBackend>> backends;
        // The order is the preference. The root window comes last, as it applies to any session
        // where Qt runs on xcb and its answer there is final.
        backends.push_back(portalDesktopPicture(QDBusConnection::sessionBus()));
        backends.push_back(gnomeDesktopPicture());
        backends.push_back(rootDesktopPicture());
        return new ChainedDesktopPicture(std::move(backends));
    }();
    return *instance;
}

} // namespace velta

#include "desktop_picture_backends.moc"
