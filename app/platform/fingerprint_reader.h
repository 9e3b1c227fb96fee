#pragma once

#include <QObject>

namespace velta {

// One fingerprint verification of the current user on the machine's reader.
// Exactly one of the three signals comes after start(), unless cancel() came first.
class FingerprintReader : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void start() = 0;
    // Stops the verification and lets the reader go; no signal follows.
    virtual void cancel() = 0;

Q_SIGNALS:
    void matched();
    void notMatched();
    // No reader, no enrolled finger, the service missing or failing.
    void unavailable();
};

} // namespace velta
