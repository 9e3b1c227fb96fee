/*
 * Runs one face enrolment or verification. A verification first loads the stored template on a
 * worker; both modes then ask for the camera, and its frames pass through handle to enroll or
 * verify. Keyring work returns to the main thread through queued calls. All paths end in finish,
 * and the outcome's kind, once no longer running, makes late answers and frames harmless.
 */
#include "lock/face_session.h"

#include "lock/face_print.h"
#include "platform/delayed_call.h"
#include "platform/io_pool.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <algorithm>

namespace velta {

namespace {
constexpr int kSamples = 6;
constexpr double kVerifySeconds = 10;
} // namespace

FaceSession::FaceSession(Mode mode, Environment environment, QObject *parent)
    : QObject(parent)
    , m_mode(mode)
    , m_env(std::move(environment))
{
    // Reads m_env, since the parameter has already been moved from.
    m_detector.challenge = m_env.challenge.value_or(QRandomGenerator::system()->bounded(2) == 0
                                                        ? LivenessChallenge::blink
                                                        : LivenessChallenge::turnHead);
}

FaceSession::~FaceSession()
{
    // A keyring job still under way (a stopped or locked keyring can hold it for many
    // seconds) finishes on its own; its answer finds no session and is dropped.
    if (m_camera)
        m_camera->stop();
}

QString FaceSession::prompt(LivenessChallenge challenge)
{
    return challenge == LivenessChallenge::blink ? QStringLiteral("Parpadea despacio")
                                                 : QStringLiteral("Gira la cabeza hacia un lado y vuelve");
}

void FaceSession::start()
{
    if (m_mode != Mode::verify)
        return askForCamera();
    // Reading the keyring may wait for its daemon: never on the main thread.
    QPointer<FaceSession> self(this);
    // The job holds the store's address rather than going through the session, which may be
    // deleted while the job runs.
    SecretStore *secrets = &m_env.secrets;
    IoPool::shared().start([self, secrets] {
        std::optional<FaceTemplate> stored = FaceTemplate::load(*secrets);
        // Posted to the application object, which does not depend on the session's lifetime. The
        // guarded pointer is tested only inside the posted call, not on the worker.
        QMetaObject::invokeMethod(
            qApp,
            [self, stored = std::move(stored)]() mutable {
                if (!self || self->m_outcome.kind != Outcome::Kind::running)
                    return;
                self->m_template = std::move(stored);
                self->askForCamera();
            },
            Qt::QueuedConnection);
    });
}

// The checks run in order: permission, then the template for a verification, then the camera. A
// verification without a template therefore fails before a camera is made.
void FaceSession::askForCamera()
{
    QPointer<FaceSession> self(this);
    auto granted = [self](bool ok) {
        if (!self || self->m_outcome.kind != Outcome::Kind::running)
            return; // ended (cancelled) while waiting: never start the camera
        if (!ok)
            return self->finish(Outcome::failed(
                QStringLiteral("Velta no tiene permiso para la cámara. Puedes usar la huella o tu contraseña.")));
        if (self->m_mode == Mode::verify && !self->m_template)
            return self->finish(Outcome::failed(QStringLiteral("Aún no has configurado tu cara en Ajustes › Velta Lock.")));
        std::unique_ptr<FaceCamera> camera = self->m_env.makeCamera ? self->m_env.makeCamera() : nullptr;
        if (!camera || !camera->start())
            return self->finish(Outcome::failed(QStringLiteral("No se encontró la cámara.")));
        connect(camera.get(), &FaceCamera::frame, self, &FaceSession::handle);
        connect(camera.get(), &FaceCamera::failed, self, [self](const QString &reason) {
            if (self && self->m_outcome.kind == Outcome::Kind::running)
                self->finish(Outcome::failed(reason));
        });
        self->m_camera = std::move(camera);
        Q_EMIT self->cameraChanged();
        if (self->m_mode != Mode::verify)
            return;
        // The limit counts from the camera's start, so time spent on the keyring or the permission
        // question is not charged to the person. A call from m_env.after cannot be cancelled here;
        // if it comes after the end, finish ignores it.
        auto timeUp = [self] {
            if (self)
                self->finish(Outcome::failed(QStringLiteral("No te he reconocido a tiempo.")));
        };
        if (self->m_env.after) {
            self->m_env.after(kVerifySeconds, timeUp);
        } else {
            self->m_deadline = new DelayedCall(self);
            self->m_deadline->start(kVerifySeconds, timeUp);
        }
    };
    if (m_env.requestAccess)
        m_env.requestAccess(granted);
    else
        granted(true);
}

// Frames without exactly one face change only the message; samples and challenge state gathered so
// far stay.
void FaceSession::handle(const FaceFrame &frame)
{
    if (m_outcome.kind != Outcome::Kind::running || m_saving)
        return;
    if (frame.faceCount == 0)
        return setMessage(QStringLiteral("No veo tu cara"));
    if (frame.faceCount > 1)
        return setMessage(QStringLiteral("Solo una persona delante de la cámara"));
    m_mode == Mode::enroll ? enroll(frame) : verify(frame);
}

void FaceSession::enroll(const FaceFrame &frame)
{
    // The first phase collects six prints, and frames without one leave the count as it is. The
    // liveness detector is not fed until the phase is over, so a blink baseline is taken from
    // later frames.
    if (m_samples.size() < kSamples) {
        if (frame.featurePrint)
            m_samples.append(*frame.featurePrint);
        setMessage(QStringLiteral("Mira a la cámara y mueve un poco la cabeza"));
        // Six samples and the final step make seven parts: progress reaches 6/7 here, and finish
        // sets it to 1 on success.
        setProgress(double(m_samples.size()) / 7.0);
        return;
    }
    setMessage(prompt(m_detector.challenge));
    if (!m_detector.feed(frame.eyeOpenness, frame.yaw))
        return;
    std::vector<float> distances;
    // Compares each pair once, 15 pairs for six samples. Pairs that yield no distance are skipped;
    // if none remain, the threshold falls back to 0.5.
    for (int i = 0; i < m_samples.size(); ++i) {
        for (int j = i + 1; j < m_samples.size(); ++j) {
            std::optional<FacePrint> a = FacePrint::decode(m_samples[i]);
            std::optional<FacePrint> b = FacePrint::decode(m_samples[j]);
            if (!a || !b)
                continue;
            if (std::optional<float> d = FacePrint::distance(*a, *b))
                distances.push_back(*d);
        }
    }
    // Written off the main thread, as the keyring may wait for its daemon; the run ends
    // when the store has answered, and frames that come meanwhile are ignored.
    m_saving = true;
    QPointer<FaceSession> self(this);
    SecretStore *secrets = &m_env.secrets;
    // The job owns a copy of the samples and the threshold, so saving completes even if the
    // session is deleted.
    IoPool::shared().start([self, secrets, enrolled = FaceTemplate{m_samples, FaceMatcher::threshold(distances)}] {
        const bool saved = enrolled.save(*secrets);
        QMetaObject::invokeMethod(
            qApp,
            [self, saved] {
                if (self)
                    self->finish(saved ? Outcome::success()
                                       : Outcome::failed(QStringLiteral("No se pudo guardar en el depósito de claves.")));
            },
            Qt::QueuedConnection);
    });
}

// Success takes three things: a match before the challenge is passed, the challenge itself, and a
// match on a later frame.
void FaceSession::verify(const FaceFrame &frame)
{
    if (!m_template)
        return;
    if (frame.featurePrint) {
        const std::vector<float> distances = m_template->distances(*frame.featurePrint);
        // The nearest enrolled sample decides. The test for emptiness comes first because
        // min_element of an empty range must not be dereferenced.
        if (!distances.empty() && *std::min_element(distances.begin(), distances.end()) <= m_template->threshold) {
            if (m_detector.passed)
                m_matchedAfter = true;
            else
                m_matchedBefore = true;
        }
    }
    // Fed after the match is recorded, so the print of the very frame that completes the challenge
    // still counts as before it. The second match needs another frame with a print.
    const bool passed = m_detector.feed(frame.eyeOpenness, frame.yaw);
    setMessage(m_matchedBefore ? prompt(m_detector.challenge) : QStringLiteral("Mira a la cámara"));
    // A first match gives 0.4, the passed challenge raises it to 0.8, and the later match to 1.
    setProgress((passed ? 0.4 : 0) + (m_matchedBefore ? 0.4 : 0) + (m_matchedAfter ? 0.2 : 0));
    if (passed && m_matchedBefore && m_matchedAfter)
        finish(Outcome::success());
}

void FaceSession::finish(const Outcome &outcome)
{
    // The first outcome wins, so a timeout, a camera failure and a finished save may all call in
    // without coordination. A running outcome is refused as it would end nothing.
    if (m_outcome.kind != Outcome::Kind::running || outcome.kind == Outcome::Kind::running)
        return;
    if (m_deadline)
        m_deadline->cancel();
    if (m_camera)
        m_camera->stop();
    if (outcome.kind == Outcome::Kind::success)
        setProgress(1);
    m_outcome = outcome;
    // Emitted last, when the deadline is cancelled, the camera stopped and the outcome stored, so
    // listeners see the final state.
    Q_EMIT outcomeChanged();
}

// Called for nearly every frame, so it signals only when the text differs.
void FaceSession::setMessage(const QString &message)
{
    if (m_message != message) {
        m_message = message;
        Q_EMIT messageChanged();
    }
}

void FaceSession::setProgress(double progress)
{
    if (m_progress != progress) {
        m_progress = progress;
        Q_EMIT progressChanged();
    }
}

} // namespace velta
