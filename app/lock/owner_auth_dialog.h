#pragma once

#include "lock/owner_authenticator.h"

#include <QDeadlineTimer>
#include <QDialog>
#include <QPointer>

#include <chrono>

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace velta {

class FingerprintReader;
class PasswordCheck;

// Wrong passwords in a row, across the dialogs of one authenticator: from the third on,
// each one holds the next try back for a few seconds.
class PasswordTries {
public:
    explicit PasswordTries(std::chrono::milliseconds pause = std::chrono::seconds(5));

    void rejected();
    void accepted();
    // How long until the next try is taken; zero when it is taken now.
    std::chrono::milliseconds remaining() const;

private:
    std::chrono::milliseconds m_pause;
    int m_wrongInARow = 0;
    QDeadlineTimer m_heldUntil;
};

// The owner check: the account password through the system's check and, at the same
// time, the fingerprint reader; the first answer wins and stops the other.
class OwnerAuthDialog : public QDialog {
    Q_OBJECT
public:
    OwnerAuthDialog(const QString &reason, std::shared_ptr<PasswordCheck> passwords,
                    std::unique_ptr<FingerprintReader> fingerprints, std::shared_ptr<PasswordTries> tries = {},
                    QWidget *parent = nullptr);
    ~OwnerAuthDialog() override;

    QLineEdit *passwordField() const { return m_password; }
    QPushButton *acceptButton() const { return m_accept; }
    QPushButton *cancelButton() const { return m_cancel; }
    QString hint() const;
    bool hasDecided() const { return m_decided; }

Q_SIGNALS:
    // Once, then the dialog closes.
    void decided(OwnerAuthResult result);

protected:
    void reject() override;

private:
    void submit();
    void decide(OwnerAuthResult result);
    // Holds the password field back while the tries say so, counting down.
    void holdBack();

    std::shared_ptr<PasswordCheck> m_passwords;
    std::unique_ptr<FingerprintReader> m_fingerprints;
    std::shared_ptr<PasswordTries> m_tries;
    QTimer *m_countdown = nullptr;
    QString m_hintText;
    QLabel *m_hint = nullptr;
    QLineEdit *m_password = nullptr;
    QPushButton *m_accept = nullptr;
    QPushButton *m_cancel = nullptr;
    bool m_decided = false;
};

// Opens an OwnerAuthDialog per request, one at a time: a request that comes while one
// is open brings that one forward and is answered as cancelled.
class DialogOwnerAuthenticator final : public OwnerAuthenticator {
public:
    using ReaderFactory = std::function<std::unique_ptr<FingerprintReader>()>;
    DialogOwnerAuthenticator(std::shared_ptr<PasswordCheck> passwords, ReaderFactory readers,
                             std::shared_ptr<PasswordTries> tries = std::make_shared<PasswordTries>());

    void authenticate(const QString &reason, std::function<void(OwnerAuthResult)> done) override;

    // Over the system's password check and fingerprint reader.
    static std::unique_ptr<OwnerAuthenticator> standard();

    // The dialog last opened, while it is open (tests and scripts drive it).
    static OwnerAuthDialog *openDialog();

private:
    std::shared_ptr<PasswordCheck> m_passwords;
    ReaderFactory m_readers;
    std::shared_ptr<PasswordTries> m_tries;
    QPointer<OwnerAuthDialog> m_open;
};

} // namespace velta
