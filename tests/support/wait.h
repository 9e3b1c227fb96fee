#pragma once

#include <QDeadlineTimer>
#include <QTest>

namespace velta::test {

// Runs the event loop until `condition` holds or the time is up; returns whether it
// held. QTRY_* macros cannot be used here: on failure they return from the test
// without telling GoogleTest. The default deadline is one only a fault reaches: a
// machine with four times its cores busy stretches a second's work to several.
template <typename Condition>
bool waitUntil(Condition &&condition, int timeoutMs = 30000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(5);
    }
    return true;
}

} // namespace velta::test
