#pragma once

#include "lock/face_camera.h"

#include <QThread>

#include <atomic>
#include <memory>

class QCamera;
class QMediaCaptureSession;
class QVideoFrame;
class QVideoSink;

namespace velta {

class FaceAnalyzer;

// The default video camera through Qt Multimedia. Every picture goes to the preview;
// pictures are analysed one at a time on a thread of the camera's own, and a picture
// that comes while the previous one is still analysed is dropped, so no backlog grows.
class QtFaceCamera final : public FaceCamera {
    Q_OBJECT
public:
    explicit QtFaceCamera(QObject *parent = nullptr);
    ~QtFaceCamera() override;

    bool start() override;
    void stop() override;

private:
    void onFrame(const QVideoFrame &frame);

    std::unique_ptr<QCamera> m_camera;
    std::unique_ptr<QMediaCaptureSession> m_capture;
    std::unique_ptr<QVideoSink> m_sink;
    QThread m_thread;
    QObject *m_worker = nullptr;
    // Made and used on the camera thread only.
    std::shared_ptr<std::unique_ptr<FaceAnalyzer>> m_analyzer;
    std::shared_ptr<std::atomic_bool> m_busy = std::make_shared<std::atomic_bool>(false);
    int m_frameIndex = 0;
    bool m_stopped = false;
};

} // namespace velta
