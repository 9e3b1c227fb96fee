#include "voice_notes/voice_note_recorder.h"

#include "platform/durable_file.h"
#include "platform/log.h"
#include "platform/microphone.h"
#include "platform/platform.h"
#include "platform/paths.h"
#include "platform/quit_handling.h"
#include "voice_notes/aac_file_writer.h"
#include "voice_notes/voice_codecs.h"
#include "platform/io_pool.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QFile>
#include <QLocale>
#include <QSignalBlocker>
#include <QThread>
#include <QTimer>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <span>
#include <utility>

#include <unistd.h>

namespace velta {

namespace {

constexpr double quoteEpsilon = 1e-9; // marks and segment times are decimals in binary

QString notesFolderUnder(const QString &documents)
{
    return documents + QStringLiteral("/Velta/Notas");
}

// The stamp, or the stamp with " (2)", " (3)"… when a note of that minute exists.
QString freeName(const QDir &folder, const QString &stamp)
{
    QString name = stamp;
    for (int n = 2; folder.exists(name + QStringLiteral(".m4a")) || folder.exists(name + QStringLiteral(".md")); ++n)
        name = QStringLiteral("%1 (%2)").arg(stamp).arg(n);
    return name;
}

// Reads the copied recording back from the disk and walks its top-level boxes: a
// complete file starts with its type box, holds the index ("moov") and the audio
// ("mdat"), and its boxes add up to exactly its size.
bool isCompleteRecording(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    qint64 at = 0;
    bool index = false;
    bool audio = false;
    for (int box = 0; at < size; ++box) {
        if (!file.seek(at))
            return false;
        const QByteArray header = file.read(16);
        if (header.size() < 8)
            return false;
        const auto byte = [&header](int i) { return quint64(quint8(header[i])); };
        quint64 length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        const QByteArray type = header.mid(4, 4);
        if (length == 1) {
            if (header.size() < 16)
                return false;
            length = 0;
            for (int i = 8; i < 16; ++i)
                length = length << 8 | byte(i);
        } else if (length == 0) {
            length = quint64(size - at);
        }
        if (length < 8 || length > quint64(size - at) || (box == 0 && type != "ftyp"))
            return false;
        index = index || type == "moov";
        audio = audio || type == "mdat";
        at += qint64(length);
    }
    return at == size && index && audio;
}

// Moves the finished recording to `audio`. Across file systems it is a copy, and the
// recording goes only once the copy has landed whole and reads back as a complete file.
bool moveRecording(const QString &temp, const QString &audio)
{
    if (::rename(QFile::encodeName(temp).constData(), QFile::encodeName(audio).constData()) == 0)
        return true;
    if (errno != EXDEV) {
        qCWarning(lcApp) << "cannot move the recording to" << audio << std::strerror(errno);
        return false;
    }
    const DurableFile::Result copied = DurableFile::copy(temp, audio);
    if (!copied.ok()) {
        qCWarning(lcApp).noquote() << "cannot copy the recording to" << audio << "-" << copied.message;
        return false;
    }
    if (!isCompleteRecording(audio)) {
        qCWarning(lcApp) << "the copy of the recording at" << audio << "does not read back whole";
        QFile::remove(audio);
        return false;
    }
    QFile::remove(temp);
    return true;
}

QString microphoneFailureMessage(Microphone::StartResult result)
{
    switch (result) {
    case Microphone::StartResult::unavailable:
        return VoiceNoteRecorder::microphoneMessage;
    case Microphone::StartResult::missingComponent:
        return VoiceNoteRecorder::soundComponentMessage;
    case Microphone::StartResult::started:
    case Microphone::StartResult::failed:
        break;
    }
    return VoiceNoteRecorder::startMessage;
}

} // namespace

struct VoiceNoteRecorder::SaveResult {
    bool ok = false;
    QString notePath;
    QString name;
    QString message;
};

VoiceNoteRecorder::VoiceNoteRecorder(QObject *parent)
    : VoiceNoteRecorder(Platform::microphone(), Paths::documents(), parent)
{
}

VoiceNoteRecorder::VoiceNoteRecorder(std::unique_ptr<Microphone> microphone, QString documents, QObject *parent)
    : QObject(parent)
    , m_microphone(std::move(microphone))
    , m_documents(std::move(documents))
    , m_meter(new QTimer(this))
    , m_worker(new QThread(this))
    , m_workerContext(new QObject)
{
    // The worker starts with the first recording: most sessions never record.
    m_worker->setObjectName(QStringLiteral("velta-voice-notes"));
    m_workerContext->moveToThread(m_worker);
    connect(m_worker, &QThread::finished, m_workerContext, &QObject::deleteLater);

    m_meter->setInterval(int(meterInterval * 1000));
    connect(m_meter, &QTimer::timeout, this, &VoiceNoteRecorder::meterTick);
    connect(m_microphone.get(), &Microphone::started, this, &VoiceNoteRecorder::microphoneStarted);
    connect(m_microphone.get(), &Microphone::samples, this, &VoiceNoteRecorder::takeSamples);
    connect(m_microphone.get(), &Microphone::interrupted, this, [this] {
        // The input went away on its own (the sound server ended, the device was pulled):
        // what was captured is saved, and the page says why the recording stopped.
        if (!m_writer || !m_startDate || m_stopping)
            return;
        m_inputLost = true;
        finish(false);
    });
    // A recording in progress when Velta quits (the tray's "Salir", a signal, the session
    // ending) is saved like a stop by the person.
    Platform::atQuit(this, [this] { finishForQuit(); });
}

VoiceNoteRecorder::~VoiceNoteRecorder()
{
    // A recording still running here was not ended by a quit (that saves it): it is
    // dropped, and its temporary file never reaches the notes.
    m_microphone->disconnect(this);
    m_microphone->stop();
    if (m_worker->isRunning()) {
        m_worker->quit();
        m_worker->wait();
    } else {
        delete m_workerContext;
    }
    m_writer.reset();
    if (!m_tempFile.isEmpty() && (m_phase == Phase::recording || m_opening))
        QFile::remove(m_tempFile);
}

QString VoiceNoteRecorder::notesFolder() const
{
    return notesFolderUnder(m_documents);
}

void VoiceNoteRecorder::toggle()
{
    if (m_phase == Phase::recording) {
        stop();
        return;
    }
    if (m_starting || m_phase == Phase::transcribing)
        return;
    start();
}

void VoiceNoteRecorder::prepare()
{
    Platform::prepareMicrophone();
}

bool VoiceNoteRecorder::loadRecordingLibraries()
{
    return VoiceCodecs::load() != nullptr;
}

void VoiceNoteRecorder::start()
{
    m_starting = true;
    if (VoiceCodecs::loadAnswered()) {
        begin();
        return;
    }
    // Kept out of memory until a note is really taken (a look at the page loads nothing of
    // them): the first recording begins once they are in, and the main thread never waits.
    IoPool::shared().start([self = QPointer<VoiceNoteRecorder>(this)]() mutable {
        loadRecordingLibraries();
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app,
                [self = std::move(self)] {
                    if (self)
                        self->begin();
                },
                Qt::QueuedConnection);
    });
}

