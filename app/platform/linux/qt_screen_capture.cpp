#include "platform/linux/qt_screen_capture.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTimer>

namespace velta {

bool QtScreenCapture::allowed() const
{
    return QGuiApplication::platformName() == QStringLiteral("xcb");
}

void QtScreenCapture::capture(QScreen *screen, QObject *context, std::function<void(QImage)> done)
{
    // Later, as the caller expects, and on the main thread, which owns the screens.
    QTimer::singleShot(0, context, [screen = QPointer<QScreen>(screen), done = std::move(done)] {
        QImage image;
        if (screen)
            image = screen->grabWindow(0).toImage();
        done(image);
    });
}

} // namespace velta
