#pragma once

#include "platform/continuous_clock.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace velta {

// The five bar levels the analyser publishes, with the time sound was last heard.
//
// Thread safety: every method but the watching ones may be called from any thread.
// `publish` runs on the sound server's real-time thread, so it never waits: the state is
// a sequence-counted set of atomics. A reader copies it again when a write went by during
// its copy; a publish that meets a `reset` in progress drops its frame (the next block
// brings one ~20 ms later). Only `reset` waits, for at most one publish's stores.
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

    SpectrumBuffer() { store(Snapshot{}.levels, true, Snapshot{}.lastSound); }

    Snapshot snapshot() const
    {
        Snapshot out;
        for (;;) {
            const unsigned before = m_sequence.load(std::memory_order_acquire);
            if (before & 1u) {
                std::this_thread::yield();
                continue;
            }
            for (std::size_t i = 0; i < out.levels.size(); ++i)
                out.levels[i] = m_levels[i].load(std::memory_order_relaxed);
            out.lastSound = Clock::time_point(Clock::duration(m_lastSound.load(std::memory_order_relaxed)));
            std::atomic_thread_fence(std::memory_order_acquire);
            if (m_sequence.load(std::memory_order_relaxed) == before)
                return out;
        }
    }
    // Replaces the levels, and the last sound when `heard`. Never waits.
    void publish(const std::array<float, 5> &levels, bool heard, Clock::time_point now)
    {
        if (m_writing.test_and_set(std::memory_order_acquire))
            return; // a reset is under way and wins
        store(levels, heard, now);
        m_writing.clear(std::memory_order_release);
    }
    // Five levels 0, last sound in the distant past: the bars' idle look.
    void reset()
    {
        while (m_writing.test_and_set(std::memory_order_acquire))
            std::this_thread::yield();
        store(Snapshot{}.levels, true, Snapshot{}.lastSound);
        m_writing.clear(std::memory_order_release);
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
    static_assert(std::atomic<float>::is_always_lock_free && std::atomic<Clock::rep>::is_always_lock_free
                  && std::atomic<unsigned>::is_always_lock_free);

    // Holder of the write side only: odd sequence while the stores run.
    void store(const std::array<float, 5> &levels, bool heard, Clock::time_point now)
    {
        const unsigned sequence = m_sequence.load(std::memory_order_relaxed);
        m_sequence.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (std::size_t i = 0; i < levels.size(); ++i)
            m_levels[i].store(levels[i], std::memory_order_relaxed);
        if (heard)
            m_lastSound.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        m_sequence.store(sequence + 2, std::memory_order_release);
    }

    std::array<std::atomic<float>, 5> m_levels{};
    std::atomic<Clock::rep> m_lastSound{0};
    std::atomic<unsigned> m_sequence{0};
    std::atomic_flag m_writing; // cleared from C++20 on
    mutable int m_watchers = 0;
};

} // namespace velta
