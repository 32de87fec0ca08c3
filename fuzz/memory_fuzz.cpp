// Memory allocators and window partitioning: free-region searches over occupancy lists and
// allocation lists, arena-by-arena allocation, policies and their shared occupancy cache, and the
// packing of per-tile buffers into window passes. Every found region lies in its window, is
// aligned and free; a failed allocation leaves its list unchanged; the cache answers as a fresh
// computation would.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "mirel/memory.hpp"
#include "mirel/placement/placement.hpp"

namespace mirel::fuzz {
namespace {

// Includes values at the very top of the 32-bit range, so base plus size in constraint and windows
// can wrap modulo 2^32 and give a limit below the base.
std::uint32_t address(FuzzedDataProvider& input) {
  return interesting_or_any<std::uint32_t>(
      input, {0x0, 0x10, 0x1000, 0x50000, 0x58000, 0x60000, 0x7FFF0, 0x80000, 0x88000, 0xE8000,
              0xFFFFFFF0, 0xFFFFFFFF});
}

// Zero and odd sizes are included.
std::uint32_t size(FuzzedDataProvider& input) {
  return interesting_or_any<std::uint32_t>(input, {0, 1, 3, 4, 16, 100, 0x1000, 0x8000, 0x10000});
}

// Zero and non-powers of two (3, 24) are included.
std::uint32_t alignment(FuzzedDataProvider& input) {
  return interesting_or_any<std::uint32_t>(input, {1, 2, 4, 8, 16, 32, 64, 0x1000, 0, 3, 24});
}

MemoryPlacement placement(FuzzedDataProvider& input) {
  return input.ConsumeBool() ? MemoryPlacement::Low : MemoryPlacement::High;
}

// A window [base, limit) near a chosen address.
MemoryConstraint constraint(FuzzedDataProvider& input) {
  MemoryConstraint out;
  out.base = address(input);
  // The limit is either an independent address, which may lie below the base, or the base plus a
  // size. 0xFFFFFFF0 plus 0x1000 wraps to 0xFF0, another inverted window.
  out.limit = input.ConsumeBool() ? address(input) : out.base + size(input);
  out.alignment = alignment(input);
  out.placement = placement(input);
  return out;
}

// A sorted list of pairwise disjoint ranges (touching allowed), some outside any window.
OccupancyList occupancy(FuzzedDataProvider& input) {
  OccupancyList out;
  // cursor is 64-bit, so start and end can pass 2^32 - 1 without wrapping. Each range starts 0 to
  // 0x400 after the previous end and is 1 to 0x2000 long, so ranges are non-empty, ascending, and
  // touch when the gap is 0. The list stops at the first range that would end past 0xFFFFFFFF, so
  // from 0xFFFFFFF0 it is often empty.
  std::uint64_t cursor = address(input);
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t start = cursor + input.ConsumeIntegralInRange<std::uint32_t>(0, 0x400);
    const std::uint64_t end = start + input.ConsumeIntegralInRange<std::uint32_t>(1, 0x2000);
    if (end > 0xFFFFFFFF) break;
    out.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
    cursor = end;
  }
  return out;
}

// Empty ranges pass, and so do neighbours that touch, as [0x10, 0x20) then [0x20, 0x30).
bool sorted_and_disjoint(const OccupancyList& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].first > list[i].second) return false;
    if (i > 0 && list[i].first < list[i - 1].second) return false;
  }
  return true;
}

// The bytes a list covers, as merged ranges.
OccupancyList covered(OccupancyList list) {
  // Sorting, dropping empty ranges and joining ranges that overlap or touch gives one canonical
  // form: [0x20, 0x30), [0x10, 0x20) and [0x5, 0x5) become [0x10, 0x30).
  std::ranges::sort(list);
  OccupancyList out;
  for (const auto& [start, end] : list) {
    if (start == end) continue;
    if (!out.empty() && start <= out.back().second) {
      out.back().second = std::max(out.back().second, end);
    } else {
      out.emplace_back(start, end);
    }
  }
  return out;
}

