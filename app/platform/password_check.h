#pragma once

#include <QByteArray>
#include <QString>

namespace velta {

enum class PasswordVerdict {
    accepted,
    rejected,
    // The system could not check it (no such service, no account, module error).
    unavailable,
};

// Checks the current user's password with the system. Blocking: call it off the main
// thread. The password buffer is wiped before the call returns, whatever the verdict.
class PasswordCheck {
public:
    virtual ~PasswordCheck() = default;
    virtual PasswordVerdict check(QByteArray &password) = 0;
};

// Overwrites a secret in place so that no copy of it stays in freed memory.
void wipeSecret(QByteArray &secret);

} // namespace velta
