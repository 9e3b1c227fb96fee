#pragma once

#include "settings/forms/settings_form.h"
#include "settings/settings_view.h"

class QProgressBar;
class QPushButton;

namespace velta {

class GlobalShortcutManager;
class ShortcutRecorderView;
class UpdateChecker;

// "General": opening at login, the global shortcut (shown, recorded, changed and
// removed here), the local update check and the about lines.
class GeneralSettings : public SettingsForm {
    Q_OBJECT
public:
    GeneralSettings(SettingsModels &models, QWidget *parent = nullptr);
    // The footer of the update check: what the comparison compares, or that this build
    // carries no commit to compare.
    static QString updatesFooter(const QString &commit, const QString &date);

    bool recording() const { return m_recording; }
    ShortcutRecorderView *recorder() const { return m_recorder; }

private:
    void setRecording(bool recording);
    void refresh();
    void refreshUpdates();

    Preferences &m_prefs;
    GlobalShortcutManager &m_shortcut;
    UpdateChecker &m_updates;
    bool m_recording = false;
    ToggleSwitch *m_login;
    QLabel *m_loginError;
    ShortcutRecorderView *m_recorder;
    QLabel *m_field;
    QPushButton *m_change;
    QPushButton *m_remove;
    QLabel *m_shortcutError;
    QLabel *m_resultIcon;
    QLabel *m_result;
    QProgressBar *m_checking;
    QPushButton *m_check;
};

} // namespace velta
