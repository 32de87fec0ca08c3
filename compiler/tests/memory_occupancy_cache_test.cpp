#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "mirel/memory.hpp"
#include "support/builders.hpp"
#include "support/print.hpp"

namespace mirel {
namespace {

// Home storage of tensor `tile` on that tile, live in phase 0 unless given a live range.
Allocation on_tile(std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                   std::size_t live_from = 0, std::size_t live_until = 1) {
  return test::home(tile, tile, address, size, live_from, live_until);
}

Schedule schedule_of(std::uint16_t tile_count, std::vector<Allocation> allocations) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  schedule.allocations = std::move(allocations);
  return schedule;
}

// What a query must return: every allocation at any time, computed from scratch.
std::vector<OccupancyList> from_scratch(const Schedule& schedule, std::uint32_t base,
                                        std::uint32_t limit) {
  return occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, 0, LIVE_FOREVER,
                                    base, limit);
}

constexpr std::uint32_t BASE = 0x1000;
constexpr std::uint32_t LIMIT = 0x2000;

TEST(OccupiedAll, UnionOverAllPhasesClippedAndMerged) {
  const Schedule schedule = schedule_of(
      3, {
             on_tile(0, 0x1100, 0x40, 0, 1),
             on_tile(0, 0x1140, 0x40, 5, 9),                        // touches the first: merged
             on_tile(0, 0x1120, 0x10, 2, 3),                        // inside the first
             on_tile(1, 0x0F00, 0x200, 0, LIVE_FOREVER),            // clipped to the base
             on_tile(1, 0x1F80, 0x100, 0, 1),                       // clipped to the limit
             on_tile(1, 0x3000, 0x100, 0, 1),                       // outside the window
             on_tile(2, 0x1500, 0x10, 0, 0),                        // ends before phase 0: skipped
             on_tile(2, 0x1600, 0x10, LIVE_FOREVER, LIVE_FOREVER),  // never starts: skipped
             on_tile(2, 0x1700, 0, 0, 1),                           // empty
             on_tile(2, 0xFFFFFF00, 0x200, 0, 1),  // end saturates; outside the window
             on_tile(7, 0x1100, 0x10, 0, 1),       // tile beyond the schedule: ignored
             on_tile(2, 0x1800, 0x20, 3, 3),       // empty live range still occupies
         });
  const MemoryPolicy policy = MemoryPolicy::contiguous(BASE, LIMIT);
  const std::vector<OccupancyList> occupied =
      MemoryPolicy::occupied_all(policy, schedule, BASE, LIMIT);
  EXPECT_EQ(occupied,
            (std::vector<OccupancyList>{
                {{0x1100, 0x1180}}, {{0x1000, 0x1100}, {0x1F80, 0x2000}}, {{0x1800, 0x1820}}}));
  const auto entry = policy.allocation_occupancy.entry();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(schedule.identity.is(entry->schedule));
  EXPECT_EQ(entry->allocation_count, schedule.allocations.size());
  EXPECT_EQ(entry->tile_count, 3);
  EXPECT_EQ(entry->base, BASE);
  EXPECT_EQ(entry->limit, LIMIT);
  EXPECT_EQ(entry->occupied, occupied);
  EXPECT_EQ(entry->last_folded, schedule.allocations.back());
}

TEST(OccupiedAll, EmptyWindowsAndTilelessSchedules) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(BASE, LIMIT);
  const Schedule schedule = schedule_of(2, {on_tile(0, 0x1000, 0x100), on_tile(1, 0x1800, 0x80)});
  EXPECT_EQ(MemoryPolicy::occupied_all(policy, schedule, 0x1800, 0x1800),
            std::vector<OccupancyList>(2));
  EXPECT_EQ(MemoryPolicy::occupied_all(policy, schedule, LIMIT, BASE),
            std::vector<OccupancyList>(2));
  const Schedule tileless = schedule_of(0, {on_tile(0, 0x1000, 0x100)});
  EXPECT_EQ(MemoryPolicy::occupied_all(policy, tileless, BASE, LIMIT),
            std::vector<OccupancyList>{});
}

TEST(OccupiedAll, RepeatedQueriesAgreeAndAppendsFoldOnlyTheNewAllocations) {
  Schedule schedule = schedule_of(2, {on_tile(0, 0x1000, 0x100), on_tile(1, 0x1800, 0x80)});
  const MemoryPolicy policy = MemoryPolicy::contiguous(BASE, LIMIT);
  const auto first = MemoryPolicy::occupied_all(policy, schedule, BASE, LIMIT);
  EXPECT_EQ(MemoryPolicy::occupied_all(policy, schedule, BASE, LIMIT), first);

  // Moving an already folded allocation breaks the append-only contract; the cache does not
  // look at it again, which shows that only the appended allocation is folded in.
  schedule.allocations[0].address = 0x1400;
  schedule.allocations.push_back(on_tile(0, 0x1200, 0x40, 3, 4));
  EXPECT_EQ(MemoryPolicy::occupied_all(policy, schedule, BASE, LIMIT),
            (std::vector<OccupancyList>{{{0x1000, 0x1100}, {0x1200, 0x1240}}, {{0x1800, 0x1880}}}));
  EXPECT_EQ(policy.allocation_occupancy.entry()->allocation_count, 3u);
}

