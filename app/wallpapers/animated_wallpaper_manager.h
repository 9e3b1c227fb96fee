#pragma once

#include "wallpapers/wallpaper.h"

#include <QObject>

#include <memory>
#include <vector>

namespace velta {

class AnimatedWallpaperView;
class Defaults;

// The animated wallpaper: one desktop window per screen, below every other window and
// taking no clicks, drawing the current style live. Remembers the style under
// "animatedWallpaper" and whether it is on under "animatedWallpaperActive". Main thread
// only.
class AnimatedWallpaperManager : public QObject {
    Q_OBJECT
public:
    explicit AnimatedWallpaperManager(Defaults &defaults, QObject *parent = nullptr);
    ~AnimatedWallpaperManager() override;
    static AnimatedWallpaperManager &shared();

    // The style the windows draw; never none.
    Wallpaper current() const { return m_current; }
    bool isActive() const { return m_active; }

    // Turns the animated wallpaper on with `style`; always builds new windows, even for
    // the style already shown.
    void start(Wallpaper style);
    void stop();
    // New windows for the screens there are now; nothing while off.
    void rebuild();

    // One per screen while on, in the order of the screen list.
    const std::vector<std::unique_ptr<AnimatedWallpaperView>> &windows() const { return m_windows; }

Q_SIGNALS:
    void currentChanged();
    void activeChanged();

private:
    void clearWindows();

    Defaults &m_defaults;
    Wallpaper m_current = Wallpaper::deriva;
    bool m_active = false;
    std::vector<std::unique_ptr<AnimatedWallpaperView>> m_windows;
};

} // namespace velta
