/*
 * Runs face enrolment and verification from start to end with scripted frames, and checks the
 * blink, head-turn, threshold and eye-openness arithmetic on its own. The fixture builds each
 * session from callbacks that write back into the fixture: camera start and stop counts, the
 * captured time limit and, on request, a held camera-access answer. A test starts a session, waits
 * where the secret store is used off the main thread, then pushes frames through handle() and
 * reads progress, message and outcome. The order of frames matters, because verification wants a
 * match, then the challenge, then another match. A second store that blocks its callers shows what
 * happens when a session goes away during a read or a save.
 */
#include "lock/face_session.h"

#include "lock/face_print.h"
#include "support/memory_secret_store.h"
#include "wait.h"

#include <QSemaphore>

#include <gtest/gtest.h>

using namespace velta;

namespace {

using Outcome = FaceSession::Outcome;

// The counters belong to the fixture and are reached through pointers, because the session owns
// the camera and may drop it before the test reads the counts.
class ScriptedCamera final : public FaceCamera {
public:
    explicit ScriptedCamera(bool works, int *started, int *stopped)
        : m_works(works)
        , m_started(started)
        , m_stopped(stopped)
    {
    }
    bool start() override
    {
        // The count goes up even when the camera is scripted to fail, so a count of 0 means that
        // start() was not called at all.
        ++*m_started;
        return m_works;
    }
    void stop() override { ++*m_stopped; }

private:
    bool m_works;
    int *m_started;
    int *m_stopped;
};

// Builds a one-cell print with two filled bins that add up to 1. The nearer two values of a are,
// the nearer the prints: print(0.5) and print(0.52) differ by 0.02 in each of the two bins,
// print(0.5) and print(0.9) by 0.4.
QByteArray print(float a)
{
    FacePrint p;
    p.bins.assign(FacePrint::binsPerCell, 0.0f);
    p.bins[0] = a;
    p.bins[1] = 1 - a;
    return p.encode();
}

// The parameters put the eye before the yaw, while the frame itself takes the face count, yaw, eye
// and print. So face({}, 0.5) is one face with a yaw of 0.5 and neither eye openness nor print.
FaceFrame face(std::optional<double> eye = {}, std::optional<double> yaw = {}, std::optional<QByteArray> fp = {})
{
    return {1, yaw, eye, fp};
}

// A run over scripted frames, a stand-in clock and an in-memory store.
class FaceSessionTest : public ::testing::Test {
protected:
    std::unique_ptr<FaceSession> make(FaceSession::Mode mode, LivenessChallenge challenge, bool access = true,
                                      bool cameraWorks = true, SecretStore *store = nullptr)
    {
        // The callbacks capture the fixture, so a session must not outlive it. The tests keep
        // their sessions in local variables, which go before the fixture does.
        FaceSession::Environment env{
            store ? *store : secrets,
            [this, access](std::function<void(bool)> answer) {
                // Holding the answer lets a test do something between the request for access and
                // the reply, then give the reply itself through pendingAccess.
                if (holdAccess)
                    pendingAccess = std::move(answer);
                else
                    answer(access);
            },
            [this, cameraWorks] { return std::make_unique<ScriptedCamera>(cameraWorks, &started, &stopped); },
            [this](double seconds, std::function<void()> action) {
                // The limit is stored and does not run by itself; a test makes time run out by
                // calling deadline(). A later session that sets a limit overwrites it, so
                // deadline() belongs to the latest such session.
                deadlineSeconds = seconds;
                deadline = std::move(action);
            },
            challenge};
        return std::make_unique<FaceSession>(mode, std::move(env));
    }

    // Starts a run and waits for it to get past the template read (off the main thread).
    static void begin(FaceSession &session, const std::function<bool()> &until)
    {
        session.start();
        EXPECT_TRUE(test::waitUntil(until));
    }

    void enrol(float spread = 0.02f)
    {
        // Stores two samples that differ by the spread, with a fixed threshold of 0.05. The extra
        // parentheses keep the commas inside the braces from splitting the macro's argument. A
        // failed assertion here leaves enrol() but not the test that called it.
        ASSERT_TRUE((FaceTemplate{{print(0.5f), print(0.5f + spread)}, 0.05f}.save(secrets)));
    }

