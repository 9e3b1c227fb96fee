#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velta {

// What speech recognition made of a recording: the words in spoken order with their
// start in seconds from the beginning of the audio, or the reason there are none.
struct Transcript {
    struct Segment {
        QString text;
        double time = 0;
        bool operator==(const Segment &) const = default;
    };

    QList<Segment> segments;
    // Set when there is no transcript: the Spanish reason.
    std::optional<QString> unavailable;

    static Transcript words(QList<Segment> segments) { return {std::move(segments), std::nullopt}; }
    static Transcript none(const QString &reason) { return {{}, reason}; }
    bool operator==(const Transcript &) const = default;
};

// Offline speech recognition with pocketsphinx and the model of one language. A model
// is a folder named after the locale ("es-ES") holding the acoustic model (the folder
// with `mdef`), a language model (`*.lm.bin`, `*.lm` or `*.lm.gz`) and a dictionary
// (`*.dict`); it is looked for in $XDG_DATA_HOME/velta/asr, then in the system's
// pocketsphinx model folder. Never another language's model.
namespace SpeechTranscriber {

struct Model {
    QString acoustic;
    QString language;
    QString dictionary;
};

inline const QString noModelReason = QStringLiteral("Este ordenador no tiene el modelo de dictado en el dispositivo para español.");
inline const QString failedReason = QStringLiteral("No se pudo transcribir el audio.");

// The folders searched for a locale's model, in order.
QStringList modelFolders(const QString &locale);
std::optional<Model> findModel(const QString &locale);
// Transcribes an audio file of any format. Blocking: call it off the main thread. Past
// `timeLimit` seconds of work it gives up with the failure reason.
Transcript transcribe(const QString &audioPath, const QString &locale, double timeLimit);

} // namespace SpeechTranscriber

} // namespace velta
