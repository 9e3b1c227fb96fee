#include "platform/quit_handling.h"

#include "platform/linux/files/json_file_defaults.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

namespace velta::Platform {

namespace {

int signalPipe[2] = {-1, -1};

struct QuitHook {
    QPointer<QObject> context;
    std::function<void()> work;
    bool done = false;
};

std::vector<std::shared_ptr<QuitHook>> &quitHooks()
{
    static std::vector<std::shared_ptr<QuitHook>> hooks;
    return hooks;
}

void runHook(QuitHook &hook)
{
    if (hook.done || !hook.context)
        return;
    hook.done = true;
    hook.work();
}

// exit() without the event loop returning: Qt's X11 connection broke. The application
// object still stands; what aboutToQuit would have done happens here.
bool endedByQuit = false;
bool inExit = false;

void finishAtExit()
{
    // The quit work belongs to the main thread's objects: from any other thread, nothing.
    QCoreApplication *app = QCoreApplication::instance();
    if (endedByQuit || !app || QThread::currentThread() != app->thread())
        return;
    inExit = true;
    for (const std::shared_ptr<QuitHook> &hook : std::vector(quitHooks()))
        runHook(*hook);
    JsonFileDefaults::flushAll();
}

// The sound libraries (Qt Multimedia 6.4 over the sound server) end their connection at exit
// without the lock their own thread takes, so a message from the server arriving then (the
// input just closed going idle, any other client's change) aborts the process inside the
// sound library. Once the quit work has run, nothing of Velta's is left to write: the process
// ends here, before their teardown.
void endBeforeLateLibraries(int status, void *)
{
    finishAtExit();
    std::fflush(nullptr);
    ::_exit(status);
}

void onSignal(int)
{
    // Only async-signal-safe work here: the event loop does the rest.
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(signalPipe[0], &byte, 1);
}

} // namespace

void finishCleanlyAtQuit()
{
    if (signalPipe[0] >= 0 || !QCoreApplication::instance())
        return;
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] {
        endedByQuit = true;
        JsonFileDefaults::flushAll();
    });
    // The tables the exit-time work reads are made first, so they are gone only after it ran.
    quitHooks();
    JsonFileDefaults::flushAll();
    std::atexit(finishAtExit);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char buffer[16];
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

bool endingWithoutEventLoop()
{
    return inExit;
}

void keepQuitWorkBeforeLateLibraries()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    if (QThread::currentThread() != app->thread()) {
        QMetaObject::invokeMethod(app, [] { keepQuitWorkBeforeLateLibraries(); }, Qt::QueuedConnection);
        return;
    }
    static bool armed = false;
    if (armed || signalPipe[0] < 0)
        return;
    armed = true;
    ::on_exit(endBeforeLateLibraries, nullptr);
}

void atQuit(QObject *context, std::function<void()> work)
{
    auto &hooks = quitHooks();
    std::erase_if(hooks, [](const std::shared_ptr<QuitHook> &hook) { return !hook->context || hook->done; });
    auto hook = std::make_shared<QuitHook>(QuitHook{context, std::move(work)});
    hooks.push_back(hook);
    if (QCoreApplication *app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, context, [hook] { runHook(*hook); });
}

} // namespace velta::Platform
