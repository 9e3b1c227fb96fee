#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

namespace velta {

// Compares the commit this build was made from with the local project's git HEAD. The
// comparison runs git on a worker; result and checking live on the main thread. Nothing
// is stored.
class UpdateChecker : public QObject {
    Q_OBJECT
public:
    struct Result {
        enum class Kind { outOfDate, upToDate, noProject, noGit };
        Kind kind = Kind::noGit;
        QString latest; // outOfDate only: the project's abbreviated HEAD, as plain text
        bool operator==(const Result &) const = default;

        static Result outOfDate(QString latest) { return {Kind::outOfDate, std::move(latest)}; }
        static Result upToDate() { return {Kind::upToDate, {}}; }
        static Result noProject() { return {Kind::noProject, {}}; }
        static Result noGit() { return {Kind::noGit, {}}; }
    };

    // What a check compares; the defaults are the real ones.
    struct Options {
        QString projectPath = UpdateChecker::projectPath();
        QString git = QStringLiteral("/usr/bin/git");
        QString buildCommit; // BuildInfo::commit() when empty
        std::chrono::milliseconds timeLimit{10000};
    };

    explicit UpdateChecker(QObject *parent = nullptr);
    // The one the settings window shows, kept for the life of the process.
    static UpdateChecker &shared();
    explicit UpdateChecker(Options options, QObject *parent = nullptr);

    // The project folder the check inspects: ~/KELDROVA/velta.
    static QString projectPath();
    // A file every checkout of the project holds, relative to its folder; without it
    // the folder is not taken for the project.
    static const QString markerFile;

    // The last finished check's outcome; none until one has finished in this run.
    std::optional<Result> result() const { return m_result; }
    bool checking() const { return m_checking; }

    // Starts one comparison; result() changes when it ends. A second call while one runs
    // starts another, and the one that ends last writes last.
    void check();

    // The comparison itself; blocks while git runs, so never call it on the main thread.
    static Result compare(const Options &options);

Q_SIGNALS:
    void resultChanged();
    void checkingChanged();

private:
    void setChecking(bool checking);

    Options m_options;
    std::optional<Result> m_result;
    bool m_checking = false;
    int m_running = 0;
};

} // namespace velta
