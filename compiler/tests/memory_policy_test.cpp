/*
 * Checks how MemoryPolicy builds its resident and transient arena lists, both from named MIREL21
 * SRAM regions and from one contiguous range, and which bounds and region orders it refuses. The
 * region-to-arena mapping and the duplicate-region check are also tested on their own, as is
 * validate, which building through contiguous does not run. The remaining tests pin down the
 * occupancy cache: copies and moved-from policies share one cache entry, while equality and the
 * debug form leave it out.
 */
#include <gtest/gtest.h>

#include <vector>

#include "mirel/memory.hpp"
#include "support/print.hpp"

namespace mirel {
namespace {

using Region = Mirel21MemoryRegion;
using Regions = std::vector<Region>;

// Every region once, used as both the resident and the transient order wherever a test needs a
// full, valid list.
const Regions ALL_REGIONS = {Region::OrdinaryHigh, Region::OrdinaryLow, Region::Interleaved};

TEST(Mirel21Policy, MapsNamedRegionsInOrder) {
  const Result<MemoryPolicy> policy =
      MemoryPolicy::mirel21(0x68000, 0xE8000, ALL_REGIONS, ALL_REGIONS);
  ASSERT_TRUE(policy) << debug_string(policy.error());
  // With a low base of 0x68000 and a limit of 0xE8000, OrdinaryHigh spans 0x88000 to 0xE8000,
  // OrdinaryLow 0x68000 to 0x80000 and Interleaved 0x80000 to 0x88000; the arenas follow the
  // requested order, and every resident one fills from the top.
  EXPECT_EQ(policy->resident, (std::vector<MemoryArena>{MemoryArena::high(0x88000, 0xE8000),
                                                        MemoryArena::high(0x68000, 0x80000),
                                                        MemoryArena::high(0x80000, 0x88000)}));
  // Transient storage fills from the bottom, except the low region, which always fills from
  // the top.
  EXPECT_EQ(policy->transient, (std::vector<MemoryArena>{MemoryArena::low(0x88000, 0xE8000),
                                                         MemoryArena::high(0x68000, 0x80000),
                                                         MemoryArena::low(0x80000, 0x88000)}));
  // A freshly built policy assigns resident tiles Balanced and starts with nothing in its
  // occupancy cache.
  EXPECT_EQ(policy->resident_tile_assignment, ResidentTileAssignment::Balanced);
  EXPECT_FALSE(policy->allocation_occupancy.entry());
}

TEST(Mirel21Policy, RegionSubsetsKeepTheirOrder) {
  // Here the limit of 0xA0000 shortens OrdinaryHigh to 0x88000..0xA0000, and the base of 0x60000
  // lengthens OrdinaryLow to 0x60000..0x80000.
  const Result<MemoryPolicy> policy = MemoryPolicy::mirel21(
      0x60000, 0xA0000, {Region::Interleaved}, {Region::OrdinaryLow, Region::OrdinaryHigh});
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->resident, (std::vector<MemoryArena>{MemoryArena::high(0x80000, 0x88000)}));
  // Only the listed regions appear, in argument order, so OrdinaryLow comes before OrdinaryHigh in
  // the transient list.
  EXPECT_EQ(policy->transient, (std::vector<MemoryArena>{MemoryArena::high(0x60000, 0x80000),
                                                         MemoryArena::low(0x88000, 0xA0000)}));
}

// Between them the cases mark the accepted range: the low base must lie below 0x80000, the data
// limit above 0x88000 and no higher than 0xE8000, and each order must be non-empty with no region
// listed twice.
TEST(Mirel21Policy, RejectsInvalidBoundsAndOrders) {
  struct Case {
    const char* name;
    std::uint32_t ordinary_low_base;
    std::uint32_t data_limit;
    Regions resident;
    Regions transient;
  };
  const std::vector<Case> cases = {
      {"low base at interleaved memory", 0x80000, 0xE8000, ALL_REGIONS, ALL_REGIONS},
      {"low base above interleaved memory", 0x90000, 0xE8000, ALL_REGIONS, ALL_REGIONS},
      {"data limit at interleaved end", 0x68000, 0x88000, ALL_REGIONS, ALL_REGIONS},
      {"data limit past the tile", 0x68000, 0xE8001, ALL_REGIONS, ALL_REGIONS},
      {"repeated resident region",
       0x68000,
       0xE8000,
       {Region::OrdinaryHigh, Region::OrdinaryHigh},
       ALL_REGIONS},
      {"repeated transient region",
       0x68000,
       0xE8000,
       ALL_REGIONS,
       {Region::Interleaved, Region::OrdinaryLow, Region::Interleaved}},
      {"empty resident order", 0x68000, 0xE8000, {}, ALL_REGIONS},
      {"empty transient order", 0x68000, 0xE8000, ALL_REGIONS, {}},
  };
  for (const Case& c : cases) {
    const Result<MemoryPolicy> policy =
        MemoryPolicy::mirel21(c.ordinary_low_base, c.data_limit, c.resident, c.transient);
    ASSERT_FALSE(policy) << c.name;
    // Every kind of rejection yields the same memory error text, so the case name is the only way
    // to tell failures apart.
    EXPECT_EQ(policy.error(), CompileError::memory("invalid allocatable MIREL21 SRAM bounds"))
        << c.name;
  }
}

// The edges of that range: a base of 0 and one just below the interleaved base, a limit at the
// tile's top and one a byte past the interleaved end.
TEST(Mirel21Policy, AcceptsTheExtremeBounds) {
  EXPECT_TRUE(MemoryPolicy::mirel21(0, 0xE8000, ALL_REGIONS, ALL_REGIONS));
  EXPECT_TRUE(MemoryPolicy::mirel21(0x7FFFF, 0x88001, ALL_REGIONS, ALL_REGIONS));
}

// Calls arena directly with a low base of 0x40000 and a limit of 0xD0000.
TEST(Mirel21Region, ArenaOfEachRegion) {
  struct Case {
    Region region;
    MemoryPlacement requested;
    MemoryArena expected;
  };
  // OrdinaryLow yields a top-filling arena whatever placement is requested, while the other two
  // regions honour the request.
  const std::vector<Case> cases = {
      {Region::OrdinaryLow, MemoryPlacement::Low, MemoryArena::high(0x40000, 0x80000)},
      {Region::OrdinaryLow, MemoryPlacement::High, MemoryArena::high(0x40000, 0x80000)},
      {Region::Interleaved, MemoryPlacement::Low, MemoryArena::low(0x80000, 0x88000)},
      {Region::Interleaved, MemoryPlacement::High, MemoryArena::high(0x80000, 0x88000)},
      {Region::OrdinaryHigh, MemoryPlacement::Low, MemoryArena::low(0x88000, 0xD0000)},
      {Region::OrdinaryHigh, MemoryPlacement::High, MemoryArena::high(0x88000, 0xD0000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arena(c.region, 0x40000, 0xD0000, c.requested), c.expected)
        << to_string(c.region) << " " << to_string(c.requested);
  }
}

TEST(Mirel21Region, UniqueRegions) {
  struct Case {
    Regions regions;
    bool unique;
  };
  // An empty list counts as not unique, and a repeat is caught even when another region sits
  // between the two copies.
  const std::vector<Case> cases = {
      {{}, false},
      {{Region::Interleaved}, true},
      {ALL_REGIONS, true},
      {{Region::OrdinaryLow, Region::OrdinaryLow}, false},
      {{Region::OrdinaryLow, Region::Interleaved, Region::OrdinaryLow}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(unique_mirel21_regions(c.regions), c.unique);
}

TEST(ContiguousPolicy, FillsResidentFromTheTopAndTransientFromTheBottom) {
  // A contiguous policy holds one arena in each list over the same range, differing only in fill
  // direction.
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  EXPECT_EQ(policy.resident, (std::vector<MemoryArena>{MemoryArena::high(0x1000, 0x2000)}));
  EXPECT_EQ(policy.transient, (std::vector<MemoryArena>{MemoryArena::low(0x1000, 0x2000)}));
  EXPECT_EQ(policy.resident_tile_assignment, ResidentTileAssignment::Balanced);
  EXPECT_TRUE(MemoryPolicy::validate(policy));
  // Not validated on construction.
  EXPECT_FALSE(MemoryPolicy::validate(MemoryPolicy::contiguous(0x2000, 0x2000)));
}

TEST(PolicyValidation, RejectsEmptyListsAndUnusableArenas) {
  const MemoryArena good = MemoryArena::low(0x1000, 0x2000);
  // empty has base equal to limit and inverted has base above limit; either one is rejected
  // wherever it appears in a list.
  const MemoryArena empty = MemoryArena::low(0x2000, 0x2000);
  const MemoryArena inverted = MemoryArena::high(0x3000, 0x2000);
  struct Case {
    const char* name;
    std::vector<MemoryArena> resident;
    std::vector<MemoryArena> transient;
    bool valid;
  };
  // Overlap between arenas, within one list or across the two, is no reason to reject.
  const std::vector<Case> cases = {
      {"both usable, overlapping", {good}, {good, MemoryArena::low(0x1800, 0x2800)}, true},
      {"empty transient list", {good}, {}, false},
      {"empty resident list", {}, {good}, false},
      {"resident arena with base equal to limit", {good, empty}, {good}, false},
      {"transient arena with base above limit", {good}, {inverted}, false},
  };
  for (const Case& c : cases) {
    // A default policy with both lists replaced, so each case varies only the arenas.
    MemoryPolicy policy;
    policy.resident = c.resident;
    policy.transient = c.transient;
    const Result<void> valid = MemoryPolicy::validate(policy);
    EXPECT_EQ(valid.has_value(), c.valid) << c.name;
    if (!valid) {
      // Like the MIREL21 bounds errors, every validation failure carries one message.
      EXPECT_EQ(valid.error(), CompileError::memory("invalid tile-memory policy")) << c.name;
    }
  }
}

TEST(PolicyCache, CopiesShareOneCacheAndEqualityIgnoresIt) {
  const MemoryPolicy policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  // policy and copy share one cache and other has its own, yet policy still compares equal to
  // other, so the cache takes no part in equality.
  const MemoryPolicy copy = policy;
  const MemoryPolicy other = MemoryPolicy::contiguous(0x1000, 0x2000);
  EXPECT_TRUE(copy.allocation_occupancy.shares_with(policy.allocation_occupancy));
  EXPECT_FALSE(other.allocation_occupancy.shares_with(policy.allocation_occupancy));
  EXPECT_EQ(policy, other);

  Schedule schedule;
  schedule.tile_count = 2;
  // One home allocation on tile 1, 0x40 bytes at 0x1100, live from phase 0 to 1.
  schedule.allocations.push_back({TensorId{0}, 1, 0x1100, 0x40, 0, 1, AllocationKind::home()});
  // Filling the cache through the copy makes the entry visible through the original, with the one
  // allocation counted, and leaves the unrelated policy's cache empty.
  MemoryPolicy::occupied_all(copy, schedule, 0x1000, 0x2000);
  ASSERT_TRUE(policy.allocation_occupancy.entry());
  EXPECT_EQ(policy.allocation_occupancy.entry()->allocation_count, 1u);
  EXPECT_FALSE(other.allocation_occupancy.entry());
  // Clearing through the original empties the copy's view too, since both refer to one entry.
  policy.allocation_occupancy.clear();
  EXPECT_FALSE(copy.allocation_occupancy.entry());
}

TEST(PolicyCache, AMovedFromPolicyKeepsAWorkingCache) {
  MemoryPolicy policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  // After the move, the moved-from policy must still compute occupancy, and its result must reach
  // the moved-to policy's cache.
  const MemoryPolicy moved = std::move(policy);
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.allocations.push_back({TensorId{0}, 0, 0x1100, 0x40, 0, 1, AllocationKind::home()});
  // One tile with one interval: the 0x40-byte allocation at 0x1100 occupies 0x1100 up to 0x1140.
  EXPECT_EQ(MemoryPolicy::occupied_all(policy, schedule, 0x1000, 0x2000),
            (std::vector<OccupancyList>{{{0x1100, 0x1140}}}));
  EXPECT_TRUE(moved.allocation_occupancy.entry());
}

TEST(PolicyText, EnumerationNamesAndDebugForm) {
  EXPECT_EQ(to_string(ResidentTileAssignment::Balanced), "Balanced");
  EXPECT_EQ(to_string(ResidentTileAssignment::Fixed), "Fixed");
  EXPECT_EQ(to_string(Region::OrdinaryLow), "OrdinaryLow");
  EXPECT_EQ(to_string(Region::Interleaved), "Interleaved");
  EXPECT_EQ(to_string(Region::OrdinaryHigh), "OrdinaryHigh");
  EXPECT_EQ(debug_string(Region::Interleaved), "Interleaved");
  EXPECT_EQ(debug_string(ResidentTileAssignment::Fixed), "Fixed");
  // The debug form lists resident, transient and the tile assignment, and prints nothing of the
  // occupancy cache.
  EXPECT_EQ(debug_string(MemoryPolicy::contiguous(0x1000, 0x2000)),
            "MemoryPolicy { resident: [MemoryArena { base: 0x1000, limit: 0x2000, placement: "
            "High }], transient: [MemoryArena { base: 0x1000, limit: 0x2000, placement: Low }], "
            "resident_tile_assignment: Balanced }");
}

}  // namespace
}  // namespace mirel
