#include "lock/face_analyzer.h"

#include "lock/face_matcher.h"
#include "lock/face_print.h"
#include "support/face_window.h"

#include <QImage>
#include <QPainter>
#include <QTransform>

#include <gtest/gtest.h>

using namespace velta;

namespace {

// 512 × 512: her face is about what a 640 × 480 camera sees at arm's length.
QImage photo()
{
    return QImage(qEnvironmentVariable("VELTA_FIXTURES") + QStringLiteral("/faces/astronaut.jpg"));
}

// The same analyser for every case: loading the landmark model takes a while.
FaceAnalyzer &analyzer()
{
    static FaceAnalyzer shared;
    return shared;
}

#define VELTA_REQUIRE_LANDMARKS()                                                                     \
    do {                                                                                              \
        if (!analyzer().isReady())                                                                    \
            GTEST_SKIP() << "no landmark model at " << FaceAnalyzer::standardModelPath().toStdString(); \
    } while (false)

} // namespace

TEST(FaceAnalyzer, CountsFacesAndReadsOneFace)
{
    VELTA_REQUIRE_LANDMARKS();
    const QImage face = photo();
    ASSERT_FALSE(face.isNull());

    QImage empty(480, 360, QImage::Format_RGB32);
    empty.fill(QColor(90, 90, 100));
    const FaceFrame none = analyzer().analyze(empty, true);
    EXPECT_EQ(none.faceCount, 0);
    EXPECT_FALSE(none.yaw || none.eyeOpenness || none.featurePrint);

    QImage pair(face.width() * 2, face.height(), QImage::Format_RGB32);
    QPainter p(&pair);
    p.drawImage(0, 0, face);
    p.drawImage(face.width(), 0, face);
    p.end();
    const FaceFrame two = analyzer().analyze(pair, true);
    EXPECT_EQ(two.faceCount, 2);
    EXPECT_FALSE(two.yaw || two.eyeOpenness || two.featurePrint) << "only one face is read";

    const FaceFrame one = analyzer().analyze(face, true);
    EXPECT_EQ(one.faceCount, 1);
    ASSERT_TRUE(one.eyeOpenness && one.yaw);
    std::cout << "yaw " << *one.yaw << ", eye openness " << *one.eyeOpenness << '\n';
    EXPECT_GT(*one.eyeOpenness, 0.15) << "her eyes are open";
    EXPECT_LT(*one.eyeOpenness, 0.6);
    ASSERT_TRUE(one.featurePrint) << "a face looking ahead is printed when asked";
    EXPECT_TRUE(FacePrint::decode(*one.featurePrint));
    EXPECT_FALSE(analyzer().analyze(face, false).featurePrint) << "and only then";

    // The mirror image turns the other way.
    const FaceFrame mirrored = analyzer().analyze(face.mirrored(true, false), false);
    ASSERT_TRUE(mirrored.yaw);
    EXPECT_NEAR(*mirrored.yaw, -*one.yaw, 0.06);
}

TEST(FaceAnalyzer, PrintsOfTheSameFaceAreCloserThanOfAnotherPicture)
{
    VELTA_REQUIRE_LANDMARKS();
    const QImage face = photo();
    const FaceFrame reference = analyzer().analyze(face, true);
    ASSERT_TRUE(reference.featurePrint) << "faces " << reference.faceCount << ", yaw " << reference.yaw.value_or(9);
    // The same face a little smaller and darker, as the next frame of a camera might be.
    QImage again = face.scaled(face.size() * 0.9, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPainter p(&again);
    p.fillRect(again.rect(), QColor(0, 0, 0, 30));
    p.end();
    const FaceFrame next = analyzer().analyze(again, true);
    ASSERT_EQ(next.faceCount, 1);
    ASSERT_TRUE(next.featurePrint) << "yaw " << next.yaw.value_or(9);
    const FacePrint a = *FacePrint::decode(*reference.featurePrint);
    const FacePrint b = *FacePrint::decode(*next.featurePrint);
    // A crop of the same picture that is not her face.
    const QImage elsewhere = face.convertToFormat(QImage::Format_Grayscale8);
    const std::optional<QByteArray> other = FaceAnalyzer::featurePrint(elsewhere, QRect(330, 330, 150, 150), 0);
    ASSERT_TRUE(other);
    const float same = *FacePrint::distance(a, b);
    const float different = *FacePrint::distance(a, *FacePrint::decode(*other));
    EXPECT_LT(same, different);
    EXPECT_LT(same, 0.25f) << "within the lowest threshold an enrolment can set";
    std::cout << "same face " << same << ", other picture " << different << '\n';
}

TEST(FaceAnalyzer, CropsAtTheEdgeAndTurnedUpright)
{
    QImage grey(200, 200, QImage::Format_Grayscale8);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x)
            grey.scanLine(y)[x] = uchar((x * 7 + y * 3) % 256);
    EXPECT_TRUE(FaceAnalyzer::featurePrint(grey, QRect(150, 150, 80, 80), 0)) << "clipped to the picture";
    EXPECT_FALSE(FaceAnalyzer::featurePrint(grey, QRect(400, 400, 50, 50), 0)) << "nothing left of it";
    const auto upright = FaceAnalyzer::featurePrint(grey, QRect(60, 60, 80, 80), 0);
    const auto turned = FaceAnalyzer::featurePrint(grey, QRect(60, 60, 80, 80), 0.2);
    ASSERT_TRUE(upright && turned);
    EXPECT_NE(*upright, *turned) << "the roll turns the crop";
}

