/*
 * Grabs a screen's picture on X11 and explains to the user when the session cannot give one.
 * allowed() is derived from the reason being empty, so the two always agree.
 */
#include "platform/linux/qt/qt_screen_capture.h"

#include "platform/window_system.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTimer>

namespace velta {

bool QtScreenCapture::allowed() const
{
    return unavailableReason().isEmpty();
}

QString QtScreenCapture::unavailableReason() const
{
    // XWayland also reports the platform as "xcb", so the name alone would let a Wayland session
    // through.
    if (QGuiApplication::platformName() != QStringLiteral("xcb") || Platform::onXWayland())
        return QStringLiteral("En una sesión Wayland Velta no puede tomar imágenes de la pantalla: el efecto no "
                              "tiene qué mostrar.");
    return {};
}

void QtScreenCapture::capture(QScreen *screen, QObject *context, std::function<void(QImage)> done)
{
    // Later, as the caller expects, and on the main thread, which owns the screens.
    QTimer::singleShot(0, context, [screen = QPointer<QScreen>(screen), done = std::move(done)] {
        QImage image;
        // The screen may have been unplugged since the call; done then gets a null image.
        if (screen)
            image = screen->grabWindow(0).toImage();
        done(image);
    });
}

} // namespace velta
