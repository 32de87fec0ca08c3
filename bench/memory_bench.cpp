// Tile-memory allocators under the access patterns of the planners, on the 1472 tiles of one
// card.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "mirel/memory.hpp"

namespace {

using namespace mirel;

constexpr std::uint16_t TILES = 1472;
constexpr std::uint32_t WINDOW_BASE = 0x60000;
constexpr std::uint32_t WINDOW_LIMIT = 0xE8000;

// The index-th allocation of a schedule that fills every tile round-robin from the window base
// in 4 KiB steps, leaving a 96-byte hole after each piece so that no two pieces merge (the
// largest occupancy lists the window allows at 200,000 allocations).
Allocation packed_allocation(std::size_t index) {
  const auto tile = static_cast<std::uint16_t>(index % TILES);
  const auto slot = static_cast<std::uint32_t>(index / TILES);
  return {TensorId{index},       tile,          WINDOW_BASE + slot * 0x1000,
          0x1000 - 96,           index / TILES, index / TILES + 3,
          AllocationKind::home()};
}

Schedule packed_schedule(std::size_t count) {
  Schedule schedule;
  schedule.tile_count = TILES;
  schedule.allocations.reserve(count + 4096);
  for (std::size_t i = 0; i < count; ++i) schedule.allocations.push_back(packed_allocation(i));
  return schedule;
}

// A planner appending to a schedule of `range(0)` allocations and querying the all-time
// occupancy after every new allocation. Each query folds the new allocation, merges its tile
// and copies the per-tile lists.
void BM_OccupiedAllGrowing(benchmark::State& state) {
  const auto initial = static_cast<std::size_t>(state.range(0));
  const MemoryPolicy policy = MemoryPolicy::contiguous(WINDOW_BASE, WINDOW_LIMIT);
  Schedule schedule = packed_schedule(initial);
  benchmark::DoNotOptimize(MemoryPolicy::occupied_all(policy, schedule, WINDOW_BASE, WINDOW_LIMIT));
  std::size_t next = initial;
  for (auto _ : state) {
    // Appended allocations reuse the addresses of the existing slots, so the schedule keeps
    // its size class however many iterations run.
    Allocation appended = packed_allocation(next % initial);
    appended.tensor = TensorId{next++};
    schedule.allocations.push_back(appended);
    benchmark::DoNotOptimize(
        MemoryPolicy::occupied_all(policy, schedule, WINDOW_BASE, WINDOW_LIMIT));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
}
BENCHMARK(BM_OccupiedAllGrowing)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMicrosecond);

// For comparison: the same query answered from scratch (a fresh cache every time).
void BM_OccupiedAllFromScratch(benchmark::State& state) {
  const Schedule schedule = packed_schedule(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const MemoryPolicy policy = MemoryPolicy::contiguous(WINDOW_BASE, WINDOW_LIMIT);
    benchmark::DoNotOptimize(
        MemoryPolicy::occupied_all(policy, schedule, WINDOW_BASE, WINDOW_LIMIT));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OccupiedAllFromScratch)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMicrosecond);

// The group pattern: occupancy of an existing schedule once, then `range(0)` pieces placed
// round-robin over the tiles with allocate_from_occupied_arenas on those lists. With
// `range(1)` = 1 the piece sizes are multiples of the alignment (pieces packed edge to edge);
// with 0 every piece leaves an alignment hole behind it, so the lists grow with every piece.
void BM_AllocateFromOccupiedArenas(benchmark::State& state) {
  const auto placements = static_cast<std::size_t>(state.range(0));
  const bool aligned_sizes = state.range(1) != 0;
  const Schedule existing = packed_schedule(20'000);
  const std::vector<MemoryArena> arenas = {MemoryArena::low(0x88000, WINDOW_LIMIT),
                                           MemoryArena::high(WINDOW_BASE, 0x80000),
                                           MemoryArena::low(0x80000, 0x88000)};
  for (auto _ : state) {
    std::vector<OccupancyList> occupied =
        occupied_intervals_by_tile(existing.allocations, TILES, 0, 200, WINDOW_BASE, WINDOW_LIMIT);
    for (std::size_t piece = 0; piece < placements; ++piece) {
      const auto step = static_cast<std::uint32_t>(piece % 4);
      const std::uint32_t size = aligned_sizes ? 256u << step : 200u + 250u * step;
      auto address = allocate_from_occupied_arenas(occupied[piece % TILES], size, arenas, 64);
      benchmark::DoNotOptimize(address);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(placements));
}
BENCHMARK(BM_AllocateFromOccupiedArenas)
    ->Args({20'000, 1})
    ->Args({200'000, 1})
    ->Args({20'000, 0})
    ->Args({200'000, 0})
    ->Unit(benchmark::kMillisecond);

// One search on a list of `range(0)` allocations over all tiles: the whole list is passed, so
// one pass over it is the floor. Reported per allocation in the list.
void BM_FindFreeRegion(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const Schedule schedule = packed_schedule(count);
  const MemoryConstraint constraint{WINDOW_BASE, WINDOW_LIMIT, 64, MemoryPlacement::Low};
  std::uint16_t tile = 0;
  for (auto _ : state) {
    auto address = find_free_region(schedule.allocations, tile, 0x800, 0, 1'000'000, constraint);
    benchmark::DoNotOptimize(address);
    tile = static_cast<std::uint16_t>((tile + 1) % TILES);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_FindFreeRegion)->Arg(1'000)->Arg(10'000)->Arg(100'000);

}  // namespace
