#pragma once

#include "platform/continuous_clock.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace velta {

class DelayedCall;

// The countdown and pomodoro timer. It keeps the end of the run on the continuous
// clock instead of a ticking counter, so readers compute the time left for whatever
// moment they draw, and a run whose end falls during a suspend ends on waking.
// Main thread only; nothing is kept across runs of the program.
class TimerStore : public QObject {
    Q_OBJECT
public:
    enum class Phase { countdown, work, rest };

    static constexpr int defaultMinutes = 10;
    static constexpr int workMinutes = 25;
    static constexpr int restMinutes = 5;

    explicit TimerStore(QObject *parent = nullptr);
    ~TimerStore() override;

    Phase phase() const { return m_phase; }
    // Seconds of the whole run; pausing and resuming keep it.
    double total() const { return m_total; }
    // Set while running, on the continuous clock.
    std::optional<ContinuousClock::time_point> endDate() const { return m_endDate; }
    // Set while paused: the seconds that were left.
    std::optional<double> pausedRemaining() const { return m_pausedRemaining; }
    int completedPomodoros() const { return m_completedPomodoros; }
    void setCompletedPomodoros(int count);
    // The stepper's countdown length.
    int minutes() const { return m_minutes; }
    void setMinutes(int minutes);

    bool isRunning() const { return m_endDate.has_value(); }
    bool isActive() const { return m_endDate.has_value() || m_pausedRemaining.has_value(); }
    // Seconds left at `at`; never negative, 0 when idle.
    double remaining(ContinuousClock::time_point at) const;
    double remaining() const { return remaining(now()); }
    ContinuousClock::time_point now() const { return m_now(); }

    // Starts a run of `minutes`, replacing any run in progress.
    void start(int minutes, Phase phase);
    // Pauses a running timer or resumes a paused one; nothing when idle.
    void togglePause();
    // Stops everything silently and returns to the idle countdown.
    void reset();

    // "10:00", "0:05", "1:00:00": seconds rounded up.
    static QString format(double seconds);

    // Called when a run starts, pauses, resumes or resets.
    std::function<void()> onLiveChange;
    // Receives the sentence of a run that reached its end.
    std::function<void(const QString &)> onFinish;

Q_SIGNALS:
    void phaseChanged();
    void totalChanged();
    void endDateChanged();
    void pausedRemainingChanged();
    void completedPomodorosChanged();
    void minutesChanged();

protected:
    void run(double seconds);
    void finished();

    // The clock the store reads; tests move it to stand for a suspend.
    std::function<ContinuousClock::time_point()> m_now = &ContinuousClock::now;
    // Plays the end sound; silent where there is no sound device.
    std::function<void()> m_playEndSound;

private:
    void setPhase(Phase phase);
    void setTotal(double total);
    void setEndDate(std::optional<ContinuousClock::time_point> end);
    void setPausedRemaining(std::optional<double> seconds);
    void liveChanged();

    Phase m_phase = Phase::countdown;
    double m_total = 0;
    std::optional<ContinuousClock::time_point> m_endDate;
    std::optional<double> m_pausedRemaining;
    int m_completedPomodoros = 0;
    int m_minutes = defaultMinutes;
    DelayedCall *m_finishTask;
};

} // namespace velta
