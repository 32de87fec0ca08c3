/*
 * Exercises the memory-placement routines through checks registered in the catalogue that
 * memory_checks returns. They cover three things: how the mirel21 policy splits a window into
 * resident arenas, how a single window is searched for free space given placement and lifetimes,
 * and how allocation spills across arenas held in an occupancy list. Each check builds its
 * allocations by hand and asserts exact addresses, alignment, bounds and disjointness, or that a
 * bad or full request fails. The checks share no state.
 */
#include <algorithm>
#include <vector>

#include "catalogue.hpp"
#include "mirel/memory.hpp"

namespace mirel::check {
namespace {

using Region = Mirel21MemoryRegion;

Allocation allocation_on(std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                         std::size_t live_from, std::size_t live_until, AllocationKind kind) {
  // Every allocation gets tensor 0, so the checks tell allocations apart only by tile, address
  // range and lifetime.
  return Allocation{TensorId{0}, tile, address, size, live_from, live_until, std::move(kind)};
}

bool arenas_overlap(const MemoryArena& a, const MemoryArena& b) {
  // Ranges are half-open, so arenas that only touch, such as 0x68000..0x80000 and
  // 0x80000..0x88000, do not count as overlapping.
  return a.base < b.limit && b.base < a.limit;
}

MIREL_CHECK(mirel21_policy_maps_named_regions_without_overlap) {
  const std::vector<Region> order = {Region::OrdinaryHigh, Region::OrdinaryLow,
                                     Region::Interleaved};
  // The resident arenas come back in the given region order, not address order, and each is placed
  // high.
  const MemoryPolicy policy = CHECK_OK(MemoryPolicy::mirel21(0x68000, 0xE8000, order, order));
  CHECK_EQ(policy.resident.size(), 3u);
  CHECK_EQ(policy.resident[0], MemoryArena::high(0x88000, 0xE8000));
  CHECK_EQ(policy.resident[1], MemoryArena::high(0x68000, 0x80000));
  CHECK_EQ(policy.resident[2], MemoryArena::high(0x80000, 0x88000));
  for (std::size_t i = 0; i < policy.resident.size(); ++i) {
    CHECK_TRUE(policy.resident[i].base < policy.resident[i].limit);
    for (std::size_t j = i + 1; j < policy.resident.size(); ++j) {
      CHECK_TRUE(!arenas_overlap(policy.resident[i], policy.resident[j]));
    }
  }
  const std::vector<Region> repeated = {Region::OrdinaryHigh, Region::OrdinaryHigh};
  // A region named twice in one order is rejected.
  CHECK_ERR(MemoryPolicy::mirel21(0x68000, 0xE8000, repeated, order));
}

MIREL_CHECK(constrained_allocator_obeys_bounds_and_reuses_dead_storage) {
  const MemoryConstraint constraint{0x50000, 0x54000, 32, MemoryPlacement::High};
  std::vector<Allocation> allocations;
  const std::uint32_t first = CHECK_OK(find_free_region(allocations, 0, 256, 0, 1, constraint));
  // The window is filled from its top on 32-byte steps: 0x54000 - 0x100 = 0x53F00.
  CHECK_EQ(first, 0x53F00u);
  allocations.push_back(allocation_on(0, first, 256, 0, 1, AllocationKind::home()));
  const std::uint32_t second = CHECK_OK(find_free_region(allocations, 0, 256, 0, 1, constraint));
  // The first 256 bytes are live over the same phases, so the next slot down is taken: 0x53F00 -
  // 0x100 = 0x53E00.
  CHECK_EQ(second, 0x53E00u);
  CHECK_TRUE(second + 256 <= first || first + 256 <= second);
  // The first allocation, live in phases 0..1, does not block a request starting at phase 1, so
  // the top slot is reused.
  const std::uint32_t later = CHECK_OK(find_free_region(allocations, 0, 256, 1, 2, constraint));
  CHECK_EQ(later, 0x53F00u);
  const std::uint32_t other_tile =
      CHECK_OK(find_free_region(allocations, 1, 256, 0, 1, constraint));
  CHECK_EQ(other_tile, 0x53F00u);
  for (std::uint32_t address : {first, second, later, other_tile}) {
    CHECK_EQ(address % 32, 0u);
    CHECK_TRUE(address >= constraint.base && address + 256 <= constraint.limit);
  }
}

MIREL_CHECK(constrained_allocator_reports_exhaustion) {
  // The one allocation fills the whole 0x40-byte window below, and its phases 3..5 meet the
  // requested 4..6, so nothing is free.
  const std::vector<Allocation> allocations = {
      allocation_on(7, 0x50000, 0x40, 3, 5, AllocationKind::exchange_staging(3))};
  const MemoryConstraint constraint{0x50000, 0x50040, 32, MemoryPlacement::Low};
  const CompileError error = CHECK_ERR(find_free_region(allocations, 7, 32, 4, 6, constraint));
  CHECK_TRUE(error.is_memory());
  CHECK_TRUE(error.message().find("64 live bytes") != std::string::npos);
  CHECK_TRUE(error.message().find("0-byte largest gap") != std::string::npos);
}

MIREL_CHECK(occupied_allocator_spills_without_crossing_arena_boundaries) {
  const std::vector<MemoryArena> arenas = {MemoryArena::low(0x1000, 0x1040),
                                           MemoryArena::low(0x2000, 0x2080)};
  OccupancyList occupied = {{0x1000, 0x1040}};
  // The first arena is full, so the 32 bytes go to the second arena's base, which is where low
  // placement starts.
  const std::uint32_t address = CHECK_OK(allocate_from_occupied_arenas(occupied, 32, arenas, 16));
  CHECK_EQ(address, 0x2000u);
  CHECK_EQ(address % 16, 0u);
  CHECK_TRUE(std::ranges::any_of(arenas, [&](const MemoryArena& arena) {
    return arena.base <= address && address + 32 <= arena.limit;
  }));
  // The chosen range is recorded in the list, which must stay sorted and disjoint.
  CHECK_TRUE(std::ranges::is_sorted(occupied));
  for (std::size_t i = 1; i < occupied.size(); ++i) {
    CHECK_TRUE(occupied[i - 1].second <= occupied[i].first);
  }
}

MIREL_CHECK(resident_allocation_does_not_reuse_expired_transient_storage) {
  const std::vector<MemoryArena> arenas = {MemoryArena::low(0x1000, 0x1100)};
  const std::vector<Allocation> allocations = {
      allocation_on(0, 0x1000, 64, 0, 1, AllocationKind::home())};
  const std::uint32_t reused =
      CHECK_OK(find_free_region_in_arenas(allocations, 0, 64, 1, 2, arenas, 16));
  CHECK_EQ(reused, 0x1000u);
  // A request live from phase 0 with no end meets the allocation live in 0..1, so unlike the
  // request above it cannot reuse 0x1000.
  const std::uint32_t resident =
      CHECK_OK(find_free_region_in_arenas(allocations, 0, 64, 0, LIVE_FOREVER, arenas, 16));
  CHECK_TRUE(resident != 0x1000u);
  CHECK_TRUE(resident >= 0x1000 + 64 || resident + 64 <= 0x1000);
}

}  // namespace

Catalogue memory_checks() {
  return {
      MIREL_CHECK_ENTRY("tests::", mirel21_policy_maps_named_regions_without_overlap),
      MIREL_CHECK_ENTRY("tests::", constrained_allocator_obeys_bounds_and_reuses_dead_storage),
      MIREL_CHECK_ENTRY("tests::", constrained_allocator_reports_exhaustion),
      MIREL_CHECK_ENTRY("tests::", occupied_allocator_spills_without_crossing_arena_boundaries),
      MIREL_CHECK_ENTRY("tests::", resident_allocation_does_not_reuse_expired_transient_storage),
  };
}

}  // namespace mirel::check
