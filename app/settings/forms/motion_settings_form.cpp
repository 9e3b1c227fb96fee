/*
 * Lets the user set the island's animation speed, bounce and drop effect, and keeps the controls
 * in step with Preferences. The constructor lays the controls out, connects them and only then
 * fills them. A user's move goes to a Preferences setter, and the three change signals lead back
 * to refresh(), which sets the controls without letting them write again.
 */
#include "settings/forms/motion_settings_form.h"

#include "settings/forms/island_preview.h"
#include "shell/preferences.h"

#include <QLabel>
#include <QSignalBlocker>

namespace velta {

MotionSettingsForm::MotionSettingsForm(SettingsModels &models, QWidget *parent)
    : SettingsForm(parent)
    , m_prefs(models.prefs)
{
    m_preview = new IslandPreview(models.prefs, models.modules, models.services, models.defaults);
    addBare(m_preview);

    FormSection *motion = addSection();
    // The fast end (a short spring) is on the left.
    m_speed = new RangeSlider(Preferences::speedRange.minimum, Preferences::speedRange.maximum);
    motion->addLabeledRow(QStringLiteral("Velocidad"),
                          {Form::caption(QStringLiteral("Rápida")), m_speed, Form::caption(QStringLiteral("Suave"))});
    m_bounce = new RangeSlider(Preferences::bounceRange.minimum, Preferences::bounceRange.maximum);
    motion->addLabeledRow(QStringLiteral("Rebote"),
                          {Form::caption(QStringLiteral("Ninguno")), m_bounce, Form::caption(QStringLiteral("Mucho"))});
    m_drop = motion->addSwitch(QStringLiteral("Efecto gota al cambiar de forma"));
    motion->setFooter(QStringLiteral("Si desactivas las animaciones en la accesibilidad del escritorio, Velta no "
                                     "anima nada."));
    finish();

    // The lambdas capture this by reference; since it is itself a reference, they refer to the
    // model and stay valid after the constructor returns.
    Preferences &prefs = m_prefs;
    connect(m_speed, &RangeSlider::moved, this, [&prefs](double v) { prefs.setSpeed(v); });
    connect(m_bounce, &RangeSlider::moved, this, [&prefs](double v) { prefs.setBounce(v); });
    connect(m_drop, &QAbstractButton::toggled, this, [&prefs](bool on) { prefs.setDropEffect(on); });
    // The list deduces one pointer type, so only signals with the same signature can join it.
    for (auto signal : {&Preferences::speedChanged, &Preferences::bounceChanged, &Preferences::dropEffectChanged})
        connect(&prefs, signal, this, &MotionSettingsForm::refresh);
    refresh();
}

void MotionSettingsForm::refresh()
{
    // Only the switch needs a blocker: RangeSlider::setValue() holds moved() back by itself, while
    // setChecked() would emit toggled() and write the value just read.
    const QSignalBlocker block(m_drop);
    m_speed->setValue(m_prefs.speed());
    m_bounce->setValue(m_prefs.bounce());
    m_drop->setChecked(m_prefs.dropEffect());
}

} // namespace velta
