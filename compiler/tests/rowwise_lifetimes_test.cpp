// Making tensors resident and ending resident storage.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mirel/append/live.hpp"
#include "mirel/memory.hpp"
#include "mirel/rowwise/indexed.hpp"
#include "mirel/rowwise/row_shards.hpp"
#include "rowwise_test_support.hpp"
#include "support/builders.hpp"
#include "support/print.hpp"

namespace mirel::rowwise {
namespace {

using test::alias;
using test::home;
using test::is_sound;
using test::schedule_of;
using test::staging;

TEST(RowwiseResident, WidensHomeStorageToTheWholeExecution) {
  Schedule schedule = schedule_of(1, 1, {home(4, 0, 0x80000, 128, 1, 2)});
  ASSERT_TRUE(make_tensors_resident(schedule, {TensorId{4}}).has_value());
  EXPECT_EQ(schedule.allocations, (std::vector<Allocation>{home(4, 0, 0x80000, 128)}));
  EXPECT_TRUE(is_sound(schedule));
}

TEST(RowwiseResident, WidensOnlyHomeAllocationsFromTheStartOn) {
  // Tensor 3's staging copy and the alias of it keep their ranges; duplicates have no effect.
  Schedule schedule = schedule_of(
      2, 3,
      {home(1, 0, 0x3000, 64, 0, 1), home(3, 1, 0x2000, 64, 1, 3), staging(3, 0, 0x50000, 64, 1),
       alias(5, 3, 1, 0x2000, 32, 2, 3), home(3, 0, 0x1000, 64, 2, 3)});
  const std::vector<TensorId> tensors = {TensorId{3}, TensorId{3}};
  ASSERT_TRUE(make_tensors_resident_since(schedule, 1, tensors).has_value());
  EXPECT_EQ(schedule.allocations,
            (std::vector<Allocation>{home(1, 0, 0x3000, 64, 0, 1), home(3, 1, 0x2000, 64),
                                     staging(3, 0, 0x50000, 64, 1),
                                     alias(5, 3, 1, 0x2000, 32, 2, 3), home(3, 0, 0x1000, 64)}));
}

struct ResidentErrorCase {
  std::string name;
  std::vector<Allocation> allocations;
  std::size_t allocation_start = 0;
  std::vector<TensorId> tensors;
  CompileError error;
};

TEST(RowwiseResident, RejectionsChangeNothingAndReportExactMessages) {
  const std::string forever = std::to_string(LIVE_FOREVER);
  const ResidentErrorCase cases[] = {
      {"start beyond the list",
       {home(1, 0, 0x1000, 64)},
       2,
       {TensorId{1}},
       CompileError::graph("resident allocation start is out of range")},
      {"start at the end finds nothing",
       {home(1, 0, 0x1000, 64)},
       1,
       {TensorId{1}},
       CompileError::graph("cannot retain unknown tensor 1")},
      {"first missing tensor in list order",
       {home(1, 0, 0x1000, 64)},
       0,
       {TensorId{1}, TensorId{9}, TensorId{8}},
       CompileError::graph("cannot retain unknown tensor 9")},
      {"only staging storage",
       {staging(2, 0, 0x50000, 64, 0)},
       0,
       {TensorId{2}},
       CompileError::graph("cannot retain unknown tensor 2")},
      {"a piece before the start",
       {home(7, 0, 0x1000, 64, 1, 2), home(7, 1, 0x1000, 64, 1, 2)},
       1,
       {TensorId{7}},
       CompileError::graph(
           "newly appended tensors must not have allocations before allocation_start")},
      {"bytes another tensor used earlier",
       {home(1, 0, 0x1000, 64, 0, 1), home(2, 0, 0x1000, 64, 1, LIVE_FOREVER)},
       0,
       {TensorId{2}},
       CompileError::memory(
           "cannot make tensor 2 resident on tile 0: tensor 1 uses 0x1000..0x1040 at phases 0..1")},
      {"bytes another tensor uses later, partly",
       {home(1, 3, 0x1000, 64, 0, 1), home(2, 3, 0x1020, 64, 2, 3)},
       0,
       {TensorId{1}},
       CompileError::memory(
           "cannot make tensor 1 resident on tile 3: tensor 2 uses 0x1020..0x1060 at phases 2..3")},
      {"two listed tensors taking turns",
       {home(1, 0, 0x1000, 64, 0, 1), home(2, 0, 0x1000, 64, 1, 2)},
       0,
       {TensorId{1}, TensorId{2}},
       CompileError::memory("cannot make tensor 2 resident on tile 0: tensor 1 uses "
                            "0x1000..0x1040 at phases 0.." +
                            forever)},
      {"a staging buffer of an earlier exchange",
       {staging(5, 0, 0x50000, 64, 0), home(2, 0, 0x50020, 64, 2, 3)},
       0,
       {TensorId{2}},
       CompileError::memory("cannot make tensor 2 resident on tile 0: tensor 5 uses "
                            "0x50000..0x50040 at phases 0..1")},
  };
  for (const ResidentErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = schedule_of(4, 3, c.allocations);
    const Schedule before = schedule;
    const Result<void> result =
        make_tensors_resident_since(schedule, c.allocation_start, c.tensors);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error) << debug_string(result.error());
    EXPECT_EQ(schedule, before);
  }
}

TEST(RowwiseResident, NeighboursAndOtherTilesDoNotConflict) {
  // Touching ranges, the same bytes on another tile, an alias inside the storage and empty
  // allocations never meet the widened storage.
  Schedule schedule = schedule_of(2, 3,
                                  {home(1, 0, 0x1000, 64, 0, 1), home(2, 0, 0x1040, 64, 2, 3),
                                   home(3, 1, 0x1040, 64, 0, 1), alias(4, 2, 0, 0x1040, 32, 2, 3),
                                   home(5, 0, 0x1040, 0, 0, 1), home(6, 0, 0x1040, 64, 1, 1)});
  ASSERT_TRUE(make_tensors_resident(schedule, {TensorId{2}}).has_value());
  EXPECT_EQ(schedule.allocations[1], home(2, 0, 0x1040, 64));
  ASSERT_TRUE(make_tensors_resident(schedule, {}).has_value());
}

TEST(RowwiseEnd, EndsResidentStorageAndResidentViewsInsideIt) {
  // Tensor 2 is an in-place output inside tensor 1's bytes; tensor 3 ended long ago; tensor 4
  // lies beside them.
  Schedule schedule = schedule_of(
      2, 3,
      {home(1, 0, 0x1000, 128, 0, LIVE_FOREVER), home(2, 0, 0x1040, 64, 1, LIVE_FOREVER),
       home(3, 0, 0x1000, 64, 0, 1), home(4, 0, 0x1080, 64), home(1, 1, 0x1000, 64, 0, 2)});
  ASSERT_TRUE(end_tensor_lifetimes(schedule, {TensorId{1}}).has_value());
  EXPECT_EQ(schedule.allocations,
            (std::vector<Allocation>{home(1, 0, 0x1000, 128, 0, 3), home(2, 0, 0x1040, 64, 1, 3),
                                     home(3, 0, 0x1000, 64, 0, 1), home(4, 0, 0x1080, 64),
                                     home(1, 1, 0x1000, 64, 0, 2)}));
}

TEST(RowwiseEnd, TouchingStorageOfListedTensorsMergesIntoOneRegion) {
  // Tensor 3 spans the storage of tensors 1 and 2, which touch.
  Schedule schedule = schedule_of(1, 2,
                                  {home(1, 0, 0x1000, 64, 0, 1), home(2, 0, 0x1040, 64),
                                   home(3, 0, 0x1020, 64, 1, LIVE_FOREVER)});
  schedule.allocations[0].live_until = LIVE_FOREVER;
  ASSERT_TRUE(end_tensor_lifetimes(schedule, {TensorId{1}, TensorId{2}}).has_value());
  for (const Allocation& allocation : schedule.allocations) EXPECT_EQ(allocation.live_until, 2u);
}

TEST(RowwiseEnd, LeavesATensorThatOnlyReusesEndedBytes) {
  Schedule schedule =
      schedule_of(1, 1, {home(1, 0, 0x1000, 64, 0, 1), home(2, 0, 0x1000, 64, 1, LIVE_FOREVER)});
  ASSERT_TRUE(end_tensor_lifetimes(schedule, {TensorId{1}}).has_value());
  EXPECT_EQ(schedule.allocations,
            (std::vector<Allocation>{home(1, 0, 0x1000, 64, 0, 1), home(2, 0, 0x1000, 64, 1)}));
  // The next planner still finds tensor 2's bytes taken.
  const MemoryArena arena = MemoryArena::low(0x1000, 0x1080);
  const auto address = find_free_region_in_arenas(schedule.allocations, 0, 64, 1, LIVE_FOREVER,
                                                  std::span(&arena, 1), 8);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(*address, 0x1040u);
}

TEST(RowwiseEnd, RejectionsChangeNothingAndReportExactMessages) {
  struct Case {
    std::string name;
    std::vector<Allocation> allocations;
    std::vector<TensorId> tensors;
    CompileError error;
  };
  const Case cases[] = {
      {"unknown tensor",
       {home(1, 0, 0x1000, 64)},
       {TensorId{1}, TensorId{9}},
       CompileError::graph("cannot end unknown tensor 9")},
      {"view not yet live",
       {home(1, 0, 0x1000, 64), home(2, 0, 0x1000, 32, 2, LIVE_FOREVER)},
       {TensorId{1}},
       CompileError::graph("tensor cannot end before an alias becomes live")},
      {"own storage not yet live",
       {home(1, 0, 0x1000, 64, 5, LIVE_FOREVER)},
       {TensorId{1}},
       CompileError::graph("tensor cannot end before an alias becomes live")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = schedule_of(1, 2, c.allocations);
    const Schedule before = schedule;
    const Result<void> result = end_tensor_lifetimes(schedule, c.tensors);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error) << debug_string(result.error());
    EXPECT_EQ(schedule, before);
  }
}

// Tensor numbers far apart (a caller's own numbering) end exactly the listed tensors.
TEST(RowwiseEnd, EndsTensorsWithFarApartNumbers) {
  constexpr std::size_t FAR = std::size_t{1} << 40;
  Schedule schedule = schedule_of(1, 2,
                                  {home(1, 0, 0x1000, 64), home(FAR, 0, 0x2000, 64),
                                   home(FAR + 1, 0, 0x3000, 64), home(2 * FAR, 0, 0x4000, 64)});
  ASSERT_TRUE(end_tensor_lifetimes(schedule, {TensorId{2 * FAR}, TensorId{1}}).has_value());
  EXPECT_EQ(
      schedule.allocations,
      (std::vector<Allocation>{home(1, 0, 0x1000, 64, 0, 2), home(FAR, 0, 0x2000, 64),
                               home(FAR + 1, 0, 0x3000, 64), home(2 * FAR, 0, 0x4000, 64, 0, 2)}));
  EXPECT_EQ(end_tensor_lifetimes(schedule, {TensorId{FAR + 2}}).error(),
            CompileError::graph("cannot end unknown tensor 1099511627778"));
}

TEST(RowwiseEnd, ATensorWithOnlyFiniteStorageIsKnownAndUnchanged) {
  Schedule schedule = schedule_of(1, 2, {home(1, 0, 0x1000, 64, 0, 1)});
  const Schedule before = schedule;
  ASSERT_TRUE(end_tensor_lifetimes(schedule, {TensorId{1}}).has_value());
  EXPECT_EQ(schedule, before);
}

// A schedule grown step by step ends the same storage, with the same errors, whether each step
// reads the whole list or the index of live storage kept since the last step.
TEST(RowwiseEnd, KeepingTheLiveStorageBetweenStepsEndsTheSameStorage) {
  struct Step {
    std::vector<Allocation> appended;
    std::vector<TensorId> ended;
  };
  const std::vector<Step> steps = {
      // Tensor 2 is an in-place output inside tensor 1; tensor 3 has only finite storage.
      {{home(1, 0, 0x1000, 128), home(2, 0, 0x1040, 64, 1, LIVE_FOREVER),
        home(3, 1, 0x1000, 64, 0, 1), staging(1, 1, 0x2000, 128, 0)},
       {TensorId{1}}},
      {{home(4, 0, 0x1000, 64, 2, LIVE_FOREVER), home(5, 1, 0x1000, 0, 2, LIVE_FOREVER)},
       {TensorId{3}}},                   // only finite storage: known, nothing ends
      {{}, {TensorId{4}, TensorId{9}}},  // unknown tensor
      // Ends 5 inside 6; tensor 1 ended before.
      {{home(6, 1, 0x1000, 64, 3, LIVE_FOREVER)}, {TensorId{6}, TensorId{4}, TensorId{1}}},
      {{home(7, 0, 0x3000, 64, 9, LIVE_FOREVER)}, {TensorId{7}}},  // not live yet
      {{}, {}},
  };
  Schedule whole = schedule_of(2, 2, {});
  Schedule kept = whole;
  append::LiveIndex live;
  for (std::size_t index = 0; index < steps.size(); ++index) {
    SCOPED_TRACE(index);
    for (Schedule* schedule : {&whole, &kept}) {
      schedule->phases.push_back(test::compute_phase(index + 2));
      schedule->allocations.insert(schedule->allocations.end(), steps[index].appended.begin(),
                                   steps[index].appended.end());
    }
    const Result<void> expected = end_tensor_lifetimes(whole, steps[index].ended);
    const Result<void> actual = detail::end_tensor_lifetimes(kept, steps[index].ended, live);
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(kept, whole);
  }
  EXPECT_EQ(whole.allocations[0].live_until, 3U);  // tensor 1 ended at the first step
  EXPECT_EQ(whole.allocations[5].live_until, 6U);  // tensor 5 ended with tensor 6's storage
}

// Planners that read the live storage from an index kept between steps find the same storage, in
// the same order, and the same largest tensor as a pass over the whole list: while steps append
// storage, end lifetimes, and lengthen lifetimes of storage appended since the last update.
TEST(RowwiseLive, AnIndexKeptBetweenStepsFindsTheSameLiveStorage) {
  struct Step {
    std::vector<Allocation> appended;
    // (position, new end of life)
    std::vector<std::pair<std::size_t, std::size_t>> lifetimes;
    // The schedule's end after the step, where the index is brought up to date.
    std::size_t phase = 0;
  };
  const std::vector<Step> steps = {
      {{home(1, 0, 0x1000, 64), home(2, 0, 0x2000, 64, 0, 2), staging(3, 1, 0x3000, 32, 1)}, {}, 0},
      // Ends tensor 1; lengthens tensor 4, appended in the same step; tensor 9 is empty.
      {{home(4, 1, 0x1000, 64, 2, 3), home(9, 1, 0x2000, 0, 2, LIVE_FOREVER)}, {{0, 3}, {3, 6}}, 2},
      // Ends tensor 4 before its lengthened end.
      {{home(5, 0, 0x1000, 64, 4, 5)}, {{3, 4}}, 4},
      {{}, {}, 6},
  };
  const auto expect_same = [](std::span<const Allocation> allocations, std::size_t phase,
                              const append::LiveIndex& index) {
    const append::LiveAllocations expected = append::allocations_live_after(allocations, phase);
    const append::LiveAllocations actual =
        append::allocations_live_after(allocations, phase, &index);
    EXPECT_EQ(actual.allocations, expected.allocations) << phase;
    EXPECT_EQ(actual.largest_tensor, expected.largest_tensor) << phase;
  };
  std::vector<Allocation> allocations;
  append::LiveIndex index;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    SCOPED_TRACE(s);
    allocations.insert(allocations.end(), steps[s].appended.begin(), steps[s].appended.end());
    for (const auto& [position, live_until] : steps[s].lifetimes) {
      allocations[position].live_until = live_until;
    }
    for (std::size_t phase = steps[s].phase; phase < steps[s].phase + 4; ++phase) {
      expect_same(allocations, phase, index);
    }
    index.update(allocations, steps[s].phase);
    EXPECT_TRUE(index.covers(allocations, steps[s].phase));
    expect_same(allocations, steps[s].phase, index);
  }
  // A phase before the last update's, or a list that shrank, is read whole.
  EXPECT_FALSE(index.covers(allocations, 5));
  expect_same(allocations, 0, index);
  allocations.pop_back();
  EXPECT_FALSE(index.covers(allocations, 6));
  expect_same(allocations, 6, index);
  index.update(allocations, 6);
  expect_same(allocations, 6, index);
}

