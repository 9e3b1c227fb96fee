#pragma once

#include "sway_session.h"

#include <gtest/gtest.h>

namespace velta::test {

// The session this test process runs in (wayland_main.cpp).
extern SwaySession *swaySession;

} // namespace velta::test

// Skips where sway cannot run here, saying why.
#define VELTA_REQUIRE_SWAY()                                                                                    \
    do {                                                                                                        \
        if (!velta::test::swaySession || !velta::test::swaySession->failure().isEmpty())                        \
            GTEST_SKIP() << "needs a headless sway with XWayland: "                                             \
                         << (velta::test::swaySession ? velta::test::swaySession->failure().toStdString()       \
                                                      : std::string("not started"));                            \
    } while (false)
