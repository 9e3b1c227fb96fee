/*
 * Opens the face window with a camera that delivers no frames and checks what the user sees and
 * what the caller is told. The fixture's factory gives each run a fresh environment, and present()
 * takes a callback whose answers are collected in a list. Frames are fed by hand into the session
 * behind the view. The tests follow the ways a run can end, by cancel, failure, success or
 * replacement, and compare the list with the single report, or none, that each should leave. The
 * last test reads the drawn pixels to see that a long message is not clipped.
 */
#include "lock/face_window.h"

#include "lock/face_print.h"

#include "support/memory_secret_store.h"
#include "wait.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace velta;

namespace {

using Outcome = FaceSession::Outcome;

// The frames come from the tests, so starting has no effect beyond the result it returns and the
// failure it may announce.
class StillCamera final : public FaceCamera {
public:
    bool start() override
    {
        // The signal is queued so that it comes from the event loop after start() has returned, as
        // a fault does that appears once the camera is running.
        if (!failure.isEmpty())
            QMetaObject::invokeMethod(this, [this] { Q_EMIT failed(failure); }, Qt::QueuedConnection);
        return works;
    }
    void stop() override {}
    bool works = true;
    QString failure;
};

class FaceWindowTest : public ::testing::Test {
protected:
    // The lambda reads members declared below the window, so it must not run before the fixture is
    // fully built.
    FaceWindow window{[this] {
        return FaceSession::Environment{secrets, [](std::function<void(bool)> a) { a(true); },
                                        [this] {
                                            auto camera = std::make_unique<StillCamera>();
                                            // Read when a run asks for its camera, so a test has
                                            // to set cameraWorks and cameraFailure before it calls
                                            // open().
                                            camera->works = cameraWorks;
                                            camera->failure = cameraFailure;
                                            return camera;
                                        },
                                        [](double, std::function<void()>) {}, LivenessChallenge::turnHead};
    }};
    test::MemorySecretStore secrets;
    bool cameraWorks = true;
    QString cameraFailure;
    std::vector<bool> reports;

    FaceView *open(FaceSession::Mode mode)
    {
        // Each report is appended, not overwritten, so a second report for one run would show up
        // in the comparisons.
        window.present(mode, [this](bool ok) { reports.push_back(ok); });
        FaceView *view = window.view();
        EXPECT_TRUE(view);
        // Waits for either sign that the start is settled: a camera in use, or an outcome when
        // there will be none.
        EXPECT_TRUE(test::waitUntil([&] { return view->session().camera() || view->session().outcome().kind != Outcome::Kind::running; }));
        return view;
    }
};

} // namespace

TEST_F(FaceWindowTest, EscapeCancelsAndReportsFalseOnce)
{
    FaceView *view = open(FaceSession::Mode::enroll);
    EXPECT_EQ(window.window()->windowTitle(), QStringLiteral("Configurar Velta Lock"));
    EXPECT_EQ(view->button()->text(), QStringLiteral("Cancelar"));
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &escape);
    EXPECT_EQ(reports, std::vector<bool>{false});
    EXPECT_FALSE(window.window()) << "the window is closed";
}

TEST_F(FaceWindowTest, TheTitleBarsCloseIsACancel)
{
    open(FaceSession::Mode::enroll);
    // The window reports at once but is deleted later by the event loop. The guarded pointer turns
    // null at that moment, which the last check waits for.
    QPointer<QWidget> shown = window.window();
    shown->close();
    EXPECT_EQ(reports, std::vector<bool>{false});
    EXPECT_TRUE(test::waitUntil([&] { return shown.isNull(); }));
}

TEST_F(FaceWindowTest, AFailureStaysUntilClosed)
{
    cameraWorks = false;
    FaceView *view = open(FaceSession::Mode::enroll);
    EXPECT_EQ(view->stateText(), QStringLiteral("No se encontró la cámara."));
    EXPECT_EQ(view->button()->text(), QStringLiteral("Cerrar"));
    // Gives a timed close, like the one after a success, the chance to happen.
    QTest::qWait(900);
    EXPECT_TRUE(reports.empty()) << "no automatic close after a failure";
    view->button()->click();
    EXPECT_EQ(reports, std::vector<bool>{false});
}

