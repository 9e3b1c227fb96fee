#include "platform/log.h"

#include <gtest/gtest.h>

#include <string>

using namespace velta;

// Outside text in a log line is one quoted token: nothing in it can end the line, close
// the quotes or pass for another line.
TEST(LogText, OutsideTextIsQuotedWithEveryLineBreakAndControlEscaped)
{
    struct Case {
        QString text;
        QString logged;
    };
    const Case cases[] = {
        {QStringLiteral("Canción"), QStringLiteral("\"Canción\"")},
        {QStringLiteral("a\nvelta.stall: main thread stalled"), QStringLiteral("\"a\\nvelta.stall: main thread stalled\"")},
        {QStringLiteral("a\r\tb"), QStringLiteral("\"a\\r\\tb\"")},
        {QStringLiteral("say \"hi\" \\ bye"), QStringLiteral("\"say \\\"hi\\\" \\\\ bye\"")},
        {QString(QChar(0)) + QChar(0x1b) + QChar(0x7f) + QChar(0x85), QStringLiteral("\"\\u0000\\u001b\\u007f\\u0085\"")},
        {QString(QChar(0x2028)) + QChar(0x2029), QStringLiteral("\"\\u2028\\u2029\"")},
        {QString(), QStringLiteral("\"\"")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(logText(c.text), c.logged);
    }
    EXPECT_EQ(logText(std::string("t\xc3\xadtulo\n")), QStringLiteral("\"título\\n\""));
}