// Planners end the lifetimes of storage already folded in; the space stays taken at some time, so
// the entry is kept. Storage that is never live any more takes none, and the entry is rebuilt.
TEST(OccupiedAll, ALifetimeChangeOfTheLastFoldedAllocationKeepsTheEntryWhileItStillTakesSpace) {
  Schedule schedule = schedule_of(2, {on_tile(0, 0x1000, 0x100), on_tile(1, 0x1800, 0x80, 0, 5)});
  const MemoryPolicy policy = MemoryPolicy::contiguous(BASE, LIMIT);
  MemoryPolicy::occupied_all(policy, schedule, BASE, LIMIT);

  // As above, a moved allocation that the cache does not look at again shows it was kept.
  schedule.allocations[0].address = 0x1400;
  schedule.allocations[1].live_until = 2;
  schedule.allocations.push_back(on_tile(0, 0x1200, 0x40, 3, 4));
  EXPECT_EQ(MemoryPolicy::occupied_all(policy, schedule, BASE, LIMIT),
            (std::vector<OccupancyList>{{{0x1000, 0x1100}, {0x1200, 0x1240}}, {{0x1800, 0x1880}}}));

  schedule.allocations[2].live_until = 0;
  schedule.allocations.push_back(on_tile(1, 0x1900, 0x40, 3, 4));
  EXPECT_EQ(MemoryPolicy::occupied_all(policy, schedule, BASE, LIMIT),
            from_scratch(schedule, BASE, LIMIT));
}

TEST(OccupiedAll, ChangedKeyRebuildsTheEntry) {
  Schedule schedule = schedule_of(2, {on_tile(0, 0x1000, 0x100), on_tile(1, 0x1800, 0x80)});
  const MemoryPolicy policy = MemoryPolicy::contiguous(BASE, LIMIT);
  MemoryPolicy::occupied_all(policy, schedule, BASE, LIMIT);

  EXPECT_EQ(MemoryPolicy::occupied_all(policy, schedule, 0x1040, 0x1840),
            (std::vector<OccupancyList>{{{0x1040, 0x1100}}, {{0x1800, 0x1840}}}));
  EXPECT_EQ(policy.allocation_occupancy.entry()->base, 0x1040u);

  schedule.tile_count = 3;
  EXPECT_EQ(MemoryPolicy::occupied_all(policy, schedule, BASE, LIMIT),
            from_scratch(schedule, BASE, LIMIT));
  EXPECT_EQ(policy.allocation_occupancy.entry()->occupied.size(), 3u);
}

// The cache must never hand out an entry made for another schedule value, whatever the
// address of the schedule object.
TEST(OccupiedAll, AnotherScheduleAtTheSameAddressIsNotServedTheOldEntry) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(BASE, LIMIT);
  std::optional<Schedule> slot;
  slot.emplace(schedule_of(2, {on_tile(0, 0x1000, 0x100), on_tile(1, 0x1100, 0x100)}));
  const Schedule* first_address = &*slot;
  MemoryPolicy::occupied_all(policy, *slot, BASE, LIMIT);

  slot.reset();
  slot.emplace(schedule_of(
      2, {on_tile(0, 0x1800, 0x100), on_tile(1, 0x1900, 0x100), on_tile(1, 0x1A00, 0x100)}));
  ASSERT_EQ(&*slot, first_address);
  EXPECT_EQ(MemoryPolicy::occupied_all(policy, *slot, BASE, LIMIT),
            (std::vector<OccupancyList>{{{0x1800, 0x1900}}, {{0x1900, 0x1B00}}}));
}

TEST(OccupiedAll, AReassignedScheduleIsNotServedTheOldEntry) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(BASE, LIMIT);
  const Allocation shared_last = on_tile(1, 0x1F00, 0x10);
  Schedule schedule = schedule_of(2, {on_tile(0, 0x1000, 0x100), shared_last});
  MemoryPolicy::occupied_all(policy, schedule, BASE, LIMIT);

  // Same count and same last allocation: only the identity tells the values apart.
  const Schedule replacement = schedule_of(2, {on_tile(0, 0x1400, 0x100), shared_last});
  schedule = replacement;
  EXPECT_EQ(MemoryPolicy::occupied_all(policy, schedule, BASE, LIMIT),
            (std::vector<OccupancyList>{{{0x1400, 0x1500}}, {{0x1F00, 0x1F10}}}));

  Schedule moved = schedule_of(2, {on_tile(0, 0x1600, 0x100), shared_last});
  schedule = std::move(moved);
  EXPECT_EQ(MemoryPolicy::occupied_all(policy, schedule, BASE, LIMIT),
            (std::vector<OccupancyList>{{{0x1600, 0x1700}}, {{0x1F00, 0x1F10}}}));
}

