#pragma once

#include "platform/continuous_clock.h"
#include "wallpapers/wallpaper.h"

#include <QImage>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class QScreen;

namespace velta {

class FramePresenter;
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
    // Frames begun since the window was made, and whether one is being drawn now.
    quint64 frameCount() const;
    bool isDrawingFrame() const;
    // A copy of the last frame drawn, in device pixels; null before the first.
    QImage frame();

protected:
    QPaintEngine *paintEngine() const override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    // What a worker hands back: the drawn frame and the small canvas it may have used.
    struct Frame {
        QImage image;
        QImage scratch;
    };
    // What the worker and the view share: the frame it finished, and whether one is
    // being drawn.
    struct Done {
        std::mutex mutex;
        std::condition_variable idle;
        std::optional<Frame> frame;
        std::atomic<bool> drawing = false;
    };
    void updateAnimation();
    void drawNextFrame(ContinuousClock::time_point now);
    // Takes the frame the worker finished, if any.
    void takeFrame();
    void waitForFrame() const;

    Wallpaper m_wallpaper;
    std::unique_ptr<WindowVisibility> m_visibility;
    // Frames go straight to the window when it can; otherwise they are painted through Qt.
    std::unique_ptr<FramePresenter> m_presenter;
    QImage m_frame;   // on screen
    QImage m_spare;   // drawn into next, when painted through Qt
    QImage m_scratch;
    std::shared_ptr<Done> m_done = std::make_shared<Done>();
    std::optional<ContinuousClock::time_point> m_lastFrame;
    quint64 m_frameCount = 0;
};

} // namespace velta
