#pragma once

#include "platform/frame_presenter.h"

#include <memory>

class QWindow;

namespace velta::X11FramePresenter {

// MIT-SHM images put on the window over an X connection of the presenter's own, so the
// server's answers wake neither Qt's event thread nor the main thread; none off X11, on
// a server that cannot map our memory (a remote display) or on a visual other than 8-bit
// RGB in 32-bit pixels.
std::unique_ptr<FramePresenter> create(QWindow &window);

} // namespace velta::X11FramePresenter
