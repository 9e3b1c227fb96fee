#pragma once

#include "platform/continuous_clock.h"

#include <QObject>

#include <functional>
#include <memory>

namespace velta {

// One pending action that runs after a delay on the continuous clock, on the thread
// that owns this object. Starting again replaces the pending action and its deadline,
// so a newer request always wins; cancel() drops it. Destroying the object (or its
// parent, the owner) drops it too, which is how a waiting task "holds its owner weakly".
class DelayedCall : public QObject {
    Q_OBJECT
public:
    explicit DelayedCall(QObject *parent = nullptr);
    ~DelayedCall() override;

    void start(ContinuousClock::duration delay, std::function<void()> action);
    void start(double delaySeconds, std::function<void()> action);
    void cancel();
    bool isPending() const;
    // When the pending action is due; meaningful only while pending.
    ContinuousClock::time_point deadline() const { return m_deadline; }

private:
    struct Backend;
    void fire();

    std::unique_ptr<Backend> m_backend;
    std::function<void()> m_action;
    ContinuousClock::time_point m_deadline{};
};

} // namespace velta
