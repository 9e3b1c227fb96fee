#pragma once

#include <QObject>
#include <QString>

#include <functional>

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

    std::function<void()> onLiveChange;
    std::function<void(const QString &)> onSaved;

protected:
    Phase m_phase = Phase::idle;
    QString m_failureMessage;
};

} // namespace velta
