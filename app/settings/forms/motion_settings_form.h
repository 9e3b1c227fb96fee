#pragma once

#include "settings/forms/settings_form.h"
#include "settings/settings_view.h"

namespace velta {

class IslandPreview;

// "Animación": the island's spring and drop effect, with the preview on top. (The
// desktop's reduced-motion setting is the platform's MotionSettings, hence the name.)
class MotionSettingsForm : public SettingsForm {
    Q_OBJECT
public:
    MotionSettingsForm(SettingsModels &models, QWidget *parent = nullptr);

    IslandPreview *preview() const { return m_preview; }

private:
    void refresh();

    Preferences &m_prefs;
    IslandPreview *m_preview;
    RangeSlider *m_speed;
    RangeSlider *m_bounce;
    ToggleSwitch *m_drop;
};

} // namespace velta