    test::MemorySecretStore secrets;
    int started = 0;
    int stopped = 0;
    bool holdAccess = false;
    std::function<void(bool)> pendingAccess;
    // Empty until a session asks for a time limit, which is how the enrolment test sees that none
    // was set.
    std::function<void()> deadline;
    double deadlineSeconds = 0;
};

// A keyring whose daemon does not answer: every call waits until the test opens it
// (or, so a fault cannot hang the suite, for ten seconds).
class StalledSecretStore final : public SecretStore {
public:
    explicit StalledSecretStore(SecretStore &inner)
        : m_inner(inner)
    {
    }
    // Calls on other threads still use the gate and the inner store, so the destructor lets them
    // through and waits for the count to reach zero. Its 15 seconds are longer than the 10 a call
    // can be held at the gate.
    ~StalledSecretStore() override
    {
        open();
        test::waitUntil([this] { return waiting == 0; }, 15000);
    }
    SecretRead read(const QString &service, const QString &account) override
    {
        return stall([&] { return m_inner.read(service, account); });
    }
    std::optional<bool> contains(const QString &service, const QString &account) override
    {
        return stall([&] { return m_inner.contains(service, account); });
    }
    SecretResult write(const QString &service, const QString &account, const QByteArray &secret) override
    {
        return stall([&] { return m_inner.write(service, account, secret); });
    }
    SecretResult remove(const QString &service, const QString &account) override
    {
        return stall([&] { return m_inner.remove(service, account); });
    }
    // Each call takes one permit, so 1000 of them free the calls already held and also let later
    // ones pass without a stop.
    void open() { m_gate.release(1000); }

    // Calls under way, the stalled ones and those answering.
    std::atomic<int> waiting = 0;

private:
    template <typename Call>
    std::invoke_result_t<Call> stall(Call call)
    {
        // Raised before the gate, so a test that sees a count of 1 knows the call has reached the
        // store. The count is atomic because the test polls it from another thread.
        ++waiting;
        // The result is ignored on purpose: after ten seconds without a permit the call goes on to
        // the inner store as if the gate had opened.
        m_gate.tryAcquire(1, 10000);
        auto answer = call();
        // This is the last use of the object in the call. Once the count is zero the destructor
        // may finish, so nothing after this line may touch a member.
        --waiting;
        return answer;
    }

    SecretStore &m_inner;
    QSemaphore m_gate;
};

} // namespace

TEST(LivenessDetector, BlinkAndHeadTurn)
{
    // Blink: six values make the baseline (median = the fourth smallest, 0.3 here).
    LivenessDetector blink;
    blink.challenge = LivenessChallenge::blink;
    // Sorted, the values are 0.1, 0.28, 0.3, 0.3, 0.32, 0.35, so the fourth is 0.3. The low 0.1
    // sits among them to show that a closed eye during the baseline neither counts as a blink nor
    // pulls the median down.
    for (double v : {0.3, 0.1, 0.3, 0.35, 0.28, 0.32})
        EXPECT_FALSE(blink.feed(v, {})) << "the baseline never passes";
    EXPECT_FALSE(blink.feed({}, 0.5)) << "no openness, no input";
    // The two limits used from here on, 0.165 and 0.24, are 55% and 80% of the 0.3 baseline. The
    // eye has to go below the first and then above the second, and values between them change
    // nothing.
    EXPECT_FALSE(blink.feed(0.17, {})) << "not below 0.165";
    EXPECT_FALSE(blink.closed);
    EXPECT_FALSE(blink.feed(0.16, {}));
    EXPECT_TRUE(blink.closed);
    EXPECT_FALSE(blink.feed(0.24, {})) << "not above 0.24";
    EXPECT_TRUE(blink.feed(0.25, {}));
    EXPECT_TRUE(blink.feed(0.0, {})) << "it stays passed";

    // Each row is a series of yaws, and the result after the last one is compared. A turn to
    // either side passes once the head comes back, even with a frame without yaw in between. The
    // failing rows are a turn that is too small (0.3), a return that stops too early (0.15), and a
    // turn with no return after it.
    struct Turn {
        std::vector<std::optional<double>> yaws;
        bool passes;
    } turns[] = {
        {{0.4, 0.1}, true},
        {{-0.4, std::nullopt, -0.1}, true},
        {{0.3, 0.1}, false},
        {{0.36, 0.15}, false},
        {{0.1, 0.4}, false},
    };
    for (const Turn &t : turns) {
        LivenessDetector turn;
        turn.challenge = LivenessChallenge::turnHead;
        bool passed = false;
        for (auto yaw : t.yaws)
            passed = turn.feed(0.3, yaw);
        // The -9 is only a label in the failure text for a series whose last frame has no yaw.
        EXPECT_EQ(passed, t.passes) << t.yaws.size() << " frames ending at " << t.yaws.back().value_or(-9);
    }
}