// A read of ended storage is found the same way whether the check first looks at the storage
// live after a phase, at any other part of the list, or only at the whole list.
TEST(RowwiseEndedRead, LookingAtALiveSubsetFirstFindsTheSameRead) {
  // Tensor 1 ended at phase 3 on tile 0; tensor 2 stays live on tile 1; tensor 3 is empty but
  // live on tile 2; tensor 4 ended on tile 3 and lives again there from phase 4.
  const std::vector<Allocation> allocations = {home(1, 0, 0x1000, 64, 0, 3), home(2, 1, 0x1000, 64),
                                               home(3, 2, 0x1000, 0), home(4, 3, 0x1000, 64, 0, 2),
                                               home(4, 3, 0x2000, 64, 4, LIVE_FOREVER)};
  const append::LiveAllocations live = append::allocations_live_after(allocations, 3);
  EXPECT_EQ(live.largest_tensor, 4U);
  EXPECT_EQ(live.allocations,
            (std::vector<Allocation>{allocations[1], allocations[2], allocations[4]}));

  using Reads = std::vector<append::ShardRead>;
  const std::vector<std::pair<Reads, std::optional<std::size_t>>> cases = {
      {{{TensorId{2}, 1, 4}, {TensorId{3}, 2, 4}, {TensorId{4}, 3, 5}}, std::nullopt},
      {{{TensorId{2}, 1, 4}, {TensorId{1}, 0, 4}}, 1},
      {{{TensorId{9}, 0, 4}, {TensorId{2}, 1, 4}}, std::nullopt},  // never stored: accepted
      {{{TensorId{4}, 3, 3}, {TensorId{1}, 0, 1}}, 0},
  };
  const std::vector<std::vector<Allocation>> subsets = {
      {}, live.allocations, {allocations[4]}, allocations};
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const auto& [reads, expected] = cases[c];
    EXPECT_EQ(append::first_read_of_ended_storage(allocations, reads), expected) << c;
    for (std::size_t s = 0; s < subsets.size(); ++s) {
      EXPECT_EQ(append::first_read_of_ended_storage(allocations, subsets[s], reads), expected)
          << c << " " << s;
    }
  }
}

}  // namespace
}  // namespace mirel::rowwise
