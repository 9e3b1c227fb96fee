/*
 * Finds the speech model for a locale and runs a recording through the voice plugin with it.
 * transcribe() starts its time budget first, then looks for the model, loads the codecs, reads the
 * samples and has them recognised, ending at the first step that fails. A missing model has a
 * reason of its own; the later failures share one.
 */
#include "voice_notes/speech_transcriber.h"

#include "voice_notes/voice_codecs.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>

namespace velta::SpeechTranscriber {

namespace {

// The rate recognise() expects; readMono() converts the file's own rate to it.
constexpr int modelRate = 16000;

// The order of the patterns outranks that of the names: "b.lm.bin" is taken before "a.lm" when
// "*.lm.bin" is listed first.
QString firstMatch(const QDir &dir, const QStringList &patterns, const QString &excludeSuffix = {})
{
    for (const QString &pattern : patterns)
        for (const QString &name : dir.entryList({pattern}, QDir::Files, QDir::Name))
            if (excludeSuffix.isEmpty() || !name.endsWith(excludeSuffix))
                return dir.filePath(name);
    return {};
}

std::optional<Model> modelIn(const QString &folder)
{
    const QDir dir(folder);
    if (!dir.exists())
        return std::nullopt;
    Model m;
    // The folder itself wins over its subfolders, and among those the first by name.
    if (QFileInfo::exists(dir.filePath(QStringLiteral("mdef"))))
        m.acoustic = dir.path();
    for (const QString &sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        if (m.acoustic.isEmpty() && QFileInfo::exists(dir.filePath(sub + QStringLiteral("/mdef"))))
            m.acoustic = dir.filePath(sub);
    // A phone language model recognises sounds, not words.
    m.language = firstMatch(dir, {QStringLiteral("*.lm.bin"), QStringLiteral("*.lm"), QStringLiteral("*.lm.gz")},
                            QStringLiteral("-phone.lm.bin"));
    m.dictionary = firstMatch(dir, {QStringLiteral("*.dict")});
    // A model counts only with all three parts, so an incomplete folder lets the search go on to
    // the next.
    if (m.acoustic.isEmpty() || m.language.isEmpty() || m.dictionary.isEmpty())
        return std::nullopt;
    return m;
}

} // namespace

QStringList modelFolders(const QString &locale)
{
    QStringList names{locale};
    if (locale.toLower() != locale)
        names << locale.toLower();
    QStringList roots{QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/velta/asr")};
    for (const QString &data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        roots << data + QStringLiteral("/pocketsphinx/model");
    roots << QStringLiteral("/usr/share/pocketsphinx/model");
    // Keeps the first occurrence, so the order of preference stands.
    roots.removeDuplicates();
    QStringList folders;
    // Both spellings, such as "es-ES" and "es-es", are tried in one root before the next root.
    for (const QString &root : roots)
        for (const QString &name : names)
            folders << root + QLatin1Char('/') + name;
    folders.removeDuplicates();
    return folders;
}

std::optional<Model> findModel(const QString &locale)
{
    for (const QString &folder : modelFolders(locale))
        if (auto model = modelIn(folder))
            return model;
    return std::nullopt;
}

Transcript transcribe(const QString &audioPath, const QString &locale, double timeLimit)
{
    // Clamped because -0.001 seconds would become -1 ms, which QDeadlineTimer takes as never
    // expiring. At zero the deadline has passed from the start.
    const QDeadlineTimer deadline(qint64(std::max(0.0, timeLimit) * 1000));
    const std::optional<Model> model = findModel(locale);
    if (!model)
        return Transcript::none(noModelReason);
    VoiceCodecs *codecs = VoiceCodecs::load();
    if (!codecs)
        return Transcript::none(failedReason);
    const auto audio = codecs->readMono(audioPath, modelRate);
    // readMono() knows nothing of the deadline, so the time it took is only noticed here.
    if (!audio || deadline.hasExpired())
        return Transcript::none(failedReason);
    std::optional<QList<Transcript::Segment>> segments = codecs->recognise(*audio, *model, deadline);
    // An empty list is still a transcript: nothing was said, but recognition worked.
    return segments ? Transcript::words(std::move(*segments)) : Transcript::none(failedReason);
}

} // namespace velta::SpeechTranscriber
