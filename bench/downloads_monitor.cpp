// A Downloads folder holding 20,000 partial files: how long the monitor takes to list
// them at the start, and what it costs while they sit there (the process's CPU per second
// of wall time, and the main thread's alone). Measured, never asserted.
#include "downloads/downloads_monitor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>

namespace {

double cpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void runFor(int ms)
{
    QTimer::singleShot(ms, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int restSeconds = 10;
    QTemporaryDir dir;
    for (int i = 0; i < count; ++i) {
        QFile file(dir.filePath(QStringLiteral("descarga-%1.bin.part").arg(i, 5, 10, QLatin1Char('0'))));
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        file.write("x");
    }

    velta::DownloadsMonitor monitor(dir.path());
    QElapsedTimer listed;
    listed.start();
    monitor.start();
    while (monitor.active().size() < count && listed.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    std::printf("downloads_monitor: %d partial files listed in %.0f ms\n", count, double(listed.elapsed()));

    const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double main0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    runFor(restSeconds * 1000);
    const double process = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) / restSeconds;
    const double mainThread = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - main0) / restSeconds;
    std::printf("downloads_monitor: at rest %.2f %% of a core (main thread %.2f %%)\n", process * 100, mainThread * 100);

    // One more file: the time until it is in the list.
    QElapsedTimer noticed;
    noticed.start();
    QFile file(dir.filePath(QStringLiteral("nueva.bin.part")));
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.close();
    while (monitor.active().size() <= count && noticed.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    std::printf("downloads_monitor: a new partial file listed after %.0f ms\n", double(noticed.elapsed()));
    return 0;
}
