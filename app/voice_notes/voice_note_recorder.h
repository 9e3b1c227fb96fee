#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace velta {

// Voice notes. Not built yet: it never records, so its phase stays idle; its own
// issue fills it in.
class VoiceNoteRecorder : public QObject {
    Q_OBJECT
public:
    enum class Phase { idle, recording, transcribing, failed };

    using QObject::QObject;

    Phase phase() const { return m_phase; }
    // The message of the failed phase.
    QString failureMessage() const { return m_failureMessage; }
    std::optional<QDateTime> startDate() const { return std::nullopt; }
    // Seconds recorded by `at`; 0 without a recording.
    double elapsed(const QDateTime &) const { return 0; }
    // "mm:ss" of whole seconds; minutes grow past two digits (100:00).
    static QString clock(double seconds)
    {
        const qint64 s = seconds > 0 && seconds < 1e12 ? qint64(seconds) : 0;
        return QStringLiteral("%1:%2").arg(s / 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
    }

    std::function<void()> onLiveChange;
    std::function<void(const QString &)> onSaved;

protected:
    Phase m_phase = Phase::idle;
    QString m_failureMessage;
};

} // namespace velta
