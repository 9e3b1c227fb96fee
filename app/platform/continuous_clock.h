#pragma once

#include <chrono>
#include <cstdint>

namespace velta {

// A clock that keeps counting while the machine sleeps, for waits that must end at
// the right wall time after a suspend (a 4 s activity must not outlive a night).
struct ContinuousClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

// Seconds as a double, for timing logic written as functions of time.
inline double seconds(ContinuousClock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace velta
