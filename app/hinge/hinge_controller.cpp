#include "hinge/hinge_controller.h"

#include "hinge/holo_layer_view.h"
#include "hinge/lid_angle_sensor.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "platform/screen_capture.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace velta {

namespace {

constexpr double kCloseThreshold = 3;   // degrees below rest before the effect begins
constexpr double kSmoothing = 0.3;      // share of the remaining gap closed per tick
constexpr double kFinishedFold = 0.3;
constexpr double kCaptureThrottle = 0.5; // seconds between capture attempts
// A sensor that stops answering while the overlay is up must not leave an opaque
// picture over the desktop.
constexpr double kSilentSensorLimit = 0.25;
constexpr int kTickMs = 16;
constexpr int kPreviewFrameMs = 16;

struct PreviewSegment {
    double duration;
    bool toPeak;
};
constexpr std::array<PreviewSegment, 3> kPreviewSegments{{{1.8, true}, {0.8, true}, {1.4, false}}};

int framesOf(const PreviewSegment &segment)
{
    return std::max(static_cast<int>(segment.duration * 60), 1);
}

double easeInOutCubic(double p)
{
    return p < 0.5 ? 4 * p * p * p : 1 - std::pow(2 - 2 * p, 3) / 2;
}

// Box widths whose three passes together blur like a Gaussian of `sigma`.
std::array<int, 3> boxRadii(double sigma)
{
    constexpr int passes = 3;
    int lower = static_cast<int>(std::floor(std::sqrt(12 * sigma * sigma / passes + 1)));
    if (lower % 2 == 0)
        --lower;
    const int upper = lower + 2;
    const double ideal = (12 * sigma * sigma - passes * lower * lower - 4 * passes * lower - 3 * passes) / (-4.0 * lower - 4);
    const int lowerCount = static_cast<int>(std::lround(ideal));
    std::array<int, 3> radii{};
    for (int i = 0; i < passes; ++i)
        radii[i] = ((i < lowerCount ? lower : upper) - 1) / 2;
    return radii;
}

// One box pass along a line of `count` pixels `stride` apart, edge pixels repeated.
void boxLine(quint32 *line, int count, int stride, int radius, std::vector<quint32> &scratch)
{
    if (radius <= 0 || count <= 1)
        return;
    scratch.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        scratch[static_cast<size_t>(i)] = line[static_cast<ptrdiff_t>(i) * stride];
    const auto at = [&](int i) { return scratch[static_cast<size_t>(std::clamp(i, 0, count - 1))]; };
    const quint32 width = static_cast<quint32>(2 * radius + 1);
    quint32 sum[3] = {0, 0, 0};
    for (int i = -radius; i <= radius; ++i) {
        const quint32 p = at(i);
        sum[0] += p >> 16 & 0xFF;
        sum[1] += p >> 8 & 0xFF;
        sum[2] += p & 0xFF;
    }
    for (int i = 0; i < count; ++i) {
        line[static_cast<ptrdiff_t>(i) * stride] =
            0xFF000000 | (sum[0] / width) << 16 | (sum[1] / width) << 8 | (sum[2] / width);
        const quint32 in = at(i + radius + 1);
        const quint32 out = at(i - radius);
        sum[0] += (in >> 16 & 0xFF) - (out >> 16 & 0xFF);
        sum[1] += (in >> 8 & 0xFF) - (out >> 8 & 0xFF);
        sum[2] += (in & 0xFF) - (out & 0xFF);
    }
}

} // namespace

HingeController::HingeController(QObject *parent)
    : HingeController(Environment{std::make_unique<LidAngleSensor>(), Platform::screenCapture()}, parent)
{
}

