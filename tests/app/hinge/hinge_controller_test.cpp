#include "hinge/hinge_controller.h"

#include "hinge/lid_angle_sensor.h"
#include "platform/screen_capture.h"
#include "support/fake_sysfs.h"

#include <QPointer>
#include <QSignalSpy>

#include <cmath>

#include "qt_messages.h"
#include "wait.h"

#include <gtest/gtest.h>

using namespace velta;
using namespace std::chrono_literals;

namespace {

// Hands out a picture when the test says so; refuses while not allowed.
struct FakeCapture : ScreenCapture {
    bool permitted = true;
    int requests = 0;
    std::function<void(QImage)> pending;

    bool allowed() const override { return permitted; }
    void capture(QScreen *, QObject *context, std::function<void(QImage)> done) override
    {
        ++requests;
        pending = [context = QPointer<QObject>(context), done = std::move(done)](const QImage &image) {
            if (context)
                done(image);
        };
    }
    void complete(const QImage &image)
    {
        auto done = std::exchange(pending, nullptr);
        ASSERT_TRUE(done);
        done(image);
    }
};

QImage picture()
{
    QImage image(64, 40, QImage::Format_RGB32);
    image.fill(qRgb(30, 160, 90));
    return image;
}

class HingeControllerTest : public ::testing::Test {
protected:
    void SetUp() override { sys.addIio(QStringLiteral("iio:device0"), "hinge", "110"); }

    std::unique_ptr<HingeController> make()
    {
        auto capture = std::make_unique<FakeCapture>();
        fakeCapture = capture.get();
        return std::make_unique<HingeController>(HingeController::Environment{
            std::make_unique<LidAngleSensor>(sys.roots()), std::move(capture), [this] { return now; }});
    }

    // One tick at `angle`, 1/60 s after the last.
    void tick(HingeController &hinge, double angle)
    {
        sys.setAngle(angle);
        now += 16667us;
        hinge.tick();
    }

    // Learns a resting angle of 110, closes to `closedAt` and delivers the capture.
    void project(HingeController &hinge, double closedAt)
    {
        tick(hinge, 110);
        tick(hinge, closedAt);
        ASSERT_EQ(fakeCapture->requests, 1);
        fakeCapture->complete(picture());
        ASSERT_TRUE(test::waitUntil([&] { return !hinge.snapshot().isNull(); }));
    }

