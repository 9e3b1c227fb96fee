#include "settings/settings_window.h"

#include "platform/save_problems.h"
#include "shell/velta_style.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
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
        static_cast<QVBoxLayout *>(m_window->layout())->insertWidget(0, new SettingsView(*m_models, section, m_window));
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
        // Under every section: settings that cannot be saved are said where they are changed.
        auto *problem = new QLabel(m_window);
        problem->setObjectName(QStringLiteral("saveProblem"));
        problem->setWordWrap(true);
        problem->setContentsMargins(16, 8, 16, 10);
        QPalette warning = problem->palette();
        warning.setColor(QPalette::WindowText, QColor(190, 30, 45));
        problem->setPalette(warning);
        // Above it, once: settings that could not be read at start and were set aside.
        auto *setAside = new QLabel(m_window);
        setAside->setObjectName(QStringLiteral("setAsideNotice"));
        setAside->setWordWrap(true);
        setAside->setContentsMargins(16, 8, 16, 0);
        setAside->setPalette(warning);
        setAside->hide();
        layout->addWidget(setAside);
        layout->addWidget(problem);
        const auto showProblem = [problem] {
            const QString message = SaveProblems::shared().settingsMessage();
            problem->setText(message);
            problem->setVisible(!message.isEmpty());
        };
        QObject::connect(&SaveProblems::shared(), &SaveProblems::changed, problem, showProblem);
        showProblem();
        m_window->resize(defaultSize);
        if (QScreen *screen = QGuiApplication::primaryScreen()) {
            QRect area = screen->availableGeometry();
            m_window->move(area.center() - m_window->rect().center());
        }
    }
    // Settings set aside at start are told at the first opening after, not at every one.
    if (auto *setAside = m_window->findChild<QLabel *>(QStringLiteral("setAsideNotice"))) {
        const QString notice = SaveProblems::shared().takeSetAsideNotice();
        setAside->setText(notice);
        setAside->setVisible(!notice.isEmpty());
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

} // namespace velta
