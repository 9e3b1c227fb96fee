/*
 * Turns 16 kHz mono samples into words with their start times. A decoder is built for each call,
 * fed the audio in pieces as one utterance, and asked for its segments once the utterance has
 * ended. Failure or a passed deadline gives nullopt, while audio without words gives an empty
 * list.
 */
#include "voice_notes/plugin/voice_plugin.h"

#include <pocketsphinx.h>

#include <algorithm>

namespace velta {

namespace {

constexpr double framesPerSecond = 100; // pocketsphinx's default frame rate
// 1600 samples, a tenth of a second: the deadline is looked at between chunks.
constexpr std::size_t chunkSamples = 16000 / 10;

// Pocketsphinx marks silence and noise as words of their own, and alternative
// pronunciations with "(2)".
QString spokenWord(const char *raw)
{
    QString word = QString::fromUtf8(raw);
    if (word.startsWith(QLatin1Char('<')) || word.startsWith(QLatin1Char('[')) || word == QStringLiteral("(NULL)"))
        return {};
    // "casa(2)" becomes "casa"; a parenthesis in first place is left alone, as cutting there would
    // empty the word.
    const qsizetype paren = word.indexOf(QLatin1Char('('));
    if (paren > 0)
        word.truncate(paren);
    return word;
}

} // namespace

std::optional<QList<Transcript::Segment>> VoicePlugin::recognise(const std::vector<std::int16_t> &audio,
                                                                 const SpeechTranscriber::Model &model,
                                                                 const QDeadlineTimer &deadline)
{
    // Named variables, because the configuration call below takes pointers into their bytes.
    const QByteArray hmm = model.acoustic.toUtf8(), lm = model.language.toUtf8(), dict = model.dictionary.toUtf8();
    cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                                   dict.constData(), "-logfn", "/dev/null", nullptr);
    if (!config)
        return std::nullopt;
    ps_decoder_t *decoder = ps_init(config);
    if (!decoder) {
        cmd_ln_free_r(config);
        return std::nullopt;
    }
    bool ok = ps_start_utt(decoder) >= 0;
    for (std::size_t at = 0; ok && at < audio.size(); at += chunkSamples) {
        if (deadline.hasExpired()) {
            ok = false;
            break;
        }
        const std::size_t n = std::min(chunkSamples, audio.size() - at);
        ok = ps_process_raw(decoder, audio.data() + at, n, FALSE, FALSE) >= 0;
    }
    // ps_end_utt() stands first so that it runs even when `ok` is already false. The deadline is
    // checked again because ending the utterance takes time too.
    ok = ps_end_utt(decoder) >= 0 && ok && !deadline.hasExpired();

    QList<Transcript::Segment> segments;
    if (ok) {
        // ps_seg_next() frees the iterator when it reaches the end, so this loop must not be left
        // early.
        for (ps_seg_t *seg = ps_seg_iter(decoder); seg; seg = ps_seg_next(seg)) {
            const QString word = spokenWord(ps_seg_word(seg));
            if (word.isEmpty())
                continue;
            int start = 0, end = 0;
            ps_seg_frames(seg, &start, &end);
            // Frame 250 starts at 2.5 seconds.
            segments.append({word, start / framesPerSecond});
        }
    }
    ps_free(decoder);
    cmd_ln_free_r(config);
    if (!ok)
        return std::nullopt;
    return segments;
}

} // namespace velta
