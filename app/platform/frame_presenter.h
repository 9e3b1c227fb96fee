#pragma once

#include <QImage>
#include <QSize>

namespace velta {

// Puts whole frames on one window straight from memory the window system reads, so a
// frame is drawn once and never copied into the toolkit's own buffer. Made on the main
// thread; its calls may then come from any thread (they never wait for the window
// system), and the images it hands out may be drawn into on any thread.
class FramePresenter {
public:
    virtual ~FramePresenter() = default;

    // An opaque 32-bit image of `pixels` to draw the next frame into: never the frame on
    // screen nor one the window system may still be reading. Null while none is free.
    virtual QImage nextFrame(QSize pixels) = 0;
    // Puts a frame drawn into an image from nextFrame() on the window, at its top left.
    virtual void present(const QImage &frame) = 0;
    // Puts the last frame up again, after part of the window was uncovered.
    virtual void presentAgain() = 0;
};

} // namespace velta