// The photo as a camera at arm's length sees it held up: scaled to 380 pixels, centred
// on a 640 × 480 frame, moved by `transform` about the frame's centre. Only the part of
// the frame round her face is kept: the face keeps its size in pixels, and the analyser
// reads a fifth of the pixels, so a run takes seconds, not half a minute.
QImage heldUp(const QImage &photo, const QTransform &transform, QPointF offset = {}, int light = 0)
{
    const QImage face = photo.scaled(380, 380, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage frame(640, 480, QImage::Format_RGB32);
    frame.fill(QColor(70, 70, 80));
    QPainter p(&frame);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.translate(QPointF(320, 240) + offset);
    p.setTransform(transform, true);
    p.translate(-face.width() / 2.0, -face.height() / 2.0);
    p.drawImage(0, 0, face);
    if (light)
        p.fillRect(frame.rect(), QColor(light > 0 ? 255 : 0, light > 0 ? 255 : 0, light > 0 ? 255 : 0, std::abs(light)));
    p.end();
    return frame.copy(test::kFaceWindow);
}

// Feeds the analysed frames to a blink and a head-turn detector; neither may pass.
void expectNoChallengePasses(const std::vector<QImage> &frames)
{
    LivenessDetector blink, turn;
    blink.challenge = LivenessChallenge::blink;
    turn.challenge = LivenessChallenge::turnHead;
    int read = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const FaceFrame frame = analyzer().analyze(frames[i], false);
        read += frame.eyeOpenness && frame.yaw;
        const std::string values = ": openness " + std::to_string(frame.eyeOpenness.value_or(-1)) + ", yaw "
                                   + std::to_string(frame.yaw.value_or(-9));
        EXPECT_FALSE(blink.feed(frame.eyeOpenness, frame.yaw)) << "blink passed at frame " << i << values;
        EXPECT_FALSE(turn.feed(frame.eyeOpenness, frame.yaw)) << "head turn passed at frame " << i << values;
    }
    EXPECT_GE(read, int(frames.size()) * 2 / 3) << "the photo is seen as a face in most frames";
}

// Held still in a hand: a pixel or two of wobble, the light changing a little. These
// frames come first, so they make the blink's baseline.
std::vector<QImage> heldStill(const QImage &face)
{
    std::vector<QImage> frames;
    for (int i = 0; i < 8; ++i)
        frames.push_back(heldUp(face, QTransform(), QPointF(i % 3 - 1, (i / 3) % 2), (i % 4 - 2) * 8));
    return frames;
}

TEST(FaceAnalyzer, APrintedPhotoHeldStillThenTiltedPassesNoChallenge)
{
    VELTA_REQUIRE_LANDMARKS();
    const QImage face = photo();
    std::vector<QImage> frames = heldStill(face);
    for (const double degrees : {-5.0, -10.0, -15.0, -20.0, -10.0, 0.0, 5.0, 15.0, 20.0, 5.0})
        frames.push_back(heldUp(face, QTransform().rotate(degrees)));
    expectNoChallengePasses(frames);
}

TEST(FaceAnalyzer, APrintedPhotoHeldStillThenTurnedPassesNoChallenge)
{
    VELTA_REQUIRE_LANDMARKS();
    const QImage face = photo();
    std::vector<QImage> frames = heldStill(face);
    // Turned about its upright axis, foreshortened, and back.
    for (const double degrees : {10.0, 20.0, 30.0, 20.0, 0.0, -10.0, -20.0, -30.0, -20.0, 0.0}) {
        QTransform turn;
        turn.rotate(degrees, Qt::YAxis);
        frames.push_back(heldUp(face, turn));
    }
    for (const double squeeze : {0.9, 0.8, 0.9, 1.0})
        frames.push_back(heldUp(face, QTransform().scale(squeeze, 1)));
    expectNoChallengePasses(frames);
}
