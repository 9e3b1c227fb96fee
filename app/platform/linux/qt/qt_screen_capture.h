#pragma once

#include "platform/screen_capture.h"

namespace velta {

// X11 lets every client read the root window, so the capture is a grab of the screen's
// area. A Wayland compositor's XWayland does not hand out what Wayland windows show (the
// grab comes back black), and Wayland itself refuses it.
class QtScreenCapture : public ScreenCapture {
public:
    bool allowed() const override;
    QString unavailableReason() const override;
    void capture(QScreen *screen, QObject *context, std::function<void(QImage)> done) override;
};

} // namespace velta
