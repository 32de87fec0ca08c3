#pragma once

// The one check that a schedule is sound, for any test that builds or plans one.

#include <gtest/gtest.h>

#include "mirel/schedule.hpp"

namespace mirel::test {

// Success when the schedule's allocations validate, the memory verifier replays it without a
// fault, and it lowers onto the vantor card: one lowered exchange per exchange phase and one
// program per tile. Otherwise a failure that names the first stage that failed and its error.
// Use as `EXPECT_TRUE(is_sound(schedule))`.
::testing::AssertionResult is_sound(const Schedule& schedule);

}  // namespace mirel::test
