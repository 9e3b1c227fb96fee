/*
 * Plays short sounds and captures microphone samples and camera pictures with Qt Multimedia. The
 * plugin looks up the default device at each call, builds a capture object around it and starts
 * it, handing it to the caller only if the start succeeded. From then on data flows through the
 * callbacks given at opening, and destroying the capture ends it. Sound effects are instead kept
 * by the plugin, one per address, and reused.
 */
#include "platform/linux/media_plugin/media_plugin.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QCamera>
#include <QCameraDevice>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPointer>
#include <QSoundEffect>
#include <QVideoFrame>
#include <QVideoSink>

namespace velta {

namespace {

Q_LOGGING_CATEGORY(lcMedia, "velta.app")

class QtSoundInput final : public QObject, public MediaCapture {
public:
    QtSoundInput(const QAudioDevice &device, int sampleRate, MediaLibraries::SoundInput input)
        : m_input(std::move(input))
    {
        // Samples are 16-bit mono, two bytes each.
        QAudioFormat format;
        format.setSampleRate(sampleRate);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
        m_source = std::make_unique<QAudioSource>(device, format);
        // The size is in bytes: at 16000 Hz, 16000 / 5 = 3200 samples, times 2 gives 6400 bytes.
        m_source->setBufferSize(sampleRate / 5 * 2); // 0.2 s
    }

    // Calls the samples callback one last time, so whatever it uses must still exist while the
    // capture is destroyed.
    ~QtSoundInput() override
    {
        // The last samples still in the buffer belong to the recording.
        read();
        // Disconnected before the stop, so that stopping cannot call back into an object being
        // destroyed. The read has to come first, since stopping ends access to the device's data.
        m_source->disconnect(this);
        if (m_io)
            m_io->disconnect(this);
        m_source->stop();
    }

    // Call once, after construction. A device that cannot be opened is reported as unavailable,
    // any other error as failed; the caller then drops the capture.
    MediaLibraries::InputStart start()
    {
        m_io = m_source->start();
        if (!m_io || m_source->error() != QAudio::NoError) {
            qCWarning(lcMedia) << "audio input would not start:" << m_source->error();
            return m_source->error() == QAudio::OpenError ? MediaLibraries::InputStart::unavailable
                                                          : MediaLibraries::InputStart::failed;
        }
        connect(m_io, &QIODevice::readyRead, this, &QtSoundInput::read);
        connect(m_source.get(), &QAudioSource::stateChanged, this, [this](QAudio::State state) {
            // A stop without an error is not an interruption and goes unreported.
            if (state == QAudio::StoppedState && m_source->error() != QAudio::NoError) {
                qCWarning(lcMedia) << "audio input stopped:" << m_source->error();
                // Told after the source's signal has returned: the listener may drop this
                // capture, and the source with it.
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        if (m_input.interrupted)
                            m_input.interrupted();
                    },
                    Qt::QueuedConnection);
            }
        });
        return MediaLibraries::InputStart::started;
    }

private:
    void read()
    {
        // Null when the start gave no device; the destructor still comes through here.
        if (!m_io)
            return;
        const QByteArray pcm = m_io->readAll();
        if (!pcm.isEmpty() && m_input.samples)
            m_input.samples(pcm);
    }

    MediaLibraries::SoundInput m_input;
    std::unique_ptr<QAudioSource> m_source;
    // Owned by the audio source; the guarded pointer turns null if the source deletes it.
    QPointer<QIODevice> m_io;
};

class QtCamera final : public QObject, public MediaCapture {
public:
    QtCamera(const QCameraDevice &device, std::function<void(const QImage &)> picture)
        : m_picture(std::move(picture))
        , m_camera(device)
    {
        // Pictures come on the camera's own thread; they are read on this one.
        connect(&m_sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame &frame) {
            // A frame that cannot be converted gives a null image and is skipped, so the listener
            // gets only real pictures.
            const QImage image = frame.toImage();
            if (!image.isNull())
                m_picture(image);
        }, Qt::QueuedConnection);
    }

    // True means the camera was told to start, not that a picture has arrived.
    bool start(const QCameraDevice &device)
    {
        if (m_camera.error() != QCamera::NoError)
            return false;
        // 640 × 480 where the camera offers it: enough for the face and cheap to analyse.
        for (const QCameraFormat &format : device.videoFormats()) {
            // The first format of this size wins, whatever its frame rate or pixel format; without
            // one the camera keeps its default.
            if (format.resolution() == QSize(640, 480)) {
                m_camera.setCameraFormat(format);
                break;
            }
        }
        m_capture.setCamera(&m_camera);
        m_capture.setVideoSink(&m_sink);
        m_camera.start();
        return true;
    }

private:
    std::function<void(const QImage &)> m_picture;
    QVideoSink m_sink;
    QCamera m_camera;
    // Declared last, so it is destroyed first, while the camera and sink it refers to still exist.
    QMediaCaptureSession m_capture;
};

} // namespace

void MediaPlugin::playSound(const QUrl &source, float volume)
{
    if (QMediaDevices::defaultAudioOutput().isNull())
        return;
    // An address not seen before inserts a null pointer here. An effect deleted along with the
    // application also reads as null, so both cases lead to a new one.
    QPointer<QSoundEffect> &effect = m_sounds[source];
    if (!effect) {
        // The application's child, not the plugin's: the plugin's root object lives until
        // the library is unloaded, after the application and its sound server connection.
        effect = new QSoundEffect(QCoreApplication::instance());
        effect->setSource(source);
    }
    // Set on each call, since a reused effect still has the volume of its last play.
    effect->setVolume(volume);
    effect->play();
}

// The result is set on every path; a capture is returned only with started, and null with any
// other value.
std::unique_ptr<MediaCapture> MediaPlugin::openSoundInput(int sampleRate, SoundInput input, InputStart &result)
{
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) {
        result = InputStart::unavailable;
        return nullptr;
    }
    auto capture = std::make_unique<QtSoundInput>(device, sampleRate, std::move(input));
    result = capture->start();
    if (result != InputStart::started)
        return nullptr;
    return capture;
}

// Null covers both no camera and one already in error; unlike the microphone, the caller is not
// told which.
std::unique_ptr<MediaCapture> MediaPlugin::openCamera(std::function<void(const QImage &picture)> picture)
{
    const QCameraDevice device = QMediaDevices::defaultVideoInput();
    if (device.isNull())
        return nullptr;
    auto camera = std::make_unique<QtCamera>(device, std::move(picture));
    if (!camera->start(device))
        return nullptr;
    return camera;
}

} // namespace velta
