/*
 * Exercises the SRAM placement routines: merging per-tile occupancy lists, collecting the
 * intervals live on each tile in a phase span and clipped to a window, finding a free region for a
 * new allocation, inserting into an occupancy list, and spilling across several arenas.
 * Allocations are built with `on_tile`, placed by the function under test, and checked either by
 * returned address or by the exact error text, compared through `debug_string`. For the in-place
 * allocators the tests also check the updated list, or that a failure left it unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mirel/memory.hpp"
#include "support/print.hpp"

namespace mirel {
namespace {

// Every allocation made here is home storage of TensorId 0, so only tile, address range and live
// range differ between cases; the live range is the phase span [live_from, live_until).
Allocation on_tile(std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                   std::size_t live_from, std::size_t live_until) {
  return {TensorId{0}, tile, address, size, live_from, live_until, AllocationKind::home()};
}

// Expected errors are built the same way as the code under test reports them, so message text must
// match exactly.
CompileError memory(std::string message) { return CompileError::memory(std::move(message)); }

TEST(MergeOccupiedIntervals, SortsAndMergesEveryList) {
  std::vector<OccupancyList> lists = {
      {},
      {{0x140, 0x180}, {0x100, 0x140}},                  // touching
      {{0x300, 0x400}, {0x100, 0x200}, {0x150, 0x160}},  // nested and unsorted
      {{0x100, 0x200}, {0x180, 0x280}, {0x290, 0x2A0}},  // overlapping, then apart
  };
  // Merging is in place: touching ranges join (0x140 meets 0x140), nested ranges vanish into their
  // container, a 0x10 gap (0x280 to 0x290) keeps two ranges, and an empty list stays empty.
  merge_occupied_intervals(lists);
  EXPECT_EQ(lists, (std::vector<OccupancyList>{{},
                                               {{0x100, 0x180}},
                                               {{0x100, 0x200}, {0x300, 0x400}},
                                               {{0x100, 0x280}, {0x290, 0x2A0}}}));
}

TEST(OccupiedIntervalsByTile, SelectsLiveAllocationsAndClipsToTheWindow) {
  const std::vector<Allocation> allocations = {
      on_tile(0, 0x1000, 0x100, 0, 3),             // ends where the span starts
      on_tile(0, 0x1100, 0x100, 2, 4),             // live
      on_tile(0, 0x1200, 0x40, 5, 6),              // starts where the span ends
      on_tile(1, 0x0F00, 0x200, 0, LIVE_FOREVER),  // clipped to the base
      on_tile(1, 0x1F00, 0x200, 4, 5),             // clipped to the limit
      on_tile(1, 0xFFFFFFF0, 0x100, 3, 4),         // saturated end outside the window
      on_tile(0, 0x1300, 0, 3, 4),                 // empty
      on_tile(2, 0x1300, 0x10, 3, 4),              // tile beyond the count: ignored
  };
  // Arguments are tile count 2, phases [3, 5) and window [0x1000, 0x2000); the two tile-0 ranges
  // that only touch phase 3 or 5 are excluded, and 0x0F00 + 0x200 is cut to [0x1000, 0x1100).
  EXPECT_EQ(occupied_intervals_by_tile(allocations, 2, 3, 5, 0x1000, 0x2000),
            (std::vector<OccupancyList>{{{0x1100, 0x1200}}, {{0x1000, 0x1100}, {0x1F00, 0x2000}}}));
  // With a tile count of 0 the result has no lists at all, whatever allocations exist.
  EXPECT_EQ(occupied_intervals_by_tile(allocations, 0, 0, LIVE_FOREVER, 0, 0xFFFFFFFF),
            std::vector<OccupancyList>{});
}

TEST(FindFreeRegion, HighConstraintWorkedExample) {
  // Fields are base, limit, alignment and placement; High places at the highest aligned address
  // that fits.
  const MemoryConstraint constraint{0x50000, 0x54000, 32, MemoryPlacement::High};
  std::vector<Allocation> allocations;
  // 0x54000 - 256 = 0x53F00, already a multiple of 32.
  EXPECT_EQ(find_free_region(allocations, 0, 256, 0, 1, constraint), 0x53F00u);
  allocations.push_back(on_tile(0, 0x53F00, 256, 0, 1));
  EXPECT_EQ(find_free_region(allocations, 0, 256, 0, 1, constraint), 0x53E00u);
  EXPECT_EQ(find_free_region(allocations, 0, 256, 1, 2, constraint), 0x53F00u);
  EXPECT_EQ(find_free_region(allocations, 1, 256, 0, 1, constraint), 0x53F00u);
}

// Free gaps below 0x1200 in phases [0, 10) are [0x1000, 0x1010), [0x1030, 0x1080) and [0x1100,
// 0x1200); the third allocation lives only in [10, 20) and never blocks these queries.
TEST(FindFreeRegion, PlacementAndAlignmentTable) {
  // Tile 0 holds [0x1010, 0x1030) and [0x1080, 0x1100) in phases [0, 10).
  const std::vector<Allocation> allocations = {on_tile(0, 0x1010, 0x20, 0, 10),
                                               on_tile(0, 0x1080, 0x80, 0, 10),
                                               on_tile(0, 0x1000, 0x400, 10, 20)};
  struct Case {
    const char* name;
    std::uint32_t size;
    MemoryConstraint constraint;
    std::uint32_t expected;
  };
  // Worked case: "high, middle gap rounded down" takes 0x1080 - 0x30 = 0x1050, rounds down to the
  // 32-byte boundary 0x1040, which still lies above the gap start 0x1030.
  const std::vector<Case> cases = {
      {"low, first gap fits", 0x10, {0x1000, 0x1200, 16, MemoryPlacement::Low}, 0x1000},
      {"low, alignment skips the first gap",
       0x10,
       {0x1008, 0x1200, 32, MemoryPlacement::Low},
       0x1040},
      {"low, only the top gap is large enough",
       0x60,
       {0x1000, 0x1200, 16, MemoryPlacement::Low},
       0x1100},
      {"high, top gap", 0x40, {0x1000, 0x1200, 64, MemoryPlacement::High}, 0x11C0},
      {"high, too large for the top gap",
       0x120,
       {0x1000, 0x1300, 16, MemoryPlacement::High},
       0x11E0},
      {"high, middle gap rounded down", 0x30, {0x1000, 0x1080, 32, MemoryPlacement::High}, 0x1040},
      {"high, window of exactly the size",
       0x80,
       {0x1180, 0x1200, 128, MemoryPlacement::High},
       0x1180},
      {"low, window at the top of the address space",
       0xF0,
       {0xFFFFFF00, 0xFFFFFFFF, 16, MemoryPlacement::Low},
       0xFFFFFF00},
  };
  // ASSERT stops at the first case that fails to place and prints its error, so later cases are
  // not reported until it passes.
  for (const Case& c : cases) {
    const Result<std::uint32_t> address =
        find_free_region(allocations, 0, c.size, 0, 10, c.constraint);
    ASSERT_TRUE(address) << c.name << ": " << debug_string(address.error());
    EXPECT_EQ(*address, c.expected) << c.name;
  }
}

// Messages give the size and the window, then the bytes live inside the window and the largest raw
// gap; each case is queried in phases [4, 6).
TEST(FindFreeRegion, ExhaustionReportsLiveBytesAndLargestGap) {
  struct Case {
    std::vector<Allocation> allocations;
    std::uint16_t tile;
    std::uint32_t size;
    MemoryConstraint constraint;
    std::string message;
  };
  // Second case: clipped live bytes are 8 + 16 + 64 = 88, gaps are 8, 32 and 16 bytes, and none
  // reaches 48. Third case: the 32-byte gap [0x1010, 0x1030) only offers the 32-aligned start
  // 0x1020, whose end 0x1040 passes 0x1030, so the gap is counted before alignment.
  const std::vector<Case> cases = {
      {{{TensorId{0}, 7, 0x50000, 0x40, 3, 5, AllocationKind::exchange_staging(3)}},
       7,
       32,
       {0x50000, 0x50040, 32, MemoryPlacement::Low},
       "no 32-byte region for tile 7 in 0x50000..0x50040: 64 live bytes, 0-byte largest gap"},
      {{on_tile(2, 0x1010, 0x10, 0, 9), on_tile(2, 0x1040, 0x40, 0, 9),
        on_tile(2, 0x0F00, 0x108, 0, 9)},
       2,
       0x30,
       {0x1000, 0x1090, 16, MemoryPlacement::High},
       "no 48-byte region for tile 2 in 0x1000..0x1090: 88 live bytes, 32-byte largest gap"},
      // Gaps of 32 bytes that alignment leaves no room in.
      {{on_tile(0, 0x1000, 0x10, 0, 9), on_tile(0, 0x1030, 0x10, 0, 9)},
       0,
       0x20,
       {0x1000, 0x1040, 32, MemoryPlacement::Low},
       "no 32-byte region for tile 0 in 0x1000..0x1040: 32 live bytes, 32-byte largest gap"},
  };
  for (const Case& c : cases) {
    const Result<std::uint32_t> address =
        find_free_region(c.allocations, c.tile, c.size, 4, 6, c.constraint);
    ASSERT_FALSE(address) << c.message;
    EXPECT_EQ(debug_string(address.error()), debug_string(memory(c.message)));
  }
}

TEST(FindFreeRegion, RejectsInvalidConstraints) {
  struct Case {
    const char* name;
    std::uint32_t size;
    std::size_t live_from;
    std::size_t live_until;
    MemoryConstraint constraint;
  };
  const std::vector<Case> cases = {
      {"size 0", 0, 0, 1, {0x1000, 0x2000, 16, MemoryPlacement::Low}},
      {"empty live range", 16, 3, 3, {0x1000, 0x2000, 16, MemoryPlacement::Low}},
      {"inverted live range", 16, 4, 3, {0x1000, 0x2000, 16, MemoryPlacement::Low}},
      {"alignment 0", 16, 0, 1, {0x1000, 0x2000, 0, MemoryPlacement::Low}},
      {"alignment not a power of two", 16, 0, 1, {0x1000, 0x2000, 24, MemoryPlacement::High}},
      {"empty window", 16, 0, 1, {0x2000, 0x2000, 16, MemoryPlacement::Low}},
      {"inverted window", 16, 0, 1, {0x3000, 0x2000, 16, MemoryPlacement::Low}},
      {"window smaller than size", 0x1001, 0, 1, {0x1000, 0x2000, 16, MemoryPlacement::Low}},
  };
  // Every malformed request, including one whose size exceeds the window, gets the same generic
  // message, and no allocations are needed to trigger it.
  for (const Case& c : cases) {
    EXPECT_EQ(find_free_region({}, 0, c.size, c.live_from, c.live_until, c.constraint),
              std::unexpected(memory("invalid allocation constraint")))
        << c.name;
  }
}

TEST(FindFreeRegion, PhaseBoundariesAreHalfOpen) {
  const std::vector<Allocation> allocations = {on_tile(0, 0x1000, 0x100, 0, 3)};
  const MemoryConstraint constraint{0x1000, 0x1100, 16, MemoryPlacement::Low};
  // The stored range ends at phase 3, so a request starting at 3 can take the whole 0x100-byte
  // window.
  EXPECT_EQ(find_free_region(allocations, 0, 0x100, 3, 5, constraint), 0x1000u);
  // Starting at phase 2 overlaps the stored range, and the window has no other room.
  EXPECT_FALSE(find_free_region(allocations, 0, 0x100, 2, 5, constraint));
}

// allocate_from_occupied returns the address and inserts the new range into the list, merging it
// with any range it touches.
TEST(AllocateFromOccupied, LowAndHighInsertIntoTheList) {
  struct Case {
    const char* name;
    OccupancyList occupied;
    std::uint32_t size;
    MemoryConstraint constraint;
    std::uint32_t expected;
    OccupancyList after;
  };
  // Worked case: "high, empty" takes 0x2000 - 0x30 = 0x1FD0 and rounds down to 32 bytes, giving
  // 0x1FC0 and leaving [0x1FF0, 0x2000) free. In "gap too small" the 16-byte top gap is skipped
  // and 0x1F00 - 0x20 = 0x1EE0 joins the range above it.
  const std::vector<Case> cases = {
      {"low, empty",
       {},
       0x20,
       {0x1000, 0x2000, 16, MemoryPlacement::Low},
       0x1000,
       {{0x1000, 0x1020}}},
      {"low, after a range, joins it",
       {{0x1000, 0x1040}},
       0x20,
       {0x1000, 0x2000, 16, MemoryPlacement::Low},
       0x1040,
       {{0x1000, 0x1060}}},
      {"low, aligned gap between ranges",
       {{0x1000, 0x1008}, {0x1100, 0x1200}},
       0x20,
       {0x1000, 0x2000, 64, MemoryPlacement::Low},
       0x1040,
       {{0x1000, 0x1008}, {0x1040, 0x1060}, {0x1100, 0x1200}}},
      {"low, fills a gap exactly",
       {{0x1000, 0x1040}, {0x1060, 0x1100}},
       0x20,
       {0x1000, 0x2000, 32, MemoryPlacement::Low},
       0x1040,
       {{0x1000, 0x1100}}},
      {"high, empty",
       {},
       0x30,
       {0x1000, 0x2000, 32, MemoryPlacement::High},
       0x1FC0,
       {{0x1FC0, 0x1FF0}}},
      {"high, below a range, joins it",
       {{0x1F00, 0x2000}},
       0x100,
       {0x1000, 0x2000, 16, MemoryPlacement::High},
       0x1E00,
       {{0x1E00, 0x2000}}},
      {"high, gap too small, next one down",
       {{0x1000, 0x1100}, {0x1F00, 0x1FF0}},
       0x20,
       {0x1000, 0x2000, 32, MemoryPlacement::High},
       0x1EE0,
       {{0x1000, 0x1100}, {0x1EE0, 0x1FF0}}},
  };
  // Each case is copied because the call rewrites `occupied` and the table is const.
  for (Case c : cases) {
    EXPECT_EQ(allocate_from_occupied(c.occupied, c.size, c.constraint), c.expected) << c.name;
    EXPECT_EQ(c.occupied, c.after) << c.name;
  }
}

// Occupancy reaching outside the window counts only with its part inside it; nothing is ever
// placed outside the window.
TEST(AllocateFromOccupied, ClipsOccupancyOutsideTheWindow) {
  // All cases use window [0x1000, 0x1800) with 16-byte alignment; a request larger than the window
  // reports no region here, unlike find_free_region, which calls it invalid.
  struct Case {
    const char* name;
    OccupancyList occupied;
    std::uint32_t size;
    MemoryPlacement placement;
    Result<std::uint32_t> expected;
  };
  // 4096 is the decimal form of the 0x1000 request size.
  const auto no_region = std::unexpected(memory("no 4096-byte region in SRAM arena"));
  const std::vector<Case> cases = {
      {"low, a range above the window",
       {{0x3000, 0x4000}},
       0x1000,
       MemoryPlacement::Low,
       no_region},
      {"high, a range below the window",
       {{0x100, 0x200}},
       0x1000,
       MemoryPlacement::High,
       no_region},
      {"low, range above, fits", {{0x3000, 0x4000}}, 0x400, MemoryPlacement::Low, 0x1000u},
      {"high, range below, fits", {{0x100, 0x200}}, 0x400, MemoryPlacement::High, 0x1400u},
      {"low, a range straddling the base", {{0x800, 0x1100}}, 0x400, MemoryPlacement::Low, 0x1100u},
      {"high, a range straddling the limit",
       {{0x1700, 0x1900}},
       0x400,
       MemoryPlacement::High,
       0x1300u},
  };
  // Keeps the original list so a failed allocation can be shown to leave it untouched.
  for (Case c : cases) {
    const OccupancyList before = c.occupied;
    const Result<std::uint32_t> address =
        allocate_from_occupied(c.occupied, c.size, {0x1000, 0x1800, 16, c.placement});
    EXPECT_EQ(address, c.expected) << c.name;
    if (address) {
      EXPECT_GE(*address, 0x1000u) << c.name;
      EXPECT_LE(*address + c.size, 0x1800u) << c.name;
    } else {
      EXPECT_EQ(c.occupied, before) << c.name;
    }
  }
}

TEST(AllocateFromOccupied, FailureLeavesTheListAndInvalidInputIsRejected) {
  // Only [0x1fc0, 0x2000), 64 bytes, is free, too small for 0x80.
  OccupancyList occupied = {{0x1000, 0x1fc0}};
  EXPECT_EQ(allocate_from_occupied(occupied, 0x80, {0x1000, 0x2000, 16, MemoryPlacement::Low}),
            std::unexpected(memory("no 128-byte region in SRAM arena")));
  EXPECT_EQ(occupied, (OccupancyList{{0x1000, 0x1fc0}}));
  for (const MemoryConstraint& constraint :
       {MemoryConstraint{0x1000, 0x2000, 0}, MemoryConstraint{0x1000, 0x2000, 48},
        MemoryConstraint{0x2000, 0x2000, 16}}) {
    EXPECT_EQ(allocate_from_occupied(occupied, 0x10, constraint),
              std::unexpected(memory("invalid allocation constraint")));
  }
  EXPECT_EQ(allocate_from_occupied(occupied, 0, {0x1000, 0x2000, 16}),
            std::unexpected(memory("invalid allocation constraint")));
}

TEST(AllocateFromOccupiedArenas, SpillsToTheNextArenaWithoutCrossingBoundaries) {
  const std::vector<MemoryArena> arenas = {MemoryArena::low(0x1000, 0x1040),
                                           MemoryArena::low(0x2000, 0x2080)};
  // The first arena is completely taken, so the request moves to the second, in list order.
  OccupancyList occupied = {{0x1000, 0x1040}};
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 32, arenas, 16), 0x2000u);
  EXPECT_EQ(occupied, (OccupancyList{{0x1000, 0x1040}, {0x2000, 0x2020}}));
  // 0x60 bytes would fit from 0x1020 across the gap, but never across an arena boundary.
  OccupancyList half = {{0x1000, 0x1020}};
  EXPECT_EQ(allocate_from_occupied_arenas(half, 0x60, arenas, 16), 0x2000u);
  EXPECT_EQ(allocate_from_occupied_arenas(half, 0x40, arenas, 16),
            std::unexpected(memory("no arena can hold a 64-byte SRAM allocation")));
  EXPECT_EQ(half, (OccupancyList{{0x1000, 0x1020}, {0x2000, 0x2060}}));
}

TEST(AllocateFromOccupiedArenas, FollowsEachArenaPlacement) {
  const std::vector<MemoryArena> arenas = {MemoryArena::high(0x80000, 0x88000),
                                           MemoryArena::low(0x88000, 0xE8000)};
  // This range straddles the boundary between the two arenas at 0x88000.
  OccupancyList occupied = {{0x87F00, 0x88100}};
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x100, arenas, 64), 0x87E00u);
  // After 0x87E00 is taken, exactly 0x7E00 bytes remain in the high arena, filling it from
  // 0x80000; the next request spills to the low arena just past 0x88100, and the list merges into
  // one range.
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x7E00, arenas, 64), 0x80000u);
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x100, arenas, 64), 0x88100u);
  EXPECT_EQ(occupied, (OccupancyList{{0x80000, 0x88200}}));
}

TEST(AllocateFromOccupiedArenas, RejectsInvalidRequests) {
  struct Case {
    const char* name;
    std::uint32_t size;
    std::vector<MemoryArena> arenas;
    std::uint32_t alignment;
  };
  const std::vector<MemoryArena> good = {MemoryArena::low(0x1000, 0x2000)};
  // One bad arena invalidates the whole request even when a good arena comes first; the list stays
  // empty in every case.
  const std::vector<Case> cases = {
      {"size 0", 0, good, 16},
      {"alignment 0", 16, good, 0},
      {"alignment not a power of two", 16, good, 12},
      {"no arenas", 16, {}, 16},
      {"arena with base equal to limit", 16, {good[0], MemoryArena::low(0x3000, 0x3000)}, 16},
      {"arena with base above limit", 16, {MemoryArena::high(0x3000, 0x2000)}, 16},
  };
  for (const Case& c : cases) {
    OccupancyList occupied;
    EXPECT_EQ(allocate_from_occupied_arenas(occupied, c.size, c.arenas, c.alignment),
              std::unexpected(memory("invalid SRAM arena allocation")))
        << c.name;
    EXPECT_TRUE(occupied.empty()) << c.name;
  }
}

TEST(FindFreeRegionInArenas, ReusesExpiredStorageOnlyForLaterLifetimes) {
  const std::vector<MemoryArena> arenas = {MemoryArena::low(0x1000, 0x1100)};
  const std::vector<Allocation> allocations = {on_tile(0, 0x1000, 64, 0, 1)};
  // The stored 64 bytes live only in phase 0, so a lifetime starting at phase 1 reuses 0x1000,
  // while one covering phase 0 must go above it.
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 64, 1, 2, arenas, 16), 0x1000u);
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 64, 0, LIVE_FOREVER, arenas, 16), 0x1040u);
  EXPECT_EQ(find_free_region_in_arenas(allocations, 1, 64, 0, LIVE_FOREVER, arenas, 16), 0x1000u);
}

TEST(FindFreeRegionInArenas, ErrorsTable) {
  const std::vector<Allocation> allocations = {on_tile(0, 0x1000, 0x100, 0, 4)};
  // An empty arena list has its own message, distinct from the one allocate_from_occupied_arenas
  // gives for no arenas.
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 64, 0, 1, {}, 16),
            std::unexpected(memory("allocation requires an SRAM arena")));
  const std::vector<MemoryArena> full = {MemoryArena::low(0x1000, 0x1100)};
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 64, 0, 1, full, 16),
            std::unexpected(memory("no arena can hold a 64-byte SRAM allocation")));
  // Alignment 3 is not a power of two.
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 64, 0, 1, full, 3),
            std::unexpected(memory("invalid SRAM arena allocation")));
  const std::vector<MemoryArena> split = {MemoryArena::high(0x3000, 0x3100), full[0]};
  // The high arena comes first and is free: 0x3100 - 0x40 = 0x30C0.
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 64, 0, 1, split, 16), 0x30C0u);
}

}  // namespace
}  // namespace mirel
