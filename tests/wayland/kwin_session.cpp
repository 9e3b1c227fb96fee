/*
 * Brings up a private kwin with XWayland and drives it for the tests. The constructor works in
 * steps that build on one another: program copy, folders, desktop file, bus, kwin, then the
 * pointer helper. The first step to fail records its reason in m_failure and returns, so callers
 * check failure() before anything else. Afterwards screenshots are requested over the private bus
 * and read from a pipe, while pointer and key requests go as text lines to the helper, which
 * answers each before the next is sent.
 */
#include "kwin_session.h"

#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <QVariantMap>

#include <unistd.h>

namespace velta::test {

KWinSession::KWinSession()
{
    const QString installed = QStandardPaths::findExecutable(QStringLiteral("kwin_wayland"));
    if (installed.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("Xwayland")).isEmpty()) {
        m_failure = QStringLiteral("kwin_wayland or Xwayland is not installed (scripts/deps --test)");
        return;
    }
    const QString root = m_dir.path();
    QDir().mkpath(root + QStringLiteral("/bin"));
    const QString program = root + QStringLiteral("/bin/kwin_wayland");
    if (!QFile::copy(installed, program) ||
        !QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner)) {
        m_failure = QStringLiteral("could not copy kwin_wayland");
        return;
    }
    const QString runtime = root + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    // The XDG rules want the runtime folder open to its owner alone.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The screenshot interface answers programs whose desktop file names it.
    const QString applications = root + QStringLiteral("/data/applications");
    QDir().mkpath(applications);
    QFile entry(applications + QStringLiteral("/velta-kwin-tests.desktop"));
    if (!entry.open(QIODevice::WriteOnly)) {
        m_failure = QStringLiteral("could not write the tests' desktop file");
        return;
    }
    // Exec has to name this very test program, as it is the one that calls the screenshot
    // interface; the link in /proc is resolved to the real path.
    entry.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Velta kwin tests\nNoDisplay=true\n"
                               "Exec=%1\nX-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n")
                    .arg(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath())
                    .toUtf8());
    entry.close();
    m_bus = std::make_unique<PrivateBus>();
    if (!m_bus->isRunning()) {
        m_failure = QStringLiteral("no session bus for kwin");
        return;
    }

    const QString displayFile = root + QStringLiteral("/x11-display");
    // Built from empty rather than from the test's own environment, so a surrounding session's
    // DISPLAY or WAYLAND_DISPLAY does not reach kwin.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    environment.insert(QStringLiteral("HOME"), root);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus->address());
    environment.insert(QStringLiteral("KWIN_WAYLAND_NO_PERMISSION_CHECKS"), QStringLiteral("1"));
    m_kwin.setProcessEnvironment(environment);
    m_kwin.setProcessChannelMode(QProcess::MergedChannels);
    m_kwin.setStandardOutputFile(root + QStringLiteral("/kwin.log"));
    // The program it starts once XWayland is up tells its display.
    m_kwin.start(program, {QStringLiteral("--virtual"), QStringLiteral("--xwayland"), QStringLiteral("--socket"),
                           QStringLiteral("velta-kwin"), QStringLiteral("--width"), QStringLiteral("1440"),
                           QStringLiteral("--height"), QStringLiteral("900"),
                           QStringLiteral("sh -c 'echo $DISPLAY > %1; exec sleep 100000'").arg(displayFile)});
    if (!m_kwin.waitForStarted()) {
        m_failure = QStringLiteral("kwin did not start: ") + m_kwin.errorString();
        return;
    }
    // A started process is not yet a ready compositor, so this polls for the file the shell
    // command writes, for up to 30 seconds.
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired() && m_kwin.state() == QProcess::Running) {
        QFile display(displayFile);
        if (display.open(QIODevice::ReadOnly)) {
            m_x11Display = QString::fromUtf8(display.readAll()).trimmed();
            // The shell creates the file before echo fills it, so an empty read means try again.
            if (!m_x11Display.isEmpty())
                break;
        }
        QThread::msleep(50);
    }
    // libwayland takes an absolute path in WAYLAND_DISPLAY as it is, so clients can keep their own
    // XDG_RUNTIME_DIR.
    m_waylandDisplay = runtime + QStringLiteral("/velta-kwin");
    if (m_x11Display.isEmpty() || !QFile::exists(m_waylandDisplay)) {
        QFile log(root + QStringLiteral("/kwin.log"));
        log.open(QIODevice::ReadOnly);
        m_failure = QStringLiteral("headless kwin with XWayland did not come up: ") +
                    QString::fromUtf8(log.readAll().right(400));
        return;
    }

    QProcessEnvironment pointerEnvironment = QProcessEnvironment::systemEnvironment();
    pointerEnvironment.insert(QStringLiteral("WAYLAND_DISPLAY"), m_waylandDisplay);
    m_pointer.setProcessEnvironment(pointerEnvironment);
    m_pointer.start(QStringLiteral(VELTA_POINTER_PROGRAM), QStringList());
    // The helper prints "ready" after it has bound the fake-input interface and asked to be let
    // in. On failure kwin keeps running until the destructor.
    if (!m_pointer.waitForReadyRead(10000) || !m_pointer.readLine().startsWith("ready"))
        m_failure = QStringLiteral("kwin gave no fake pointer");
}

