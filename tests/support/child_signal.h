#pragma once

#include <QProcess>

#include <csignal>
#include <sys/types.h>

namespace velta::test {

// Signals the child's own process and nothing else. Once QProcess has seen its child end it
// gives 0 for the id, and kill(0, ...) would reach the test's whole process group: ctest,
// the script that runs it and everything else they started.
inline bool signalChild(const QProcess &process, int signal)
{
    const qint64 pid = process.processId();
    return pid > 0 && ::kill(pid_t(pid), signal) == 0;
}

} // namespace velta::test
