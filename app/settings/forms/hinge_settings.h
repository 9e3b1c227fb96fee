#pragma once

#include "settings/forms/settings_form.h"
#include "settings/settings_view.h"

class QPushButton;
class QTimer;

namespace velta {

class HingeController;

// "Velta Holo": the lid effect's switch, the live lid angle, the screen-capture
// permission and a preview.
class HingeSettings : public SettingsForm {
    Q_OBJECT
public:
    HingeSettings(SettingsModels &models, QWidget *parent = nullptr);

    // Whole degrees toward zero followed by "°", or "—" without a reading.
    static QString angleText(std::optional<double> degrees);

private:
    void refresh();
    void readAngle();

    Preferences &m_prefs;
    HingeController &m_hinge;
    ToggleSwitch *m_enabled;
    QLabel *m_angle;
    QLabel *m_sensorFooter;
    QWidget *m_allowed;
    QPushButton *m_allow;
    QPushButton *m_preview;
    QTimer *m_angleTimer;
};

} // namespace velta
