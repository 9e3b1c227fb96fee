/*
 * Records the default input as 16-bit mono and emits the bytes as they become readable. start()
 * ends any earlier recording before opening the device, and stop() delivers what is still buffered
 * before it tears the source down. The source owns the device behind m_io, so both are dropped
 * together.
 */
#include "platform/linux/qt_microphone.h"

#include "platform/log.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QMediaDevices>

namespace velta {

QtMicrophone::QtMicrophone(QObject *parent)
    : Microphone(parent)
{
}

QtMicrophone::~QtMicrophone()
{
    stop();
}

Microphone::StartResult QtMicrophone::start(int sampleRate)
{
    stop();
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        return StartResult::unavailable;
    QAudioFormat format;
    format.setSampleRate(sampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    m_source = std::make_unique<QAudioSource>(device, format);
    // Counted in bytes, two per sample: at 16000 Hz this is 6400 bytes, or 3200 samples.
    m_source->setBufferSize(sampleRate / 5 * 2); // 0.2 s
    m_io = m_source->start();
    if (!m_io || m_source->error() != QAudio::NoError) {
        qCWarning(lcApp) << "audio input would not start:" << m_source->error();
        // Read before stop(), which destroys the source that holds the error.
        const bool refused = m_source->error() == QAudio::OpenError;
        stop();
        return refused ? StartResult::unavailable : StartResult::failed;
    }
    connect(m_io, &QIODevice::readyRead, this, &QtMicrophone::read);
    connect(m_source.get(), &QAudioSource::stateChanged, this, [this](QAudio::State state) {
        // Only a stop with an error counts as an interruption.
        if (state == QAudio::StoppedState && m_source && m_source->error() != QAudio::NoError) {
            qCWarning(lcApp) << "audio input stopped:" << m_source->error();
            Q_EMIT interrupted();
        }
    });
    return StartResult::started;
}

void QtMicrophone::read()
{
    if (!m_io)
        return;
    const QByteArray pcm = m_io->readAll();
    if (!pcm.isEmpty())
        Q_EMIT samples(pcm);
}

void QtMicrophone::stop()
{
    if (!m_source)
        return;
    // The last samples still in the buffer belong to the recording.
    read();
    // Disconnected before the source stops, so our own stop cannot come back through the
    // stateChanged handler.
    m_source->disconnect(this);
    if (m_io)
        m_io->disconnect(this);
    m_source->stop();
    m_io = nullptr;
    m_source.reset();
}

} // namespace velta
