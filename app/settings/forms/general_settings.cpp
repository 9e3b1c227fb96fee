/*
 * Builds the general page: launch at login, the global shortcut, the update check and the version.
 * Preferences, the shortcut manager and the update checker hold the state, and their signals drive
 * two separate reloads, refresh() for login and shortcut and refreshUpdates() for the check. The
 * one state the page keeps itself is whether a shortcut is being recorded; the recorder's
 * callbacks and the change button both go through setRecording() to alter it.
 */
#include "settings/forms/general_settings.h"

#include "shell/build_info.h"
#include "design/symbol.h"
#include "shell/velta_style.h"
#include "shell/global_shortcut_manager.h"
#include "shell/preferences.h"
#include "services/services.h"
#include "settings/shortcut_recorder_view.h"
#include "settings/update_checker.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>

namespace velta {

// Takes references to the shortcut manager and the update checker, so the services must already
// hold a manager and both must outlive the page.
GeneralSettings::GeneralSettings(SettingsModels &models, QWidget *parent)
    : SettingsForm(parent)
    , m_prefs(models.prefs)
    , m_shortcut(*models.services.shortcut)
    , m_updates(models.updates)
{
    FormSection *start = addSection(QStringLiteral("Inicio"));
    m_login = start->addSwitch(QStringLiteral("Abrir Velta al iniciar sesión"));
    // Created empty; refresh() fills it and shows it only while there is an error. The shortcut's
    // error caption works the same way.
    m_loginError = start->addCaption({});
    Form::setCaptionColour(m_loginError, Form::orange());

    FormSection *shortcut = addSection(QStringLiteral("Atajo global"));
    auto *row = new QWidget;
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    // The recorder takes the focus (and so the keys) behind the field's text; a click on
    // the field focuses it, which starts recording.
    auto *field = new QWidget;
    field->setMinimumWidth(140);
    auto *stack = new QGridLayout(field);
    stack->setContentsMargins(0, 0, 0, 0);
    m_recorder = new ShortcutRecorderView(field);
    m_recorder->setAccessibleName(QStringLiteral("Atajo global"));
    m_field = Form::plainLabel({});
    // The label shares the grid cell with the recorder and lies on top of it, being added later.
    // Without this attribute a click on the text would go to the label and not reach the recorder
    // underneath.
    m_field->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_field->setContentsMargins(10, 5, 10, 5);
    m_field->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    stack->addWidget(m_recorder, 0, 0);
    stack->addWidget(m_field, 0, 0);
    rowLayout->addWidget(field, 1);
    m_change = new QPushButton;
    // Buttons beside the recorder must not take its focus, or a click would end recording.
    m_change->setFocusPolicy(Qt::NoFocus);
    rowLayout->addWidget(m_change);
    m_remove = new QPushButton(QStringLiteral("Quitar"));
    m_remove->setAccessibleName(m_remove->text());
    m_remove->setFocusPolicy(Qt::NoFocus);
    m_remove->setStyleSheet(QStringLiteral("color: #ff3b30;"));
    rowLayout->addWidget(m_remove);
    shortcut->addRow(row);
    m_shortcutError = shortcut->addCaption({});
    Form::setCaptionColour(m_shortcutError, Form::orange());
    QString shortcutText = QStringLiteral("Abre o cierra la isla desde cualquier app, sin tocar el ratón.");
    // Added only when there is something to say, so the footer does not end in a stray space.
    if (const QString reach = m_shortcut.reach(); !reach.isEmpty())
        shortcutText += u' ' + reach;
    shortcut->setFooter(shortcutText);

    FormSection *updates = addSection();
    auto *updateRow = new QWidget;
    auto *updateLayout = new QHBoxLayout(updateRow);
    updateLayout->setContentsMargins(0, 0, 0, 0);
    m_result = Form::plainLabel(QStringLiteral("Sin comprobar"));
    m_result->setAccessibleName(QStringLiteral("Resultado de la comprobación"));
    m_resultIcon = new QLabel;
    updateLayout->addWidget(m_resultIcon);
    updateLayout->addWidget(m_result);
    updateLayout->addStretch(1);
    m_check = new QPushButton(QStringLiteral("Buscar actualizaciones"));
    m_check->setAccessibleName(m_check->text());
    updateLayout->addWidget(m_check);
    m_checking = new QProgressBar;
    // An empty range turns the bar into a busy indicator, as the check reports no measurable
    // progress here.
    m_checking->setRange(0, 0);
    m_checking->setFixedWidth(80);
    m_checking->setTextVisible(false);
    updateLayout->addWidget(m_checking);
    updates->addRow(updateRow);
    // Set once: the build's commit and date cannot change while the program runs.
    updates->setFooter(updatesFooter(BuildInfo::commit(), BuildInfo::date()));

    FormSection *about = addSection(QStringLiteral("Acerca de"));
    QLabel *version = Form::plainLabel(QCoreApplication::applicationVersion());
    version->setAccessibleName(QStringLiteral("Velta Studio"));
    about->addLabeledRow(QStringLiteral("Velta Studio"), version);
    about->addCaption(QStringLiteral("Todo funciona en tu ordenador. Nada se envía a ningún servidor salvo las letras "
                                     "(LRCLIB) y el tiempo (Open-Meteo), que solo reciben la canción o tu zona "
                                     "aproximada."));
    finish();

    connect(m_login, &QAbstractButton::toggled, this, [this](bool on) { m_prefs.setLaunchAtLogin(on); });
    m_recorder->onRecordingChange = [this](bool on) { setRecording(on); };
    // Recording ends before the new combination is set. If it were still on, the refresh that
    // follows comboChanged would show the prompt again in place of the new label.
    m_recorder->onCapture = [this](const ShortcutCombo &combo) {
        setRecording(false);
        m_shortcut.set(combo);
    };
    // One button both starts and cancels; refresh() changes its text to match.
    connect(m_change, &QAbstractButton::clicked, this, [this] { setRecording(!m_recording); });
    // Goes straight to the manager; the field and this button follow through comboChanged.
    connect(m_remove, &QAbstractButton::clicked, &m_shortcut, &GlobalShortcutManager::disable);
    connect(m_check, &QAbstractButton::clicked, &m_updates, &UpdateChecker::check);
    for (auto signal : {&UpdateChecker::resultChanged, &UpdateChecker::checkingChanged})
        connect(&m_updates, signal, this, &GeneralSettings::refreshUpdates);

    for (auto signal : {&Preferences::launchAtLoginChanged, &Preferences::loginItemErrorChanged})
        connect(&m_prefs, signal, this, &GeneralSettings::refresh);
    // A separate loop for each sender, since the signals in one list must share a type and belong
    // to the object they are connected from.
    for (auto signal : {&GlobalShortcutManager::comboChanged, &GlobalShortcutManager::errorChanged})
        connect(&m_shortcut, signal, this, &GeneralSettings::refresh);
    refresh();
    refreshUpdates();
}

// Depends on its arguments alone. Without a commit the date is ignored and the text says that no
// comparison is possible. With commit abc123 and no date the brackets hold just "abc123"; with a
// date they hold the commit, a comma and the date.
QString GeneralSettings::updatesFooter(const QString &commit, const QString &date)
{
    if (commit.isEmpty())
        return QString::fromUtf8("Velta no tiene servidor de actualizaciones: esto compara lo que tienes instalado con "
                                 "el proyecto en tu ordenador. Esta compilación no lleva la marca de su commit (se "
                                 "hizo fuera de un checkout de git), así que la comparación no puede saber qué tienes: "
                                 "compila e instala desde el checkout (docs/INSTALAR.md).");
    const QString built = date.isEmpty() ? commit : commit + QStringLiteral(", ") + date;
    return QStringLiteral("Velta no tiene servidor de actualizaciones: esto compara lo que tienes instalado (") + built +
           QStringLiteral(") con el proyecto en tu ordenador. Si hay cambios, vuelve a compilar e instalar "
                          "(docs/INSTALAR.md).");
}

// The single place where the recording state changes, whether the request comes from the button or
// from the recorder itself.
void GeneralSettings::setRecording(bool recording)
{
    if (recording == m_recording)
        return;
    // Stored before the recorder is touched: if the recorder reports the same change back through
    // onRecordingChange during the call, the check above finds nothing new and returns, so the two
    // do not call each other in a loop.
    m_recording = recording;
    if (recording)
        m_recorder->setRecording(true);
    else if (m_recorder->hasFocus())
        m_recorder->clearFocus();
    refresh();
}

void GeneralSettings::refresh()
{
    // setChecked() emits toggled, which would write the value just read back through
    // setLaunchAtLogin().
    const QSignalBlocker block(m_login);
    m_login->setChecked(m_prefs.launchAtLogin());
    m_loginError->setText(m_prefs.loginItemError().value_or(QString()));
    m_loginError->setVisible(m_prefs.loginItemError().has_value());

    std::optional<ShortcutCombo> combo = m_shortcut.combo();
    // Recording takes precedence over an existing combination, so the prompt replaces the current
    // shortcut until recording ends; cancelling brings the old label back, since the manager was
    // not touched.
    m_field->setText(m_recording ? QStringLiteral("Pulsa una combinación…")
                     : combo     ? combo->label()
                                 : QStringLiteral("Sin atajo"));
    Form::setCaptionColour(m_field, m_recording ? VeltaStyle::blue() : palette().color(QPalette::WindowText));
    m_change->setText(m_recording ? QStringLiteral("Cancelar") : QStringLiteral("Cambiar…"));
    m_change->setAccessibleName(m_change->text());
    // With no shortcut set there is nothing to remove.
    m_remove->setVisible(combo.has_value());
    m_shortcutError->setText(m_shortcut.error().value_or(QString()));
    m_shortcutError->setVisible(m_shortcut.error().has_value());
}

// Picks one text, colour and optional icon for the last result. An empty symbol means no icon,
// which is how it stays before the first check and for the failures.
void GeneralSettings::refreshUpdates()
{
    using Kind = UpdateChecker::Result::Kind;
    std::optional<UpdateChecker::Result> result = m_updates.result();
    QString symbol;
    QColor colour = palette().color(QPalette::WindowText);
    if (!result) {
        m_result->setText(QStringLiteral("Sin comprobar"));
    } else if (result->kind == Kind::upToDate) {
        symbol = QStringLiteral("checkmark.circle.fill");
        colour = Form::green();
        m_result->setText(QStringLiteral("Tienes lo último"));
    } else if (result->kind == Kind::outOfDate) {
        symbol = QStringLiteral("arrow.triangle.2.circlepath");
        colour = Form::orange();
        m_result->setText(QStringLiteral("Hay cambios sin instalar (") + result->latest + QStringLiteral(")"));
    } else {
        // Takes the remaining kinds: a missing project gets its own text, and anything else is
        // reported as an unreadable repository. A new kind added to the checker would end up with
        // that second message unless it is handled here.
        colour = Form::secondary(this);
        m_result->setText(result->kind == Kind::noProject
                              ? QStringLiteral("No encuentro el proyecto en ~/KELDROVA/velta")
                              : QStringLiteral("No pude leer el repositorio git"));
    }
    Form::setCaptionColour(m_result, colour);
    // The icon label may still hold the picture of an earlier result, so it is hidden and not just
    // left without a new one.
    m_resultIcon->setVisible(!symbol.isEmpty());
    if (!symbol.isEmpty())
        m_resultIcon->setPixmap(Symbol::pixmap(symbol, 14, colour, devicePixelRatioF()));
    // The button and the busy bar take turns: a check cannot be started from here while one is
    // running.
    m_check->setVisible(!m_updates.checking());
    m_checking->setVisible(m_updates.checking());
}

} // namespace velta
