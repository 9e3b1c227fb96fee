#pragma once

#include "wallpapers/wallpaper.h"

#include <QFutureWatcher>
#include <QImage>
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
    // What a worker hands back: the drawn frame and the small canvas it may have used.
    struct Frame {
        QImage image;
        QImage scratch;
    };
    void updateAnimation();
    void drawNextFrame();
    void takeFrame();

    Wallpaper m_wallpaper;
    std::unique_ptr<WindowVisibility> m_visibility;
    QImage m_frame;   // on screen
    QImage m_spare;   // drawn into next
    QImage m_scratch;
    QFutureWatcher<Frame> m_drawing;
    bool m_drawingFrame = false;
};

} // namespace velta
