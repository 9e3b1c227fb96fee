#pragma once

#include "settings/forms/settings_form.h"
#include "settings/settings_view.h"

namespace velta {

// "Pantalla de reposo": the rest screen's two user-defaults keys, which its watcher
// reads at each check.
class RestScreenSettings : public SettingsForm {
    Q_OBJECT
public:
    static inline const QString enabledKey = QStringLiteral("restScreen.enabled");
    static inline const QString minutesKey = QStringLiteral("restScreen.minutes");
    static constexpr std::array<int, 4> minuteOptions{1, 2, 5, 10};

    RestScreenSettings(SettingsModels &models, QWidget *parent = nullptr);

    bool restEnabled() const;
    qint64 restMinutes() const;

private:
    void refresh();

    Defaults &m_defaults;
    ToggleSwitch *m_enabled;
    QComboBox *m_minutes;
};

} // namespace velta