// Half-open on both sides: a range ending exactly at start does not intersect.
bool intersects(const OccupancyList& list, std::uint64_t start, std::uint64_t end) {
  return std::ranges::any_of(list, [&](const OccupiedInterval& range) {
    return range.first < end && start < range.second;
  });
}

// A successful allocation from an occupancy list: inside [base, limit), aligned, clear of every
// range the list held, and recorded without losing or adding other bytes. A failure changes
// nothing.
void check_allocation(const Result<std::uint32_t>& found, const OccupancyList& before,
                      const OccupancyList& after, std::uint32_t size, std::uint64_t base,
                      std::uint64_t limit, std::uint32_t alignment) {
  if (!found) {
    require(after == before, "a failed allocation changed the occupancy list");
    return;
  }
  const std::uint64_t start = *found;
  const std::uint64_t end = start + size;
  require(start >= base && end <= limit, "an allocation lies outside its window");
  // A success under alignment 0 breaks the promise, whatever address it returns.
  require(alignment != 0 && start % alignment == 0, "an allocation is not aligned");
  require(!intersects(before, start, end), "an allocation overlaps occupied memory");
  require(sorted_and_disjoint(after), "an occupancy list lost its order");
  // Compared in covered form, so the allocator may merge the new range into its neighbours or keep
  // it separate, but may not drop or add other bytes.
  OccupancyList expected = before;
  expected.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
  require(covered(after) == covered(expected), "an occupancy list does not record the allocation");
}

// Offsets of up to 1024 in steps of 16 spread allocations around each base; staging allocations
// pass their own live_from to exchange_staging.
Allocation allocation(FuzzedDataProvider& input, std::uint16_t tile_count) {
  Allocation out;
  out.tensor = TensorId{input.ConsumeIntegralInRange<std::size_t>(0, 7)};
  out.tile = input.ConsumeIntegralInRange<std::uint16_t>(0, tile_count);
  out.address = address(input) + 16 * input.ConsumeIntegralInRange<std::uint32_t>(0, 64);
  out.size = size(input);
  out.live_from = input.ConsumeIntegralInRange<std::size_t>(0, 6);
  // One draw in five lives forever; otherwise the end is 0 to 7 and may fall before the start.
  out.live_until = input.ConsumeIntegralInRange<int>(0, 4) == 0
                       ? LIVE_FOREVER
                       : input.ConsumeIntegralInRange<std::size_t>(0, 7);
  out.kind = input.ConsumeBool() ? AllocationKind::home()
                                 : AllocationKind::exchange_staging(out.live_from);
  return out;
}

// A found region is clear of every allocation of the tile live during the span.
void check_free(const Result<std::uint32_t>& found, std::span<const Allocation> allocations,
                std::uint16_t tile, std::uint32_t size, std::size_t from, std::size_t until) {
  // Window and alignment are the caller's to check. This checks only overlap, skipping other
  // tiles, allocations of size zero and lifetimes for which lifetimes_overlap is false.
  if (!found) return;
  const std::uint64_t start = *found;
  const std::uint64_t end = start + size;
  for (const Allocation& a : allocations) {
    if (a.tile != tile || !lifetimes_overlap(from, until, a.live_from, a.live_until)) continue;
    if (a.size == 0) continue;
    require(!(a.address < end && start < std::uint64_t{a.address} + a.size),
            "a free region overlaps a live allocation");
  }
}

