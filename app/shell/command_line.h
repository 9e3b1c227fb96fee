#pragma once

#include <QString>
#include <QStringList>

namespace velta {

// What a start of `velta` was asked to do. A start that finds a copy already running
// hands it `request`; new options add an action and, where the running copy must act,
// a request word of their own.
struct CommandLine {
    enum class Action { run, help, version, invalid };

    Action action = Action::run;
    QString request;   // run: what the running copy is asked for when there is one
    QString error;     // invalid: the message, in Spanish
    QString offending; // invalid: the argument that was not understood

    // The arguments without the program's name. Called once on the raw arguments (so
    // --help and --version need no display) and again after Qt took its own options.
    static CommandLine parse(const QStringList &arguments);

    // Whether the verdict stands before Qt took its options: --help, --version, or a
    // long option nobody knows.
    bool isFinalWithoutQt() const
    {
        return action == Action::help || action == Action::version ||
               (action == Action::invalid && offending.startsWith(QStringLiteral("--")));
    }

    static QString usage();
    // "velta 0.1.0 (abc1234, 17/12/2026 05:40)".
    static QString versionText();

    // The request words understood by the running copy.
    static const QString settingsRequest;
    // --alternar: open or close the island, for a shortcut the compositor runs (a Wayland
    // session hands no keys to the X grab while one of its own windows has the focus).
    static const QString toggleRequest;
};

} // namespace velta
