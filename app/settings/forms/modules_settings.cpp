/*
 * Builds a form with one switch per module and ties each switch to the state held in Modules. The
 * texts and icon names come from a fixed table, which the static lookups also open to other code.
 * A toggle writes through the module's binding, and statesChanged runs refresh(), which sets the
 * switches from Modules again.
 */
#include "settings/forms/modules_settings.h"

#include "design/symbol.h"
#include "shell/velta_style.h"
#include "shell/modules.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace velta {

namespace {

struct ModuleRow {
    VeltaModule module;
    const char16_t *title;
    const char16_t *detail;
    const char *symbol;
};

// Rows must stand in the order of the VeltaModule values, starting at 0. A new module needs its
// row at the matching place and a larger array size.
const std::array<ModuleRow, 7> moduleRows{{
    {VeltaModule::shelf, u"Tablero", u"Suelta archivos en la isla para tenerlos a mano.", "tray.full.fill"},
    {VeltaModule::clipboard, u"Portapapeles con memoria",
     u"Los últimos 50 elementos copiados, cifrados en este ordenador.", "list.clipboard.fill"},
    {VeltaModule::voiceNotes, u"Nota de voz", u"Graba y transcribe en el dispositivo, con citas marcadas.", "waveform"},
    {VeltaModule::timer, u"Temporizador", u"Cuenta atrás y Pomodoro en la isla.", "timer"},
    {VeltaModule::nextEvent, u"Siguiente evento", u"Avisa antes de tu próxima reunión del calendario.", "calendar"},
    {VeltaModule::downloads, u"Descargas", u"Progreso de lo que descargas en Firefox y Chrome.",
     "arrow.down.circle.fill"},
    {VeltaModule::portal, u"Portal",
     u"Recibe fotos, vídeos, archivos y texto lanzados desde Velta Portal en el iPhone.",
     "iphone.radiowaves.left.and.right"},
}};

const ModuleRow &rowOf(VeltaModule module)
{
    // The enum value is the index, with no search and no comparison with the row's module field:
    // value 3 gives the fourth row. A value beyond the table must not be passed.
    return moduleRows[size_t(module)];
}

} // namespace

QString ModulesSettings::title(VeltaModule module)
{
    return QString::fromUtf16(rowOf(module).title);
}

QString ModulesSettings::detail(VeltaModule module)
{
    return QString::fromUtf16(rowOf(module).detail);
}

QString ModulesSettings::symbol(VeltaModule module)
{
    // Symbol names are plain ASCII, while the titles and details hold accented letters and so are
    // kept as UTF-16.
    return QString::fromLatin1(rowOf(module).symbol);
}

ModulesSettings::ModulesSettings(SettingsModels &models, QWidget *parent)
    : SettingsForm(parent)
    , m_modules(models.modules)
{
    FormSection *section = addSection();
    for (VeltaModule module : allVeltaModules) {
        auto *row = new QWidget;
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *icon = new QLabel(row);
        // Wider than the 16 pixel icon and the same in each row, so the texts line up.
        icon->setFixedWidth(24);
        icon->setPixmap(Symbol::pixmap(symbol(module), 16, VeltaStyle::blue(), icon->devicePixelRatioF()));
        layout->addWidget(icon);
        auto *text = new QVBoxLayout;
        text->setSpacing(2);
        text->addWidget(Form::plainLabel(title(module), row));
        text->addWidget(Form::caption(detail(module), row));
        // The stretch gives spare width to the text and keeps the switch at the right edge.
        layout->addLayout(text, 1);
        auto *toggle = new ToggleSwitch(row);
        // The title is a separate label, so the switch needs a name of its own for screen readers.
        toggle->setAccessibleName(title(module));
        layout->addWidget(toggle);
        section->addRow(row);
        m_switches.insert(module, toggle);
        // The lambda below takes a copy, since this local ends with each turn of the loop.
        Modules::Binding binding = m_modules.binding(module);
        connect(toggle, &QAbstractButton::toggled, this, [binding](bool on) { binding.set(on); });
    }
    section->setFooter(QStringLiteral("Cada permiso se pide solo la primera vez que una función lo necesita."));
    finish();
    connect(&m_modules, &Modules::statesChanged, this, &ModulesSettings::refresh);
    refresh();
}

void ModulesSettings::refresh()
{
    for (auto it = m_switches.cbegin(); it != m_switches.cend(); ++it) {
        // Stops setChecked() from emitting toggled, which would write the state back through the
        // binding while statesChanged is still being handled.
        const QSignalBlocker block(it.value());
        it.value()->setChecked(m_modules.isOn(it.key()));
    }
}

} // namespace velta
