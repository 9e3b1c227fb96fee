#pragma once

#include <QString>

#include <functional>

namespace velta {

enum class OwnerAuthResult { success, cancelled, failed };

// Asks the person at the machine to prove they are its owner.
class OwnerAuthenticator {
public:
    virtual ~OwnerAuthenticator() = default;
    // `reason` completes "Velta quiere …"; `done` comes once, on the main thread.
    virtual void authenticate(const QString &reason, std::function<void(OwnerAuthResult)> done) = 0;
};

} // namespace velta
