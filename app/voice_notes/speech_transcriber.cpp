#include "voice_notes/speech_transcriber.h"

#include "voice_notes/audio_file_reader.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <pocketsphinx.h>

#include <algorithm>

namespace velta::SpeechTranscriber {

namespace {

constexpr int modelRate = 16000;
constexpr double framesPerSecond = 100; // pocketsphinx's default frame rate
constexpr int chunk = modelRate / 10;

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
    if (QFileInfo::exists(dir.filePath(QStringLiteral("mdef"))))
        m.acoustic = dir.path();
    for (const QString &sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        if (m.acoustic.isEmpty() && QFileInfo::exists(dir.filePath(sub + QStringLiteral("/mdef"))))
            m.acoustic = dir.filePath(sub);
    // A phone language model recognises sounds, not words.
    m.language = firstMatch(dir, {QStringLiteral("*.lm.bin"), QStringLiteral("*.lm"), QStringLiteral("*.lm.gz")},
                            QStringLiteral("-phone.lm.bin"));
    m.dictionary = firstMatch(dir, {QStringLiteral("*.dict")});
    if (m.acoustic.isEmpty() || m.language.isEmpty() || m.dictionary.isEmpty())
        return std::nullopt;
    return m;
}

// Pocketsphinx marks silence and noise as words of their own, and alternative
// pronunciations with "(2)".
QString spokenWord(const char *raw)
{
    QString word = QString::fromUtf8(raw);
    if (word.startsWith(QLatin1Char('<')) || word.startsWith(QLatin1Char('[')) || word == QStringLiteral("(NULL)"))
        return {};
    const qsizetype paren = word.indexOf(QLatin1Char('('));
    if (paren > 0)
        word.truncate(paren);
    return word;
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
    roots.removeDuplicates();
    QStringList folders;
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
    const QDeadlineTimer deadline(qint64(std::max(0.0, timeLimit) * 1000));
    const std::optional<Model> model = findModel(locale);
    if (!model)
        return Transcript::none(noModelReason);
    const auto audio = AudioFileReader::readMono(audioPath, modelRate);
    if (!audio || deadline.hasExpired())
        return Transcript::none(failedReason);

    const QByteArray hmm = model->acoustic.toUtf8(), lm = model->language.toUtf8(), dict = model->dictionary.toUtf8();
    cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                                   dict.constData(), "-logfn", "/dev/null", nullptr);
    if (!config)
        return Transcript::none(failedReason);
    ps_decoder_t *decoder = ps_init(config);
    if (!decoder) {
        cmd_ln_free_r(config);
        return Transcript::none(failedReason);
    }
    bool ok = ps_start_utt(decoder) >= 0;
    for (std::size_t at = 0; ok && at < audio->size(); at += chunk) {
        if (deadline.hasExpired()) {
            ok = false;
            break;
        }
        const std::size_t n = std::min<std::size_t>(chunk, audio->size() - at);
        ok = ps_process_raw(decoder, audio->data() + at, n, FALSE, FALSE) >= 0;
    }
    ok = ps_end_utt(decoder) >= 0 && ok && !deadline.hasExpired();

    QList<Transcript::Segment> segments;
    if (ok) {
        for (ps_seg_t *seg = ps_seg_iter(decoder); seg; seg = ps_seg_next(seg)) {
            const QString word = spokenWord(ps_seg_word(seg));
            if (word.isEmpty())
                continue;
            int start = 0, end = 0;
            ps_seg_frames(seg, &start, &end);
            segments.append({word, start / framesPerSecond});
        }
    }
    ps_free(decoder);
    cmd_ln_free_r(config);
    return ok ? Transcript::words(segments) : Transcript::none(failedReason);
}

} // namespace velta::SpeechTranscriber
