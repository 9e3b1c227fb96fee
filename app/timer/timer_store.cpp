/*
 * Runs the countdown and the pomodoro cycle from one absolute end time. start() and a resume both
 * go through run(), which sets the end date and arms one delayed call; when that fires, finished()
 * plays the sound and, by phase, either resets to idle or starts the next pomodoro run. A pause
 * swaps the end date for the seconds left. The setters signal only real changes, while
 * onLiveChange is called once per start, pause, resume or reset.
 */
#include "timer/timer_store.h"

#include "platform/delayed_call.h"
#include "timer/end_sound.h"

#include <chrono>
#include <cmath>

namespace velta {

TimerStore::TimerStore(QObject *parent)
    : QObject(parent)
    , m_playEndSound(&EndSound::play)
    , m_finishTask(new DelayedCall(this))
{
}

TimerStore::~TimerStore() = default;

void TimerStore::setCompletedPomodoros(int count)
{
    if (count == m_completedPomodoros)
        return;
    m_completedPomodoros = count;
    Q_EMIT completedPomodorosChanged();
}

void TimerStore::setMinutes(int minutes)
{
    if (minutes == m_minutes)
        return;
    m_minutes = minutes;
    Q_EMIT minutesChanged();
}

// A paused figure wins over an end date, since togglePause() has both set for a moment while
// pausing. Past the end date the difference is negative and gives 0.
double TimerStore::remaining(ContinuousClock::time_point at) const
{
    if (m_pausedRemaining)
        return *m_pausedRemaining;
    if (m_endDate)
        return std::max(0.0, seconds(*m_endDate - at));
    return 0;
}

void TimerStore::start(int minutes, Phase phase)
{
    setPhase(phase);
    setTotal(minutes * 60.0);
    setPausedRemaining(std::nullopt);
    run(m_total);
}

void TimerStore::togglePause()
{
    if (!m_pausedRemaining) {
        if (!m_endDate)
            return;
        // Read while the end date is still set; with it cleared first, this would give 0.
        const double left = remaining(now());
        setPausedRemaining(left);
        setEndDate(std::nullopt);
        m_finishTask->cancel();
        liveChanged();
        return;
    }
    const double left = *m_pausedRemaining;
    setPausedRemaining(std::nullopt);
    run(left);
}

void TimerStore::reset()
{
    m_finishTask->cancel();
    setEndDate(std::nullopt);
    setPausedRemaining(std::nullopt);
    setTotal(0);
    setPhase(Phase::countdown);
    liveChanged();
}

void TimerStore::run(double secondsLeft)
{
    const auto length = std::chrono::duration_cast<ContinuousClock::duration>(std::chrono::duration<double>(secondsLeft));
    setEndDate(now() + length);
    liveChanged();
    // The wait is a child of the store: it dies with it, and a newer run, a pause or a
    // reset cancels it before it can call finished().
    m_finishTask->start(length, [this] { finished(); });
}

void TimerStore::finished()
{
    if (m_playEndSound)
        m_playEndSound();
    switch (m_phase) {
    case Phase::countdown:
        // The store is idle again before the callback runs, so a timer started from onFinish is
        // not wiped by this reset.
        reset();
        if (onFinish)
            onFinish(QStringLiteral("Tiempo cumplido"));
        break;
    case Phase::work:
        // Counted before the message is built, so the first finished work run reads Pomodoro 1.
        m_completedPomodoros += 1;
        Q_EMIT completedPomodorosChanged();
        if (onFinish)
            onFinish(QStringLiteral("Pomodoro %1 terminado · descansa %2 min").arg(m_completedPomodoros).arg(restMinutes));
        start(restMinutes, Phase::rest);
        break;
    case Phase::rest:
        if (onFinish)
            onFinish(QStringLiteral("Descanso terminado · a por otro"));
        start(workMinutes, Phase::work);
        break;
    }
}

QString TimerStore::format(double secondsLeft)
{
    // Input that is not finite counts as 0. Rounding up comes before the choice of form: 61.2
    // gives 62 and "1:02", while 3599.2 gives 3600 and so "1:00:00".
    const long long s = std::isfinite(secondsLeft) ? (long long)std::ceil(std::max(0.0, secondsLeft)) : 0;
    if (s < 3600)
        return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3").arg(s / 3600).arg((s / 60) % 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
}

void TimerStore::setPhase(Phase phase)
{
    if (phase == m_phase)
        return;
    m_phase = phase;
    Q_EMIT phaseChanged();
}

void TimerStore::setTotal(double total)
{
    if (total == m_total)
        return;
    m_total = total;
    Q_EMIT totalChanged();
}

void TimerStore::setEndDate(std::optional<ContinuousClock::time_point> end)
{
    if (end == m_endDate)
        return;
    m_endDate = end;
    Q_EMIT endDateChanged();
}

void TimerStore::setPausedRemaining(std::optional<double> left)
{
    if (left == m_pausedRemaining)
        return;
    m_pausedRemaining = left;
    Q_EMIT pausedRemainingChanged();
}

void TimerStore::liveChanged()
{
    if (onLiveChange)
        onLiveChange();
}

} // namespace velta
