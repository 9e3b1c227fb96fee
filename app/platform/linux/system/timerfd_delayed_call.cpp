#include "platform/delayed_call.h"

#include "platform/log.h"

#include <QSocketNotifier>

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

namespace velta {

// A timerfd on CLOCK_BOOTTIME fires at the right moment even across a suspend, which a
// plain QTimer (CLOCK_MONOTONIC) would not.
struct DelayedCall::Backend {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;

    ~Backend()
    {
        notifier.reset();
        if (fd >= 0)
            ::close(fd);
    }

    void arm(ContinuousClock::time_point deadline)
    {
        itimerspec spec{};
        auto ns = deadline.time_since_epoch().count();
        if (ns <= 0)
            ns = 1;
        spec.it_value.tv_sec = time_t(ns / 1'000'000'000);
        spec.it_value.tv_nsec = long(ns % 1'000'000'000);
        // An absolute deadline in the past fires at once.
        timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr);
    }

    void disarm()
    {
        itimerspec spec{};
        timerfd_settime(fd, 0, &spec, nullptr);
    }
};

DelayedCall::DelayedCall(QObject *parent)
    : QObject(parent)
    , m_backend(std::make_unique<Backend>())
{
    m_backend->fd = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_backend->fd < 0) {
        qCCritical(lcApp) << "timerfd_create failed, errno" << errno;
        return;
    }
    m_backend->notifier = std::make_unique<QSocketNotifier>(m_backend->fd, QSocketNotifier::Read);
    // Watched only while something is pending: every watched descriptor is polled at each
    // turn of the event loop, and an app keeps a dozen of these idle.
    m_backend->notifier->setEnabled(false);
    connect(m_backend->notifier.get(), &QSocketNotifier::activated, this, &DelayedCall::fire);
}

DelayedCall::~DelayedCall() = default;

void DelayedCall::start(ContinuousClock::duration delay, std::function<void()> action)
{
    if (delay.count() < 0)
        delay = ContinuousClock::duration::zero();
    m_action = std::move(action);
    m_deadline = ContinuousClock::now() + delay;
    if (m_backend->fd >= 0) {
        m_backend->arm(m_deadline);
        m_backend->notifier->setEnabled(true);
    }
}

void DelayedCall::start(double delaySeconds, std::function<void()> action)
{
    if (!std::isfinite(delaySeconds) || delaySeconds < 0)
        delaySeconds = 0;
    start(std::chrono::duration_cast<ContinuousClock::duration>(std::chrono::duration<double>(delaySeconds)),
          std::move(action));
}

void DelayedCall::cancel()
{
    m_action = nullptr;
    if (m_backend->fd >= 0) {
        m_backend->disarm();
        m_backend->notifier->setEnabled(false);
    }
}

bool DelayedCall::isPending() const
{
    return bool(m_action);
}

void DelayedCall::fire()
{
    std::uint64_t expirations = 0;
    // Re-arming since the wake-up resets the count; then there is nothing to run yet.
    if (::read(m_backend->fd, &expirations, sizeof expirations) != sizeof expirations || expirations == 0)
        return;
    m_backend->notifier->setEnabled(false);
    if (!m_action)
        return;
    auto action = std::move(m_action);
    m_action = nullptr;
    action(); // may start the next one
}

} // namespace velta
