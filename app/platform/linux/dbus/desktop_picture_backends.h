#pragma once

#include "platform/desktop_picture.h"

#include <QDBusConnection>
#include <QImage>
#include <QRect>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velta {

// One way of setting the desktop picture. It answers once: how many screens refused,
// or nothing when this desktop does not offer it at all, so the next way is tried.
class DesktopPictureBackend {
public:
    using Answer = std::function<void(std::optional<int> refused)>;
    virtual ~DesktopPictureBackend() = default;
    virtual void set(const QString &file, const QList<QScreen *> &screens, Answer answer) = 0;
};

// Tries each backend in turn until one is there.
class ChainedDesktopPicture : public DesktopPicture {
public:
    explicit ChainedDesktopPicture(std::vector<std::unique_ptr<DesktopPictureBackend>> backends);
    void set(const QString &file, const QList<QScreen *> &screens, Done done) override;

private:
    void tryFrom(std::size_t index, const QString &file, const QList<QScreen *> &screens, Done done);
    std::vector<std::unique_ptr<DesktopPictureBackend>> m_backends;
};

// org.freedesktop.portal.Wallpaper on the session bus.
std::unique_ptr<DesktopPictureBackend> portalDesktopPicture(QDBusConnection bus);
// org.gnome.desktop.background through GSettings (the "gsettings" plugin), on a GNOME
// desktop.
std::unique_ptr<DesktopPictureBackend> gnomeDesktopPicture();
// The X11 root window's picture, for a session without a desktop of its own.
std::unique_ptr<DesktopPictureBackend> rootDesktopPicture();

// The root picture: the picture scaled to cover each screen's rectangle (cut to fit),
// black elsewhere.
QImage composeRootPicture(const QImage &picture, QSize root, const std::vector<QRect> &screens);

} // namespace velta
