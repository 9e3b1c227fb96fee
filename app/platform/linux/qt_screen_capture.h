#pragma once

#include "platform/screen_capture.h"

namespace velta {

// X11 lets every client read the root window, so the capture is a grab of the screen's
// area; other platforms (Wayland) refuse it.
class QtScreenCapture : public ScreenCapture {
public:
    bool allowed() const override;
    void capture(QScreen *screen, QObject *context, std::function<void(QImage)> done) override;
};

} // namespace velta
