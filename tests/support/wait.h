#pragma once

#include "stall_watch.h"

#include <QDeadlineTimer>
#include <QTest>

namespace velta::test {

// Runs the event loop until `condition` holds or the time is up; returns whether it
// held. QTRY_* macros cannot be used here: on failure they return from the test
// without telling GoogleTest. Checking the condition is the test's own work, which the
// stall watchdog does not count (a screen grab, a scan of its pixels).
template <typename Condition>
bool waitUntil(Condition &&condition, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    const auto holds = [&condition] {
        StallWatchdogPause pause;
        return condition();
    };
    while (!holds()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(5);
    }
    return true;
}

} // namespace velta::test
