/*
 * Builds the form for VeltaLock and routes its sensitive changes through an owner check. Turning
 * the lock off, enrolling a face and forgetting it pass through guarded(), which runs the change
 * at once or after authentication; the wipe has a confirmation dialog of its own. Results come
 * back through the lock's signals, which run refresh() to set the controls from the lock's state.
 * Authentication, enrolment and the template read may finish after the form has closed, so their
 * callbacks hold guarded pointers and test them before use.
 */
#include "settings/forms/lock_settings.h"

#include "lock/face_session.h"
#include "lock/face_template.h"
#include "lock/face_window.h"
#include "lock/velta_lock.h"
#include "services/services.h"
#include "platform/io_pool.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>

namespace velta {

namespace {

// The button has no parent yet; the section or row it is added to has to take it over.
QPushButton *button(const QString &text, bool destructive = false)
{
    auto *b = new QPushButton(text);
    b->setAccessibleName(text);
    if (destructive)
        b->setStyleSheet(QStringLiteral("color: #ff3b30;"));
    return b;
}

} // namespace

LockSettings::LockSettings(SettingsModels &models, QWidget *parent)
    : SettingsForm(parent)
    , m_services(models.services)
    , m_lock(*models.services.lock)
{
    FormSection *lock = addSection();
    m_enabled = lock->addSwitch(QStringLiteral("Proteger Portapapeles, Tablero y Notas"));
    // Built from minuteOptions in order, so a picker index is also an index into that array: entry
    // 2 stands for 15 minutes.
    QStringList labels;
    for (int minutes : minuteOptions)
        labels.append(QString::number(minutes) + QStringLiteral(" min sin usar el ordenador"));
    m_minutes = lock->addPicker(QStringLiteral("Bloquear tras"), labels);
    m_lockNow = button(QStringLiteral("Bloquear ahora"));
    lock->addRow(m_lockNow);
    // Starts empty; refresh() fills it from the lock's last error and hides it when there is none.
    m_error = lock->addCaption({});
    Form::setCaptionColour(m_error, Form::orange());
    lock->setFooter(QStringLiteral("También se bloquea al bloquear o suspender la pantalla. La huella y la contraseña "
                                   "del ordenador funcionan siempre."));

    FormSection *face = addSection(QStringLiteral("Desbloqueo con la cara (experimental)"));
    QLabel *configured = Form::plainLabel(QStringLiteral("Configurada"));
    Form::setCaptionColour(configured, Form::green());
    m_faceRow = face->addLabeledRow(QStringLiteral("Tu cara"), configured);
    m_reenroll = button(QStringLiteral("Volver a configurar"));
    m_forget = button(QStringLiteral("Borrar mi cara"), true);
    m_enroll = button(QStringLiteral("Configurar mi cara…"));
    face->addRow(m_reenroll);
    face->addRow(m_forget);
    face->addRow(m_enroll);
    face->addCaption(QStringLiteral(
        "El ordenador no tiene cámara de profundidad como el iPhone: Velta compara tu cara con la cámara normal y pide "
        "parpadear o girar la cabeza para que una foto no sirva. Es una comodidad, no la seguridad de Face ID. Solo "
        "se guarda una huella numérica en el depósito de claves de este ordenador; ninguna imagen, y nada sale del "
        "ordenador."));

    FormSection *wipe = addSection();
    QPushButton *wipeButton = button(QStringLiteral("Borrar todos los datos de Velta…"), true);
    wipe->addRow(wipeButton);
    wipe->setFooter(QStringLiteral("Borra el historial del portapapeles y su clave, el Tablero y tu cara. Tus notas de "
                                   "voz en Documentos no se tocan."));
    finish();

    connect(m_enabled, &QAbstractButton::toggled, this, [this](bool on) {
        // Turning the lock on needs no check, so it skips guarded().
        if (on) {
            m_lock.setEnabled(true);
            return;
        }
        // The owner check outlives the form (its dialog has no parent): the actions hold
        // the lock, never the form.
        QPointer<VeltaLock> veltaLock(&m_lock);
        // While the check is pending the switch already shows off, though the lock is still on.
        // refresh() sets it right once the answer is in.
        guarded(QStringLiteral("desactivar Velta Lock"), [veltaLock] {
            if (veltaLock)
                veltaLock->setEnabled(false);
        });
    });
    connect(m_minutes, &QComboBox::activated, this,
            [this](int i) { m_lock.setAutoLockMinutes(minuteOptions[size_t(i)]); });
    connect(m_lockNow, &QAbstractButton::clicked, this, [this] { m_lock.setIsLocked(true); });
    connect(m_enroll, &QAbstractButton::clicked, this, &LockSettings::enroll);
    connect(m_reenroll, &QAbstractButton::clicked, this, &LockSettings::enroll);
    connect(m_forget, &QAbstractButton::clicked, this,
            [this] {
                QPointer<VeltaLock> veltaLock(&m_lock);
                guarded(QStringLiteral("borrar tu cara de Velta Lock"), [veltaLock] {
                    if (veltaLock)
                        veltaLock->forgetFace();
                });
            });
    connect(wipeButton, &QAbstractButton::clicked, this, &LockSettings::askWipe);

    // These signals must share one signature to fit in the list.
    for (auto signal : {&VeltaLock::enabledChanged, &VeltaLock::autoLockMinutesChanged, &VeltaLock::isLockedChanged,
                        &VeltaLock::hasFaceChanged, &VeltaLock::lastErrorChanged})
        connect(&m_lock, signal, this, &LockSettings::refresh);
    refresh();
}

void LockSettings::guarded(const QString &reason, std::function<void()> change)
{
    // Both conditions count: with the lock off, or on but currently unlocked, the change runs
    // without asking.
    if (!(m_lock.enabled() && m_lock.isLocked())) {
        change();
        return;
    }
    QPointer<LockSettings> self(this);
    // The change moves into the callback because guarded() may return before the answer comes. If
    // the form closes meanwhile, an accepted change still runs and just the refresh is skipped.
    m_lock.authenticateOwner(reason, [self, change = std::move(change)](bool ok) {
        if (ok)
            change();
        // A refused check springs the controls back to the lock as it is.
        if (self)
            self->refresh();
    });
}

// Works in four steps: the owner check, the face window, a read of the stored template on the
// pool, and a queued call that sets the result on the lock. The lock is tested again after each
// wait, since it may have gone in between.
void LockSettings::enroll()
{
    QPointer<VeltaLock> lock(&m_lock);
    guarded(QStringLiteral("configurar tu cara en Velta Lock"), [lock] {
        FaceWindow::shared().present(FaceSession::Mode::enroll, [lock](bool) {
            if (!lock)
                return;
            // The stored template decides, whatever the window says: a cancelled
            // re-enrolment leaves the old face in place.
            SecretStore *secrets = &lock->secrets();
            // The secret store is read on a pool thread so that a slow read does not freeze the
            // interface.
            IoPool::shared().start([lock, secrets] {
                const bool stored = FaceTemplate::load(*secrets).has_value();
                // qApp lives in the main thread, so the queued call brings the result back there
                // before the lock is touched. After a cancelled first enrolment the load finds
                // nothing, and the lock is told it has no face.
                QMetaObject::invokeMethod(
                    qApp, [lock, stored] {
                        if (lock)
                            lock->setHasFace(stored);
                    },
                    Qt::QueuedConnection);
            });
        });
    });
}

void LockSettings::askWipe()
{
    // One question at a time: a second click while the dialog is up does nothing.
    if (m_confirm)
        return;
    // The question goes in the text too: a window manager may cut the title short, and
    // without one there is no title at all.
    m_confirm = new QMessageBox(QMessageBox::Warning, QStringLiteral("¿Borrar todos los datos de Velta?"),
                                QStringLiteral("¿Borrar todos los datos de Velta?"), QMessageBox::NoButton, this);
    m_confirm->setInformativeText(QStringLiteral("No se puede deshacer."));
    m_confirm->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *erase = m_confirm->addButton(QStringLiteral("Borrar"), QMessageBox::DestructiveRole);
    erase->setAccessibleName(erase->text());
    QPushButton *cancel = m_confirm->addButton(QStringLiteral("Cancelar"), QMessageBox::RejectRole);
    cancel->setAccessibleName(cancel->text());
    // Pressing Enter straight away cancels instead of erasing.
    m_confirm->setDefaultButton(cancel);
    connect(erase, &QAbstractButton::clicked, this, [this] { m_lock.wipeAll(m_services.clipboard.get(), m_services.shelf.get()); });
    // The dialog deletes itself on closing, by either button. Clearing the pointer lets askWipe()
    // open a new one and keeps confirmation() from returning a deleted dialog.
    connect(m_confirm, &QObject::destroyed, this, [this] { m_confirm = nullptr; });
    // open() returns at once, unlike exec(), so no nested event loop runs inside this method.
    m_confirm->open();
}

void LockSettings::refresh()
{
    // Essential here: an unblocked setChecked(false) would run the toggled handler and could ask
    // the owner to authenticate for a change nobody made.
    const QSignalBlocker b1(m_enabled), b2(m_minutes);
    m_enabled->setChecked(m_lock.enabled());
    // A stored delay that is not among the options, such as 10, leaves -1, and the picker then
    // shows no choice.
    int index = -1;
    for (size_t i = 0; i < minuteOptions.size(); ++i) {
        if (minuteOptions[i] == m_lock.autoLockMinutes())
            index = int(i);
    }
    m_minutes->setCurrentIndex(index);
    m_minutes->setEnabled(m_lock.enabled());
    m_lockNow->setEnabled(m_lock.enabled() && !m_lock.isLocked());
    bool face = m_lock.hasFace();
    // With a face stored, the row, the redo button and the forget button show; without one, just
    // the button for the first setup.
    m_faceRow->setVisible(face);
    m_reenroll->setVisible(face);
    m_forget->setVisible(face);
    m_enroll->setVisible(!face);
    m_error->setText(m_lock.lastError());
    m_error->setVisible(!m_lock.lastError().isEmpty());
}

} // namespace velta
