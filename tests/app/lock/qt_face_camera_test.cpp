/*
 * Feeds QtFaceCamera synthetic pictures and checks which of them are previewed, analysed and
 * printed, then runs whole enrolments on top of it. Pictures go from a SyntheticCamera opener
 * through the camera to an analyser made by a factory, and come back as preview and frame signals
 * or, under a FaceSession, as an outcome and a stored template. Callbacks capture pictures and
 * counters by reference, so these must outlive the camera or session that uses them. The last two
 * tests point VELTA_PLUGINS at an empty folder and expect the run to fail with a fixed message.
 */
#include "lock/qt_face_camera.h"

#include "lock/face_analyzer.h"
#include "lock/face_session.h"
#include "lock/face_template.h"
#include "support/face_window.h"
#include "support/memory_secret_store.h"
#include "support/synthetic_camera.h"
#include "qt_messages.h"
#include "wait.h"

#include <QCameraDevice>
#include <QFileInfo>
#include <QMediaDevices>
#include <QPainter>
#include <QTemporaryDir>

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

using namespace velta;

TEST(QtFaceCamera, StartsOnlyWithACamera)
{
    QtFaceCamera camera;
    if (QMediaDevices::videoInputs().isEmpty()) {
        std::cout << "NOTE: this machine has no camera; only the refusal is checked, no frame is read\n";
        EXPECT_FALSE(camera.start());
        return;
    }
    EXPECT_TRUE(camera.start());
    camera.stop();
}

TEST(QtFaceCamera, EveryFourthAnalysedPictureIsPrintedAtAnyFrameRate)
{
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(QColor(120, 110, 100));
    // At 30 fps a picture comes every 33.3 ms and its analysis takes 1.2e6 / 30 = 40,000 µs. The
    // ratio is the same at each rate, so the analyser falls behind at all of them.
    for (const double fps : {15.0, 24.0, 30.0, 60.0}) {
        // An analyser a little slower than the camera: every other picture or so is dropped.
        const auto analysis = std::chrono::microseconds(std::lround(1.2e6 / fps));
        std::mutex mutex;
        std::vector<bool> asked;
        int sent = 0;
        QtFaceCamera camera(QtFaceCamera::Parts{
            test::SyntheticCamera::opener(fps, [&](int) { return picture; }, &sent),
            [&, analysis] {
                return [&, analysis](const QImage &image, bool wantPrint) {
                    std::this_thread::sleep_for(analysis);
                    std::lock_guard locker(mutex);
                    asked.push_back(wantPrint);
                    FaceFrame frame{1, 0.0, 0.3, std::nullopt};
                    // A print is attached only on request, so the prints counted below show that
                    // both the request and its result get through.
                    if (wantPrint)
                        frame.featurePrint = QByteArray::number(image.width());
                    return frame;
                };
            }});
        int frames = 0;
        int prints = 0;
        int previews = 0;
        QObject::connect(&camera, &FaceCamera::frame, [&](const FaceFrame &frame) {
            ++frames;
            prints += frame.featurePrint.has_value();
        });
        QObject::connect(&camera, &FaceCamera::preview, [&](const QImage &image) {
            ++previews;
            EXPECT_EQ(image.size(), picture.size());
        });
        ASSERT_TRUE(camera.start());
        // Twelve analysed pictures cover the requests at 4, 8 and 12, hence the three prints
        // expected below.
        ASSERT_TRUE(test::waitUntil([&] { return frames >= 12; }, 15000)) << fps << " fps";
        camera.stop();
        const int sentAtStop = sent;
        // 100 ms is longer than the 66.7 ms between pictures at 15 fps, the slowest rate, so a
        // feed still running would raise the count.
        QTest::qWait(100);
        EXPECT_EQ(sent, sentAtStop) << "stopping ends the feed";

        std::lock_guard locker(mutex);
        ASSERT_GE(asked.size(), 12u);
        // The index starts at 0, so the requests fall on entries 3, 7, 11 and so on. The list may
        // be longer than the count of frames, because an entry is added before its frame is
        // reported.
        for (size_t i = 0; i < asked.size(); ++i)
            EXPECT_EQ(asked[i], (i + 1) % 4 == 0) << fps << " fps, analysed picture " << i + 1;
        EXPECT_GE(prints, 3) << fps << " fps";
        EXPECT_GT(previews, frames) << fps << " fps: every picture is previewed, not every one analysed";
        std::cout << fps << " fps: " << sent << " sent, " << previews << " previewed, " << frames << " analysed, " << prints
                  << " printed\n";
    }
}

