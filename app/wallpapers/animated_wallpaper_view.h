#pragma once

#include "wallpapers/wallpaper.h"

#include <QWidget>

#include <memory>

class QScreen;

namespace velta {

class WindowVisibility;

// A desktop window covering one screen that draws a wallpaper style live, 30 frames a
// second, only while it can be seen. It takes no focus and no clicks: they reach the
// desktop below.
class AnimatedWallpaperView : public QWidget {
    Q_OBJECT
public:
    AnimatedWallpaperView(Wallpaper wallpaper, QScreen *screen);
    ~AnimatedWallpaperView() override;

    Wallpaper wallpaper() const { return m_wallpaper; }
    // Drawing new frames: shown, not fully covered, the screen not blanked.
    bool isAnimating() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void updateAnimation();

    Wallpaper m_wallpaper;
    std::unique_ptr<WindowVisibility> m_visibility;
};

} // namespace velta
