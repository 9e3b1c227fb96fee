#pragma once

#include "settings/forms/settings_form.h"
#include "settings/settings_view.h"

namespace velta {

class IslandPreview;

// "Apariencia": the island's material, accent colour and shape over Preferences, the
// island preview on top, and the reset of the look.
class AppearanceSettings : public SettingsForm {
    Q_OBJECT
public:
    AppearanceSettings(SettingsModels &models, QWidget *parent = nullptr);

    IslandPreview *preview() const { return m_preview; }
    // What "Restablecer apariencia" sets, and nothing else.
    static void resetAppearance(Preferences &prefs);

private:
    void refresh();

    Preferences &m_prefs;
    IslandPreview *m_preview;
    SegmentedControl *m_style;
    QWidget *m_clarityRow;
    RangeSlider *m_clarity;
    QLabel *m_clarityValue;
    QWidget *m_tintRow;
    RangeSlider *m_tint;
    QComboBox *m_accent;
    QWidget *m_colourRow;
    QAbstractButton *m_colour;
    SegmentedControl *m_size;
    RangeSlider *m_corners;
    QLabel *m_cornersValue;
    ToggleSwitch *m_shadow;
};

} // namespace velta
