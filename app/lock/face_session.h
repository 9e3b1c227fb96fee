#pragma once

#include "lock/face_camera.h"
#include "lock/face_matcher.h"
#include "lock/face_template.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace velta {

class DelayedCall;
class SecretStore;

// One face enrolment or verification from start to its single outcome.
class FaceSession : public QObject {
    Q_OBJECT
public:
    enum class Mode { enroll, verify };
    struct Outcome {
        enum class Kind { running, success, failure } kind = Kind::running;
        QString failure;
        bool operator==(const Outcome &) const = default;
        static Outcome success() { return {Kind::success, {}}; }
        static Outcome failed(const QString &text) { return {Kind::failure, text}; }
    };

    // What a run needs from outside; tests hand in fakes.
    struct Environment {
        // Read and written off the main thread by jobs that may outlive the session: it
        // must live until they end (the platform's store lives until the application ends).
        SecretStore &secrets;
        // Asks for the camera; answers once, on the main thread.
        std::function<void(std::function<void(bool granted)>)> requestAccess;
        std::function<std::unique_ptr<FaceCamera>()> makeCamera;
        // Runs `action` after `seconds` unless the session is gone; none = a DelayedCall.
        std::function<void(double seconds, std::function<void()> action)> after;
        // The challenge of the run; none = drawn at random.
        std::optional<LivenessChallenge> challenge;
    };

    FaceSession(Mode mode, Environment environment, QObject *parent = nullptr);
    ~FaceSession() override;

    Mode mode() const { return m_mode; }
    QString message() const { return m_message; }
    double progress() const { return m_progress; }
    Outcome outcome() const { return m_outcome; }
    LivenessChallenge challenge() const { return m_detector.challenge; }
    FaceCamera *camera() const { return m_camera.get(); }

    // The template read (off the main thread), camera access, the template check, the
    // camera, the 10 s limit of a verification.
    void start();
    // One analysed frame; ignored once the run has ended or its template is being saved.
    void handle(const FaceFrame &frame);
    // Ends the run once; the first outcome stays.
    void finish(const Outcome &outcome);

    static QString prompt(LivenessChallenge challenge);

Q_SIGNALS:
    void messageChanged();
    void progressChanged();
    void outcomeChanged();
    void cameraChanged();

private:
    void askForCamera();
    void enroll(const FaceFrame &frame);
    void verify(const FaceFrame &frame);
    void setMessage(const QString &message);
    void setProgress(double progress);

    Mode m_mode;
    Environment m_env;
    QString m_message = QStringLiteral("Mira a la cámara");
    double m_progress = 0;
    Outcome m_outcome;
    LivenessDetector m_detector;
    std::unique_ptr<FaceCamera> m_camera;
    QList<QByteArray> m_samples;
    bool m_matchedBefore = false;
    bool m_matchedAfter = false;
    std::optional<FaceTemplate> m_template;
    bool m_saving = false;
    DelayedCall *m_deadline = nullptr;
};

} // namespace velta
