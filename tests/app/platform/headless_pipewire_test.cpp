#include "headless_pipewire.h"
#include "wait.h"

#include <gtest/gtest.h>

using namespace velta;

// The fixture other audio tests stand on: a private graph whose default sink follows
// what the test sets, and whose runtime folder is the process's only while it lives.
TEST(HeadlessPipeWireTest, SinksAndTheDefaultAreTheTestsAlone)
{
    const QByteArray runtimeBefore = qgetenv("XDG_RUNTIME_DIR");
    {
        test::HeadlessPipeWire pipewire;
        VELTA_REQUIRE_PIPEWIRE(pipewire);
        EXPECT_EQ(qgetenv("XDG_RUNTIME_DIR"), pipewire.runtimeDir().toLocal8Bit());

        EXPECT_GE(pipewire.addNullSink(QStringLiteral("velta-speakers")), 0);
        EXPECT_GE(pipewire.addNullSink(QStringLiteral("velta-headset"),
                                       {{QStringLiteral("device.api"), QStringLiteral("bluez5")},
                                        {QStringLiteral("node.description"), QStringLiteral("Auriculares de Ana")}}),
                  0);
        ASSERT_TRUE(pipewire.setDefaultSink(QStringLiteral("velta-headset")));
        std::optional<QByteArray> info = pipewire.run(QStringLiteral("pw-cli"), {QStringLiteral("info"), QStringLiteral("all")});
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->contains("device.api = \"bluez5\""));
        EXPECT_TRUE(info->contains("node.description = \"Auriculares de Ana\""));

        ASSERT_TRUE(pipewire.removeNode(QStringLiteral("velta-headset")));
        EXPECT_TRUE(test::waitUntil([&] { return pipewire.defaultSink() == QStringLiteral("velta-speakers"); }));
    }
    EXPECT_EQ(qgetenv("XDG_RUNTIME_DIR"), runtimeBefore);
}
