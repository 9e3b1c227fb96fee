#pragma once

#include "lock/owner_authenticator.h"

#include <QDialog>

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;

namespace velta {

class FingerprintReader;
class PasswordCheck;

// The owner check: the account password through the system's check and, at the same
// time, the fingerprint reader; the first answer wins and stops the other.
class OwnerAuthDialog : public QDialog {
    Q_OBJECT
public:
    OwnerAuthDialog(const QString &reason, std::shared_ptr<PasswordCheck> passwords,
                    std::unique_ptr<FingerprintReader> fingerprints, QWidget *parent = nullptr);
    ~OwnerAuthDialog() override;

    QLineEdit *passwordField() const { return m_password; }
    QPushButton *acceptButton() const { return m_accept; }
    QPushButton *cancelButton() const { return m_cancel; }
    QString hint() const;

Q_SIGNALS:
    // Once, then the dialog closes.
    void decided(OwnerAuthResult result);

protected:
    void reject() override;

private:
    void submit();
    void decide(OwnerAuthResult result);

    std::shared_ptr<PasswordCheck> m_passwords;
    std::unique_ptr<FingerprintReader> m_fingerprints;
    QLabel *m_hint = nullptr;
    QLineEdit *m_password = nullptr;
    QPushButton *m_accept = nullptr;
    QPushButton *m_cancel = nullptr;
    bool m_decided = false;
};

// Opens an OwnerAuthDialog per request.
class DialogOwnerAuthenticator final : public OwnerAuthenticator {
public:
    using ReaderFactory = std::function<std::unique_ptr<FingerprintReader>()>;
    DialogOwnerAuthenticator(std::shared_ptr<PasswordCheck> passwords, ReaderFactory readers);

    void authenticate(const QString &reason, std::function<void(OwnerAuthResult)> done) override;

    // Over the system's password check and fingerprint reader.
    static std::unique_ptr<OwnerAuthenticator> standard();

    // The dialog last opened, while it is open (tests and scripts drive it).
    static OwnerAuthDialog *openDialog();

private:
    std::shared_ptr<PasswordCheck> m_passwords;
    ReaderFactory m_readers;
};

} // namespace velta
