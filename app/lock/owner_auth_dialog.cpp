/*
 * Asks the computer's owner to prove who they are by password or fingerprint and reports one
 * result per request. authenticate opens a dialog or, if one is still undecided, brings it forward
 * and answers the new request as cancelled. In the dialog a matched finger, a checked password and
 * a cancel all meet in decide, where the first to arrive wins. Password checks run on the I/O pool
 * and come back to the main thread. The count of wrong passwords lives in a shared PasswordTries,
 * so closing the dialog does not reset it.
 */
#include "lock/owner_auth_dialog.h"

#include "platform/fingerprint_reader.h"
#include "platform/password_check.h"
#include "platform/platform.h"
#include "platform/io_pool.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace velta {

namespace {
const QString kBothHint = QStringLiteral("Pon el dedo en el lector de huellas o escribe tu contraseña.");
const QString kPasswordHint = QStringLiteral("Escribe tu contraseña.");
const QString kNoMatchHint =
    QStringLiteral("La huella no coincide. Vuelve a poner el dedo en el lector o escribe tu contraseña.");
constexpr int kRescanPauseMs = 1000;
constexpr int kWrongBeforePause = 3;

QPointer<OwnerAuthDialog> &lastDialog()
{
    // One pointer for all authenticators, null again once the dialog is deleted.
    static QPointer<OwnerAuthDialog> dialog;
    return dialog;
}
} // namespace

PasswordTries::PasswordTries(std::chrono::milliseconds pause)
    : m_pause(pause)
{
}

void PasswordTries::rejected()
{
    // The first two wrong passwords cost nothing. The third starts the pause, and so does each
    // further one, because the count goes back to zero on an accepted password and not when the
    // pause ends.
    if (++m_wrongInARow >= kWrongBeforePause)
        m_heldUntil.setRemainingTime(m_pause);
}

void PasswordTries::accepted()
{
    m_wrongInARow = 0;
    // A default QDeadlineTimer has already expired, so any running pause ends at once.
    m_heldUntil = QDeadlineTimer();
}

std::chrono::milliseconds PasswordTries::remaining() const
{
    // Qt returns -1 for a deadline that never expires; the clamp makes that read as no wait.
    return std::chrono::milliseconds(std::max<qint64>(m_heldUntil.remainingTime(), 0));
}

OwnerAuthDialog::OwnerAuthDialog(const QString &reason, std::shared_ptr<PasswordCheck> passwords,
                                 std::unique_ptr<FingerprintReader> fingerprints, std::shared_ptr<PasswordTries> tries,
                                 QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint)
    , m_passwords(std::move(passwords))
    , m_fingerprints(std::move(fingerprints))
    , m_tries(std::move(tries))
{
    setWindowTitle(QStringLiteral("Velta"));
    setAttribute(Qt::WA_DeleteOnClose);

    auto *title = new QLabel(QStringLiteral("Velta quiere %1.").arg(reason), this);
    title->setWordWrap(true);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    m_hint = new QLabel(m_fingerprints ? kBothHint : kPasswordHint, this);
    m_hint->setWordWrap(true);
    m_password = new QLineEdit(this);
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(QStringLiteral("Contraseña"));
    m_cancel = new QPushButton(QStringLiteral("Cancelar"), this);
    // Otherwise a focused Cancel button would take over Enter from the accept button.
    m_cancel->setAutoDefault(false);
    m_accept = new QPushButton(QStringLiteral("Aceptar"), this);
    m_accept->setDefault(true);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_accept);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(title);
    layout->addWidget(m_hint);
    layout->addWidget(m_password);
    layout->addLayout(buttons);
    setMinimumWidth(360);

    connect(m_cancel, &QPushButton::clicked, this, &OwnerAuthDialog::reject);
    connect(m_accept, &QPushButton::clicked, this, &OwnerAuthDialog::submit);
    // Enter in the field can also click the default button. submit disables the field and the
    // button, so one key press does not start two checks.
    connect(m_password, &QLineEdit::returnPressed, this, &OwnerAuthDialog::submit);

    // The hint to go back to after a pause. Reader events update this text even while the
    // countdown owns the label, and holdBack shows it when the wait is over.
    m_hintText = m_hint->text();
    if (m_fingerprints) {
        connect(m_fingerprints.get(), &FingerprintReader::matched, this, [this] { decide(OwnerAuthResult::success); });
        // A finger that does not match ends that scan only: the password stays open, and
        // the reader takes another finger after a moment.
        connect(m_fingerprints.get(), &FingerprintReader::notMatched, this, [this] {
            m_hintText = kNoMatchHint;
            if (!m_countdown || !m_countdown->isActive())
                m_hint->setText(kNoMatchHint);
            // Tied to the dialog, so the timer dies with it. The decided test covers a dialog that
            // has its answer but is not deleted yet.
            QTimer::singleShot(kRescanPauseMs, this, [this] {
                if (!m_decided && m_fingerprints)
                    m_fingerprints->start();
            });
        });
        connect(m_fingerprints.get(), &FingerprintReader::unavailable, this, [this] {
            m_hintText = kPasswordHint;
            if (!m_countdown || !m_countdown->isActive())
                m_hint->setText(kPasswordHint);
        });
        m_fingerprints->start();
    }
    // A dialog opened during a pause must start out held back. This also puts the focus in the
    // password field when there is no pause.
    holdBack();
}

