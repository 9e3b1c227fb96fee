#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>

namespace velta::test {

// Runs the stall watchdog (dev build only) for the whole program: a stall of the main
// thread's event loop fails the running test with the main thread's stack, told at the
// end of the test. Only stalls inside the event loop count (the stack passes through the
// event dispatcher, or never came): what the test body does between its waits (starting a helper process
// and waiting for it, grabbing the screen, building windows, its fixture's set-up and
// tear-down) is the test's own time, and the product's code that the loop runs is what
// must never wait. Call once in main, with the application object alive, before the tests
// run; `hadStallOutsideTests` says whether one came after the last test.
void failOnStalls();
bool hadStallOutsideTests();

// While this lives, every stall report comes here, inside the event loop or not, instead
// of failing the test.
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

    QList<Stall> stalls() const; // all the watchdog noticed so far; main thread
};

} // namespace velta::test
