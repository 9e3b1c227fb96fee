/*
 * Records sound on a thread of its own and delivers it as signals on the owner's thread. start()
 * and stop() post their work to m_context, which lives on that thread, so the input is opened and
 * closed there. Results and samples come back as queued calls, and m_generation marks which start
 * they belong to.
 */
#include "platform/linux/qt/qt_microphone.h"

#include "platform/media_libraries.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>

namespace velta {

namespace {

Microphone::StartResult startResultOf(MediaLibraries::InputStart result, bool opened)
{
    switch (result) {
    case MediaLibraries::InputStart::started:
        // A reported start without an input object counts as a failure.
        return opened ? Microphone::StartResult::started : Microphone::StartResult::failed;
    case MediaLibraries::InputStart::unavailable:
        return Microphone::StartResult::unavailable;
    case MediaLibraries::InputStart::failed:
        break;
    }
    return Microphone::StartResult::failed;
}

} // namespace

QtMicrophone::QtMicrophone(QObject *parent)
    : Microphone(parent)
    , m_context(new QObject)
{
    m_thread.setObjectName(QStringLiteral("velta-microphone"));
    m_context->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_context, &QObject::deleteLater);
}

QtMicrophone::~QtMicrophone()
{
    stop();
    if (m_thread.isRunning()) {
        m_thread.quit();
        m_thread.wait();
    } else {
        // The thread is not running, so no finished signal will come to delete the context.
        delete m_context;
    }
}

void QtMicrophone::start(int sampleRate)
{
    stop();
    if (!m_thread.isRunning())
        m_thread.start();
    // If the counter stood at 4, stop() made it 5 and this start is 6. A later stop() makes it 7,
    // so a result or interruption still tagged 6 is dropped.
    const quint64 generation = ++m_generation;
    QMetaObject::invokeMethod(m_context, [this, sampleRate, generation] {
        // The thread ends only in the destructor, after the input: `this` outlives this call.
        MediaLibraries *media = MediaLibraries::load();
        StartResult result = StartResult::missingComponent;
        if (media) {
            MediaLibraries::SoundInput input{[this](const QByteArray &pcm) {
                                                 if (m_closing) {
                                                     m_last += pcm;
                                                     return;
                                                 }
                                                 QMetaObject::invokeMethod(
                                                     this, [this, pcm] { Q_EMIT samples(pcm); },
                                                     Qt::QueuedConnection);
                                             },
                                             [this, generation] {
                                                 QMetaObject::invokeMethod(
                                                     this,
                                                     [this, generation] {
                                                         if (generation == m_generation)
                                                             Q_EMIT interrupted();
                                                     },
                                                     Qt::QueuedConnection);
                                             }};
            MediaLibraries::InputStart opened = MediaLibraries::InputStart::failed;
            m_input = media->openSoundInput(sampleRate, std::move(input), opened);
            result = startResultOf(opened, m_input != nullptr);
        }
        // Posted before any of its samples, so the owner hears of the start first.
        QMetaObject::invokeMethod(
            this,
            [this, generation, result] {
                if (generation == m_generation)
                    Q_EMIT started(result);
            },
            Qt::QueuedConnection);
    });
}

void QtMicrophone::stop()
{
    ++m_generation;
    if (!m_thread.isRunning())
        return;
    // Hands over the samples still buffered, then stops: the ones already on their way
    // first, then those the input gives as it closes.
    QByteArray last;
    // Blocking keeps the reference to `last` valid and waits for an opening still in progress.
    // Called from m_thread itself, it would deadlock.
    QMetaObject::invokeMethod(
        m_context,
        [this, &last] {
            m_closing = true;
            m_input.reset();
            m_closing = false;
            last = std::move(m_last);
            m_last.clear();
        },
        Qt::BlockingQueuedConnection);
    // Delivers the queued samples now, ahead of `last`. They carry no generation check, so left in
    // the queue they would arrive after stop() had returned, possibly mixed into the next
    // recording.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    if (!last.isEmpty())
        Q_EMIT samples(last);
}

} // namespace velta
