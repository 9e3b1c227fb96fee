#pragma once

#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace velta::test {

// A headless sway with XWayland for the Wayland session tests, in a runtime folder of its
// own. sway refuses to run as root, so a root test runs it as the unprivileged user
// "velta-sway" (created when missing). The output is 1440 × 900 on a grey background.
class SwaySession {
public:
    SwaySession();
    ~SwaySession();

    // Empty when it runs; else why it could not start, for the tests' skip message.
    QString failure() const { return m_failure; }
    QString waylandDisplay() const { return m_waylandDisplay; } // an absolute socket path
    QString x11Display() const { return m_x11Display; }

    // swaymsg with these arguments; its output, or a null string when it failed.
    QString swaymsg(const QStringList &arguments);
    // Starts a program from sway, as the session's user, and waits for a window whose
    // app_id or X11 class is `windowName`.
    bool launch(const QString &command, const QString &windowName);
    // What the output shows in `area` (grim).
    QImage screenshot(const QRect &area);
    // The pointer: a virtual pointer device driven through the compositor (with a keyboard).
    bool movePointer(int x, int y);
    // A left click where the pointer is; the left button going down or up.
    bool click();
    bool pressButton(bool down);
    // `notches` turns of a wheel, down when positive.
    bool scroll(int notches);
    // A key (an evdev code) pressed and released on a virtual keyboard.
    bool pressKey(int code);
    // One key (an evdev code) going down or up; `modifiers` the mask held after it (Alt: 8).
    bool key(int code, bool down, unsigned modifiers);
    // A folder the programs started in the session may write to.
    QString sharedFolder();

private:
    QStringList asSessionUser(const QStringList &command) const;

    QTemporaryDir m_dir;
    QProcess m_sway;
    QProcess m_pointer;
    QString m_failure;
    QString m_runtime;
    QString m_waylandDisplay;
    QString m_x11Display;
    QString m_swaySocket;
    bool m_asOtherUser = false;
};

} // namespace velta::test
