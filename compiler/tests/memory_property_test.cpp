/*
 * Runs a seeded random stream of placement requests through the allocator's four entry points and
 * then checks every placed allocation against what it asked for. Each request picks a lifetime,
 * alignment, size and tile, then goes through a staging constraint, the policy's arenas, one
 * occupancy computation shared by a group, or the policy's all-time occupancy cache. Placed
 * requests are appended to one schedule, so later requests see them, with an Expectation kept at
 * the same index. At the end each allocation must sit inside one of its windows on its alignment,
 * and no two live allocations on a tile may overlap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "mirel/memory.hpp"
#include "support/print.hpp"

namespace mirel {
namespace {

// Where a placed allocation had to land: inside one of these windows, on this alignment.
struct Expectation {
  std::vector<MemoryArena> windows;
  std::uint32_t alignment = 1;
};

struct Draw {
  // A fixed seed makes every run draw the same requests, so a reported index reproduces.
  std::mt19937_64 engine{0x5EED'2026'0005ULL};
  // Returns a value in [0, bound); bound must be non-zero.
  std::uint64_t below(std::uint64_t bound) { return engine() % bound; }
};

// No two simultaneously live Home/ExchangeStaging allocations on a tile share a byte.
void expect_no_live_overlap(std::span<const Allocation> allocations, std::uint16_t tile_count) {
  // Allocations are grouped per tile because only allocations on the same tile can conflict.
  std::vector<std::vector<const Allocation*>> by_tile(tile_count);
  for (const Allocation& allocation : allocations) {
    // Home aliases and empty allocations are left out of the comparison.
    if (!allocation.kind.is_home_alias() && !allocation.is_empty()) {
      by_tile[allocation.tile].push_back(&allocation);
    }
  }
  std::size_t conflicts = 0;
  for (const auto& list : by_tile) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        const Allocation& a = *list[i];
        const Allocation& b = *list[j];
        // A pair counts when their lifetimes overlap and their half-open byte ranges [address,
        // address + size) intersect.
        if (lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until) &&
            a.address < b.address + b.size && b.address < a.address + a.size) {
          ++conflicts;
        }
      }
    }
  }
  EXPECT_EQ(conflicts, 0u);
}

TEST(AllocatorProperty, RandomRequestsNeverOverlapAndRespectArenasAndAlignment) {
  constexpr std::uint16_t TILES = 6;
  const MemoryPolicy policy =
      *MemoryPolicy::mirel21(0x60000, 0xE8000,
                             {Mirel21MemoryRegion::OrdinaryHigh, Mirel21MemoryRegion::OrdinaryLow,
                              Mirel21MemoryRegion::Interleaved},
                             {Mirel21MemoryRegion::OrdinaryLow, Mirel21MemoryRegion::OrdinaryHigh,
                              Mirel21MemoryRegion::Interleaved});
  const MemoryArena staging =
      MemoryArena::low(EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES);
  Schedule schedule;
  schedule.tile_count = TILES;
  std::vector<Expectation> expectations;
  Draw draw;
  std::size_t placed = 0;
  std::size_t refused = 0;

  const auto record = [&](Result<std::uint32_t> address, std::uint16_t tile, std::uint32_t size,
                          std::size_t live_from, std::size_t live_until, AllocationKind kind,
                          Expectation expectation) {
    // A refusal is acceptable only as a memory error; it is counted and nothing is added to the
    // schedule.
    if (!address) {
      EXPECT_TRUE(address.error().is_memory());
      ++refused;
      return;
    }
    ++placed;
    // The tensor id equals the allocation's index, and the expectation is pushed at the same
    // index, so the final loop can pair them.
    schedule.allocations.push_back({TensorId{schedule.allocations.size()}, tile, *address, size,
                                    live_from, live_until, std::move(kind)});
    expectations.push_back(std::move(expectation));
  };

  std::size_t phase = 0;
  for (std::size_t request = 0; request < 3000; ++request) {
    // The phase advances on about one request in three, so the lifetimes of nearby requests
    // overlap.
    if (draw.below(3) == 0) ++phase;
    // About one request in 25 is resident: live from phase 0 forever and placed through the
    // resident arenas.
    const bool resident = draw.below(25) == 0;
    const std::size_t live_from = resident ? 0 : phase + draw.below(3);
    const std::size_t live_until = resident ? LIVE_FOREVER : live_from + 1 + draw.below(12);
    // Alignments are powers of two from 1 to 256.
    const std::uint32_t alignment = 1u << draw.below(9);
    const auto size = [&] { return static_cast<std::uint32_t>(1 + draw.below(0x3000)); };
    const auto tile = [&] { return static_cast<std::uint16_t>(draw.below(TILES)); };
    const std::vector<MemoryArena>& arenas = resident ? policy.resident : policy.transient;

    switch (draw.below(4)) {
      case 0: {  // one staging buffer in the exchange window
        const MemoryConstraint constraint{
            staging.base, staging.limit, alignment,
            draw.below(2) ? MemoryPlacement::Low : MemoryPlacement::High};
        const std::uint16_t t = tile();
        // Staging buffers are about a quarter of the usual size and live for one phase only.
        const std::uint32_t s = 1 + size() / 4;
        record(find_free_region(schedule.allocations, t, s, live_from, live_from + 1, constraint),
               t, s, live_from, live_from + 1, AllocationKind::exchange_staging(live_from),
               {{staging}, alignment});
        break;
      }
      case 1: {  // one piece through the policy's arenas
        const std::uint16_t t = tile();
        const std::uint32_t s = size();
        record(find_free_region_in_arenas(schedule.allocations, t, s, live_from, live_until, arenas,
                                          alignment),
               t, s, live_from, live_until, AllocationKind::home(), {arenas, alignment});
        break;
      }
      case 2: {  // a group sharing one lifetime, placed from one occupancy computation
        // One occupancy snapshot for the shared lifetime serves every piece of the group; the
        // final overlap check requires the pieces placed from it not to collide with each other.
        std::vector<OccupancyList> occupied = occupied_intervals_by_tile(
            schedule.allocations, TILES, live_from, live_until, 0x60000, 0xE8000);
        const std::size_t pieces = 1 + draw.below(8);
        for (std::size_t piece = 0; piece < pieces; ++piece) {
          const std::uint16_t t = tile();
          const std::uint32_t s = size();
          record(allocate_from_occupied_arenas(occupied[t], s, arenas, alignment), t, s, live_from,
                 live_until, AllocationKind::home(), {arenas, alignment});
        }
        break;
      }
      default: {  // all-time occupancy from the policy's cache
        // The cached occupancy covers all time, so the placement avoids every allocation so far,
        // whatever its lifetime.
        std::vector<OccupancyList> occupied =
            MemoryPolicy::occupied_all(policy, schedule, 0x60000, 0xE8000);
        // Every sixteenth request compares the cache with a fresh all-time computation, so the
        // cache must keep up with allocations appended since it was last filled.
        if (request % 16 == 0) {
          EXPECT_EQ(occupied, occupied_intervals_by_tile(schedule.allocations, TILES, 0,
                                                         LIVE_FOREVER, 0x60000, 0xE8000));
        }
        const std::uint16_t t = tile();
        const std::uint32_t s = size();
        record(allocate_from_occupied_arenas(occupied[t], s, arenas, alignment), t, s, live_from,
               live_until, AllocationKind::home(), {arenas, alignment});
        break;
      }
    }
  }

  // Most of the 3000 requests must succeed, yet some must fail, so both paths through record are
  // exercised.
  EXPECT_GT(placed, 2500u);
  EXPECT_GT(refused, 0u) << "the random requests should exhaust memory now and then";
  ASSERT_EQ(expectations.size(), schedule.allocations.size());
  for (std::size_t i = 0; i < expectations.size(); ++i) {
    const Allocation& allocation = schedule.allocations[i];
    EXPECT_EQ(allocation.address % expectations[i].alignment, 0u) << i;
    EXPECT_TRUE(std::ranges::any_of(expectations[i].windows, [&](const MemoryArena& window) {
      // Widening to 64 bits keeps address + size from wrapping before the comparison with the
      // window limit.
      return window.base <= allocation.address &&
             static_cast<std::uint64_t>(allocation.address) + allocation.size <= window.limit;
    })) << i;
  }
  expect_no_live_overlap(schedule.allocations, TILES);
}

}  // namespace
}  // namespace mirel
