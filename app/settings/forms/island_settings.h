#pragma once

#include "settings/forms/settings_form.h"
#include "settings/settings_view.h"

namespace velta {

// "Isla": how the island opens and closes and what its wings show.
class IslandSettings : public SettingsForm {
    Q_OBJECT
public:
    IslandSettings(SettingsModels &models, QWidget *parent = nullptr);

private:
    void refresh();

    Preferences &m_prefs;
    QComboBox *m_openMode;
    RangeSlider *m_closeDelay;
    QLabel *m_closeDelayValue;
    ToggleSwitch *m_haptics;
    ToggleSwitch *m_openOnMusic;
    ToggleSwitch *m_artwork;
    ToggleSwitch *m_bars;
    ToggleSwitch *m_lyrics;
};

} // namespace velta
