/*
 * Checks how a build's commit is compared with the head of a project folder, first with the real
 * git and then with shell scripts standing in for it. Most tests call the blocking compare with a
 * set of options and look at the returned result; the last one runs the same comparison in the
 * background through check. The fixture lays out a project folder with its marker file, and
 * makeRepository turns it into a repository for the tests that need a real head.
 */
#include "settings/update_checker.h"

#include "wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace velta;
using Result = UpdateChecker::Result;

namespace {

bool git(const QString &folder, const QStringList &args, QString *out = nullptr)
{
    QProcess p;
    p.setWorkingDirectory(folder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Author and committer are given here so that commits work on a machine where git has no
    // identity configured.
    env.insert(QStringLiteral("GIT_AUTHOR_NAME"), QStringLiteral("t"));
    env.insert(QStringLiteral("GIT_AUTHOR_EMAIL"), QStringLiteral("t@example.invalid"));
    env.insert(QStringLiteral("GIT_COMMITTER_NAME"), QStringLiteral("t"));
    env.insert(QStringLiteral("GIT_COMMITTER_EMAIL"), QStringLiteral("t@example.invalid"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("/usr/bin/git"), args);
    // Also false when git could not be started. The output argument is written only on success, so
    // a caller's string stays as it was after a failure.
    if (!p.waitForFinished(10000) || p.exitCode() != 0)
        return false;
    if (out)
        *out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    return true;
}

// Creates or truncates the file but no folders, so the parent has to exist. A failed ASSERT leaves
// only this function, not the test that called it.
void touch(const QString &path, const QByteArray &content = {})
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

class UpdateCheckerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString project;
    // Empty until makeRepository has run.
    QString head;

    void SetUp() override
    {
        // One level below the temporary folder, which lets a test turn the parent into a
        // repository and leave the project without one.
        project = dir.filePath(QStringLiteral("velta"));
        ASSERT_TRUE(QDir().mkpath(project));
        ASSERT_TRUE(QDir().mkpath(project + QStringLiteral("/scripts")));
        touch(project + u'/' + UpdateChecker::markerFile, "#");
    }

    void makeRepository()
    {
        ASSERT_TRUE(git(project, {QStringLiteral("init"), QStringLiteral("-q")}));
        // A commit needs something in it, and without a commit there is no HEAD to ask for.
        ASSERT_TRUE(git(project, {QStringLiteral("add"), UpdateChecker::markerFile}));
        ASSERT_TRUE(git(project, {QStringLiteral("commit"), QStringLiteral("-qm"), QStringLiteral("one")}));
        // The same abbreviation the checker asks for, so the two texts can be equal.
        ASSERT_TRUE(git(project, {QStringLiteral("rev-parse"), QStringLiteral("--short"), QStringLiteral("HEAD")}, &head));
    }

    // A stand-in for git: a shell script with the given body.
    QString fakeGit(const QByteArray &body)
    {
        // Counts up, git-1, git-2 and so on, so each script is a new file and none replaces one
        // used before.
        const QString path = dir.filePath(QStringLiteral("git-%1").arg(++m_fakes));
        touch(path, "#!/bin/sh\n" + body + "\n");
        // A file just written is not executable, and starting it would fail as if git were
        // missing.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    UpdateChecker::Options options(QString build, QString gitPath = QStringLiteral("/usr/bin/git"))
    {
        UpdateChecker::Options o;
        o.projectPath = project;
        o.git = std::move(gitPath);
        o.buildCommit = std::move(build);
        // Generous, so that a slow machine does not turn an ordinary answer into a timeout; the
        // test of the limit sets its own.
        o.timeLimit = std::chrono::milliseconds(10000);
        return o;
    }

private:
    int m_fakes = 0;
};

TEST_F(UpdateCheckerTest, ComparesTheBuildWithTheProjectsHead)
{
    makeRepository();
    EXPECT_EQ(UpdateChecker::compare(options(head)), Result::upToDate());
    // The build's own uncommitted-changes mark is not part of the commit.
    EXPECT_EQ(UpdateChecker::compare(options(head + QStringLiteral("+cambios"))), Result::upToDate());
    // The result carries the project's commit and not the one of the build.
    EXPECT_EQ(UpdateChecker::compare(options(QStringLiteral("0000000"))), Result::outOfDate(head));
    // Changes made in the project after the build are not looked at.
    touch(project + u'/' + UpdateChecker::markerFile, "changed");
    EXPECT_EQ(UpdateChecker::compare(options(head)), Result::upToDate());
    // Another abbreviation of the same commit is another text.
    QString longer;
    ASSERT_TRUE(git(project, {QStringLiteral("rev-parse"), QStringLiteral("--short=12"), QStringLiteral("HEAD")}, &longer));
    // The comparison is of text and not of commits: a build naming twelve digits differs from a
    // head of seven, even though the seven begin the twelve.
    EXPECT_EQ(UpdateChecker::compare(options(longer)), Result::outOfDate(head));
}

TEST_F(UpdateCheckerTest, ThisProjectsOwnCheckoutIsRecognised)
{
    auto here = options(QStringLiteral("abc"));
    here.projectPath = QStringLiteral(VELTA_SOURCE_DIR);
    // Only noProject is ruled out, because the other outcomes depend on whether the sources lie in
    // a repository and on its head.
    EXPECT_NE(UpdateChecker::compare(here), Result::noProject());
}

TEST_F(UpdateCheckerTest, NoMarkerFileMeansNoProjectAndGitIsNotRun)
{
    QFile::remove(project + u'/' + UpdateChecker::markerFile);
    // The fake git would create this file, so its absence shows that the marker was looked for
    // before anything was started.
    const QString ran = dir.filePath(QStringLiteral("ran"));
    EXPECT_EQ(UpdateChecker::compare(options(QStringLiteral("abc"), fakeGit("touch '" + ran.toUtf8() + "'"))),
              Result::noProject());
    EXPECT_FALSE(QFile::exists(ran));
    auto gone = options(QStringLiteral("abc"));
    gone.projectPath = dir.filePath(QStringLiteral("nowhere"));
    EXPECT_EQ(UpdateChecker::compare(gone), Result::noProject());
}

TEST_F(UpdateCheckerTest, NeverAnswersForARepositoryAboveTheProject)
{
    // The temporary folder is a repository; the project inside it is not.
    ASSERT_TRUE(git(dir.path(), {QStringLiteral("init"), QStringLiteral("-q")}));
    touch(dir.filePath(QStringLiteral("x")));
    ASSERT_TRUE(git(dir.path(), {QStringLiteral("add"), QStringLiteral("x")}));
    // With a commit in the outer repository, git's usual search through the parent folders would
    // find a head and give an answer.
    ASSERT_TRUE(git(dir.path(), {QStringLiteral("commit"), QStringLiteral("-qm"), QStringLiteral("x")}));
    EXPECT_EQ(UpdateChecker::compare(options(QStringLiteral("abc"))), Result::noGit());

    // Nor for one our own environment points at.
    qputenv("GIT_DIR", dir.filePath(QStringLiteral(".git")).toUtf8());
    const Result withGitDir = UpdateChecker::compare(options(QStringLiteral("abc")));
    // Unset before the expectation, so that a failure cannot leave the variable to the tests that
    // follow.
    qunsetenv("GIT_DIR");
    EXPECT_EQ(withGitDir, Result::noGit());
}

TEST_F(UpdateCheckerTest, WhatGitMayDo)
{
    struct Case {
        const char *what;
        QByteArray script;
        Result expected;
    };
    // The exit status outranks the output: the first script prints a plausible commit and still
    // counts as no git. Messages on stderr must not end up in the commit, and a final newline is
    // optional.
    const std::vector<Case> cases{
        {"fails", "echo 1234567; exit 1", Result::noGit()},
        {"prints nothing", "exit 0", Result::noGit()},
        {"prints only blanks", "printf '  \\n\\n'", Result::noGit()},
        {"prints bytes that are not UTF-8", "printf '\\377\\376abc\\n'", Result::noGit()},
        {"prints a name with a newline", "printf 'abc1234\\n'", Result::outOfDate(QStringLiteral("abc1234"))},
        {"prints its messages on stderr", "echo 'fatal: nope' >&2; printf 'fff0000'", Result::outOfDate(QStringLiteral("fff0000"))},
        {"is killed", "kill -9 $$", Result::noGit()},
        {"gets the project and its arguments", "printf '%s|%s %s %s %s' \"$1\" \"$2\" \"$3\" \"$4\" \"$5\"",
         Result::outOfDate(QStringLiteral("-C|PROJECT rev-parse --short HEAD"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, because the table is const and the project's path is known only at run time.
        // Results without a commit have nothing to replace.
        Result expected = c.expected;
        expected.latest.replace(QStringLiteral("PROJECT"), project);
        EXPECT_EQ(UpdateChecker::compare(options(QStringLiteral("abc"), fakeGit(c.script))), expected);
    }
    EXPECT_EQ(UpdateChecker::compare(options(QStringLiteral("abc"), dir.filePath(QStringLiteral("no-such-git")))),
              Result::noGit());
}

TEST_F(UpdateCheckerTest, AHungGitIsStoppedAtTheTimeLimit)
{
    // The background sleep inherits the script's output and keeps it open after the shell itself
    // is stopped. Waiting for the end of the output would then take 30 seconds. The abc printed
    // before the limit must not count as an answer.
    auto o = options(QStringLiteral("abc"), fakeGit("printf abc; sleep 30 & wait"));
    o.timeLimit = std::chrono::milliseconds(300);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(UpdateChecker::compare(o), Result::noGit());
    // Far above the limit of 300 ms to allow for slow machines, yet below the 30 seconds of the
    // sleep.
    EXPECT_LT(clock.elapsed(), 10000) << "the check waited for git far beyond its limit";
}

TEST_F(UpdateCheckerTest, TheChildGetsNoInputAndNoDescriptorOfOurs)
{
    // A descriptor that an exec would pass on.
    QFile file(dir.filePath(QStringLiteral("open")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // dup gives a descriptor without the close-on-exec flag, whatever the original had, so a plain
    // exec would hand it to the child.
    const int leaked = ::dup(file.handle());
    ASSERT_GE(leaked, 0);
    const QByteArray n = QByteArray::number(leaked);
    // The script looks for that number among its own descriptors. The cat then copies its input
    // until the end: with no input it adds nothing, while an open one would hold the script until
    // the time limit.
    const QString script = fakeGit("if [ -e /proc/$$/fd/" + n + " ]; then printf leaked; else printf clean; fi; cat");
    const Result r = UpdateChecker::compare(options(QStringLiteral("abc"), script));
    ::close(leaked);
    EXPECT_EQ(r, Result::outOfDate(QStringLiteral("clean")));
}

TEST_F(UpdateCheckerTest, CheckPublishesOnTheMainThread)
{
    makeRepository();
    // The pause of 0.3 seconds keeps the check running while the lines after check() look at it.
    UpdateChecker checker(options(QStringLiteral("0000000"), fakeGit("sleep 0.3; printf '" + QByteArray("1111111") + "'")));
    EXPECT_FALSE(checker.result());
    EXPECT_FALSE(checker.checking());
    QSignalSpy checking(&checker, &UpdateChecker::checkingChanged);
    checker.check();
    EXPECT_TRUE(checker.checking());
    EXPECT_FALSE(checker.result()) << "the old outcome stays until the check ends";
    ASSERT_TRUE(test::waitUntil([&] { return !checker.checking(); }));
    EXPECT_EQ(checker.result(), Result::outOfDate(QStringLiteral("1111111")));
    // Once when the check began and once when it ended.
    EXPECT_EQ(checking.count(), 2);
}

} // namespace