namespace {

// Enrols through a synthetic 30 fps camera and the real analyser, performing `challenge`.
void enrolPerforming(LivenessChallenge challenge)
{
    // A face at arm's length that does what the prompt asks: the same 640 × 480 frame as
    // the fixtures that close its eyes or turn its head.
    const QString faces = qEnvironmentVariable("VELTA_FIXTURES") + QStringLiteral("/faces/");
    QImage ahead(640, 480, QImage::Format_RGB32);
    ahead.fill(QColor(70, 70, 80));
    {
        const QImage photo = QImage(faces + QStringLiteral("astronaut.jpg")).scaled(380, 380, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // The block ends the painter before `ahead` is replaced below; an image must not be
        // reassigned while a painter is active on it.
        QPainter p(&ahead);
        p.drawImage((640 - photo.width()) / 2, (480 - photo.height()) / 2, photo);
    }
    // The camera sees only the part round her face: the analyser reads a fifth of the
    // pixels, and the face keeps its size.
    ahead = ahead.copy(test::kFaceWindow);
    // Cut with the same window as the face ahead, so that swapping pictures changes the face in
    // place. A file that is missing loads as a null image, and its copy is null too.
    const QImage eyesClosed = QImage(faces + QStringLiteral("astronaut-eyes-closed.jpg")).copy(test::kFaceWindow);
    const QImage turned = QImage(faces + QStringLiteral("astronaut-turned.jpg")).copy(test::kFaceWindow);
    ASSERT_FALSE(eyesClosed.isNull() || turned.isNull());

    // Keeps a session beside the store it writes to. Members are destroyed in reverse order, so
    // the session goes before its store.
    struct Run {
        LivenessChallenge challenge;
        test::MemorySecretStore secrets;
        std::unique_ptr<FaceSession> session;
    };
    Run runs[] = {{challenge, {}, {}}};
    for (Run &run : runs) {
        // Gives the picture for frame n at 30 fps: the blink takes frames 10 to 15 of every 30,
        // six frames or 0.2 s, and the turn frames 20 to 49 of every 60, one second.
        auto picture = [&run, &ahead, &eyesClosed, &turned](int n) {
            // Asked for the challenge: blinks for a fifth of a second every second, or holds
            // the head turned for a second every two. A busy machine analyses a picture a
            // second or less, and a turn that short would slip between them for minutes; a
            // longer blink would instead spoil the open eyes it is measured against.
            const bool performing = run.challenge == LivenessChallenge::blink ? n % 30 >= 10 && n % 30 < 16
                                                                             : n % 60 >= 20 && n % 60 < 50;
            // The session is null until make_unique has returned, so a picture asked for earlier
            // must not reach into it. Comparing the message holds the movement back until the
            // prompt for this challenge is on show.
            if (run.session && run.session->message() == FaceSession::prompt(run.challenge) && performing)
                return run.challenge == LivenessChallenge::blink ? eyesClosed : turned;
            return ahead;
        };
        run.session = std::make_unique<FaceSession>(
            FaceSession::Mode::enroll,
            FaceSession::Environment{run.secrets,
                                     [](std::function<void(bool)> answer) { answer(true); },
                                     [picture] {
                                         return std::make_unique<QtFaceCamera>(QtFaceCamera::Parts{
                                             test::SyntheticCamera::opener(30, picture), &QtFaceCamera::makeFaceAnalyzer});
                                     },
                                     {},
                                     run.challenge});
        run.session->start();
    }
    for (Run &run : runs) {
        FaceSession &session = *run.session;
        ASSERT_TRUE(test::waitUntil([&] { return session.outcome().kind != FaceSession::Outcome::Kind::running; }, 100000))
            << "still \"" << session.message().toStdString() << "\" at progress " << session.progress();
        EXPECT_EQ(session.outcome(), FaceSession::Outcome::success()) << session.outcome().failure.toStdString();
        // Read back from the store, since a successful outcome alone does not show that the
        // template was saved and decodes.
        const std::optional<FaceTemplate> stored = FaceTemplate::load(run.secrets);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->samples.size(), 6);
    }
    // reset() empties the pointer before it deletes the session, so a picture asked for during the
    // teardown finds null and gets the face ahead.
    for (Run &run : runs)
        run.session.reset();
}

} // namespace

