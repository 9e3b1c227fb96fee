/*
 * Declares the settings page that keeps a switch for each module in a hash keyed by VeltaModule.
 * It holds the Modules model by reference, so the model must outlive the page.
 */
#pragma once

#include "settings/forms/settings_form.h"
#include "settings/settings_view.h"
#include "shell/velta_module.h"

#include <QHash>

namespace velta {

// "Módulos": one switch per island module, bound to Modules.
class ModulesSettings : public SettingsForm {
    Q_OBJECT
public:
    ModulesSettings(SettingsModels &models, QWidget *parent = nullptr);

    static QString title(VeltaModule module);
    static QString detail(VeltaModule module);
    static QString symbol(VeltaModule module);

private:
    void refresh();

    Modules &m_modules;
    QHash<VeltaModule, ToggleSwitch *> m_switches;
};

} // namespace velta
