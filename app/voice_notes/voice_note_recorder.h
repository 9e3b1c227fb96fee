#pragma once

#include "platform/continuous_clock.h"
#include "platform/microphone.h"
#include "voice_notes/speech_transcriber.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QThread;
class QTimer;

namespace velta {

class AacFileWriter;

// Voice notes: one press records from the microphone, a second stops; the audio then
// goes to Documents/Velta/Notas, is transcribed on this computer in Spanish and gets a
// Markdown note beside it with the date, a link to the audio, the marked quotes and the
// transcript. Nothing leaves the machine.
//
// Main thread only. Encoding, moving, transcribing and writing run on a worker thread
// of the recorder's; `phase` is the way to follow them.
class VoiceNoteRecorder : public QObject {
    Q_OBJECT
public:
    enum class Phase { idle, recording, transcribing, failed };

    static constexpr int sampleRate = 44100;
    static constexpr double meterInterval = 0.1;
    static constexpr double levelFloor = -50; // dBFS
    // The seconds of a quote before and after its mark.
    static constexpr double quoteBefore = 12;
    static constexpr double quoteAfter = 1;
    inline static const QString locale = QStringLiteral("es-ES");

    inline static const QString microphoneMessage =
        QStringLiteral("Velta no tiene acceso al micrófono. Conecta uno o actívalo en los ajustes de sonido del escritorio.");
    inline static const QString startMessage = QStringLiteral("No se pudo empezar a grabar.");
    inline static const QString codecsMessage =
        QStringLiteral("Falta el componente de grabación de Velta (libvelta-voice). Vuelve a instalar Velta.");
    inline static const QString soundComponentMessage =
        QStringLiteral("Falta el componente de sonido de Velta (libvelta-media). Vuelve a instalar Velta.");
    inline static const QString saveMessage = QStringLiteral("No se pudo guardar la nota en Documentos/Velta/Notas.");
    // Opens the sentence after saveMessage that names where a recording that could not
    // be saved was kept; the page never cuts that sentence.
    inline static const QString keptMessage = QStringLiteral("La grabación está en ");
    // Shown once a recording cut short by its input (the sound server ended, the microphone
    // was pulled) has been saved with what was captured.
    inline static const QString inputLostMessage =
        QStringLiteral("Se perdió el micrófono o el servidor de sonido; la nota se guardó hasta ese momento.");
    // The transcript's reason when Velta quit before it could transcribe.
    inline static const QString quitReason =
        QStringLiteral("Velta se cerró durante la grabación y no hubo tiempo de transcribirla.");
    // Seconds of transcription a note gets when it is saved at quit.
    static constexpr double quitTranscriptionLimit = 2;

    // Loads what the sound input needs on a worker, so that a recording started soon after
    // does not wait for it on the main thread. The recording libraries are larger and
    // needed only once a recording starts: the first start loads them on a worker.
    static void prepare();
    // Loads the recording libraries on the calling thread, so that the next start begins at
    // once; false when they are missing.
    static bool loadRecordingLibraries();

    // Uses the desktop's default input.
    explicit VoiceNoteRecorder(QObject *parent = nullptr);
    // Records from `microphone` (taken over) and saves under `documents`.
    VoiceNoteRecorder(std::unique_ptr<Microphone> microphone, QString documents, QObject *parent = nullptr);
    ~VoiceNoteRecorder() override;

