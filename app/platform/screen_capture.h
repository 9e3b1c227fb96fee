#pragma once

#include <QImage>
#include <QString>

#include <functional>

class QObject;
class QScreen;

namespace velta {

// One picture of a whole screen, for effects that draw over it.
class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    // Whether the system lets this program read the screen's pixels.
    virtual bool allowed() const = 0;
    // Why the screen cannot be read on this desktop at all, in Spanish; empty when it can.
    virtual QString unavailableReason() const { return {}; }
    // Takes `screen` at its full pixel size without the cursor and hands the picture to
    // `done` later on the main thread (a null image when it failed). Nothing is called
    // once `context` is gone.
    virtual void capture(QScreen *screen, QObject *context, std::function<void(QImage)> done) = 0;
};

} // namespace velta
