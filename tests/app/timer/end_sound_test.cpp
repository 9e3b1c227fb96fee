#include "timer/end_sound.h"

#include "headless_pipewire.h"
#include "qt_messages.h"
#include "wait.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velta;

namespace {

// The playing streams of this process in the sound server's graph.
int streamsOfThisProcess(const test::HeadlessPipeWire &pipewire)
{
    const std::optional<QByteArray> dump = pipewire.run(QStringLiteral("pw-dump"), {});
    if (!dump)
        return 0;
    const QString pid = QString::number(QCoreApplication::applicationPid());
    int streams = 0;
    for (const QJsonValue &object : QJsonDocument::fromJson(*dump).array()) {
        const QJsonObject props = object[QStringLiteral("info")][QStringLiteral("props")].toObject();
        const QJsonValue process = props[QStringLiteral("application.process.id")];
        if (props[QStringLiteral("media.class")].toString() == QStringLiteral("Stream/Output/Audio") &&
            (process.toString() == pid || process.toVariant().toString() == pid))
            ++streams;
    }
    return streams;
}

} // namespace

// The chime's libraries load on a worker at the first chime: a chime asked for before they
// are there still plays, on the desktop's default output.
TEST(EndSound, TheFirstChimePlaysOnTheDefaultOutputOnceItsLibrariesHaveLoaded)
{
    // The chime's stream outlives this test's sound server, which says so as it goes.
    test::ExpectedQtWarning serverGone(QStringLiteral("Stream error"), test::ExpectedQtWarning::Presence::Allowed);
    test::HeadlessPipeWire pipewire(test::HeadlessPipeWire::Pulse::On);
    VELTA_REQUIRE_PIPEWIRE(pipewire);
    ASSERT_GE(pipewire.addNullSink(QStringLiteral("altavoces")), 0);
    ASSERT_TRUE(pipewire.setDefaultSink(QStringLiteral("altavoces")));
    ASSERT_EQ(streamsOfThisProcess(pipewire), 0);

    EndSound::play();
    EXPECT_TRUE(test::waitUntil([&] { return streamsOfThisProcess(pipewire) > 0; }, 15000))
        << "no stream of this process reached the sound server";
}
