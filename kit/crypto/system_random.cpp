/*
 * Fills a buffer with getrandom, looping because one call may return fewer bytes than asked for or
 * be interrupted by a signal.
 */
#include "crypto/system_random.h"

#include <sys/random.h>

#include <cerrno>

namespace velta {

bool systemRandom(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += std::size_t(got);
    }
    return true;
}

} // namespace velta
