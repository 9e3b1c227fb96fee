#pragma once

#include "hinge/hinge_tracker.h"
#include "platform/continuous_clock.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRect>

#include <functional>
#include <memory>
#include <optional>

class QScreen;
class QTimer;
class QWidget;

namespace velta {

class HoloLayerView;
class LidAngleSensor;
class ScreenCapture;

// Runs the lid effect: while running it reads the lid angle 60 times a second; when the
// lid closes more than 3 degrees below its learned resting angle it captures the
// built-in screen and shows it in a full-screen overlay as a pane that stays upright
// while the lid tilts away; back near rest, the pane eases flat and the overlay goes.
// playPreview() plays the same for about four seconds without the lid. The overlay
// never outlives a sensor that stopped answering. Main thread only.
class HingeController : public QObject {
    Q_OBJECT
    Q_PROPERTY(double fold READ fold NOTIFY foldChanged)
    Q_PROPERTY(double restAngle READ restAngle NOTIFY restAngleChanged)
    Q_PROPERTY(double screenHeight READ screenHeight NOTIFY screenHeightChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(bool isAvailable READ isAvailable CONSTANT)
public:
    struct Environment {
        std::unique_ptr<LidAngleSensor> sensor;
        std::unique_ptr<ScreenCapture> capture;
        std::function<ContinuousClock::time_point()> now = &ContinuousClock::now;
    };

    // The system's own sensor and screen capture.
    explicit HingeController(QObject *parent = nullptr);
    explicit HingeController(Environment environment, QObject *parent = nullptr);
    ~HingeController() override;

    // The lid-angle sensor was found and opened; fixed for the run.
    bool isAvailable() const { return m_available; }
    bool isRunning() const { return m_running; }
    // How far the overlay draws the lid as closed, in degrees (0 = the flat picture).
    double fold() const { return m_fold; }
    // The lid angle the projection treats as upright, in degrees.
    double restAngle() const { return m_restAngle; }
    // Physical height of the built-in screen in metres.
    double screenHeight() const { return m_screenHeight; }
    const QImage &snapshot() const { return m_snapshot; }
    const QImage &frosted() const { return m_frosted; }
    const QImage &deepFrosted() const { return m_deepFrosted; }
    const HingeTracker &tracker() const { return m_tracker; }
    bool isPreviewPlaying() const { return m_previewPlaying; }
    // The overlay window while it is on screen, else null.
    QWidget *visibleOverlay() const;

    // The sensor's reading right now, in degrees.
    std::optional<double> currentAngle();
    // Whether the system lets Velta capture the screen (the effect needs it).
    bool screenCaptureAllowed() const;
    // Why this desktop cannot give the effect a picture at all; empty when it can.
    QString screenCaptureUnavailableReason() const;
    // The settings' sentence about the sensor, chosen by isAvailable().
    QString sensorStatusText() const;

    void start();
    void stop();
    void playPreview();

    // One step of the 60 Hz watch; the timer calls it while running.
    void tick();

    // The screen the effect captures and covers: an eDP, LVDS or DSI output, else the
    // primary screen (null without screens).
    static QScreen *builtInScreen();
    // A quarter-size copy blurred as a Gaussian of `radius` pixels of the full image.
    static QImage frost(const QImage &image, double radius);

Q_SIGNALS:
    void foldChanged();
    void restAngleChanged();
    void screenHeightChanged();
    void snapshotChanged();
    void isRunningChanged();

private:
    // A capture with its two blurred copies.
    struct Picture {
        QImage snapshot;
        QImage frosted;
        QImage deepFrosted;
    };

    void setFold(double fold);
    void setRestAngle(double angle);
    void setScreenHeight(double height);
    void setRunning(bool running);
    void grabSnapshot();
    void setPicture(const Picture &picture);
    // Blurs on a worker; `done` runs on the main thread unless the controller is gone.
    void frostThen(const QImage &image, std::function<void(const Picture &)> done);
    void measureScreen();
    void showWindow();
    void finish();
    void sensorSilent();
    void previewFrame();

    std::unique_ptr<LidAngleSensor> m_sensor;
    std::unique_ptr<ScreenCapture> m_capture;
    std::function<ContinuousClock::time_point()> m_now;

    double m_fold = 0;
    double m_restAngle = 110;
    double m_screenHeight = 0.19;
    QImage m_snapshot;
    QImage m_frosted;
    QImage m_deepFrosted;
    bool m_running = false;
    bool m_available = false;
    HingeTracker m_tracker;
    QTimer *m_timer = nullptr;
    std::unique_ptr<QWidget> m_window;
    QPointer<HoloLayerView> m_overlay;
    QRect m_windowFrame;
    bool m_capturing = false;
    // Bumped by stop(), so a capture that lands afterwards is dropped.
    quint64 m_captureGeneration = 0;
    std::optional<ContinuousClock::time_point> m_lastCaptureAttempt;
    std::optional<ContinuousClock::time_point> m_failingSince; // the current run of failed reads
    QTimer *m_silenceTimer = nullptr;
    bool m_warnedNoPermission = false;

    // The preview: its segments are played frame by frame on a 16 ms timer.
    QTimer *m_previewTimer = nullptr;
    bool m_previewPlaying = false;
    quint64 m_previewGeneration = 0;
    int m_previewSegment = 0;
    int m_previewFrame = 0;
    double m_previewFrom = 0;
    double m_previewPeak = 0;
};

} // namespace velta