void allocators(FuzzedDataProvider& input) {
  // allocate_from_occupied, several times on one list.
  OccupancyList list = occupancy(input);
  // The same list serves all three rounds, so later rounds search around ranges that earlier
  // successes added.
  for (int round = 0; round < 3; ++round) {
    const MemoryConstraint window = constraint(input);
    const std::uint32_t bytes = size(input);
    const OccupancyList before = list;
    const auto found = allocate_from_occupied(list, bytes, window);
    check_allocation(found, before, list, bytes, window.base, window.limit, window.alignment);
  }

  // allocate_from_occupied_arenas: the result lies inside one arena.
  std::vector<MemoryArena> arenas(input.ConsumeIntegralInRange<std::size_t>(0, 3));
  // Up to three arenas whose base and limit are drawn separately and may be inverted. With no
  // arenas, any success breaks the promise below.
  for (MemoryArena& arena : arenas) {
    arena = MemoryArena{address(input), address(input), placement(input)};
  }
  const std::uint32_t bytes = size(input);
  const std::uint32_t align = alignment(input);
  const OccupancyList before = list;
  const auto found = allocate_from_occupied_arenas(list, bytes, arenas, align);
  if (found) {
    const bool inside = std::ranges::any_of(arenas, [&](const MemoryArena& arena) {
      return *found >= arena.base && std::uint64_t{*found} + bytes <= arena.limit;
    });
    require(inside, "an arena allocation lies outside every arena");
  }
  // The whole 32-bit space is the window, so only alignment, overlap and bookkeeping are checked
  // here; arena bounds were checked just above.
  check_allocation(found, before, list, bytes, 0, 0x100000000, align);

  // Searches over allocation lists.
  const std::uint16_t tiles = input.ConsumeIntegralInRange<std::uint16_t>(1, 4);
  // The searched tile and each allocation's tile run to one past the 1 to 4 tiles drawn.
  std::vector<Allocation> allocations(input.ConsumeIntegralInRange<std::size_t>(0, 12));
  for (Allocation& a : allocations) a = allocation(input, tiles);
  const std::uint16_t tile = input.ConsumeIntegralInRange<std::uint16_t>(0, tiles);
  const std::size_t from = input.ConsumeIntegralInRange<std::size_t>(0, 6);
  const std::size_t until = input.ConsumeIntegralInRange<std::size_t>(0, 8);
  const MemoryConstraint window = constraint(input);
  // Reuses the byte count from the arena step; from and until are drawn independently, so until
  // may precede from.
  const auto free = find_free_region(allocations, tile, bytes, from, until, window);
  if (free) {
    require(*free >= window.base && std::uint64_t{*free} + bytes <= window.limit &&
                *free % window.alignment == 0,
            "a free region lies outside its window or is not aligned");
  }
  check_free(free, allocations, tile, bytes, from, until);
  // The arena search is held only to overlap, not to arena bounds.
  const auto in_arenas =
      find_free_region_in_arenas(allocations, tile, bytes, from, until, arenas, align);
  check_free(in_arenas, allocations, tile, bytes, from, until);

  // Per-tile occupancy: merged lists inside the window.
  const auto lists =
      occupied_intervals_by_tile(allocations, tiles, from, until, window.base, window.limit);
  // Each per-tile list must already be in covered form: sorted, with no empty, overlapping or
  // touching ranges.
  require(lists.size() == tiles, "one occupancy list per tile");
  for (const OccupancyList& l : lists) {
    require(covered(l) == l, "per-tile occupancy is not merged");
  }
  // List 0 is sorted and may touch; list 1 holds up to three short ranges in drawn order, possibly
  // unsorted or overlapping. Merging must turn each into its covered form. A range whose end would
  // pass 0xFFFFFFFF is skipped.
  std::vector<OccupancyList> merged(2);
  merged[0] = occupancy(input);
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t start = address(input);
    const std::uint32_t length = input.ConsumeIntegralInRange<std::uint32_t>(1, 0x100);
    if (start <= 0xFFFFFFFF - length) merged[1].emplace_back(start, start + length);
  }
  const std::vector<OccupancyList> unmerged = merged;
  merge_occupied_intervals(merged);
  for (std::size_t i = 0; i < merged.size(); ++i) {
    require(merged[i] == covered(unmerged[i]), "merging changed the bytes a list covers");
  }
}

