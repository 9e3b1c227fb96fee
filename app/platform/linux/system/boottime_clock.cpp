/*
 * Reads CLOCK_BOOTTIME, which counts through suspend, in nanoseconds: 2 s and 5 ns give
 * 2000000005.
 */
#include "platform/continuous_clock.h"

#include <ctime>

namespace velta {

ContinuousClock::time_point ContinuousClock::now() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(duration(std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
}

} // namespace velta
