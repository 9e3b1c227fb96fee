#include "lock/qt_face_camera.h"

#include "lock/face_analyzer.h"

#include <QCamera>
#include <QCameraDevice>
#include <QCoreApplication>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPointer>
#include <QVideoFrame>
#include <QVideoSink>

namespace velta {

namespace {

std::unique_ptr<QObject> openDefaultCamera(QVideoSink &sink)
{
    const QCameraDevice device = QMediaDevices::defaultVideoInput();
    if (device.isNull())
        return nullptr;
    auto capture = std::make_unique<QMediaCaptureSession>();
    auto *camera = new QCamera(device, capture.get());
    if (camera->error() != QCamera::NoError)
        return nullptr;
    // 640 × 480 where the camera offers it: enough for the face and cheap to analyse.
    for (const QCameraFormat &format : device.videoFormats()) {
        if (format.resolution() == QSize(640, 480)) {
            camera->setCameraFormat(format);
            break;
        }
    }
    capture->setCamera(camera);
    capture->setVideoSink(&sink);
    camera->start();
    return capture;
}

} // namespace

QtFaceCamera::Analyzer QtFaceCamera::makeFaceAnalyzer()
{
    auto analyzer = std::make_shared<FaceAnalyzer>();
    if (!analyzer->hasDetector())
        return {};
    return [analyzer](const QImage &image, bool wantPrint) { return analyzer->analyze(image, wantPrint); };
}

QtFaceCamera::QtFaceCamera(QObject *parent)
    : QtFaceCamera(Parts{&openDefaultCamera, &makeFaceAnalyzer}, parent)
{
}

QtFaceCamera::QtFaceCamera(Parts parts, QObject *parent)
    : FaceCamera(parent)
    , m_parts(std::move(parts))
    , m_sink(std::make_unique<QVideoSink>())
{
    qRegisterMetaType<velta::FaceFrame>();
    connect(m_sink.get(), &QVideoSink::videoFrameChanged, this, &QtFaceCamera::onFrame, Qt::QueuedConnection);
}

QtFaceCamera::~QtFaceCamera()
{
    stop();
    m_thread.quit();
    m_thread.wait();
    delete m_worker;
}

bool QtFaceCamera::start()
{
    if (m_started || m_stopped || !m_parts.open)
        return false;
    m_source = m_parts.open(*m_sink);
    if (!m_source)
        return false;
    m_started = true;
    m_worker = new QObject;
    m_worker->moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("velta.face"));
    m_thread.start();
    // The landmark model takes a moment to load: on the camera's thread, before its frames.
    QPointer<QtFaceCamera> self(this);
    QMetaObject::invokeMethod(m_worker, [self, holder = m_analyzer, make = m_parts.makeAnalyzer] {
        if (!make)
            return;
        *holder = make();
        if (!*holder)
            QMetaObject::invokeMethod(
                qApp,
                [self] {
                    if (self && !self->m_stopped)
                        Q_EMIT self->failed(missingAnalyzerMessage);
                },
                Qt::QueuedConnection);
    });
    return true;
}

void QtFaceCamera::stop()
{
    m_stopped = true;
    m_source.reset();
}

void QtFaceCamera::onFrame(const QVideoFrame &frame)
{
    if (m_stopped || !m_started)
        return;
    const QImage image = frame.toImage();
    if (image.isNull())
        return;
    Q_EMIT preview(image);
    if (m_busy->exchange(true))
        return; // the previous picture is still being analysed: drop this one
    const int index = ++m_analysed;
    QPointer<QtFaceCamera> self(this);
    QMetaObject::invokeMethod(m_worker, [self, busy = m_busy, analyzer = m_analyzer, image, index] {
        const FaceFrame result = *analyzer ? (*analyzer)(image, index % 4 == 0) : FaceFrame{};
        busy->store(false);
        QMetaObject::invokeMethod(
            qApp,
            [self, result] {
                if (self && !self->m_stopped)
                    Q_EMIT self->frame(result);
            },
            Qt::QueuedConnection);
    });
}

} // namespace velta