void policies(FuzzedDataProvider& input) {
  // Regions for the resident and transient lists, up to three each, with repeats allowed.
  const auto region = [&] {
    return pick(input, {Mirel21MemoryRegion::OrdinaryLow, Mirel21MemoryRegion::Interleaved,
                        Mirel21MemoryRegion::OrdinaryHigh});
  };
  std::vector<Mirel21MemoryRegion> resident(input.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& r : resident) r = region();
  std::vector<Mirel21MemoryRegion> transient(input.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& r : transient) r = region();
  const auto built = MemoryPolicy::mirel21(address(input), address(input), resident, transient);
  // When building from region lists fails, a contiguous policy over two drawn addresses is used
  // instead. The result of validate is ignored; only a crash or abort there would count.
  MemoryPolicy policy = built ? *built : MemoryPolicy::contiguous(address(input), address(input));
  (void)MemoryPolicy::validate(policy);

  // The cache folds in appended allocations; a fresh cache must agree at every step.
  Schedule schedule;
  schedule.tile_count = input.ConsumeIntegralInRange<std::uint16_t>(1, 4);
  const std::uint32_t base = address(input);
  const std::uint32_t limit = address(input);
  const std::size_t steps = input.ConsumeIntegralInRange<std::size_t>(1, 4);
  // Each step appends up to four allocations and asks the same policy object again. fresh is a
  // copy with allocation_occupancy reset to a default AllocationOccupancyCache and runs over a
  // separate copy of the schedule, so the two answers must match after every append.
  for (std::size_t step = 0; step < steps; ++step) {
    const std::size_t added = input.ConsumeIntegralInRange<std::size_t>(0, 4);
    for (std::size_t i = 0; i < added; ++i) {
      schedule.allocations.push_back(allocation(input, schedule.tile_count));
    }
    const auto cached = MemoryPolicy::occupied_all(policy, schedule, base, limit);
    MemoryPolicy fresh = policy;
    fresh.allocation_occupancy = AllocationOccupancyCache();
    const Schedule copy = schedule;
    require(cached == MemoryPolicy::occupied_all(fresh, copy, base, limit),
            "the occupancy cache differs from a fresh computation");
  }
}

// tiles may be 0, and requirement tiles run to one past the last. Since no pass may hold an
// off-card requirement and every requirement must appear in a pass, a success is possible only
// when every requirement is on the card.
void windows(FuzzedDataProvider& input) {
  const std::uint16_t tiles = input.ConsumeIntegralInRange<std::uint16_t>(0, 4);
  std::vector<placement::WindowRequirement> requirements(
      input.ConsumeIntegralInRange<std::size_t>(0, 12));
  for (auto& requirement : requirements) {
    requirement.tile = input.ConsumeIntegralInRange<std::uint16_t>(0, tiles);
    requirement.regions.resize(input.ConsumeIntegralInRange<std::size_t>(0, 3));
    for (std::uint32_t& region : requirement.regions) region = size(input);
  }
  const std::uint32_t base = address(input);
  const std::uint32_t limit = input.ConsumeBool() ? address(input) : base + size(input);
  const std::uint32_t align = alignment(input);
  const auto passes = placement::partition_address_window(requirements, tiles, base, limit, align);
  if (!passes) return;
  std::vector<int> seen(requirements.size(), 0);
  // On success the passes must partition the requirements: every index appears in exactly one
  // pass, each pass is sorted, and per tile the regions in a pass sum to at most limit - base.
  // With 0x8000 bytes, two requirements of one tile with regions 0x4000 and 0x8000 need two
  // passes.
  for (const placement::WindowPass& pass : *passes) {
    require(std::ranges::is_sorted(pass), "a pass lists its requirements out of order");
    std::vector<std::uint64_t> used(tiles, 0);
    for (std::size_t index : pass) {
      require(index < requirements.size(), "a pass names no requirement");
      ++seen[index];
      const auto& requirement = requirements[index];
      require(requirement.tile < tiles, "a pass holds a requirement of a tile outside the card");
      for (std::uint32_t region : requirement.regions) used[requirement.tile] += region;
    }
    for (std::uint64_t bytes : used) {
      require(bytes <= std::uint64_t{limit} - base, "a pass does not fit its window");
    }
  }
  require(std::ranges::all_of(seen, [](int n) { return n == 1; }),
          "a requirement is not in exactly one pass");
}

}  // namespace
}  // namespace mirel::fuzz

// A first draw sends the rest of the input to one of three independent tests.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirel::fuzz;
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      allocators(input);
      break;
    case 1:
      policies(input);
      break;
    default:
      windows(input);
      break;
  }
  return 0;
}