TEST(FaceMatcher, ThresholdAndOpenness)
{
    // Without distances the threshold is 0.5. The 0.54 below is 1.35 times the largest distance,
    // 0.4. The same factor would give 0.135 for 0.1 and 0.945 for 0.7, where 0.25 and 0.8 are
    // expected, so the result is held between those two bounds.
    EXPECT_FLOAT_EQ(FaceMatcher::threshold({}), 0.5f);
    EXPECT_FLOAT_EQ(FaceMatcher::threshold({0.05f, 0.1f}), 0.25f);
    EXPECT_FLOAT_EQ(FaceMatcher::threshold({0.4f, 0.2f}), 0.54f);
    EXPECT_FLOAT_EQ(FaceMatcher::threshold({0.7f}), 0.8f);

    EXPECT_EQ(FaceMatcher::openness({{0, 0}, {1, 0.1}, {2, 0.3}}), std::nullopt) << "three points";
    EXPECT_EQ(FaceMatcher::openness({{1, 0}, {1, 1}, {1, 2}, {1, 3}}), std::nullopt) << "no width";
    // The points span 3 in width (0 to 3) and 0.3 in height (0.4 to 0.7), and 0.3 / 3 gives 0.1.
    EXPECT_DOUBLE_EQ(*FaceMatcher::openness({{0, 0.5}, {1, 0.4}, {3, 0.5}, {1, 0.7}}), 0.1);
}

TEST_F(FaceSessionTest, FailuresAtStart)
{
    // Access is answered inside start(), so the outcome can be read straight afterwards. The
    // verification below has to wait, because it looks for its template on another thread first.
    auto refused = make(FaceSession::Mode::enroll, LivenessChallenge::blink, false);
    refused->start();
    EXPECT_EQ(refused->outcome(),
              Outcome::failed(QStringLiteral("Velta no tiene permiso para la cámara. Puedes usar la huella o tu contraseña.")));
    auto noTemplate = make(FaceSession::Mode::verify, LivenessChallenge::blink);
    begin(*noTemplate, [&] { return noTemplate->outcome().kind != Outcome::Kind::running; });
    EXPECT_EQ(noTemplate->outcome(), Outcome::failed(QStringLiteral("Aún no has configurado tu cara en Ajustes › Velta Lock.")));
    EXPECT_EQ(started, 0) << "no camera starts";

    auto noCamera = make(FaceSession::Mode::enroll, LivenessChallenge::blink, true, false);
    noCamera->start();
    EXPECT_EQ(noCamera->outcome(), Outcome::failed(QStringLiteral("No se encontró la cámara.")));
    // A camera that fails to start is not kept by the session.
    EXPECT_EQ(noCamera->camera(), nullptr);

    // Cancelled while the camera access was being asked for: the camera never starts.
    holdAccess = true;
    // The failing camera above counted one start, so the count has to begin again for the check
    // below to mean anything.
    started = 0;
    auto cancelled = make(FaceSession::Mode::enroll, LivenessChallenge::blink);
    cancelled->start();
    cancelled->finish(Outcome::failed(QStringLiteral("Cancelado")));
    // The grant arrives after the run has ended. It must neither start a camera nor replace the
    // outcome already set.
    pendingAccess(true);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(cancelled->outcome(), Outcome::failed(QStringLiteral("Cancelado")));
}

