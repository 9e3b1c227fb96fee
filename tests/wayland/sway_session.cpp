/*
 * Starts sway and a pointer helper as two child processes in the constructor and ends both in the
 * destructor. The sockets and the X11 display found at start-up feed the other methods: window
 * commands go through swaymsg on sway's IPC socket, pictures through grim on the Wayland socket,
 * and input as text lines to the helper's stdin. The helper's one answer line per request is read
 * before the call returns, so requests and answers stay paired. Calls block until they have a
 * result or a time limit passes.
 */
#include "sway_session.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <unistd.h>

namespace velta::test {

namespace {

const char *const sessionUser = "velta-sway";

// Blocks for up to 20 s. A program that is missing, crashes, runs too long or exits with a code
// other than 0 gives false, so callers need one test for all of these.
bool run(const QString &program, const QStringList &arguments)
{
    QProcess p;
    p.start(program, arguments);
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

SwaySession::SwaySession()
{
    if (QStandardPaths::findExecutable(QStringLiteral("sway")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("Xwayland")).isEmpty()) {
        m_failure = QStringLiteral("sway or Xwayland is not installed (scripts/deps --test)");
        return;
    }
    m_asOtherUser = ::geteuid() == 0;
    // `id` succeeds when the account exists, so useradd runs only where it is missing.
    if (m_asOtherUser && !run(QStringLiteral("id"), {QLatin1String(sessionUser)}) &&
        !run(QStringLiteral("useradd"), {QStringLiteral("--system"), QStringLiteral("--no-create-home"),
                                         QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin"),
                                         QLatin1String(sessionUser)})) {
        m_failure = QStringLiteral("sway refuses root, and the user velta-sway could not be created");
        return;
    }
    // QTemporaryDir makes its folder for the owner alone. When sway runs as another user it must
    // still pass through here to read the config and reach its runtime folder, hence read and
    // search rights for all.
    QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                            QFileDevice::ReadOther | QFileDevice::ExeOther |
                                            QFileDevice::ReadGroup | QFileDevice::ExeGroup);
    m_runtime = m_dir.path() + QStringLiteral("/runtime");
    QDir().mkpath(m_runtime);
    // XDG_RUNTIME_DIR is expected to be closed to everyone but its user, so this folder stays
    // private and is then handed over whole with chown.
    QFile::setPermissions(m_runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (m_asOtherUser && !run(QStringLiteral("chown"), {QLatin1String(sessionUser), m_runtime})) {
        m_failure = QStringLiteral("could not hand the runtime folder to velta-sway");
        return;
    }

    // XWayland lets only its own user in; the test (root) connects too. The display's
    // number is written once XWayland is up.
    const QString displayFile = m_runtime + QStringLiteral("/x11-display");
    QFile config(m_dir.path() + QStringLiteral("/config"));
    if (!config.open(QIODevice::WriteOnly))
        return;
    // `force` starts XWayland at once instead of at the first X11 client. The exec line runs xhost
    // before it writes the display's number, so a number in the file means the test's access was
    // already asked for.
    config.write(QStringLiteral("xwayland force\n"
                                "output HEADLESS-1 resolution 1440x900 position 0 0 bg #808080 solid_color\n"
                                "default_border none\n"
                                "for_window [class=\"Xmessage\"] floating enable, move position 470 2\n"
                                "exec sh -c 'xhost +si:localuser:root >/dev/null; echo $DISPLAY > %1'\n")
                     .arg(displayFile)
                     .toUtf8());
    config.close();

    // Built from nothing rather than from the test's environment: of the desktop or CI machine
    // running the tests, only PATH reaches sway.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    environment.insert(QStringLiteral("HOME"), m_dir.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime);
    // No screen, no input devices and software rendering: sway comes up on a machine without a GPU
    // or a seat.
    environment.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
    environment.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
    environment.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
    m_sway.setProcessEnvironment(environment);
    m_sway.setProcessChannelMode(QProcess::MergedChannels);
    // QProcess opens the log as the test's own user before the command switches user, so sway
    // needs no write access to the folder.
    m_sway.setStandardOutputFile(m_dir.path() + QStringLiteral("/sway.log"));
    const QStringList command = asSessionUser({QStringLiteral("sway"), QStringLiteral("-c"), config.fileName()});
    m_sway.start(command.first(), command.mid(1));
    if (!m_sway.waitForStarted()) {
        m_failure = QStringLiteral("sway did not start");
        return;
    }

    // Both the display's number and the IPC socket are needed, and they appear at their own pace.
    // The loop also ends when sway exits, so a failed start does not use up the 20 s.
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired() && m_sway.state() == QProcess::Running) {
        QFile display(displayFile);
        const QStringList sockets =
            QDir(m_runtime).entryList({QStringLiteral("sway-ipc.*.sock")}, QDir::System | QDir::Files);
        if (display.open(QIODevice::ReadOnly) && !sockets.isEmpty()) {
            m_x11Display = QString::fromUtf8(display.readAll()).trimmed();
            m_swaySocket = m_runtime + u'/' + sockets.first();
            break;
        }
        QThread::msleep(50);
    }
    // sway picks the socket's name itself, such as wayland-1 with wayland-1.lock beside it; the
    // lock is no socket to connect to.
    const QStringList wayland = QDir(m_runtime).entryList({QStringLiteral("wayland-*")}, QDir::System);
    for (const QString &name : wayland)
        if (!name.endsWith(QStringLiteral(".lock")))
            m_waylandDisplay = m_runtime + u'/' + name;
    if (m_x11Display.isEmpty() || m_waylandDisplay.isEmpty()) {
        // The end of the log goes into the skip message, as the folder is deleted with this
        // object.
        QFile log(m_dir.path() + QStringLiteral("/sway.log"));
        log.open(QIODevice::ReadOnly);
        m_failure = QStringLiteral("headless sway with XWayland did not come up: ") +
                    QString::fromUtf8(log.readAll().right(400));
        return;
    }

    // No input devices in a headless session: a virtual pointer takes their place.
    QProcessEnvironment pointerEnvironment = QProcessEnvironment::systemEnvironment();
    // An absolute socket path is enough for a Wayland client, so the helper needs no
    // XDG_RUNTIME_DIR of the session.
    pointerEnvironment.insert(QStringLiteral("WAYLAND_DISPLAY"), m_waylandDisplay);
    m_pointer.setProcessEnvironment(pointerEnvironment);
    // The size is the span that pointer positions are measured against, equal to the output's
    // resolution in the config.
    m_pointer.start(QStringLiteral(VELTA_POINTER_PROGRAM), {QStringLiteral("1440"), QStringLiteral("900")});
    // Reading the "ready" line here also takes it out of the stream; left there, the first
    // movePointer() would take it for its answer.
    if (!m_pointer.waitForReadyRead(10000) || !m_pointer.readLine().startsWith("ready"))
        m_failure = QStringLiteral("the compositor gave no virtual pointer");
}

// The helper goes first, while its compositor still runs. sway gets 5 s to end by itself before it
// is killed, and is waited for so that it is gone before m_dir, destroyed last of the members,
// removes the folder.
SwaySession::~SwaySession()
{
    m_pointer.kill();
    m_pointer.waitForFinished();
    if (m_sway.state() == QProcess::Running) {
        m_sway.terminate();
        if (!m_sway.waitForFinished(5000)) {
            m_sway.kill();
            m_sway.waitForFinished();
        }
    }
}

// setpriv replaces itself with the command, so the process QProcess holds, and later terminates,
// is sway itself and not a wrapper around it.
QStringList SwaySession::asSessionUser(const QStringList &command) const
{
    if (!m_asOtherUser)
        return command;
    return QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid"), QLatin1String(sessionUser),
                       QStringLiteral("--regid"), QLatin1String(sessionUser), QStringLiteral("--clear-groups")} +
           command;
}

QString SwaySession::swaymsg(const QStringList &arguments)
{
    QProcess p;
    // Naming the socket keeps a SWAYSOCK of the surrounding desktop from being used.
    p.start(QStringLiteral("swaymsg"), QStringList{QStringLiteral("-s"), m_swaySocket} + arguments);
    if (!p.waitForFinished(10000) || p.exitCode() != 0)
        return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

bool SwaySession::launch(const QString &command, const QString &windowName)
{
    // Success here only means that sway took the command. Whether a window came is read from the
    // tree below.
    if (swaymsg({QStringLiteral("exec"), command}).isNull())
        return false;
    // A plain text search in swaymsg's JSON, so the space after the colon matters: "foot" looks
    // for "app_id": "foot". A window of that name already open satisfies it at once.
    const QString appId = QStringLiteral("\"app_id\": \"%1\"").arg(windowName);
    const QString x11Class = QStringLiteral("\"class\": \"%1\"").arg(windowName);
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        const QString tree = swaymsg({QStringLiteral("-t"), QStringLiteral("get_tree")});
        if (tree.contains(appId) || tree.contains(x11Class))
            return true;
        QThread::msleep(100);
    }
    return false;
}

QImage SwaySession::screenshot(const QRect &area)
{
    QProcess grim;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime);
    environment.insert(QStringLiteral("WAYLAND_DISPLAY"), m_waylandDisplay);
    grim.setProcessEnvironment(environment);
    // grim takes "x,y widthxheight", so a column at 670 becomes "670,0 1x260"; the final "-" sends
    // the PNG to stdout. At an output scale of 2 the picture has twice as many pixels each way as
    // the area asked for.
    const QStringList command = asSessionUser(
        {QStringLiteral("grim"), QStringLiteral("-g"),
         QStringLiteral("%1,%2 %3x%4").arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height()),
         QStringLiteral("-")});
    grim.start(command.first(), command.mid(1));
    if (!grim.waitForFinished(10000) || grim.exitCode() != 0)
        return {};
    return QImage::fromData(grim.readAllStandardOutput(), "PNG");
}

