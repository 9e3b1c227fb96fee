#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <memory>

class QScreen;

namespace velta {

// The desktop's own picture. A desktop may answer later (a portal asks its service), so
// the answer comes through `done`, exactly once, on the main thread: how many of the
// given screens refused the picture.
class DesktopPicture {
public:
    using Done = std::function<void(int refused)>;

    virtual ~DesktopPicture() = default;
    virtual void set(const QString &file, const QList<QScreen *> &screens, Done done) = 0;

    // The desktop portal's Wallpaper, then GNOME's background settings, then on X11 the
    // root window's picture; the first that takes the picture answers.
    static DesktopPicture &standard();
};

} // namespace velta
