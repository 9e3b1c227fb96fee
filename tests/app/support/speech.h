#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace velta::test {

// English speech made by espeak-ng, as a WAV file in `dir`; empty when it cannot be made.
inline QString speak(const QTemporaryDir &dir, const QString &words)
{
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    QProcess espeak;
    espeak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-s"),
                                               QStringLiteral("130"), QStringLiteral("-w"), wav, words});
    return espeak.waitForFinished(30000) && espeak.exitCode() == 0 ? wav : QString();
}

// The duration ffprobe reads from an AAC file; negative when it cannot read one.
inline double probedDuration(const QString &path)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                            QStringLiteral("format=duration:stream=codec_name"), QStringLiteral("-of"),
                                            QStringLiteral("default=noprint_wrappers=1"), path});
    if (!probe.waitForFinished(20000) || probe.exitCode() != 0)
        return -1;
    const QString out = QString::fromUtf8(probe.readAllStandardOutput());
    if (!out.contains(QStringLiteral("codec_name=aac")))
        return -1;
    const qsizetype at = out.indexOf(QStringLiteral("duration="));
    return at < 0 ? -1 : out.mid(at + 9).section(QLatin1Char('\n'), 0, 0).toDouble();
}

} // namespace velta::test
