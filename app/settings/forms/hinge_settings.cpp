/*
 * Builds the form for the lid effect and keeps its controls in step with Preferences and
 * HingeController. Clicks go out through the connections made in the constructor, and refresh()
 * brings the stored and reported state back into the controls. A timer drives readAngle() on its
 * own, so the live angle changes without the rest being read again.
 */
#include "settings/forms/hinge_settings.h"

#include "hinge/hinge_controller.h"
#include "shell/preferences.h"
#include "services/services.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

#include <cmath>

namespace velta {

QString HingeSettings::angleText(std::optional<double> degrees)
{
    // The finite test has to come before the cast below: converting NaN or infinity to an integer
    // is undefined.
    if (!degrees || !std::isfinite(*degrees))
        return QStringLiteral("—");
    // 87.9 reads "87°", and -0.4 reads "0°" because the integer has no negative zero.
    return QString::number(qint64(std::trunc(*degrees))) + QStringLiteral("°");
}

HingeSettings::HingeSettings(SettingsModels &models, QWidget *parent)
    : SettingsForm(parent)
    , m_prefs(models.prefs)
    , m_hinge(*models.services.hinge)
{
    FormSection *effect = addSection();
    m_enabled = effect->addSwitch(QStringLiteral("Activar Velta Holo"));
    m_angle = Form::plainLabel(QStringLiteral("—"));
    m_angle->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    effect->addLabeledRow(QStringLiteral("Ángulo de la tapa ahora"), m_angle);
    m_sensorFooter = effect->setFooter(m_hinge.sensorStatusText());

    FormSection *capture = addSection();
    auto *permission = new QWidget;
    auto *permissionLayout = new QHBoxLayout(permission);
    permissionLayout->setContentsMargins(0, 0, 0, 0);
    m_allowed = Form::symbolLabel(QStringLiteral("checkmark.circle.fill"), QStringLiteral("Permitida"), Form::green());
    m_allowed->setAccessibleName(QStringLiteral("Permitida"));
    m_allow = new QPushButton(QStringLiteral("Permitir…"));
    m_allow->setAccessibleName(m_allow->text());
    permissionLayout->addWidget(m_allowed);
    permissionLayout->addWidget(m_allow);
    capture->addLabeledRow(QStringLiteral("Grabación de pantalla"), permission);
    m_preview = new QPushButton(QStringLiteral("Probar sin cerrar la tapa"));
    m_preview->setAccessibleName(m_preview->text());
    capture->addRow(m_preview);
    QString captureText = QStringLiteral("Para dejar tu escritorio de pie, Velta toma una imagen de la pantalla en el "
                                         "momento en que empiezas a cerrar la tapa. La imagen no se guarda ni sale del "
                                         "ordenador.");
    const QString refusal = m_hinge.screenCaptureUnavailableReason();
    // A reason given here also disables "Permitir…" for the life of the form, since refresh()
    // changes that button's visibility but not its enabled state.
    if (!refusal.isEmpty()) {
        captureText += u' ' + refusal;
        // Asking again cannot change what the desktop lacks.
        m_allow->setEnabled(false);
    }
    capture->setFooter(captureText);
    finish();

    // Only a change made here starts or stops the effect; opening the form does neither.
    connect(m_enabled, &QAbstractButton::toggled, this, [this](bool on) {
        // The preference is written before the controller is started or stopped. A preference
        // change made elsewhere reaches refresh() alone, which does neither.
        m_prefs.setHingeEnabled(on);
        if (on)
            m_hinge.start();
        else
            m_hinge.stop();
    });
    // The desktop has no prompt to ask with: "Permitir…" looks again.
    connect(m_allow, &QAbstractButton::clicked, this, &HingeSettings::refresh);
    connect(m_preview, &QAbstractButton::clicked, &m_hinge, &HingeController::playPreview);
    connect(&m_prefs, &Preferences::hingeEnabledChanged, this, &HingeSettings::refresh);

    // The angle row reads the sensor five times a second while the form is shown.
    m_angleTimer = new QTimer(this);
    m_angleTimer->setInterval(200);
    connect(m_angleTimer, &QTimer::timeout, this, &HingeSettings::readAngle);
    m_angleTimer->start();
    // The timer first fires after 200 ms; this call fills the row until then.
    readAngle();
    refresh();
}

void HingeSettings::readAngle()
{
    // Without an available sensor the controller is not asked for an angle and the row shows the
    // dash.
    m_angle->setText(angleText(m_hinge.isAvailable() ? m_hinge.currentAngle() : std::nullopt));
}

void HingeSettings::refresh()
{
    // Unblocked, setChecked() would emit toggled, and merely opening the form with the effect on
    // would write the preference and start the controller.
    const QSignalBlocker block(m_enabled);
    m_enabled->setChecked(m_prefs.hingeEnabled());
    m_enabled->setEnabled(m_hinge.isAvailable());
    m_sensorFooter->setText(m_hinge.sensorStatusText());
    // The label and the button share one row and exactly one of them shows; the preview needs the
    // permission too.
    bool allowed = m_hinge.screenCaptureAllowed();
    m_allowed->setVisible(allowed);
    m_allow->setVisible(!allowed);
    m_preview->setEnabled(allowed);
}

} // namespace velta