bool SwaySession::movePointer(int x, int y)
{
    m_pointer.write(QStringLiteral("move %1 %2\n").arg(x).arg(y).toUtf8());
    return m_pointer.waitForReadyRead(5000) && m_pointer.readLine().startsWith("ok");
}

bool SwaySession::click()
{
    // The release is sent only once the press was answered.
    return pressButton(true) && pressButton(false);
}

bool SwaySession::scroll(int notches)
{
    m_pointer.write(QStringLiteral("scroll %1\n").arg(notches).toUtf8());
    return m_pointer.waitForReadyRead(5000) && m_pointer.readLine().startsWith("ok");
}

bool SwaySession::pressKey(int code)
{
    m_pointer.write(QStringLiteral("key %1\n").arg(code).toUtf8());
    return m_pointer.waitForReadyRead(5000) && m_pointer.readLine().startsWith("ok");
}

// key(30, true, 8) sends "down 30 8". The mask is passed on as given, not worked out from the keys
// held, so the caller keeps it in step.
bool SwaySession::key(int code, bool down, unsigned modifiers)
{
    m_pointer.write(QStringLiteral("%1 %2 %3\n").arg(down ? QStringLiteral("down") : QStringLiteral("up")).arg(code).arg(modifiers).toUtf8());
    return m_pointer.waitForReadyRead(5000) && m_pointer.readLine().startsWith("ok");
}

bool SwaySession::pressButton(bool down)
{
    m_pointer.write(down ? "press\n" : "release\n");
    return m_pointer.waitForReadyRead(5000) && m_pointer.readLine().startsWith("ok");
}

QString SwaySession::sharedFolder()
{
    const QString folder = m_dir.path() + QStringLiteral("/shared");
    // The test creates the folder, so a root test must give it to the session's user before
    // programs there can write to it. Calling this again returns the same folder.
    if (!QDir().mkpath(folder) || (m_asOtherUser && !run(QStringLiteral("chown"), {QLatin1String(sessionUser), folder})))
        return {};
    return folder;
}

} // namespace velta::test
