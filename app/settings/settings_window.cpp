#include "settings_window.h"

#include <QGuiApplication>
#include <QScreen>

namespace velta {

SettingsWindow &SettingsWindow::shared()
{
    static SettingsWindow instance;
    return instance;
}

void SettingsWindow::show()
{
    if (!m_window) {
        // The sections are built with the rest of the settings; until then the window is empty.
        m_window = new QWidget;
        m_window->setAttribute(Qt::WA_DeleteOnClose, false);
        m_window->setWindowTitle(QStringLiteral("Ajustes de Velta"));
        m_window->resize(720, 520);
        if (QScreen *screen = QGuiApplication::primaryScreen()) {
            QRect area = screen->availableGeometry();
            m_window->move(area.center() - m_window->rect().center());
        }
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

} // namespace velta