// A move hands the token over with the contents; the emptied source never matches an entry.
TEST(OccupiedAll, AMovedScheduleKeepsItsEntryAndTheMovedFromOneIsRebuilt) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(BASE, LIMIT);
  Schedule source = schedule_of(2, {on_tile(0, 0x1000, 0x100), on_tile(1, 0x1200, 0x100)});
  const auto expected = MemoryPolicy::occupied_all(policy, source, BASE, LIMIT);
  Schedule target = std::move(source);
  EXPECT_EQ(MemoryPolicy::occupied_all(policy, target, BASE, LIMIT), expected);

  source = schedule_of(2, {on_tile(0, 0x1400, 0x100), on_tile(1, 0x1200, 0x100)});
  source.allocations.push_back(on_tile(1, 0x1600, 0x100));
  EXPECT_EQ(MemoryPolicy::occupied_all(policy, source, BASE, LIMIT),
            from_scratch(source, BASE, LIMIT));
  Schedule emptied = std::move(target);
  target.tile_count = 2;
  target.allocations = {on_tile(0, 0x1100, 0x10), on_tile(1, 0x1200, 0x100)};
  EXPECT_EQ(MemoryPolicy::occupied_all(policy, target, BASE, LIMIT),
            from_scratch(target, BASE, LIMIT));
}

TEST(OccupiedAll, AScheduleThatShrankAndGrewAgainIsRebuilt) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(BASE, LIMIT);
  Schedule schedule = schedule_of(
      2, {on_tile(0, 0x1000, 0x100), on_tile(0, 0x1100, 0x100), on_tile(1, 0x1200, 0x100)});
  MemoryPolicy::occupied_all(policy, schedule, BASE, LIMIT);

  // Back to the same length with different allocations in the folded prefix.
  schedule.allocations.resize(1);
  schedule.allocations.push_back(on_tile(1, 0x1500, 0x100));
  schedule.allocations.push_back(on_tile(1, 0x1700, 0x100));
  EXPECT_EQ(MemoryPolicy::occupied_all(policy, schedule, BASE, LIMIT),
            from_scratch(schedule, BASE, LIMIT));

  // And past it.
  schedule.allocations.resize(2);
  for (std::uint32_t i = 0; i < 4; ++i)
    schedule.allocations.push_back(on_tile(0, 0x1800 + 0x80 * i, 0x40));
  EXPECT_EQ(MemoryPolicy::occupied_all(policy, schedule, BASE, LIMIT),
            from_scratch(schedule, BASE, LIMIT));

  // Shorter than the folded prefix.
  schedule.allocations.resize(1);
  EXPECT_EQ(MemoryPolicy::occupied_all(policy, schedule, BASE, LIMIT),
            from_scratch(schedule, BASE, LIMIT));
  EXPECT_EQ(policy.allocation_occupancy.entry()->allocation_count, 1u);
}

TEST(OccupiedAll, TwoSchedulesAlternatingOnOneCacheEachGetTheirOwn) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(BASE, LIMIT);
  Schedule a = schedule_of(1, {on_tile(0, 0x1000, 0x10)});
  Schedule b = schedule_of(1, {on_tile(0, 0x1800, 0x10)});
  for (std::uint32_t round = 0; round < 4; ++round) {
    a.allocations.push_back(on_tile(0, 0x1100 + 0x20 * round, 0x10));
    b.allocations.push_back(on_tile(0, 0x1900 + 0x20 * round, 0x10));
    EXPECT_EQ(MemoryPolicy::occupied_all(policy, a, BASE, LIMIT), from_scratch(a, BASE, LIMIT));
    EXPECT_EQ(MemoryPolicy::occupied_all(policy, b, BASE, LIMIT), from_scratch(b, BASE, LIMIT));
  }
}

TEST(OccupiedAll, ConcurrentQueriesOnASharedCacheStayCorrect) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(BASE, LIMIT);
  const auto worker = [&policy](std::uint32_t offset, bool& correct) {
    Schedule schedule = schedule_of(4, {});
    correct = true;
    for (std::uint32_t i = 0; i < 200; ++i) {
      schedule.allocations.push_back(
          on_tile(static_cast<std::uint16_t>(i % 4), BASE + offset + 8 * (i % 64), 8, i, i + 1));
      correct = correct && MemoryPolicy::occupied_all(policy, schedule, BASE, LIMIT) ==
                               from_scratch(schedule, BASE, LIMIT);
    }
  };
  bool first = false;
  bool second = false;
  std::thread a(worker, 0, std::ref(first));
  std::thread b(worker, 0x800, std::ref(second));
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace mirel