HingeController::HingeController(Environment environment, QObject *parent)
    : QObject(parent)
    , m_sensor(std::move(environment.sensor))
    , m_capture(std::move(environment.capture))
    , m_now(std::move(environment.now))
{
    m_available = m_sensor && m_sensor->isAvailable();
    // Declares a silent sensor on time even when ticks come late.
    m_silenceTimer = new QTimer(this);
    m_silenceTimer->setTimerType(Qt::PreciseTimer);
    m_silenceTimer->setSingleShot(true);
    m_silenceTimer->setInterval(static_cast<int>(kSilentSensorLimit * 1000));
    connect(m_silenceTimer, &QTimer::timeout, this, &HingeController::sensorSilent);
    m_previewTimer = new QTimer(this);
    m_previewTimer->setTimerType(Qt::PreciseTimer);
    m_previewTimer->setInterval(kPreviewFrameMs);
    connect(m_previewTimer, &QTimer::timeout, this, &HingeController::previewFrame);
}

HingeController::~HingeController() = default;

QWidget *HingeController::visibleOverlay() const
{
    return m_window && m_window->isVisible() ? m_window.get() : nullptr;
}

std::optional<double> HingeController::currentAngle()
{
    return m_sensor ? m_sensor->read() : std::nullopt;
}

bool HingeController::screenCaptureAllowed() const
{
    return m_capture && m_capture->allowed();
}

QString HingeController::screenCaptureUnavailableReason() const
{
    return m_capture ? m_capture->unavailableReason() : QString();
}

QString HingeController::sensorStatusText() const
{
    if (m_available)
        return QStringLiteral("Al cerrar la tapa se mueve la carcasa, no la imagen: tu escritorio se queda de pie en el "
                              "aire, en el mismo sitio, mientras la tapa baja. Sigue el ángulo real de la tapa.");
    return QStringLiteral("Este ordenador no tiene sensor de ángulo de tapa, así que Velta Holo no puede funcionar "
                          "aquí. Lo tienen los portátiles recientes.");
}

void HingeController::start()
{
    if (!m_available) {
        qCCritical(lcHolo, "Sin sensor de ángulo de tapa: Velta Holo no puede arrancar");
        return;
    }
    if (m_timer)
        return;
    // X11 has no permission to ask for; elsewhere the grab simply fails and is logged.
    qCInfo(lcHolo, "Velta Holo vigilando la tapa (permiso de grabación: %d)", screenCaptureAllowed() ? 1 : 0);
    setRunning(true);
    m_timer = new QTimer(this);
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setInterval(kTickMs);
    connect(m_timer, &QTimer::timeout, this, &HingeController::tick);
    m_timer->start();
}

void HingeController::stop()
{
    delete m_timer;
    m_timer = nullptr;
    setRunning(false);
    // A capture still in flight belongs to the run that just ended.
    ++m_captureGeneration;
    m_capturing = false;
    if (!m_previewPlaying)
        finish();
}

void HingeController::tick()
{
    if (m_previewPlaying)
        return;
    const auto now = m_now();
    const std::optional<double> reading = m_sensor ? m_sensor->read() : std::nullopt;
    if (!reading) {
        // Counted from the first failed read, so a stalled main thread is no failure.
        if (!m_failingSince) {
            m_failingSince = now;
            m_silenceTimer->start();
        }
        if (!m_snapshot.isNull() && seconds(now - *m_failingSince) >= kSilentSensorLimit)
            finish();
        return;
    }
    m_failingSince.reset();
    m_silenceTimer->stop();
    m_tracker.update(*reading, now);

    double target = 0;
    if (m_tracker.resting) {
        const double below = *m_tracker.resting - kCloseThreshold - *reading;
        if (below > 0) {
            if (m_snapshot.isNull()) {
                grabSnapshot();
                return;
            }
            target = below;
        }
    }
    if (m_snapshot.isNull())
        return;
    setFold(m_fold + (target - m_fold) * kSmoothing);
    // A fold that is no number never comes back below the threshold: it ends the effect.
    if (!std::isfinite(m_fold) || (target == 0 && m_fold < kFinishedFold))
        finish();
    else
        showWindow();
}

void HingeController::sensorSilent()
{
    if (!m_failingSince || m_previewPlaying || m_snapshot.isNull())
        return;
    // A last read, in case the ticks that would have answered are merely late.
    if (m_sensor && m_sensor->read()) {
        m_failingSince.reset();
        return;
    }
    finish();
}

