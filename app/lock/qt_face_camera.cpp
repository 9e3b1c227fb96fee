/*
 * Passes camera pictures to a preview and, one at a time, to an analyser on a thread of its own.
 * start() opens the feed and has the worker build the analyser; onPicture() hands pictures over,
 * and each result returns to the main thread through qApp before it is emitted. Jobs hold the
 * analyser and the busy flag by shared pointer, so they need nothing of the camera object itself.
 * After stop() the object cannot be started again.
 */
#include "lock/qt_face_camera.h"

#include "lock/face_analyzer.h"
#include "platform/media_libraries.h"
#include "platform/quit_handling.h"

#include <QCoreApplication>
#include <QPointer>

namespace velta {

namespace {

std::optional<QtFaceCamera::Parts::Feed> openDefaultCamera(std::function<void(const QImage &)> picture)
{
    MediaLibraries *media = MediaLibraries::load();
    if (!media)
        return std::nullopt;
    auto camera = media->openCamera(std::move(picture));
    // The camera's device list comes with a sound server connection the library would tear
    // down at exit.
    Platform::keepQuitWorkBeforeLateLibraries();
    return camera;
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
{
    qRegisterMetaType<velta::FaceFrame>();
}

QtFaceCamera::~QtFaceCamera()
{
    // The order matters: the feed ends first so no new picture is queued, then the thread finishes
    // its current job, and only then is the worker deleted, when no thread can be running it.
    // Without a start all of this does nothing.
    stop();
    m_thread.quit();
    m_thread.wait();
    delete m_worker;
}

bool QtFaceCamera::start()
{
    if (m_started || m_stopped || !m_parts.open)
        return false;
    QPointer<QtFaceCamera> self(this);
    // A picture that came before start() is through would be dropped by onPicture(), as m_started
    // is still false and there is no worker.
    std::optional<Parts::Feed> feed = m_parts.open([self](const QImage &picture) {
        if (self)
            self->onPicture(picture);
    });
    if (!feed) {
        // Said once the run has its camera, as a missing analyser is.
        m_started = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!m_stopped)
                    Q_EMIT failed(missingMediaMessage);
            },
            Qt::QueuedConnection);
        return true;
    }
    if (!*feed)
        return false;
    m_source = std::move(*feed);
    m_started = true;
    // It has no parent, because Qt refuses to move an object with a parent to another thread.
    m_worker = new QObject;
    m_worker->moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("velta.face"));
    m_thread.start();
    // The landmark model takes a moment to load: on the camera's thread, before its frames.
    QMetaObject::invokeMethod(m_worker, [self, holder = m_analyzer, make = m_parts.makeAnalyzer] {
        if (!make)
            return;
        *holder = make();
        // The failure goes through qApp so that self is looked at on the main thread, where the
        // camera may be destroyed.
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

void QtFaceCamera::onPicture(const QImage &image)
{
    if (m_stopped || !m_started || image.isNull())
        return;
    Q_EMIT preview(image);
    // exchange() gives the old value: false means this picture has just taken the analyser, true
    // that another still holds it. The preview has been sent either way.
    if (m_busy->exchange(true))
        return; // the previous picture is still being analysed: drop this one
    const int index = ++m_analysed;
    QPointer<QtFaceCamera> self(this);
    QMetaObject::invokeMethod(m_worker, [self, busy = m_busy, analyzer = m_analyzer, image, index] {
        // Analysed pictures 1, 2 and 3 go without a print and the 4th asks for one. With no
        // analyser the result is an empty FaceFrame.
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
