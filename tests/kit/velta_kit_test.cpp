/*
 * Pins the version constant to exactly 0.1.0, so changing it means editing this test too.
 */
#include "velta_kit.h"

#include <gtest/gtest.h>

TEST(VeltaKit, VersionText) {
    EXPECT_EQ(velta::VeltaKit::version, "0.1.0");
}