void HingeController::grabSnapshot()
{
    if (m_capturing)
        return;
    const auto now = m_now();
    if (m_lastCaptureAttempt && seconds(now - *m_lastCaptureAttempt) <= kCaptureThrottle)
        return;
    if (!screenCaptureAllowed()) {
        if (!m_warnedNoPermission) {
            qCCritical(lcHolo, "La tapa se está cerrando, pero falta el permiso de Grabación de pantalla");
            m_warnedNoPermission = true;
        }
        return;
    }
    m_lastCaptureAttempt = now;
    m_capturing = true;
    setRestAngle(m_tracker.resting ? *m_tracker.resting - kCloseThreshold : 107);
    measureScreen();
    const quint64 generation = m_captureGeneration;
    m_capture->capture(builtInScreen(), this, [this, generation](const QImage &image) {
        if (image.isNull())
            qCCritical(lcHolo, "No se pudo capturar la pantalla integrada");
        else
            qCInfo(lcHolo, "Imagen capturada: la tapa se está cerrando");
        if (generation != m_captureGeneration)
            return;
        if (image.isNull()) {
            m_capturing = false;
            return;
        }
        // Still capturing until the blurred copies are ready, so no second grab starts.
        frostThen(image, [this, generation](const Picture &picture) {
            if (generation != m_captureGeneration)
                return;
            setPicture(picture);
            m_capturing = false;
        });
    });
}

void HingeController::frostThen(const QImage &image, std::function<void(const Picture &)> done)
{
    // Blurring a large screen takes tens of milliseconds: never on the main thread.
    QPointer<HingeController> self(this);
    QThreadPool::globalInstance()->start([self, image, done = std::move(done)] {
        Picture picture{image, frost(image, 12), frost(image, 40)};
        QMetaObject::invokeMethod(
            qApp,
            [self, picture = std::move(picture), done] {
                if (self)
                    done(picture);
            },
            Qt::QueuedConnection);
    });
}

void HingeController::setPicture(const Picture &picture)
{
    const QImage &image = picture.snapshot;
    const bool changed = !image.isNull() || !m_snapshot.isNull();
    m_snapshot = image;
    m_frosted = picture.frosted;
    m_deepFrosted = picture.deepFrosted;
    if (m_overlay)
        m_overlay->setImages(m_snapshot, m_frosted, m_deepFrosted);
    if (changed)
        Q_EMIT snapshotChanged();
}

void HingeController::measureScreen()
{
    const QScreen *screen = builtInScreen();
    if (!screen)
        return;
    const double millimetres = screen->physicalSize().height();
    if (millimetres > 50)
        setScreenHeight(millimetres / 1000);
}

void HingeController::showWindow()
{
    QScreen *screen = builtInScreen();
    if (!screen)
        return;
    const QRect frame = screen->geometry();
    if (!m_window || m_windowFrame != frame) {
        if (m_window)
            m_window->hide();
        // Above everything, never focused, and every click goes to what lies beneath.
        auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                                                             | Qt::X11BypassWindowManagerHint
                                                             | Qt::WindowTransparentForInput
                                                             | Qt::WindowDoesNotAcceptFocus);
        window->setAttribute(Qt::WA_ShowWithoutActivating);
        window->setAttribute(Qt::WA_NoSystemBackground);
        window->setWindowTitle(QStringLiteral("Velta Holo"));
        window->setGeometry(frame);
        auto *view = new HoloLayerView(window.get());
        view->setGeometry(0, 0, frame.width(), frame.height());
        view->setImages(m_snapshot, m_frosted, m_deepFrosted);
        m_window = std::move(window);
        m_overlay = view;
        m_windowFrame = frame;
    }
    if (m_overlay)
        m_overlay->update(m_fold, m_restAngle, m_screenHeight);
    if (!m_window->isVisible()) {
        m_window->show();
        m_window->raise();
    }
}

void HingeController::finish()
{
    m_silenceTimer->stop();
    setFold(0);
    if (m_window)
        m_window->hide();
    setPicture({});
}

