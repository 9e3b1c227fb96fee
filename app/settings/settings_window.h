#pragma once

#include <QPointer>
#include <QWidget>

namespace velta {

// The settings window: one window for the process, created on first show.
class SettingsWindow {
public:
    static SettingsWindow &shared();

    // Shows the window (creating it on first use, centred), raised and focused.
    void show();
    QWidget *window() const { return m_window; }

private:
    QPointer<QWidget> m_window;
};

} // namespace velta
