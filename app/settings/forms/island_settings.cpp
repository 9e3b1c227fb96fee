/*
 * Builds the form for the island's behaviour as a two-way link with Preferences. A user's change
 * is written straight to Preferences, and the change signals there run refresh(), which reads the
 * shown values again. The form keeps no copy of the settings, so changes made elsewhere show up
 * the same way.
 */
#include "settings/forms/island_settings.h"

#include "shell/preferences.h"

#include <QComboBox>
#include <QLabel>
#include <QSignalBlocker>

namespace velta {

IslandSettings::IslandSettings(SettingsModels &models, QWidget *parent)
    : SettingsForm(parent)
    , m_prefs(models.prefs)
{
    FormSection *open = addSection(QStringLiteral("Abrir y cerrar"));
    // The labels must stand in the order of Preferences::openModes: the chosen index is used
    // directly to look up the mode, and refresh() maps the mode back to an index.
    m_openMode = open->addPicker(QStringLiteral("Se abre"),
                                 {QStringLiteral("Al pasar el ratón"), QStringLiteral("Al hacer clic")});
    m_closeDelay = new RangeSlider(Preferences::closeDelayRange.minimum, Preferences::closeDelayRange.maximum);
    m_closeDelayValue = Form::valueLabel();
    open->addLabeledRow(QStringLiteral("Espera al cerrar"), {m_closeDelay, m_closeDelayValue});
    m_haptics = open->addSwitch(QStringLiteral("Vibración del trackpad al abrirse"));
    // Nothing here gives trackpad feedback: say so rather than offer a switch that does nothing.
    m_haptics->setEnabled(false);
    open->addCaption(QStringLiteral("Este ordenador no ofrece vibración del trackpad."));
    m_openOnMusic = open->addSwitch(QStringLiteral("Abrir siempre en Música"));

    FormSection *wings = addSection(QStringLiteral("Con música, en las alas de la isla"));
    m_artwork = wings->addSwitch(QStringLiteral("Carátula a la izquierda"));
    m_bars = wings->addSwitch(QStringLiteral("Ecualizador a la derecha"));

    FormSection *music = addSection(QStringLiteral("Música"));
    m_lyrics = music->addSwitch(QStringLiteral("Mostrar la letra en la isla cuando la haya"));
    finish();

    // The lambdas capture the Preferences object this reference names, not the local name, so they
    // stay valid after the constructor returns.
    Preferences &prefs = m_prefs;
    // activated comes from a user's choice and not from setCurrentIndex(), so refresh() cannot
    // trigger a write here.
    connect(m_openMode, &QComboBox::activated, this,
            [&prefs](int i) { prefs.setOpenMode(Preferences::openModes[size_t(i)].first); });
    // The number beside the slider is not set here; it follows when closeDelayChanged runs
    // refresh().
    connect(m_closeDelay, &RangeSlider::moved, this, [&prefs](double v) { prefs.setCloseDelay(v); });
    connect(m_haptics, &QAbstractButton::toggled, this, [&prefs](bool on) { prefs.setHaptics(on); });
    connect(m_openOnMusic, &QAbstractButton::toggled, this, [&prefs](bool on) { prefs.setOpenOnMusic(on); });
    connect(m_artwork, &QAbstractButton::toggled, this, [&prefs](bool on) { prefs.setCompactArtwork(on); });
    connect(m_bars, &QAbstractButton::toggled, this, [&prefs](bool on) { prefs.setCompactBars(on); });
    connect(m_lyrics, &QAbstractButton::toggled, this, [&prefs](bool on) { prefs.setShowLyrics(on); });

    // The list needs one element type, so a signal with a different signature would need a connect
    // of its own.
    for (auto signal : {&Preferences::openModeChanged, &Preferences::closeDelayChanged, &Preferences::hapticsChanged,
                        &Preferences::openOnMusicChanged, &Preferences::compactArtworkChanged,
                        &Preferences::compactBarsChanged, &Preferences::showLyricsChanged})
        connect(&prefs, signal, this, &IslandSettings::refresh);
    refresh();
}

void IslandSettings::refresh()
{
    // Without the blockers each switch set below would emit toggled and write the value just read
    // back into Preferences. The slider is left out; the form listens to its moved signal alone.
    const QSignalBlocker b1(m_openMode), b2(m_haptics), b3(m_openOnMusic), b4(m_artwork), b5(m_bars), b6(m_lyrics);
    m_openMode->setCurrentIndex(Form::indexOf(Preferences::openModes, m_prefs.openMode()));
    m_closeDelay->setValue(m_prefs.closeDelay());
    // One decimal: a delay of 0.26 reads "0.3 s".
    m_closeDelayValue->setText(QString::asprintf("%.1f s", m_prefs.closeDelay()));
    m_haptics->setChecked(m_prefs.haptics());
    m_openOnMusic->setChecked(m_prefs.openOnMusic());
    m_artwork->setChecked(m_prefs.compactArtwork());
    m_bars->setChecked(m_prefs.compactBars());
    m_lyrics->setChecked(m_prefs.showLyrics());
}

} // namespace velta