void HingeController::playPreview()
{
    // A newer preview takes over; the older one draws no further frame.
    ++m_previewGeneration;
    m_previewTimer->stop();
    m_previewPlaying = true;
    const quint64 generation = m_previewGeneration;
    const auto begin = [this, generation](const Picture &picture) {
        if (generation != m_previewGeneration)
            return;
        if (picture.snapshot.isNull()) {
            m_previewPlaying = false;
            return;
        }
        setPicture(picture);
        const std::optional<double> angle = currentAngle();
        setRestAngle(angle.value_or(110));
        measureScreen();
        showWindow();
        m_previewPeak = std::max(m_restAngle - 25, 0.0);
        m_previewSegment = 0;
        m_previewFrame = 0;
        previewFrame();
        m_previewTimer->start();
    };
    if (!screenCaptureAllowed()) {
        QTimer::singleShot(0, this, [begin] { begin({}); });
        return;
    }
    m_capture->capture(builtInScreen(), this, [this, begin](const QImage &image) {
        if (image.isNull())
            return begin({});
        frostThen(image, begin);
    });
}

void HingeController::previewFrame()
{
    const PreviewSegment &segment = kPreviewSegments[static_cast<size_t>(m_previewSegment)];
    if (m_previewFrame == 0)
        m_previewFrom = m_fold;
    const int frames = framesOf(segment);
    ++m_previewFrame;
    const double target = segment.toPeak ? m_previewPeak : 0;
    const double eased = easeInOutCubic(static_cast<double>(m_previewFrame) / frames);
    setFold(m_previewFrom + (target - m_previewFrom) * eased);
    if (m_previewFrame < frames)
        return;
    m_previewFrame = 0;
    if (++m_previewSegment < static_cast<int>(kPreviewSegments.size()))
        return;
    m_previewTimer->stop();
    finish();
    m_previewPlaying = false;
}

void HingeController::setFold(double fold)
{
    const bool changed = fold != m_fold;
    m_fold = fold;
    // Every assignment reaches the screen, even one that keeps the value.
    if (m_overlay)
        m_overlay->update(m_fold, m_restAngle, m_screenHeight);
    if (changed)
        Q_EMIT foldChanged();
}

void HingeController::setRestAngle(double angle)
{
    if (angle == m_restAngle)
        return;
    m_restAngle = angle;
    Q_EMIT restAngleChanged();
}

void HingeController::setScreenHeight(double height)
{
    if (height == m_screenHeight)
        return;
    m_screenHeight = height;
    Q_EMIT screenHeightChanged();
}

void HingeController::setRunning(bool running)
{
    if (running == m_running)
        return;
    m_running = running;
    Q_EMIT isRunningChanged();
}

QScreen *HingeController::builtInScreen()
{
    static const QStringList builtIn{QStringLiteral("eDP"), QStringLiteral("LVDS"), QStringLiteral("DSI")};
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (QScreen *screen : screens) {
        for (const QString &prefix : builtIn) {
            if (screen->name().startsWith(prefix, Qt::CaseInsensitive))
                return screen;
        }
    }
    return QGuiApplication::primaryScreen();
}

QImage HingeController::frost(const QImage &image, double radius)
{
    if (image.isNull())
        return {};
    const QSize quarter(std::max(1, static_cast<int>(std::lround(image.width() * 0.25))),
                        std::max(1, static_cast<int>(std::lround(image.height() * 0.25))));
    QImage small = image.scaled(quarter, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                       .convertToFormat(QImage::Format_RGB32);
    // A Gaussian of `radius` full-size pixels is a quarter of that here; edges repeat.
    const auto radii = boxRadii(radius * 0.25);
    std::vector<quint32> scratch;
    const int stride = static_cast<int>(small.bytesPerLine() / 4);
    auto *pixels = reinterpret_cast<quint32 *>(small.bits());
    for (const int boxRadius : radii) {
        for (int y = 0; y < small.height(); ++y)
            boxLine(pixels + static_cast<ptrdiff_t>(y) * stride, small.width(), 1, boxRadius, scratch);
        for (int x = 0; x < small.width(); ++x)
            boxLine(pixels + x, small.height(), stride, boxRadius, scratch);
    }
    return small;
}

} // namespace velta