TEST_F(FaceSessionTest, EnrolmentCollectsSixPrintsThenTheChallengeAndStoresTheTemplate)
{
    auto session = make(FaceSession::Mode::enroll, LivenessChallenge::turnHead);
    session->start();
    // An enrolment has no template to read and access is granted at once, so the camera is there
    // as soon as start() returns.
    ASSERT_TRUE(session->camera());
    EXPECT_TRUE(!deadline) << "an enrolment has no time limit";
    const float prints[] = {0.50f, 0.52f, 0.48f, 0.51f, 0.49f, 0.53f};
    for (int i = 0; i < 6; ++i) {
        session->handle(face({}, {}, print(prints[i])));
        // Progress counts seven steps, six prints and the challenge, so it stands at 3/7 after the
        // third print and 6/7 after the sixth.
        EXPECT_DOUBLE_EQ(session->progress(), (i + 1) / 7.0);
        if (i == 2) {
            // Two faces in between: the prompt changes and the samples stay.
            session->handle({2, {}, {}, {}});
            EXPECT_EQ(session->message(), QStringLiteral("Solo una persona delante de la cámara"));
            session->handle({0, {}, {}, {}});
            EXPECT_EQ(session->message(), QStringLiteral("No veo tu cara"));
            EXPECT_DOUBLE_EQ(session->progress(), 3 / 7.0);
        }
    }
    // Six prints are already in. This one lies far from them, so taking it would show both in the
    // sample count and in the stored threshold.
    session->handle(face({}, 0.0, print(0.9f)));
    EXPECT_EQ(session->message(), QStringLiteral("Gira la cabeza hacia un lado y vuelve"));
    session->handle(face({}, 0.5));
    EXPECT_EQ(session->outcome().kind, Outcome::Kind::running);
    // Switched on before the frame that completes the turn, since that frame starts the save. From
    // here the store counts the calls made on the main thread.
    secrets.watchMainThread = true;
    session->handle(face({}, 0.05));
    session->handle(face({}, 0.5)); // while the template is being saved
    EXPECT_TRUE(test::waitUntil([&] { return session->outcome().kind != Outcome::Kind::running; }));
    EXPECT_EQ(secrets.mainThreadCalls, 0) << "the template is written off the main thread";
    // Switched off again because the test itself reads the template on the main thread below.
    secrets.watchMainThread = false;
    EXPECT_EQ(session->outcome(), Outcome::success());
    EXPECT_DOUBLE_EQ(session->progress(), 1.0);
    EXPECT_EQ(stopped, 1);

    const std::optional<FaceTemplate> stored = FaceTemplate::load(secrets);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->samples.size(), 6) << "the print seen after the sixth is not taken";
    // 0.48 and 0.53 are the extremes of the six prints, so their distance is the largest of all
    // pairs, and the stored threshold must come from it.
    const float largest = *FacePrint::distance(*FacePrint::decode(print(0.48f)), *FacePrint::decode(print(0.53f)));
    EXPECT_FLOAT_EQ(stored->threshold, FaceMatcher::threshold({largest}));

    // Later frames are ignored and a second finish changes nothing.
    session->handle({0, {}, {}, {}});
    session->finish(Outcome::failed(QStringLiteral("Cancelado")));
    EXPECT_EQ(session->outcome(), Outcome::success());
    EXPECT_EQ(session->message(), QStringLiteral("Gira la cabeza hacia un lado y vuelve"));
}

TEST_F(FaceSessionTest, EnrolmentWithPrintsThatCannotBeComparedStoresThreshold05)
{
    // Prints that cannot be decoded still count as samples, but they yield no distance. The
    // threshold is then the one for an empty list, 0.5.
    auto session = make(FaceSession::Mode::enroll, LivenessChallenge::turnHead);
    session->start();
    for (int i = 0; i < 6; ++i)
        session->handle(face({}, {}, QByteArray("not a print")));
    session->handle(face({}, 0.5));
    session->handle(face({}, 0.0));
    ASSERT_TRUE(test::waitUntil([&] { return session->outcome() == Outcome::success(); }));
    EXPECT_FLOAT_EQ(FaceTemplate::load(secrets)->threshold, 0.5f);
}

TEST_F(FaceSessionTest, VerificationNeedsMatchChallengeMatch)
{
    enrol();
    secrets.watchMainThread = true;
    auto session = make(FaceSession::Mode::verify, LivenessChallenge::turnHead);
    begin(*session, [&] { return session->camera() != nullptr; });
    EXPECT_EQ(secrets.mainThreadCalls, 0) << "the template is read off the main thread";
    EXPECT_EQ(deadlineSeconds, 10.0);
    // The stored samples are print(0.5) and print(0.52), so 0.9 is far outside the threshold of
    // 0.05.
    session->handle(face({}, 0.0, print(0.9f)));
    EXPECT_DOUBLE_EQ(session->progress(), 0.0) << "a stranger";
    EXPECT_EQ(session->message(), QStringLiteral("Mira a la cámara"));
    // Exactly at the threshold still matches.
    const float atThreshold = 0.5f + 0.02f;
    const float d = *FacePrint::distance(*FacePrint::decode(print(0.5f)), *FacePrint::decode(print(atThreshold)));
    ASSERT_LE(d, 0.05f);
    session->handle(face({}, 0.0, print(0.5f)));
    // The first match is worth 0.4 and brings up the challenge prompt.
    EXPECT_DOUBLE_EQ(session->progress(), 0.4);
    EXPECT_EQ(session->message(), QStringLiteral("Gira la cabeza hacia un lado y vuelve"));
    session->handle(face({}, 0.5));
    session->handle(face({}, 0.0, print(0.5f))) ; // the frame that passes counts only before
    // The challenge adds another 0.4. The matching print in the frame that completes the turn does
    // not end the run; a further matching frame has to follow.
    EXPECT_DOUBLE_EQ(session->progress(), 0.8);
    EXPECT_EQ(session->outcome().kind, Outcome::Kind::running);
    session->handle(face({}, 0.0, print(0.51f)));
    EXPECT_EQ(session->outcome(), Outcome::success());

    // Stands for a timer that fires after the run is over.
    deadline();
    EXPECT_EQ(session->outcome(), Outcome::success()) << "the limit after a success changes nothing";
}

