#pragma once

#include "wallpapers/wallpaper.h"

#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>

class QScreen;

namespace velta {

class FramePresenter;
class WindowVisibility;

// A desktop window covering one screen that draws a wallpaper style live, 30 frames a
// second, only while it can be seen. It takes no focus and no clicks: they reach the
// desktop below. Its frames are timed and drawn on a thread of its own, so a frame
// wakes nothing else.
class AnimatedWallpaperView : public QWidget {
    Q_OBJECT
public:
    AnimatedWallpaperView(Wallpaper wallpaper, QScreen *screen);
    ~AnimatedWallpaperView() override;

    Wallpaper wallpaper() const { return m_wallpaper; }
    // Drawing new frames: shown, not fully covered, the screen not blanked.
    bool isAnimating() const { return m_animating; }
    // Frames begun since the window was made, and whether one is being drawn now.
    quint64 frameCount() const;
    // A copy of the last frame drawn, in device pixels; null before the first.
    QImage frame();
    // For tests: the moment each frame shows (seconds since 2001), in place of the clock.
    void setTimeSource(std::function<double()> now);

protected:
    QPaintEngine *paintEngine() const override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    struct Frames;
    void updateAnimation();
    // Stops the loop for good, after the frame it may be drawing.
    void endLoop();
    void setCanvas();
    // Takes the frame the drawing thread finished, if any, when painted through Qt.
    void takeFrame();

    Wallpaper m_wallpaper;
    std::unique_ptr<WindowVisibility> m_visibility;
    // Frames go straight to the window when it can; otherwise they are painted through Qt.
    std::unique_ptr<FramePresenter> m_presenter;
    QImage m_frame; // on screen, when painted through Qt
    std::shared_ptr<Frames> m_frames;
    bool m_animating = false;
};

} // namespace velta
