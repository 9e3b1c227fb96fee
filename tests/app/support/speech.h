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

} // namespace velta::test
