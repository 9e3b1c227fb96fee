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

QtFaceCamera::QtFaceCamera(QObject *parent)
    : FaceCamera(parent)
    , m_analyzer(std::make_shared<std::unique_ptr<FaceAnalyzer>>())
{
    qRegisterMetaType<velta::FaceFrame>();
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
    const QCameraDevice device = QMediaDevices::defaultVideoInput();
    if (device.isNull() || m_stopped)
        return false;
    m_camera = std::make_unique<QCamera>(device);
    if (m_camera->error() != QCamera::NoError)
        return false;
    // 640 × 480 where the camera offers it: enough for the face and cheap to analyse.
    for (const QCameraFormat &format : device.videoFormats()) {
        if (format.resolution() == QSize(640, 480)) {
            m_camera->setCameraFormat(format);
            break;
        }
    }
    m_capture = std::make_unique<QMediaCaptureSession>();
    m_sink = std::make_unique<QVideoSink>();
    m_capture->setCamera(m_camera.get());
    m_capture->setVideoSink(m_sink.get());
    connect(m_sink.get(), &QVideoSink::videoFrameChanged, this, &QtFaceCamera::onFrame, Qt::QueuedConnection);

    m_worker = new QObject;
    m_worker->moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("velta.face"));
    m_thread.start();
    // The landmark model takes a moment to load: on the camera's thread, before its frames.
    QMetaObject::invokeMethod(m_worker, [holder = m_analyzer] { *holder = std::make_unique<FaceAnalyzer>(); });
    m_camera->start();
    return true;
}

void QtFaceCamera::stop()
{
    m_stopped = true;
    if (m_camera)
        m_camera->stop();
}

void QtFaceCamera::onFrame(const QVideoFrame &frame)
{
    if (m_stopped)
        return;
    const QImage image = frame.toImage();
    if (image.isNull())
        return;
    Q_EMIT preview(image);
    const int index = ++m_frameIndex;
    if (m_busy->exchange(true))
        return; // the previous picture is still being analysed: drop this one
    QPointer<QtFaceCamera> self(this);
    QMetaObject::invokeMethod(m_worker, [self, busy = m_busy, analyzer = m_analyzer, image, index] {
        const FaceFrame result = (*analyzer)->analyze(image, index % 4 == 0);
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
