#pragma once

#include "kwin_session.h"

#include <gtest/gtest.h>

namespace velta::test {

// The session this test process runs in (kwin_main.cpp).
extern KWinSession *kwinSession;

} // namespace velta::test

// Skips where kwin cannot run here, saying why.
#define VELTA_REQUIRE_KWIN()                                                                                    \
    do {                                                                                                        \
        if (!velta::test::kwinSession || !velta::test::kwinSession->failure().isEmpty())                        \
            GTEST_SKIP() << "needs a headless kwin with XWayland: "                                             \
                         << (velta::test::kwinSession ? velta::test::kwinSession->failure().toStdString()       \
                                                      : std::string("not started"));                            \
    } while (false)
