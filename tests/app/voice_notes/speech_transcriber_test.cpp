/*
 * Checks the path from raw samples to a transcript: AacFileWriter encodes an m4a, AudioFileReader
 * decodes it to mono at a requested rate, and SpeechTranscriber turns it into timed segments or a
 * reason for having none. The transcription test passes its input through both the writer and the
 * reader, so a fault in either shows there too. Model lookup is tested apart, on empty files and
 * without any recognition. Each test works in temporary folders of its own.
 */
#include "voice_notes/speech_transcriber.h"

#include "support/fake_microphone.h"
#include "support/speech.h"
#include "temp_home.h"
#include "voice_notes/aac_file_writer.h"
#include "voice_notes/audio_file_reader.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using namespace velta;

namespace {

// Lowercased so the word checks don't depend on the model's capitals. Each segment stays one list
// entry, and contains() compares whole entries, so "want" matches only a segment that is exactly
// that word.
QStringList textOf(const Transcript &t)
{
    QStringList words;
    for (const auto &s : t.segments)
        words << s.text.toLower();
    return words;
}

} // namespace

TEST(AacFileWriter, WritesAudioThatReadsBackAtItsLength)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tone.m4a"));
    AacFileWriter writer;
    ASSERT_TRUE(writer.open(path, 44100)) << writer.error().toStdString();
    const auto tone = test::sine(1.5, 44100, 440, 0.5);
    // In uneven pieces, as the input delivers them.
    for (std::size_t at = 0; at < tone.size(); at += 1000)
        ASSERT_TRUE(writer.write(std::span(tone).subspan(at, std::min<std::size_t>(1000, tone.size() - at))));
    ASSERT_TRUE(writer.finish()) << writer.error().toStdString();

    const auto back = AudioFileReader::readMono(path, 16000);
    ASSERT_TRUE(back);
    // AAC works in blocks of samples, so the length may not come back exact; 0.1 s leaves room for
    // padding.
    EXPECT_NEAR(double(back->size()) / 16000, 1.5, 0.1);
    // Only the middle half is measured, about samples 6000 to 18000 of 24000, so edge effects of
    // the encoding don't shift the level.
    double squares = 0;
    for (std::size_t i = back->size() / 4; i < back->size() * 3 / 4; ++i)
        squares += double((*back)[i]) * (*back)[i];
    // Dividing by 32768 puts 16-bit samples on a scale of 1, where a sine of amplitude 0.5 has an
    // RMS of 0.5/√2, about 0.354.
    const double rms = std::sqrt(squares / double(back->size() / 2)) / 32768;
    EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.03);

    AacFileWriter nowhere;
    EXPECT_FALSE(nowhere.open(dir.filePath(QStringLiteral("missing/folder/x.m4a")), 44100));
    EXPECT_FALSE(nowhere.error().isEmpty());
    EXPECT_FALSE(AudioFileReader::readMono(dir.filePath(QStringLiteral("missing.m4a")), 16000));
}

TEST(SpeechTranscriber, FindsTheSpokenWordsAndWhenTheyWereSaid)
{
    test::TempHome home;
    QTemporaryDir dir;
    const QString wav = test::speak(dir, QStringLiteral("i want to go home now"));
    ASSERT_FALSE(wav.isEmpty()) << "espeak-ng is needed";

    // The speech after two seconds of silence, in a recording as the recorder makes them.
    auto speech = AudioFileReader::readMono(wav, 44100);
    ASSERT_TRUE(speech);
    std::vector<std::int16_t> samples(2 * 44100, 0);
    samples.insert(samples.end(), speech->begin(), speech->end());
    const QString m4a = dir.filePath(QStringLiteral("note.m4a"));
    AacFileWriter writer;
    ASSERT_TRUE(writer.open(m4a, 44100));
    ASSERT_TRUE(writer.write(samples));
    ASSERT_TRUE(writer.finish());

    const Transcript english = SpeechTranscriber::transcribe(m4a, QStringLiteral("en-US"), 60);
    ASSERT_FALSE(english.unavailable) << english.unavailable->toStdString();
    const QStringList words = textOf(english);
    const std::string heard = words.join(QLatin1Char(' ')).toStdString();
    // A small general model on a synthetic voice: these words it gets.
    EXPECT_TRUE(words.contains(QStringLiteral("want"))) << heard;
    EXPECT_TRUE(words.contains(QStringLiteral("go"))) << heard;
    // Must stop the test here: first() below needs a non-empty list.
    ASSERT_FALSE(english.segments.isEmpty());
    // Times count from the start of the file: with two seconds of silence in front, a time counted
    // from the speech itself would be near 0 and fail.
    EXPECT_GE(english.segments.first().time, 1.9) << heard;
    EXPECT_LT(english.segments.first().time, 2.5) << heard;
    for (qsizetype i = 1; i < english.segments.size(); ++i)
        EXPECT_GE(english.segments[i].time, english.segments[i - 1].time) << "in spoken order";

    // Spanish has no model here; the English one never stands in for it.
    EXPECT_EQ(SpeechTranscriber::transcribe(m4a, QStringLiteral("es-ES"), 60),
              Transcript::none(SpeechTranscriber::noModelReason));
    // Out of time, or nothing to read: the failure reason.
    EXPECT_EQ(SpeechTranscriber::transcribe(m4a, QStringLiteral("en-US"), 0), Transcript::none(SpeechTranscriber::failedReason));
    EXPECT_EQ(SpeechTranscriber::transcribe(dir.filePath(QStringLiteral("none.m4a")), QStringLiteral("en-US"), 60),
              Transcript::none(SpeechTranscriber::failedReason));
}

TEST(SpeechTranscriber, TheUsersModelFolderComesFirst)
{
    test::TempHome home;
    const QString mine = home.dataHome() + QStringLiteral("/velta/asr/es-ES");
    EXPECT_EQ(SpeechTranscriber::modelFolders(QStringLiteral("es-ES")).first(), mine);
    // The folder is not made yet: it is listed as a candidate, but yields no model.
    EXPECT_FALSE(SpeechTranscriber::findModel(QStringLiteral("es-ES")));

    // A model folder is found by what it holds.
    ASSERT_TRUE(QDir().mkpath(mine + QStringLiteral("/acoustic")));
    for (const QString &file : {QStringLiteral("/acoustic/mdef"), QStringLiteral("/es.lm.bin"), QStringLiteral("/es-phone.lm.bin"),
                                QStringLiteral("/es.dict")}) {
        // Opening for writing creates the file and leaves it empty, so lookup here rests on names,
        // not contents.
        QFile f(mine + file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const auto model = SpeechTranscriber::findModel(QStringLiteral("es-ES"));
    ASSERT_TRUE(model);
    EXPECT_EQ(model->acoustic, mine + QStringLiteral("/acoustic"));
    // Two files end in .lm.bin; the phone one must not be taken as the language model.
    EXPECT_EQ(model->language, mine + QStringLiteral("/es.lm.bin"));
    EXPECT_EQ(model->dictionary, mine + QStringLiteral("/es.dict"));
}
