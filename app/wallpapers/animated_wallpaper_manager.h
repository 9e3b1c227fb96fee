#pragma once

#include "wallpapers/wallpaper.h"

#include <QObject>

namespace velta {

class Defaults;

// The animated wallpaper: which style is current and whether it is on. Drawing the
// wallpaper windows is not part of this build; rebuild() has no windows to make yet.
class AnimatedWallpaperManager : public QObject {
    Q_OBJECT
public:
    explicit AnimatedWallpaperManager(Defaults &defaults, QObject *parent = nullptr);
    static AnimatedWallpaperManager &shared();

    Wallpaper current() const { return m_current; }
    bool isActive() const { return m_active; }

    void start(Wallpaper style);
    void rebuild();

Q_SIGNALS:
    void currentChanged();
    void activeChanged();

private:
    Defaults &m_defaults;
    Wallpaper m_current = Wallpaper::deriva;
    bool m_active = false;
};

} // namespace velta
