#pragma once

#include <QMap>
#include <QObject>
#include <QString>

namespace velta {

// The saves of the person's settings that are failing right now, so a window can say
// so where they would look. Each file reports its trouble and clears it once a save
// lands. Main thread only.
class SaveProblems : public QObject {
    Q_OBJECT
public:
    static SaveProblems &shared();

    // The Spanish line for the settings: empty while every settings save lands.
    QString settingsMessage() const;
    void report(const QString &file, int error);
    void clear(const QString &file);

    // A settings file that could not be read whole was set aside as `asideName`; with
    // `othersKept` only what did not decode was lost. Said once: the first window that
    // takes the notice shows it.
    void reportSetAside(const QString &asideName, bool othersKept);
    QString takeSetAsideNotice();
    static QString setAsideMessage(const QString &asideName, bool othersKept);

    // The line for a failed settings save with `error` (an errno value, 0 when unknown).
    static QString settingsMessageFor(int error);

Q_SIGNALS:
    void changed();

private:
    QMap<QString, int> m_failing;
    QString m_setAside;
};

} // namespace velta