KWinSession::~KWinSession()
{
    // The helper goes first, while its compositor is still there. kwin gets five seconds to end by
    // itself before it is killed. The members are destroyed after this body, so the bus and the
    // folder outlive both processes.
    m_pointer.kill();
    m_pointer.waitForFinished();
    if (m_kwin.state() == QProcess::Running) {
        m_kwin.terminate();
        if (!m_kwin.waitForFinished(5000)) {
            m_kwin.kill();
            m_kwin.waitForFinished();
        }
    }
}

// Captures the whole output and cuts `area` out of it; a null image means the capture failed.
QImage KWinSession::screenshot(const QRect &area)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    QDBusInterface kwin(QStringLiteral("org.kde.KWin"), QStringLiteral("/org/kde/KWin/ScreenShot2"),
                        QStringLiteral("org.kde.KWin.ScreenShot2"), m_bus->connection());
    const QVariantMap options{{QStringLiteral("include-cursor"), false}};
    const QDBusReply<QVariantMap> reply = kwin.call(QStringLiteral("CaptureWorkspace"), options,
                                                    QVariant::fromValue(QDBusUnixFileDescriptor(fds[1])));
    // read() reports the end only when no write end is left open, so this process must close its
    // own before the loop or it would wait forever.
    close(fds[1]);
    QByteArray data;
    if (reply.isValid()) {
        char chunk[65536];
        for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;)
            data.append(chunk, n);
    }
    close(fds[0]);
    if (!reply.isValid())
        return {};
    const QVariantMap r = reply.value();
    // This image only points into `data`; the copy returned at the end owns its pixels and can
    // outlive it.
    const QImage image(reinterpret_cast<const uchar *>(data.constData()), r.value(QStringLiteral("width")).toInt(),
                       r.value(QStringLiteral("height")).toInt(), r.value(QStringLiteral("stride")).toInt(),
                       QImage::Format(r.value(QStringLiteral("format")).toInt()));
    // Guards against a stream cut short: with a stride of 5760 and 900 rows, fewer than 5184000
    // bytes would make the copy read past the end.
    if (qsizetype(image.sizeInBytes()) > data.size())
        return {};
    return image.copy(area);
}

// Sends one request and waits for its answer. The helper says "ok" after a roundtrip, so true
// means the compositor has handled the request. The line must end in a newline, and any other
// answer, such as "no keys", gives false.
bool KWinSession::pointerLine(const QByteArray &line)
{
    m_pointer.write(line);
    return m_pointer.waitForReadyRead(5000) && m_pointer.readLine().startsWith("ok");
}

bool KWinSession::movePointer(int x, int y)
{
    return pointerLine(QStringLiteral("move %1 %2\n").arg(x).arg(y).toUtf8());
}

bool KWinSession::pressButton(bool down)
{
    return pointerLine(down ? "press\n" : "release\n");
}

bool KWinSession::key(int code, bool down)
{
    return pointerLine(QStringLiteral("key %1 %2\n").arg(code).arg(down ? QStringLiteral("down") : QStringLiteral("up")).toUtf8());
}

} // namespace velta::test