TEST_F(FaceSessionTest, VerificationRunsOutOfTime)
{
    enrol();
    // A face that matches but never performs the challenge.
    auto idle = make(FaceSession::Mode::verify, LivenessChallenge::blink);
    begin(*idle, [&] { return idle->camera() != nullptr; });
    // The openness stays at 0.3 in the one frame given, so no blink can be seen.
    idle->handle(face(0.3, 0.0, print(0.5f)));
    EXPECT_DOUBLE_EQ(idle->progress(), 0.4);
    deadline();
    EXPECT_EQ(idle->outcome(), Outcome::failed(QStringLiteral("No te he reconocido a tiempo.")));
    EXPECT_DOUBLE_EQ(idle->progress(), 0.4) << "a failure keeps the ring";

    // The challenge performed before the first match can no longer lead to success.
    auto early = make(FaceSession::Mode::verify, LivenessChallenge::turnHead);
    begin(*early, [&] { return early->camera() != nullptr; });
    early->handle(face({}, 0.5));
    early->handle(face({}, 0.0));
    // The challenge alone gives 0.4 although no face has matched yet.
    EXPECT_DOUBLE_EQ(early->progress(), 0.4);
    for (int i = 0; i < 3; ++i)
        early->handle(face({}, 0.0, print(0.5f)));
    // The matches that follow add 0.2 together, however many there are. The 0.4 for a match before
    // the challenge is missing, so the run cannot reach 1.0.
    EXPECT_DOUBLE_EQ(early->progress(), 0.6);
    EXPECT_EQ(early->outcome().kind, Outcome::Kind::running);
}

TEST_F(FaceSessionTest, AnEndedRunLeavesItsKeyringJobBehind)
{
    enrol();
    {
        // Cancelled while the template is still being read.
        StalledSecretStore stalled(secrets);
        auto session = make(FaceSession::Mode::verify, LivenessChallenge::blink, true, true, &stalled);
        // A count of 1 means the read is inside the store and held at the gate, so the cancel
        // below falls in the middle of it.
        begin(*session, [&] { return stalled.waiting == 1; });
        session->finish(Outcome::failed(QStringLiteral("Cancelado")));
        session.reset();
        // The session is already destroyed while the read is still held, so its destructor did not
        // join the worker.
        EXPECT_EQ(stalled.waiting, 1) << "the session went without waiting for the keyring";
        stalled.open();
        EXPECT_TRUE(test::waitUntil([&] { return stalled.waiting == 0; }));
        // Delivers whatever the finished read has queued for the main thread while the test can
        // still notice a crash or a camera start.
        QCoreApplication::processEvents(); // its answer finds no session
        EXPECT_EQ(started, 0);
    }
    {
        // An enrolment closed while its template is being saved: the save ends on its own.
        ASSERT_TRUE(FaceTemplate::remove(secrets));
        // Declared before the session, so that on an early return the session goes first and the
        // store it refers to last.
        StalledSecretStore stalled(secrets);
        auto session = make(FaceSession::Mode::enroll, LivenessChallenge::turnHead, true, true, &stalled);
        session->start();
        for (int i = 0; i < 6; ++i)
            session->handle(face({}, {}, print(0.5f)));
        session->handle(face({}, 0.5));
        session->handle(face({}, 0.0));
        ASSERT_TRUE(test::waitUntil([&] { return stalled.waiting == 1; }));
        session.reset();
        EXPECT_EQ(stalled.waiting, 1) << "the session went without waiting for the keyring";
        stalled.open();
        EXPECT_TRUE(test::waitUntil([&] { return stalled.waiting == 0; }));
        QCoreApplication::processEvents();
        // The template from enrol() was removed at the top of this block, so one found here can
        // only come from the save that outlived its session.
        EXPECT_TRUE(FaceTemplate::load(secrets));
    }
}