void OwnerAuthDialog::holdBack()
{
    // Without a PasswordTries there is no pause at all.
    const std::chrono::milliseconds left = m_tries ? m_tries->remaining() : std::chrono::milliseconds(0);
    if (left.count() <= 0) {
        if (m_countdown)
            m_countdown->stop();
        m_password->setEnabled(true);
        m_accept->setEnabled(true);
        m_hint->setText(m_hintText);
        m_password->setFocus();
        return;
    }
    if (!m_countdown) {
        m_countdown = new QTimer(this);
        m_countdown->setSingleShot(true);
        connect(m_countdown, &QTimer::timeout, this, &OwnerAuthDialog::holdBack);
    }
    m_password->setEnabled(false);
    m_accept->setEnabled(false);
    // Rounded up, so the label never shows 0 while time is left. With 2500 ms left it shows 3 and
    // the timer runs 2500 - 2000 = 500 ms, after which it shows 2.
    const qint64 seconds = (left.count() + 999) / 1000;
    m_hint->setText(seconds == 1 ? QStringLiteral("Demasiados intentos fallidos. Espera 1 segundo para volver a probar.")
                                 : QStringLiteral("Demasiados intentos fallidos. Espera %1 segundos para volver a probar.")
                                       .arg(seconds));
    // The next tick when the shown second changes.
    m_countdown->start(int(left.count() - (seconds - 1) * 1000));
}

OwnerAuthDialog::~OwnerAuthDialog()
{
    // The reader is stopped before the last signal goes out. Connections made to this dialog still
    // work here, because QObject drops them in its own destructor, which runs later.
    if (m_fingerprints)
        m_fingerprints->cancel();
    // Closed without an answer (the window manager, the application quitting).
    if (!m_decided) {
        m_decided = true;
        Q_EMIT decided(OwnerAuthResult::cancelled);
    }
}

QString OwnerAuthDialog::hint() const
{
    return m_hint->text();
}

