#include "settings/settings_window.h"

#include "shell/velta_style.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace velta {

SettingsWindow &SettingsWindow::shared()
{
    static SettingsWindow instance;
    return instance;
}

SettingsWindow::SettingsWindow(std::optional<SettingsModels> models)
    : m_models(models)
{
}

SettingsWindow::~SettingsWindow()
{
    // The shared window outlives the application object; widgets cannot.
    if (QCoreApplication::instance())
        delete m_window;
}

void SettingsWindow::setModels(const SettingsModels &models)
{
    if (m_models && &m_models->prefs == &models.prefs && &m_models->services == &models.services)
        return;
    reset();
    m_models.emplace(models);
}

void SettingsWindow::reset()
{
    delete m_window;
    m_models.reset();
}

SettingsView *SettingsWindow::view() const
{
    return m_window ? m_window->findChild<SettingsView *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void SettingsWindow::show(std::optional<SettingsView::Section> section)
{
    if (!m_models)
        m_models.emplace(SettingsModels::shared());
    if (section && m_window) {
        // A new view on the asked section; the old one goes with its form's flags.
        delete view();
        m_window->layout()->addWidget(new SettingsView(*m_models, section, m_window));
    }
    if (!m_window) {
        m_window = new QWidget;
        m_window->setAttribute(Qt::WA_DeleteOnClose, false);
        m_window->setWindowTitle(QStringLiteral("Ajustes de Velta"));
        m_window->setMinimumSize(minimumSize);
        QPalette pal = m_window->palette();
        pal.setColor(QPalette::Highlight, VeltaStyle::blue());
        m_window->setPalette(pal);
        auto *layout = new QVBoxLayout(m_window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new SettingsView(*m_models, section.value_or(SettingsView::Section::appearance), m_window));
        m_window->resize(defaultSize);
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
