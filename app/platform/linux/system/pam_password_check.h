#pragma once

#include "platform/password_check.h"

namespace velta {

// PAM authentication of the current user under one service.
class PamPasswordCheck final : public PasswordCheck {
public:
    explicit PamPasswordCheck(QString service);

    PasswordVerdict check(QByteArray &password) override;

    // Velta's own service when installed, else the system's "login" stack.
    static QString standardService(const QString &serviceDir = QStringLiteral("/etc/pam.d"));

private:
    QString m_service;
};

} // namespace velta
