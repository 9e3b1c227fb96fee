#pragma once

#include <QString>

namespace velta::test {

// Makes every Qt warning or critical message a failure of the running test (and of the
// program when it comes before or after the tests), so a silently failed D-Bus
// subscription, a bad connect or a painter misuse cannot pass. Other messages keep
// Qt's default handling. Call once in main, before the application object exists.
void failOnQtWarnings();

// Whether a warning came outside any test (at start-up or at exit); main turns it into
// a failed exit status.
bool hadWarningOutsideTests();

// A warning that the test provokes on purpose (a refused value, a failed service): while
// this lives, warnings containing `text` are printed but fail nothing. A required one
// fails the test if it never came.
class ExpectedQtWarning {
public:
    enum class Presence { Required, Allowed };
    explicit ExpectedQtWarning(QString text, Presence presence = Presence::Required);
    ~ExpectedQtWarning();
    ExpectedQtWarning(const ExpectedQtWarning &) = delete;
    ExpectedQtWarning &operator=(const ExpectedQtWarning &) = delete;

    int count() const { return m_count; }

private:
    friend bool takeExpected(const QString &message);
    QString m_text;
    Presence m_presence;
    int m_count = 0;
};

} // namespace velta::test
