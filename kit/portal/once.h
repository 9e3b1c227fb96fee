#pragma once

#include <mutex>

namespace velta::portal {

// Lets exactly one of several racing callbacks deliver the outcome of a wait, whatever
// order they fire in. Safe from any thread.
class Once {
public:
    // True for the first caller only; every later call returns false.
    bool claim() {
        const std::lock_guard lock(m_lock);
        if (m_done) return false;
        m_done = true;
        return true;
    }

    bool done() const {
        const std::lock_guard lock(m_lock);
        return m_done;
    }

private:
    mutable std::mutex m_lock;
    bool m_done = false;
};

} // namespace velta::portal
