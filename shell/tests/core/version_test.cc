/*
 * Pins kAppVersion to a literal, so changing it fails here until both agree.
 */
#include "korvel/version.h"

#include <gtest/gtest.h>

TEST(Version, IsTheShippedVersion) { EXPECT_EQ(korvel::kAppVersion, "0.1.36"); }