TEST(QtFaceCamera, ASyntheticCameraAt30FpsEnrolsABlinkingFaceThroughTheRealAnalyser)
{
    if (!QFileInfo::exists(FaceAnalyzer::standardModelPath()))
        GTEST_SKIP() << "no landmark model";
    enrolPerforming(LivenessChallenge::blink);
}

TEST(QtFaceCamera, ASyntheticCameraAt30FpsEnrolsATurningFaceThroughTheRealAnalyser)
{
    if (!QFileInfo::exists(FaceAnalyzer::standardModelPath()))
        GTEST_SKIP() << "no landmark model";
    enrolPerforming(LivenessChallenge::turnHead);
}

TEST(QtFaceCamera, WithoutTheFacePluginTheRunEndsWithItsMessage)
{
    QTemporaryDir emptyFolder;
    qputenv("VELTA_PLUGINS", emptyFolder.path().toUtf8());
    test::ExpectedQtWarning missing(QStringLiteral("libvelta-faces.so did not load"));
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(QColor(70, 70, 80));
    test::MemorySecretStore secrets;
    FaceSession session(FaceSession::Mode::enroll,
                        FaceSession::Environment{secrets,
                                                 [](std::function<void(bool)> answer) { answer(true); },
                                                 [&picture] {
                                                     // The feed is synthetic and the analyser factory is
                                                     // the real one, so what the run lacks is the
                                                     // analyser and not the pictures.
                                                     return std::make_unique<QtFaceCamera>(QtFaceCamera::Parts{
                                                         test::SyntheticCamera::opener(30, [&picture](int) { return picture; }),
                                                         &QtFaceCamera::makeFaceAnalyzer});
                                                 },
                                                 {},
                                                 LivenessChallenge::blink});
    session.start();
    ASSERT_TRUE(test::waitUntil([&] { return session.outcome().kind != FaceSession::Outcome::Kind::running; }, 20000));
    EXPECT_EQ(session.outcome(), FaceSession::Outcome::failed(FaceCamera::missingAnalyzerMessage));
    // The environment belongs to the whole process, so the override is removed for tests that run
    // after this one.
    qunsetenv("VELTA_PLUGINS");
}

TEST(QtFaceCamera, WithoutTheMediaPluginTheRunEndsWithItsMessage)
{
    QTemporaryDir emptyFolder;
    qputenv("VELTA_PLUGINS", emptyFolder.path().toUtf8());
    test::ExpectedQtWarning missing(QStringLiteral("libvelta-media.so did not load"));
    test::MemorySecretStore secrets;
    // The camera is built without Parts here, so no synthetic feed stands in for the media plugin.
    FaceSession session(FaceSession::Mode::enroll,
                        FaceSession::Environment{secrets,
                                                 [](std::function<void(bool)> answer) { answer(true); },
                                                 [] { return std::make_unique<QtFaceCamera>(); },
                                                 {},
                                                 LivenessChallenge::blink});
    session.start();
    ASSERT_TRUE(test::waitUntil([&] { return session.outcome().kind != FaceSession::Outcome::Kind::running; }, 20000));
    EXPECT_EQ(session.outcome(), FaceSession::Outcome::failed(QtFaceCamera::missingMediaMessage))
        << session.outcome().failure.toStdString();
    qunsetenv("VELTA_PLUGINS");
}
