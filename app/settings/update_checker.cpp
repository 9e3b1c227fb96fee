/*
 * Tells whether the running build matches the commit checked out in the project folder. check()
 * hands a copy of the options to the I/O pool, where compare() looks for the marker file, asks git
 * for the short HEAD name through run() and compares it with the build's commit. The outcome comes
 * back to a callback that stores it and signals a change. A git that cannot start, fails, runs out
 * of time or prints nothing usable ends as noGit.
 */
#include "settings/update_checker.h"

#include "shell/build_info.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QStringDecoder>
#include "platform/io_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char **environ;

namespace velta {

namespace {

using Clock = std::chrono::steady_clock;

// git's own settings from our environment would point it at another repository.
std::vector<QByteArray> childEnvironment(const QString &ceiling)
{
    std::vector<QByteArray> env;
    for (char **e = environ; e && *e; ++e) {
        const QByteArray entry(*e);
        if (!entry.startsWith("GIT_"))
            env.push_back(entry);
    }
    // Never answer for a repository above the project folder.
    env.push_back("GIT_CEILING_DIRECTORIES=" + QFile::encodeName(ceiling));
    return env;
}

// A failed pipe or spawn leaves started false. A child ended by a signal of its own has finished
// true but status -1, so callers must test all three fields.
struct Run {
    bool started = false;
    bool finished = false; // exited on its own within the time limit
    int status = -1;
    QByteArray output;
};

// Runs `program` with stdin and stderr on /dev/null, stdout on a pipe and no other
// descriptor of ours, in a process group of its own that is killed at the time limit.
Run run(const QString &program, const QStringList &arguments, const std::vector<QByteArray> &environment,
        std::chrono::milliseconds limit)
{
    Run result;
    int out[2];
    // Close-on-exec keeps both pipe ends out of programs that other threads may start meanwhile;
    // the copy made by dup2 below does not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0)
        return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // File actions run in the order they were added, so the pipe is already copied to stdout when
    // descriptors from 3 up are closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose id is the child's pid, which is what lets kill(-pid) below
    // reach its descendants too.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals survive an exec, so both are reset here rather than inherited
    // from this process.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);

    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> args{path};
    for (const QString &a : arguments)
        args.push_back(a.toUtf8());
    std::vector<char *> argv, envp;
    // The pointer arrays refer into args and env, so those vectors must be complete before this
    // and stay untouched until posix_spawn() returns.
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> env = environment;
    for (QByteArray &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Our copy of the write end must go, or read() would never see end of file and each run would
    // last until the time limit.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return result;
    }
    result.started = true;

    const auto deadline = Clock::now() + limit;
    // Clamped at 0 because poll() takes a negative timeout as waiting forever.
    auto left = [&] {
        return std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    };
    // One short line is expected; anything past a few KB is not a commit name.
    constexpr qsizetype keep = 4096;
    char buffer[4096];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        const int ready = poll(&p, 1, int(left()));
        if (ready <= 0)
            break;
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        // Output beyond the limit is still read but dropped, so the child cannot block on a full
        // pipe. With 3000 bytes held and 2000 read, 1096 are appended.
        if (result.output.size() < keep)
            result.output.append(buffer, std::min<qsizetype>(n, keep - result.output.size()));
    }
    close(out[0]);

    int status = 0;
    // End of output does not mean the child has exited, so it is polled every 5 ms. Even with no
    // time left it gets one check before being killed.
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.finished = true;
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (done < 0 || left() == 0) {
            // Kills the whole group, then waits for the child so that no zombie remains; finished
            // stays false.
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return result;
}

} // namespace

UpdateChecker::UpdateChecker(QObject *parent)
    : UpdateChecker(Options{}, parent)
{
}

UpdateChecker::UpdateChecker(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
}

QString UpdateChecker::projectPath()
{
    static const QString path = QDir::homePath() + QStringLiteral("/KELDROVA/velta");
    return path;
}

void UpdateChecker::check()
{
    // Counts overlapping checks: after two calls the first answer lowers this to 1 and checking
    // stays true, and only the second ends it.
    ++m_running;
    setChecking(true);
    runOnIoPool(this, [options = m_options] { return compare(options); }, [this](const Result &r) {
        if (m_result != r) {
            m_result = r;
            Q_EMIT resultChanged();
        }
        if (--m_running == 0)
            setChecking(false);
    });
}

const QString UpdateChecker::markerFile = QStringLiteral("scripts/deps");

UpdateChecker::Result UpdateChecker::compare(const Options &options)
{
    if (!QFileInfo::exists(options.projectPath + u'/' + markerFile))
        return Result::noProject();

    // The ceiling is the parent of the project folder with links resolved: /a/b/velta gives /a/b,
    // so git may look in velta but not climb higher.
    QString ceiling = QFileInfo(options.projectPath).canonicalFilePath();
    ceiling = QFileInfo(ceiling).path();
    const Run git = run(options.git, {QStringLiteral("-C"), options.projectPath, QStringLiteral("rev-parse"),
                                      QStringLiteral("--short"), QStringLiteral("HEAD")},
                        childEnvironment(ceiling), options.timeLimit);
    if (!git.started || !git.finished || git.status != 0)
        return Result::noGit();

    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(git.output);
    // Output that is not valid UTF-8 is treated like empty output and becomes noGit.
    if (utf8.hasError())
        text.clear();
    text = text.trimmed();
    if (text.isEmpty())
        return Result::noGit();

    QString build = options.buildCommit.isEmpty() ? BuildInfo::commit() : options.buildCommit;
    // Drops the suffix so that "abc1234+cambios" counts as "abc1234". The comparison is by exact
    // text, so both names must be abbreviated to the same length.
    build.remove(QStringLiteral("+cambios"));
    return text == build ? Result::upToDate() : Result::outOfDate(text);
}

void UpdateChecker::setChecking(bool checking)
{
    if (m_checking == checking)
        return;
    m_checking = checking;
    Q_EMIT checkingChanged();
}

UpdateChecker &UpdateChecker::shared()
{
    // Created on first use and never deleted, so no QObject destructor runs during static
    // destruction at exit.
    static auto *instance = new UpdateChecker;
    return *instance;
}

} // namespace velta
