/*
 * Checks that the application's data, cache, documents and downloads paths match the folders of a
 * temporary home.
 */
#include "platform/paths.h"

#include "temp_home.h"

#include <gtest/gtest.h>

using namespace velta;

TEST(Paths, FollowTheUsersXdgFolders)
{
    test::TempHome home;
    EXPECT_EQ(Paths::applicationSupport(), home.dataHome());
    EXPECT_EQ(Paths::caches(), home.cacheHome());
    EXPECT_EQ(Paths::documents(), home.documents());
    EXPECT_EQ(Paths::downloads(), home.downloads());
}
