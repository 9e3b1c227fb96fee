#pragma once

#include "wallpapers/wallpaper.h"

#include <QObject>

#include <QString>

#include <memory>
#include <optional>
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
    // the style already shown. Refused while another program's desktop window (its
    // desktop icons) is shown: ours would lie under it, unseen. The stored choice is then
    // left as it was, and error() says why.
    void start(Wallpaper style);
    void stop();
    // New windows for the screens there are now; nothing while off.
    void rebuild();

    // The Spanish message of the last refused start; none after a start or a stop.
    std::optional<QString> error() const { return m_error; }

    // One per screen while on, in the order of the screen list.
    const std::vector<std::unique_ptr<AnimatedWallpaperView>> &windows() const { return m_windows; }

Q_SIGNALS:
    void currentChanged();
    void activeChanged();
    void errorChanged();

private:
    void clearWindows();
    void setError(std::optional<QString> error);

    Defaults &m_defaults;
    Wallpaper m_current = Wallpaper::deriva;
    bool m_active = false;
    std::optional<QString> m_error;
    std::vector<std::unique_ptr<AnimatedWallpaperView>> m_windows;
};

} // namespace velta
