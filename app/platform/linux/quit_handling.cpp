/*
 * Lets SIGTERM, SIGINT and SIGHUP end the program through the event loop, so that aboutToQuit
 * still flushes the stored defaults. The handler writes a byte to one end of a socket pair, and a
 * notifier on the other end calls quit().
 */
#include "platform/quit_handling.h"

#include "platform/linux/json_file_defaults.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace velta::Platform {

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    // Only async-signal-safe work here: the event loop does the rest.
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(signalPipe[0], &byte, 1);
}

} // namespace

void finishCleanlyAtQuit()
{
    // An open descriptor marks the setup as done, so a second call connects nothing twice.
    if (signalPipe[0] >= 0 || !QCoreApplication::instance())
        return;
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                     [] { JsonFileDefaults::flushAll(); });
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char buffer[16];
        // Non-blocking, so the loop ends once the socket is empty; several signals together lead
        // to one quit().
        while (::read(signalPipe[1], buffer, sizeof buffer) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &action, nullptr);
}

} // namespace velta::Platform
