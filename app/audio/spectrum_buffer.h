#pragma once

#include "platform/continuous_clock.h"

#include <array>
#include <chrono>
#include <functional>
#include <mutex>

namespace velta {

// The five bar levels the analyser publishes, with the time sound was last heard.
//
// Thread safety: every method but the watching ones may be called from any thread. The
// lock is held only to copy the snapshot in or out, so the audio thread waits at most for
// such a copy.
class SpectrumBuffer {
public:
    // The last sound is an age the bars measure: on the continuous clock, which a wall
    // clock set back or forward does not move.
    using Clock = ContinuousClock;

    struct Snapshot {
        std::array<float, 5> levels{};
        Clock::time_point lastSound = Clock::time_point::min(); // the distant past

        bool operator==(const Snapshot &) const = default;
    };

    Snapshot snapshot() const
    {
        std::lock_guard guard(m_lock);
        return m_state;
    }
    // Replaces the levels, and the last sound when `heard`.
    void publish(const std::array<float, 5> &levels, bool heard, Clock::time_point now)
    {
        std::lock_guard guard(m_lock);
        m_state.levels = levels;
        if (heard)
            m_state.lastSound = now;
    }
    // Five levels 0, last sound in the distant past: the bars' idle look.
    void reset()
    {
        std::lock_guard guard(m_lock);
        m_state = Snapshot{};
    }

    // A view that shows the levels says so while it does, so the analyser can rest while
    // nothing on screen shows them. Main thread only.
    void watch(bool on) const
    {
        const bool before = m_watchers > 0;
        m_watchers += on ? 1 : -1;
        if ((m_watchers > 0) != before && onWatchedChanged)
            onWatchedChanged();
    }
    bool watched() const { return m_watchers > 0; }
    std::function<void()> onWatchedChanged; // main thread

private:
    mutable std::mutex m_lock;
    Snapshot m_state;
    mutable int m_watchers = 0;
};

} // namespace velta