void VoiceNoteRecorder::begin()
{
    // A recording in progress is private: it is written in a folder only the user can
    // enter (the session's runtime folder, not the shared /tmp).
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString recordings = (runtime.isEmpty() ? QDir::tempPath() + QStringLiteral("/velta-%1").arg(::getuid())
                                                  : runtime + QStringLiteral("/velta")) +
                               QStringLiteral("/grabaciones");
    const bool privateFolder =
        QDir().mkpath(recordings) &&
        QFile::setPermissions(recordings, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // A short name: when the recording cannot be saved, the page names this file, whole.
    do {
        m_tempFile = recordings + QStringLiteral("/velta-%1.m4a").arg(QRandomGenerator::global()->generate(), 8, 16,
                                                                      QLatin1Char('0'));
    } while (QFileInfo::exists(m_tempFile));
    auto writer = std::make_shared<AacFileWriter>();
    if (!privateFolder || !writer->open(m_tempFile, sampleRate)) {
        QFile::remove(m_tempFile);
        m_starting = false;
        setPhase(Phase::failed, writer->error() == AacFileWriter::missingCodecs ? codecsMessage : startMessage);
        return;
    }
    // Opening the input waits on the sound server: the rest comes with its answer.
    m_opening = std::move(writer);
    m_microphone->start(sampleRate);
}

void VoiceNoteRecorder::microphoneStarted(Microphone::StartResult started)
{
    std::shared_ptr<AacFileWriter> writer = std::move(m_opening);
    if (!writer)
        return;
    if (started != Microphone::StartResult::started) {
        writer.reset();
        QFile::remove(m_tempFile);
        m_starting = false;
        setPhase(Phase::failed, microphoneFailureMessage(started));
        return;
    }
    m_writer = std::move(writer);
    Platform::keepQuitWorkBeforeLateLibraries();
    if (!m_worker->isRunning())
        m_worker->start();
    m_window.assign(std::size_t(sampleRate * meterInterval), 0);
    m_windowNext = 0;
    m_windowFill = 0;
    setMarks({});
    m_startTick = m_now();
    setStartDate(m_date());
    m_starting = false;
    setPhase(Phase::recording);
    m_meter->start();
    liveChanged();
}

void VoiceNoteRecorder::takeSamples(const QByteArray &pcm)
{
    if (!m_writer)
        return;
    const auto *samples = reinterpret_cast<const std::int16_t *>(pcm.constData());
    const qsizetype n = pcm.size() / qsizetype(sizeof(std::int16_t));
    for (qsizetype i = 0; i < n; ++i) {
        m_window[m_windowNext] = samples[i];
        m_windowNext = (m_windowNext + 1) % m_window.size();
    }
    m_windowFill = std::min(m_window.size(), m_windowFill + std::size_t(n));
    QMetaObject::invokeMethod(m_workerContext, [writer = m_writer, pcm] {
        writer->write(std::span(reinterpret_cast<const std::int16_t *>(pcm.constData()),
                                std::size_t(pcm.size()) / sizeof(std::int16_t)));
    });
}

void VoiceNoteRecorder::meterTick()
{
    if (!m_writer)
        return;
    float decibels = -160;
    if (m_windowFill > 0) {
        double squares = 0;
        for (std::size_t i = 0; i < m_windowFill; ++i) {
            const double s = m_window[(m_windowNext + m_window.size() - 1 - i) % m_window.size()];
            squares += s * s;
        }
        const double rms = std::sqrt(squares / double(m_windowFill)) / 32768.0;
        if (rms > 0)
            decibels = float(20 * std::log10(rms));
    }
    setLevel(levelFor(decibels));
}

float VoiceNoteRecorder::levelFor(float decibels)
{
    return std::max(0.0f, (decibels - float(levelFloor)) / -float(levelFloor));
}

void VoiceNoteRecorder::markQuote()
{
    if (m_phase != Phase::recording)
        return;
    QList<double> marks = m_marks;
    marks.append(elapsed(m_now()));
    setMarks(marks);
}

void VoiceNoteRecorder::stop()
{
    finish(false);
}

void VoiceNoteRecorder::finishForQuit()
{
    const bool recording = m_writer && m_startDate;
    // A save may already be under way: a recording whose input went away just before.
    if (!recording && m_phase != Phase::transcribing)
        return;
    // Nobody watches any more: no view is told, since redrawing one now could reach a
    // display that is already gone (the session ending under us).
    const QSignalBlocker quiet(this);
    onLiveChange = nullptr;
    onSaved = nullptr;
    if (recording)
        finish(true);
    // The save runs on the worker after everything queued before it; waiting for an
    // empty call behind it means the note is on disk before the process ends.
    QMetaObject::invokeMethod(m_workerContext, [] {}, Qt::BlockingQueuedConnection);
}

void VoiceNoteRecorder::finish(bool quitting)
{
    if (!m_writer || !m_startDate || m_stopping)
        return;
    // Hands over the last samples first. Not from exit(): the sound input's teardown turns
    // an event loop, and what it still holds is a fraction of a second. That loop may bring
    // another stop (the input's own interruption at the same moment): it waits for this one.
    if (!Platform::endingWithoutEventLoop()) {
        m_stopping = true;
        m_microphone->stop();
        m_stopping = false;
    }
    m_meter->stop();
    std::shared_ptr<AacFileWriter> writer = std::move(m_writer);
    setPhase(Phase::transcribing);
    liveChanged();

    const QDateTime started = *m_startDate;
    // At quit the session gives a few seconds: the note is saved with what they allow.
    const double limit = quitting ? quitTranscriptionLimit
                                  : m_transcriptionLimit + m_transcriptionLimitPerSecond * std::max(0.0, elapsed(m_now()));
    QMetaObject::invokeMethod(
        m_workerContext, [this, writer, temp = m_tempFile, folder = notesFolder(), started, marks = m_marks,
                          locale = m_locale, limit, quitting] {
            SaveResult result;
            const QString kept = QLatin1Char(' ') + keptMessage + temp + QLatin1Char('.');
            if (!writer->finish() || !QDir().mkpath(folder)) {
                result.message = saveMessage + kept;
            } else {
                const QDir dir(folder);
                result.name = freeName(dir, fileStamp(started));
                const QString audio = dir.filePath(result.name + QStringLiteral(".m4a"));
                if (!moveRecording(temp, audio)) {
                    result.message = saveMessage + kept;
                } else {
                    Transcript transcript = SpeechTranscriber::transcribe(audio, locale, limit);
                    if (quitting && transcript.unavailable == SpeechTranscriber::failedReason)
                        transcript = Transcript::none(quitReason);
                    const QString notePath = dir.filePath(result.name + QStringLiteral(".md"));
                    const DurableFile::Result written = DurableFile::write(
                        notePath, markdown(started, QFileInfo(audio).fileName(), transcript, marks).toUtf8());
                    if (written.ok()) {
                        result.ok = true;
                        result.notePath = notePath;
                    } else {
                        qCWarning(lcApp).noquote() << "cannot save the note" << notePath << "-" << written.message;
                        result.message = saveMessage + QLatin1Char(' ') + keptMessage + audio + QLatin1Char('.');
                    }
                }
            }
            // The recorder waits for this thread before it goes, so it is still there.
            QMetaObject::invokeMethod(this, [this, result] { saved(result); }, Qt::QueuedConnection);
        });
}

void VoiceNoteRecorder::saved(const SaveResult &result)
{
    m_tempFile.clear();
    const bool inputLost = std::exchange(m_inputLost, false);
    if (!result.ok) {
        setPhase(Phase::failed, result.message);
        liveChanged();
        return;
    }
    if (m_lastNote != result.notePath) {
        m_lastNote = result.notePath;
        Q_EMIT lastNoteChanged();
    }
    setPhase(inputLost ? Phase::failed : Phase::idle, inputLost ? inputLostMessage : QString());
    m_startTick.reset();
    setStartDate(std::nullopt);
    if (onSaved)
        onSaved(result.name);
    liveChanged();
}

QString VoiceNoteRecorder::clock(double seconds)
{
    const long long whole = std::isfinite(seconds) ? std::max(0LL, (long long)std::trunc(seconds)) : 0;
    return QStringLiteral("%1:%2").arg(whole / 60, 2, 10, QLatin1Char('0')).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

QString VoiceNoteRecorder::fileStamp(const QDateTime &date)
{
    return QLocale::c().toString(date.toLocalTime(), QStringLiteral("yyyy-MM-dd HH.mm"));
}

QString VoiceNoteRecorder::markdown(const QDateTime &started, const QString &audioName, const Transcript &transcript,
                                    const QList<double> &marks)
{
    const QLocale spanish(QLocale::Spanish, QLocale::Spain);
    QString text = QStringLiteral("# Nota de voz · ") +
                   spanish.toString(started.toLocalTime(), QStringLiteral("d 'de' MMMM 'de' yyyy, H:mm"));
    text += QStringLiteral("\n\nAudio: [%1](<%1>)\n").arg(audioName);

    if (transcript.unavailable) {
        text += QStringLiteral("\n> Transcripción no disponible: ") + *transcript.unavailable + QLatin1Char('\n');
        if (!marks.isEmpty()) {
            QStringList lines;
            for (double mark : marks)
                lines << QStringLiteral("- ") + clock(mark);
            text += QStringLiteral("\n## Citas marcadas\n\n") + lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
        }
        return text;
    }

    if (!marks.isEmpty()) {
        text += QStringLiteral("\n## Citas\n");
        for (double mark : marks) {
            QStringList words;
            for (const Transcript::Segment &s : transcript.segments)
                if (s.time >= mark - quoteBefore - quoteEpsilon && s.time <= mark + quoteAfter + quoteEpsilon)
                    words << s.text;
            const QString quote = words.isEmpty() ? QStringLiteral("(sin texto reconocido)") : words.join(QLatin1Char(' '));
            text += QStringLiteral("\n> «%1»  \n> — %2\n").arg(quote, clock(mark));
        }
    }
    QStringList all;
    for (const Transcript::Segment &s : transcript.segments)
        all << s.text;
    const QString body = all.join(QLatin1Char(' '));
    text += QStringLiteral("\n## Transcripción\n\n") + (body.isEmpty() ? QStringLiteral("(silencio)") : body) +
            QLatin1Char('\n');
    return text;
}

void VoiceNoteRecorder::setPhase(Phase phase, const QString &message)
{
    if (phase == m_phase && message == m_failureMessage)
        return;
    m_phase = phase;
    m_failureMessage = message;
    Q_EMIT phaseChanged();
}

void VoiceNoteRecorder::setStartDate(const std::optional<QDateTime> &date)
{
    if (date == m_startDate)
        return;
    m_startDate = date;
    Q_EMIT startDateChanged();
}

void VoiceNoteRecorder::setMarks(const QList<double> &marks)
{
    if (marks == m_marks)
        return;
    m_marks = marks;
    Q_EMIT marksChanged();
}

void VoiceNoteRecorder::setLevel(float level)
{
    if (level == m_level)
        return;
    m_level = level;
    Q_EMIT levelChanged();
}

void VoiceNoteRecorder::liveChanged()
{
    if (onLiveChange)
        onLiveChange();
}

} // namespace velta