TEST_F(FaceWindowTest, ASuccessClosesByItselfAndANewWindowSilencesTheOld)
{
    FaceView *verify = open(FaceSession::Mode::enroll);
    // Opening another run replaces the first without a word to its caller.
    FaceView *enrol = open(FaceSession::Mode::enroll);
    // Only the addresses are compared; the first view is not used again once it has been replaced.
    ASSERT_NE(verify, enrol);
    EXPECT_TRUE(reports.empty());

    for (int i = 0; i < 6; ++i) {
        FacePrint p;
        // All bins are equal and add up to 1, and the same print is given six times, which fills
        // the samples.
        p.bins.assign(FacePrint::binsPerCell, 1.0f / FacePrint::binsPerCell);
        enrol->session().handle({1, 0.0, 0.3, p.encode()});
    }
    // The yaw goes to 0.5 and back to 0.0, which completes the head turn and starts the save.
    enrol->session().handle({1, 0.5, 0.3, {}});
    enrol->session().handle({1, 0.0, 0.3, {}});
    ASSERT_TRUE(test::waitUntil([&] { return enrol->session().outcome() == Outcome::success(); }));
    EXPECT_EQ(enrol->stateText(), QStringLiteral("Cara guardada"));
    // Success is shown first and reported when the window closes by itself a little later.
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(test::waitUntil([&] { return !reports.empty(); }, 3000));
    EXPECT_EQ(reports, std::vector<bool>{true});
    EXPECT_FALSE(window.window());
}

TEST_F(FaceWindowTest, ALongMessageShowsEveryLineAndTheCaptionBelowIt)
{
    cameraFailure = FaceCamera::missingAnalyzerMessage;
    FaceView *view = open(FaceSession::Mode::enroll);
    // open() may return as soon as the camera exists, before the queued failure has arrived, so
    // this needs a wait of its own.
    ASSERT_TRUE(test::waitUntil([&] { return view->session().outcome().kind == Outcome::Kind::failure; }));
    ASSERT_EQ(view->stateText(), cameraFailure);
    const QImage shot = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The grabbed image is in device pixels, while fonts and widget geometry are in logical ones.
    // Measures of the second kind are multiplied by this.
    const double scale = view->devicePixelRatioF();

    // The failure is drawn in orange, the caption below it in grey (the empty circle's
    // grey is far fainter).
    const QColor background = view->palette().window().color();
    int orangeTop = -1, orangeBottom = -1, captionTop = -1;
    for (int y = 0; y < shot.height(); ++y) {
        bool orange = false, grey = false;
        for (int x = 0; x < shot.width(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            const bool differs = std::abs(c.lightness() - background.lightness()) > 40;
            // A strong red, little blue and a green in between mark orange: (255, 150, 0) passes,
            // while a grey has no gap between red and blue.
            orange = orange || (c.red() - c.blue() > 90 && c.green() > c.blue());
            // Grey means channels within 10 of each other and a lightness more than 40 away from
            // the background, which leaves out the background itself.
            grey = grey || (differs && std::abs(c.red() - c.green()) < 10 && std::abs(c.green() - c.blue()) < 10);
        }
        if (orange) {
            orangeTop = orangeTop < 0 ? y : orangeTop;
            orangeBottom = y;
        } else if (grey && orangeBottom >= 0 && captionTop < 0) {
            captionTop = y;
        }
    }
    QFont state = view->font();
    state.setPixelSize(15);
    const double lineSpacing = QFontMetricsF(state).lineSpacing() * scale;
    ASSERT_GE(orangeTop, 0);
    // From the top of the first line to the bottom of the last, three lines cover less than three
    // line spacings, so a larger span needs a fourth line.
    EXPECT_GT(orangeBottom - orangeTop, 3 * lineSpacing) << "four lines, none clipped";
    // The caption's top is fixed at the first grey row after some orange, while the orange bottom
    // can still move down. Orange text that reached into or below the caption would fail here.
    ASSERT_GT(captionTop, orangeBottom);
    EXPECT_LT(captionTop, view->button()->geometry().top() * scale);
}
