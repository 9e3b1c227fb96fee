#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>

#ifdef VELTA_STALL_WATCHDOG
#include "platform/stall_watchdog.h"
#endif

namespace velta::test {

// Runs the stall watchdog (dev build only) for the whole program: a stall of the main
// thread's event loop fails the running test with the main thread's stack, told at the
// end of the test. Call once in main, with the application object alive, before the tests
// run; `hadStallOutsideTests` says whether one came after the last test.
void failOnStalls();
bool hadStallOutsideTests();

// The test blocks the main thread on purpose while this lives (waiting for a helper
// process, grabbing the screen, checking a condition): that time is not a stall.
#ifdef VELTA_STALL_WATCHDOG
using StallWatchdogPause = StallWatchdog::Pause;
#else
class StallWatchdogPause {
public:
    StallWatchdogPause() {}
};
#endif

// While this lives, stall reports come here instead of failing the test.
class CapturedStalls {
public:
    struct Stall {
        QString text;
        QStringList stack;
        std::chrono::milliseconds lasted{-1}; // -1 while the loop has not turned again
    };
    CapturedStalls();
    ~CapturedStalls();
    CapturedStalls(const CapturedStalls &) = delete;
    CapturedStalls &operator=(const CapturedStalls &) = delete;

    QList<Stall> stalls() const; // thread-safe snapshot
};

} // namespace velta::test
