/*
 * Checks that ZorMemoryTrackerIsValid accepts a null pointer.
 */
#include <gtest/gtest.h>

#include "ZorMemoryTracker.h"

TEST(Skeleton, TrackerOffByDefault) { EXPECT_TRUE(ZorMemoryTrackerIsValid(nullptr)); }
