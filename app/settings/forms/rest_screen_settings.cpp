/*
 * Lets the user turn the rest screen on and choose the idle minutes before it appears, with both
 * values stored in Defaults. A user's change writes its key and then calls refresh(), which reads
 * the values back through restEnabled() and restMinutes(). Those two getters also decide what
 * holds while nothing is stored: on, after 2 minutes.
 */
#include "settings/forms/rest_screen_settings.h"

#include "platform/defaults.h"
#include "platform/idle_time.h"

#include <QComboBox>
#include <QSignalBlocker>

namespace velta {

RestScreenSettings::RestScreenSettings(SettingsModels &models, QWidget *parent)
    : SettingsForm(parent)
    , m_defaults(models.defaults)
{
    FormSection *section = addSection(QStringLiteral("Pantalla de reposo"));
    m_enabled = section->addSwitch(QStringLiteral("Pantalla de reposo con música"));
    QStringList labels;
    for (int minutes : minuteOptions)
        labels.append(QString::number(minutes) + QStringLiteral(" min sin usar el ordenador"));
    m_minutes = section->addPicker(QStringLiteral("Aparece tras"), labels);
    QString footer = QStringLiteral("Reloj, carátula y letra en directo a pantalla completa mientras suena música. "
                                    "Se cierra al tocar cualquier tecla o mover el ratón. También se abre desde la "
                                    "gota de la bandeja del panel.");
    if (!Platform::idleTimeKnown())
        footer += QStringLiteral(" Este escritorio no le dice a Velta cuánto tiempo llevas sin usar el ordenador, así "
                                 "que aquí no aparece sola: ábrela desde la bandeja.");
    section->setFooter(footer);
    finish();

    connect(m_enabled, &QAbstractButton::toggled, this, [this](bool on) {
        m_defaults.set(enabledKey, on);
        // Called directly, since the page connects to no change signal of Defaults; this is what
        // enables or disables the minutes picker along with the switch.
        refresh();
    });
    connect(m_minutes, &QComboBox::activated, this, [this](int i) {
        // The labels were built from minuteOptions in order, so the picker's index is also an
        // index into it: the third entry, index 2, stores 5.
        m_defaults.set(minutesKey, minuteOptions[size_t(i)]);
        refresh();
    });
    refresh();
}

bool RestScreenSettings::restEnabled() const
{
    return m_defaults.boolValue(enabledKey).value_or(true);
}

qint64 RestScreenSettings::restMinutes() const
{
    return m_defaults.integer(minutesKey).value_or(2);
}

void RestScreenSettings::refresh()
{
    const QSignalBlocker b1(m_enabled), b2(m_minutes);
    m_enabled->setChecked(restEnabled());
    // An index of -1 leaves the combo box without a selection. A stored 5 is found at index 2,
    // while a stored 3 matches no option.
    int index = -1;
    for (size_t i = 0; i < minuteOptions.size(); ++i) {
        if (minuteOptions[i] == restMinutes())
            index = int(i);
    }
    // A value stored by other means selects no option until one is chosen.
    m_minutes->setCurrentIndex(index);
    m_minutes->setEnabled(restEnabled());
}

} // namespace velta