    test::FakeSysfs sys;
    FakeCapture *fakeCapture = nullptr;
    ContinuousClock::time_point now{1000s};
};

TEST_F(HingeControllerTest, WithoutASensorItDoesNotStart)
{
    test::FakeSysfs empty;
    HingeController hinge(HingeController::Environment{std::make_unique<LidAngleSensor>(empty.roots()),
                                                        std::make_unique<FakeCapture>()});
    EXPECT_FALSE(hinge.isAvailable());
    EXPECT_EQ(hinge.currentAngle(), std::nullopt);
    EXPECT_TRUE(hinge.sensorStatusText().startsWith(QStringLiteral("Este ordenador no tiene sensor")));
    test::ExpectedQtWarning error(QStringLiteral("Sin sensor de ángulo de tapa"));
    hinge.start();
    EXPECT_FALSE(hinge.isRunning());
}

TEST_F(HingeControllerTest, ClosingProjectsFollowsAndFinishes)
{
    auto hinge = make();
    ASSERT_TRUE(hinge->isAvailable());
    EXPECT_EQ(hinge->currentAngle(), 110.0);

    tick(*hinge, 110); // the first reading is the resting angle
    EXPECT_EQ(hinge->tracker().resting, 110.0);
    tick(*hinge, 107); // 3 degrees below: nothing yet
    EXPECT_EQ(fakeCapture->requests, 0);
    tick(*hinge, 106);
    ASSERT_EQ(fakeCapture->requests, 1);
    EXPECT_EQ(hinge->restAngle(), 107);
    EXPECT_EQ(hinge->visibleOverlay(), nullptr);
    fakeCapture->complete(picture());
    // Blurred off the main thread: the picture comes once its copies are ready.
    ASSERT_TRUE(test::waitUntil([&] { return !hinge->snapshot().isNull(); }));
    EXPECT_EQ(hinge->frosted().size(), QSize(16, 10));
    EXPECT_EQ(hinge->deepFrosted().size(), QSize(16, 10));

    // Steady at 97: the fold closes 30 % of the gap to 10 on every tick.
    for (const double expected : {3.0, 5.1, 6.57}) {
        tick(*hinge, 97);
        EXPECT_NEAR(hinge->fold(), expected, 1e-9);
    }
    ASSERT_NE(hinge->visibleOverlay(), nullptr);
    EXPECT_EQ(hinge->visibleOverlay()->geometry(), HingeController::builtInScreen()->geometry());

    // Back at rest: the fold decays by 30 % a tick and the overlay goes once it is below 0.3.
    double fold = hinge->fold();
    while (fold * 0.7 >= 0.3) {
        tick(*hinge, 110);
        fold *= 0.7;
        EXPECT_NEAR(hinge->fold(), fold, 1e-9);
        ASSERT_NE(hinge->visibleOverlay(), nullptr);
    }
    tick(*hinge, 110);
    EXPECT_EQ(hinge->fold(), 0);
    EXPECT_EQ(hinge->visibleOverlay(), nullptr);
    EXPECT_TRUE(hinge->snapshot().isNull());
    EXPECT_TRUE(hinge->deepFrosted().isNull());

    // The next closing captures again and shows the same window again.
    now += 1s;
    tick(*hinge, 95);
    ASSERT_EQ(fakeCapture->requests, 2);
    fakeCapture->complete(picture());
    ASSERT_TRUE(test::waitUntil([&] { return !hinge->snapshot().isNull(); }));
    tick(*hinge, 95);
    EXPECT_NE(hinge->visibleOverlay(), nullptr);
}

TEST_F(HingeControllerTest, TheBlurRunsOffTheMainThreadAndItsAnswerAfterStopIsDropped)
{
    auto hinge = make();
    hinge->start();
    tick(*hinge, 110);
    tick(*hinge, 100);
    ASSERT_EQ(fakeCapture->requests, 1);
    QImage large(2880, 1800, QImage::Format_RGB32);
    large.fill(qRgb(200, 40, 40));
    fakeCapture->complete(large);
    EXPECT_TRUE(hinge->snapshot().isNull()) << "the capture's answer does not wait for the blur";
    for (int i = 0; i < 3; ++i)
        tick(*hinge, 100);
    EXPECT_EQ(fakeCapture->requests, 1) << "no second grab while the first is blurred";
    ASSERT_TRUE(test::waitUntil([&] { return !hinge->snapshot().isNull(); }));
    tick(*hinge, 100);
    EXPECT_NE(hinge->visibleOverlay(), nullptr);
    EXPECT_EQ(hinge->deepFrosted().size(), QSize(720, 450));

    // Back at rest and closed again: a blur that finishes after stop() shows nothing.
    while (hinge->visibleOverlay())
        tick(*hinge, 110);
    now += 1s;
    tick(*hinge, 100);
    ASSERT_EQ(fakeCapture->requests, 2);
    fakeCapture->complete(large);
    hinge->stop();
    QTest::qWait(300);
    EXPECT_TRUE(hinge->snapshot().isNull());
    EXPECT_EQ(hinge->visibleOverlay(), nullptr);
}

TEST_F(HingeControllerTest, NoRestingAngleNoEffect)
{
    sys.setAngle(30);
    auto hinge = make();
    for (const double angle : {30.0, 20.0, 10.0, 5.0})
        tick(*hinge, angle);
    EXPECT_EQ(fakeCapture->requests, 0);
    EXPECT_FALSE(hinge->tracker().resting);
}

TEST_F(HingeControllerTest, CaptureRefusedThenFailedThenThrottled)
{
    auto hinge = make();
    fakeCapture->permitted = false;
    {
        test::ExpectedQtWarning once(QStringLiteral("falta el permiso"));
        tick(*hinge, 110);
        for (int i = 0; i < 5; ++i)
            tick(*hinge, 100);
        EXPECT_EQ(once.count(), 1);
    }
    EXPECT_EQ(fakeCapture->requests, 0);

    // Allowed now: the next closing tick captures at once (refusals start no throttle).
    fakeCapture->permitted = true;
    tick(*hinge, 100);
    ASSERT_EQ(fakeCapture->requests, 1);
    tick(*hinge, 100); // one capture at a time
    EXPECT_EQ(fakeCapture->requests, 1);
    {
        test::ExpectedQtWarning failed(QStringLiteral("No se pudo capturar la pantalla integrada"));
        fakeCapture->complete(QImage());
    }
    EXPECT_TRUE(hinge->snapshot().isNull());
    // The next attempt waits until more than 0.5 s after the last one started.
    for (int i = 0; i < 27; ++i)
        tick(*hinge, 100);
    EXPECT_EQ(fakeCapture->requests, 1);
    now += 100ms;
    tick(*hinge, 100);
    EXPECT_EQ(fakeCapture->requests, 2);
}

TEST_F(HingeControllerTest, CaptureLandingAfterStopIsDropped)
{
    auto hinge = make();
    hinge->start();
    EXPECT_TRUE(hinge->isRunning());
    tick(*hinge, 110);
    tick(*hinge, 100);
    ASSERT_EQ(fakeCapture->requests, 1);
    hinge->stop();
    EXPECT_FALSE(hinge->isRunning());
    fakeCapture->complete(picture());
    EXPECT_TRUE(hinge->snapshot().isNull());
    EXPECT_EQ(hinge->visibleOverlay(), nullptr);
}

TEST_F(HingeControllerTest, FailingSensorTakesTheOverlayDown)
{
    auto hinge = make();
    project(*hinge, 90);
    tick(*hinge, 90);
    ASSERT_NE(hinge->visibleOverlay(), nullptr);

    // One failed read after a long stall of the main thread (a slow capture) is no
    // failure of the sensor.
    now += 1s;
    sys.setRaw("");
    hinge->tick();
    tick(*hinge, 90);
    ASSERT_NE(hinge->visibleOverlay(), nullptr);

    // The sensor stops answering: the picture stays for a moment, then goes.
    sys.setRaw("");
    const auto lastReading = now;
    while (seconds(now - lastReading) < 0.23) {
        now += 16667us;
        hinge->tick();
        ASSERT_NE(hinge->visibleOverlay(), nullptr) << seconds(now - lastReading);
    }
    while (hinge->visibleOverlay() && seconds(now - lastReading) < 1) {
        now += 16667us;
        hinge->tick();
    }
    EXPECT_EQ(hinge->visibleOverlay(), nullptr);
    EXPECT_LT(seconds(now - lastReading), 0.3);
    EXPECT_TRUE(hinge->snapshot().isNull());
}

TEST_F(HingeControllerTest, OneReadingThatIsNoAngleLeavesNoPictureBehind)
{
    for (const QByteArray bad : {"-inf", "inf", "nan", "-1e308"}) {
        auto hinge = make();
        project(*hinge, 90);
        for (int i = 0; i < 10; ++i)
            tick(*hinge, 90);
        ASSERT_NE(hinge->visibleOverlay(), nullptr) << bad.constData();

        sys.setRaw(bad + '\n');
        now += 16667us;
        hinge->tick();
        EXPECT_TRUE(std::isfinite(hinge->fold())) << bad.constData();
        // Back at rest: the overlay goes as after any closing.
        const auto back = now;
        while (hinge->visibleOverlay() && seconds(now - back) < 1)
            tick(*hinge, 110);
        EXPECT_EQ(hinge->visibleOverlay(), nullptr) << bad.constData();
        EXPECT_LT(seconds(now - back), 0.3) << bad.constData();
        EXPECT_TRUE(hinge->snapshot().isNull());
        now += 1s;
    }
}

TEST_F(HingeControllerTest, ASilentSensorIsDeclaredOnTimeWhenTicksComeLate)
{
    auto hinge = make();
    project(*hinge, 90);
    tick(*hinge, 90);
    ASSERT_NE(hinge->visibleOverlay(), nullptr);

    // One failed read, then a good one: the sensor is back and the picture stays.
    sys.setRaw("");
    hinge->tick();
    tick(*hinge, 90);
    QTest::qWait(400);
    ASSERT_NE(hinge->visibleOverlay(), nullptr);

    // The sensor goes silent and no tick follows (a busy main thread): the overlay
    // still goes once the failure has lasted its limit.
    sys.setRaw("");
    hinge->tick();
    EXPECT_NE(hinge->visibleOverlay(), nullptr);
    EXPECT_TRUE(test::waitUntil([&] { return hinge->visibleOverlay() == nullptr; }, 3000));
    EXPECT_TRUE(hinge->snapshot().isNull());
}

TEST_F(HingeControllerTest, PreviewPlaysItsSegmentsAndOutlivesStop)
{
    auto hinge = make();
    hinge->start();
    std::vector<double> folds;
    QObject::connect(hinge.get(), &HingeController::foldChanged, [&] { folds.push_back(hinge->fold()); });

    hinge->playPreview();
    ASSERT_EQ(fakeCapture->requests, 1);
    fakeCapture->complete(picture());
    ASSERT_TRUE(test::waitUntil([&] { return hinge->visibleOverlay() != nullptr; }));
    EXPECT_EQ(hinge->restAngle(), 110); // the sensor's reading
    hinge->stop(); // the preview plays on
    EXPECT_FALSE(hinge->isRunning());
    ASSERT_TRUE(test::waitUntil([&] { return !hinge->isPreviewPlaying(); }, 60000));

    EXPECT_EQ(hinge->visibleOverlay(), nullptr);
    EXPECT_TRUE(hinge->snapshot().isNull());
    // 108 frames closing to the peak (110 - 25), 48 holding it, 84 opening; the
    // holding frames repeat the peak, so they change nothing.
    ASSERT_EQ(folds.size(), 108u + 84u);
    EXPECT_NEAR(folds[0], 85 * 4 * std::pow(1.0 / 108, 3), 1e-9);
    EXPECT_NEAR(folds[53], 42.5, 1e-9); // halfway through the ease
    EXPECT_EQ(folds[107], 85);
    EXPECT_EQ(folds.back(), 0);
}

TEST_F(HingeControllerTest, ANewPreviewReplacesTheRunningOne)
{
    auto hinge = make();
    hinge->playPreview();
    fakeCapture->complete(picture());
    ASSERT_TRUE(test::waitUntil([&] { return hinge->fold() > 5; }));
    hinge->playPreview(); // the first stops drawing; the second captures again
    const double held = hinge->fold();
    EXPECT_EQ(fakeCapture->requests, 2);
    QTest::qWait(60);
    EXPECT_EQ(hinge->fold(), held);
    EXPECT_TRUE(hinge->isPreviewPlaying());
    // The second plays on from where the first left the fold, not from flat.
    fakeCapture->complete(picture());
    ASSERT_TRUE(test::waitUntil([&] { return hinge->fold() != held; }));
    EXPECT_NEAR(hinge->fold(), held, 1);
}

TEST(HingeFrostTest, QuarterSizeGaussianBlur)
{
    // A step from black to white across the middle.
    QImage step(400, 40, QImage::Format_RGB32);
    for (int x = 0; x < step.width(); ++x)
        for (int y = 0; y < step.height(); ++y)
            step.setPixel(x, y, x < 200 ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
    const QImage deep = HingeController::frost(step, 40);
    ASSERT_EQ(deep.size(), QSize(100, 10));
    // A Gaussian of sigma 10 (quarter-size pixels) reaches about 84 % one sigma past
    // the edge and 16 % one sigma before it; edges do not darken.
    EXPECT_NEAR(qRed(deep.pixel(60, 5)), 255 * 0.84, 255 * 0.05);
    EXPECT_NEAR(qRed(deep.pixel(39, 5)), 255 * 0.16, 255 * 0.05);
    EXPECT_EQ(qRed(deep.pixel(99, 5)), 255);
    EXPECT_EQ(qRed(deep.pixel(0, 0)), 0);
    const QImage light = HingeController::frost(step, 12);
    EXPECT_GT(qRed(light.pixel(55, 5)), 245); // sigma 3: done within two sigma
}

} // namespace
