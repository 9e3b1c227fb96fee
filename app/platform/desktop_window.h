#pragma once

#include <QObject>

#include <memory>

class QWindow;

namespace velta {

// A window that stands in for the desktop picture.
namespace DesktopWindow {

// Call on a created, not yet shown window: the window manager is told it is the
// desktop's (on every workspace, under every other window, left out of task lists and
// window cycling). Nothing where the window system has no such notion.
void prepare(QWindow &window);
// Puts a shown window under every other one (without a window manager nothing else does).
void sendToBottom(QWindow &window);
// Whether another program shows a desktop window of its own (the desktop icons of Xfce,
// LXDE or a file manager): it covers the root's picture and stands over ours.
bool anotherIsShown();

} // namespace DesktopWindow

// Whether a shown window can be seen at all: not fully covered by other windows and
// the screen not blanked by the screen saver.
class WindowVisibility : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // None where the window system does not tell; such a window counts as seen.
    static std::unique_ptr<WindowVisibility> watch(QWindow &window);

    virtual bool isSeen() const = 0;

Q_SIGNALS:
    void seenChanged();
};

} // namespace velta