    Phase phase() const { return m_phase; }
    // The message of the failed phase.
    QString failureMessage() const { return m_failureMessage; }
    // Wall-clock start of the current recording, kept until its note is saved: it names
    // and dates the note, never measures it.
    std::optional<QDateTime> startDate() const { return m_startDate; }
    // Seconds from the start at which a quote was marked, in marking order.
    QList<double> marks() const { return m_marks; }
    // Input level 0…1 for the meter, refreshed every 0.1 s while recording.
    float level() const { return m_level; }
    // The Markdown note saved last.
    std::optional<QString> lastNote() const { return m_lastNote; }
    QString notesFolder() const;
    // The locale of the speech model the notes are transcribed with.
    QString speechLocale() const { return m_locale; }
    // The continuous clock the recorder measures with (the views' recording clock too):
    // a wall clock set forward or back mid-recording moves neither marks nor length.
    ContinuousClock::time_point now() const { return m_now(); }
    // Seconds recorded by `at`; 0 without a recording.
    double elapsed(ContinuousClock::time_point at) const
    {
        return m_startTick ? std::max(0.0, seconds(at - *m_startTick)) : 0.0;
    }

    // The record button: stops a recording, else starts one. Does nothing while a
    // recording is starting or being saved.
    void toggle();
    // Marks that a quote was just said; only while recording.
    void markQuote();
    // Stops and saves a recording in progress; nothing otherwise.
    void stop();
    // At quit: stops and saves a recording in progress, waiting until its audio and its
    // note are on disk (transcription gets a short limit).
    void finishForQuit();

    // "mm:ss" of whole seconds; minutes grow past two digits (100:00).
    static QString clock(double seconds);
    // "yyyy-MM-dd HH.mm" in the machine's time zone.
    static QString fileStamp(const QDateTime &date);
    static QString markdown(const QDateTime &started, const QString &audioName, const Transcript &transcript,
                            const QList<double> &marks);
    // The meter's level for an average power in dBFS.
    static float levelFor(float decibels);

    std::function<void()> onLiveChange;
    // Receives the saved note's name: its file name without extension.
    std::function<void(const QString &)> onSaved;

Q_SIGNALS:
    void phaseChanged();
    void startDateChanged();
    void marksChanged();
    void levelChanged();
    void lastNoteChanged();

protected:
    // Seconds of work allowed to transcription before it gives up: a minute, and two
    // more for each second recorded, so long notes get their time too.
    double m_transcriptionLimit = 60;
    double m_transcriptionLimitPerSecond = 2;
    // The locale of the speech model; only tests choose another.
    QString m_locale = locale;
    std::function<ContinuousClock::time_point()> m_now = &ContinuousClock::now;
    // The wall clock, read once per recording for the note's date and name.
    std::function<QDateTime()> m_date = &QDateTime::currentDateTime;

    Phase m_phase = Phase::idle;
    QString m_failureMessage;

private:
    struct SaveResult;

    void start();
    void begin();
    void microphoneStarted(Microphone::StartResult started);
    void finish(bool quitting);
    void setPhase(Phase phase, const QString &message = {});
    void setStartDate(const std::optional<QDateTime> &date);
    void setMarks(const QList<double> &marks);
    void setLevel(float level);
    void takeSamples(const QByteArray &pcm);
    void meterTick();
    void saved(const SaveResult &result);
    void liveChanged();

    std::unique_ptr<Microphone> m_microphone;
    QString m_documents;
    std::optional<QDateTime> m_startDate;
    std::optional<ContinuousClock::time_point> m_startTick;
    QList<double> m_marks;
    float m_level = 0;
    std::optional<QString> m_lastNote;
    bool m_starting = false;
    // The sound input is being stopped (its teardown may turn the event loop).
    bool m_stopping = false;
    // The input ended on its own during the recording being saved.
    bool m_inputLost = false;

    QTimer *m_meter;
    // The last 0.1 s of input, which the meter averages: samples come in bursts that
    // need not line up with its ticks.
    std::vector<std::int16_t> m_window;
    std::size_t m_windowNext = 0;
    std::size_t m_windowFill = 0;

    // The current recording's file and its writer, which lives on the worker.
    QString m_tempFile;
    std::shared_ptr<AacFileWriter> m_writer;
    std::shared_ptr<AacFileWriter> m_opening; // while the input opens
    QThread *m_worker;
    QObject *m_workerContext;
};

} // namespace velta