void OwnerAuthDialog::submit()
{
    if (m_decided || !m_password->isEnabled() || m_password->text().isEmpty())
        return;
    // The field can be enabled although a pause has begun, for example when a check from an
    // earlier dialog was rejected meanwhile. The typed text is then kept and the countdown shown.
    if (m_tries && m_tries->remaining().count() > 0)
        return holdBack();
    QString typed = m_password->text();
    // QString shares its characters until one side changes. The field is cleared first so that
    // fill overwrites the existing characters; while shared, it would detach and blank a new copy.
    m_password->clear();
    QByteArray password = typed.toUtf8();
    typed.fill(QChar(0));
    typed.clear();
    m_password->setEnabled(false);
    m_accept->setEnabled(false);
    m_hint->setText(QStringLiteral("Comprobando…"));
    // PAM may wait seconds (its delay after a wrong password): never on the main thread.
    QPointer<OwnerAuthDialog> self(this);
    // The task holds the tries and the checker by shared ownership but the dialog by a guarded
    // pointer, which is looked at on the main thread alone. It is mutable so that the password can
    // be moved in and wiped in place after the check.
    IoPool::shared().start([self, tries = m_tries, check = m_passwords, password = std::move(password)]() mutable {
        // With no checker the verdict is unavailable: the dialog ends as failed, but the try
        // counts neither as wrong nor as right.
        const PasswordVerdict verdict = check ? check->check(password) : PasswordVerdict::unavailable;
        wipeSecret(password);
        QMetaObject::invokeMethod(
            qApp,
            [self, tries, verdict] {
                // Counted even when the dialog has gone meanwhile.
                if (tries && verdict == PasswordVerdict::accepted)
                    tries->accepted();
                else if (tries && verdict == PasswordVerdict::rejected)
                    tries->rejected();
                // A wrong password ends the dialog too; another try needs a new request. If a
                // finger matched during the check, decide ignores this late verdict.
                if (self)
                    self->decide(verdict == PasswordVerdict::accepted ? OwnerAuthResult::success
                                                                      : OwnerAuthResult::failed);
            },
            Qt::QueuedConnection);
    });
}

void OwnerAuthDialog::reject()
{
    // Cancel comes here, and QDialog sends Escape and the window's close button here as well.
    decide(OwnerAuthResult::cancelled);
}

void OwnerAuthDialog::decide(OwnerAuthResult result)
{
    if (m_decided)
        return;
    // Set before the signal, so a listener that closes the dialog from its handler cannot cause a
    // second result.
    m_decided = true;
    if (m_fingerprints)
        m_fingerprints->cancel();
    Q_EMIT decided(result);
    // The base version is named because the override would come straight back to decide. It closes
    // the dialog after a success too: the signal carries the result, not the dialog's return code.
    // Closing also deletes the dialog.
    QDialog::reject();
}

DialogOwnerAuthenticator::DialogOwnerAuthenticator(std::shared_ptr<PasswordCheck> passwords, ReaderFactory readers,
                                                   std::shared_ptr<PasswordTries> tries)
    : m_passwords(std::move(passwords))
    , m_readers(std::move(readers))
    , m_tries(std::move(tries))
{
}

void DialogOwnerAuthenticator::authenticate(const QString &reason, std::function<void(OwnerAuthResult)> done)
{
    // A decided dialog may still exist until the event loop deletes it. It no longer counts as
    // open, so a request made from its done callback gets a fresh dialog.
    if (m_open && !m_open->hasDecided()) {
        // Repeated clicks must not stack dialogs: the open one stays in charge.
        m_open->show();
        m_open->raise();
        m_open->activateWindow();
        // Queued so that the callback does not run before authenticate has returned.
        QMetaObject::invokeMethod(
            qApp,
            [done = std::move(done)] {
                if (done)
                    done(OwnerAuthResult::cancelled);
            },
            Qt::QueuedConnection);
        return;
    }
    // Each dialog gets its own reader, or none without a factory, but they share the same tries.
    auto *dialog = new OwnerAuthDialog(reason, m_passwords, m_readers ? m_readers() : nullptr, m_tries);
    m_open = dialog;
    // The dialog is the context, so the callback lives as long as the dialog and does not depend
    // on this authenticator.
    QObject::connect(dialog, &OwnerAuthDialog::decided, dialog, [done = std::move(done)](OwnerAuthResult result) {
        if (done)
            done(result);
    });
    lastDialog() = dialog;
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

std::unique_ptr<OwnerAuthenticator> DialogOwnerAuthenticator::standard()
{
    return std::make_unique<DialogOwnerAuthenticator>(Platform::passwordCheck(), &Platform::fingerprintReader);
}

OwnerAuthDialog *DialogOwnerAuthenticator::openDialog()
{
    return lastDialog();
}

} // namespace velta
