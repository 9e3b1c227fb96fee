#include "qt_messages.h"

#include <QGuiApplication>
#include <QList>
#include <QMutex>
#include <QtGlobal>

#include <atomic>

#include <gtest/gtest.h>

namespace velta::test {

// Counts the message against the first live expectation it matches.
bool takeExpected(const QString &message);

namespace {

QtMessageHandler g_previous = nullptr;
std::atomic<bool> g_outside{false};
QMutex g_mutex;
QList<ExpectedQtWarning *> g_expected;

// Qt's offscreen platform, on which most tests run, says so when asked for something a
// screen-less window cannot do (raising it, shaping it, size hints for a window manager).
// Those windows work as tested either way, and the messages are Qt's, not ours.
bool isOffscreenNotice(const QString &message)
{
    static const QStringList notices{
        QStringLiteral("This plugin does not support raise()"),
        QStringLiteral("This plugin does not support setting window masks"),
        QStringLiteral("This plugin does not support propagateSizeHints()"),
    };
    return QGuiApplication::platformName() == QStringLiteral("offscreen") && notices.contains(message);
}

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (g_previous)
        g_previous(type, context, message);
    if ((type != QtWarningMsg && type != QtCriticalMsg) || isOffscreenNotice(message) || takeExpected(message))
        return;
    if (::testing::UnitTest::GetInstance()->current_test_info() == nullptr)
        g_outside = true;
    ADD_FAILURE() << "Qt " << (type == QtWarningMsg ? "warning" : "critical") << ": " << qPrintable(message);
}

} // namespace

bool takeExpected(const QString &message)
{
    QMutexLocker lock(&g_mutex);
    for (ExpectedQtWarning *expected : std::as_const(g_expected)) {
        if (message.contains(expected->m_text)) {
            ++expected->m_count;
            return true;
        }
    }
    return false;
}

void failOnQtWarnings()
{
    g_previous = qInstallMessageHandler(handler);
}

bool hadWarningOutsideTests()
{
    return g_outside;
}

ExpectedQtWarning::ExpectedQtWarning(QString text, Presence presence)
    : m_text(std::move(text))
    , m_presence(presence)
{
    QMutexLocker lock(&g_mutex);
    g_expected.append(this);
}

ExpectedQtWarning::~ExpectedQtWarning()
{
    {
        QMutexLocker lock(&g_mutex);
        g_expected.removeOne(this);
    }
    if (m_presence == Presence::Required && m_count == 0)
        ADD_FAILURE() << "the expected Qt warning never came: " << qPrintable(m_text);
}

} // namespace velta::test
