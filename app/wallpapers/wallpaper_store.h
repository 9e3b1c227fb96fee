#pragma once

#include "wallpapers/wallpaper.h"

#include <QObject>
#include <QString>

#include <optional>

namespace velta {

class DesktopPicture;

// Sets a still wallpaper on every screen and remembers, for this run only, which one was
// applied last and what went wrong. Main thread only.
class WallpaperStore : public QObject {
    Q_OBJECT
public:
    WallpaperStore(DesktopPicture &desktop, QString resourceFolder, QObject *parent = nullptr);
    static WallpaperStore &shared();

    // The wallpaper last applied successfully in this run.
    std::optional<Wallpaper> current() const { return m_current; }
    // The Spanish message of the last failed apply; none after a success.
    std::optional<QString> error() const { return m_error; }

    // Sets the wallpaper's full-size picture as the desktop picture of every screen. The
    // desktop may answer later: current() and error() change once it has, and only the
    // answer to the latest apply counts.
    void apply(Wallpaper wallpaper);

Q_SIGNALS:
    void currentChanged();
    void errorChanged();

private:
    void setCurrent(std::optional<Wallpaper> current);
    void setError(std::optional<QString> error);

    DesktopPicture &m_desktop;
    QString m_resourceFolder;
    std::optional<Wallpaper> m_current;
    std::optional<QString> m_error;
    quint64 m_generation = 0;
};

} // namespace velta
