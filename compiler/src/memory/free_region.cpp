#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

#include "mirel/checked.hpp"
#include "mirel/memory.hpp"
#include "mirel/text.hpp"
#include "occupancy.hpp"

namespace mirel {

namespace {

constexpr std::string_view INVALID_CONSTRAINT = "invalid allocation constraint";
constexpr std::string_view INVALID_ARENA_ALLOCATION = "invalid SRAM arena allocation";
constexpr std::string_view ARENA_ALLOCATION_OVERFLOW = "SRAM arena allocation overflow";
constexpr std::string_view ARENA_REQUIRED = "allocation requires an SRAM arena";

std::string no_region_for_tile(std::uint32_t size, std::uint16_t tile,
                               const MemoryConstraint& constraint, std::uint64_t live_bytes,
                               std::uint64_t largest_gap) {
  return text::concat("no ", size, "-byte region for tile ", tile, " in 0x",
                      text::hex(constraint.base), "..0x", text::hex(constraint.limit), ": ",
                      live_bytes, " live bytes, ", largest_gap, "-byte largest gap");
}

std::string no_region_in_arena(std::uint32_t size) {
  return text::concat("no ", size, "-byte region in SRAM arena");
}

std::string no_arena_can_hold(std::uint32_t size) {
  return text::concat("no arena can hold a ", size, "-byte SRAM allocation");
}

constexpr bool is_power_of_two(std::uint32_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// `value` rounded down to a multiple of the power-of-two `alignment`.
constexpr std::uint32_t align_down(std::uint32_t value, std::uint32_t alignment) {
  return value & ~(alignment - 1);
}

// The first address at or above `start` on the power-of-two alignment from which `size` bytes
// end no later than `end`.
std::optional<std::uint32_t> fit_low(std::uint32_t start, std::uint32_t end, std::uint32_t size,
                                     std::uint32_t alignment) {
  // Most gaps between packed pieces are too small for anything; reject them before rounding.
  if (end < start || end - start < size) return std::nullopt;
  const std::uint64_t mask = alignment - 1;
  const std::uint64_t candidate = (static_cast<std::uint64_t>(start) + mask) & ~mask;
  if (candidate + size > end) return std::nullopt;
  return static_cast<std::uint32_t>(candidate);
}

// The last address on the alignment from which `size` bytes end no later than `end`, provided
// it is not below `start`.
std::optional<std::uint32_t> fit_high(std::uint32_t start, std::uint32_t end, std::uint32_t size,
                                      std::uint32_t alignment) {
  if (end < size) return std::nullopt;
  const std::uint32_t candidate = align_down(end - size, alignment);
  if (candidate < start) return std::nullopt;
  return candidate;
}

bool lives_during(const Allocation& allocation, std::size_t live_from, std::size_t live_until) {
  return lifetimes_overlap(live_from, live_until, allocation.live_from, allocation.live_until);
}

// The merged ranges of `tile` live during [live_from, live_until), clipped to [base, limit):
// one pass over the allocations, then a sort of this tile's few ranges.
OccupancyList live_ranges_on_tile(std::span<const Allocation> allocations, std::uint16_t tile,
                                  std::size_t live_from, std::size_t live_until, std::uint32_t base,
                                  std::uint32_t limit) {
  OccupancyList ranges;
  for (const Allocation& allocation : allocations) {
    if (allocation.tile != tile || !lives_during(allocation, live_from, live_until)) continue;
    if (const auto clipped = detail::clip(allocation, base, limit)) ranges.push_back(*clipped);
  }
  detail::merge_sorted_in_place(ranges);
  return ranges;
}

// A free aligned address for `size` bytes in [base, limit) outside `occupied`, filled from the
// placement's end. `occupied` is sorted by start with pairwise disjoint ranges; ranges reaching
// outside the window count only with their part inside it. Does not modify the list.
std::optional<std::uint32_t> search_window(const OccupancyList& occupied, std::uint32_t size,
                                           std::uint32_t base, std::uint32_t limit,
                                           std::uint32_t alignment, MemoryPlacement placement) {
  // Ranges with index in [first, last) start below the limit and may reach into the window; as
  // the ranges are disjoint, only the one just before the first starting at the base can reach
  // into the window from below.
  const auto starts_below = [](std::uint32_t bound) {
    return [bound](const OccupiedInterval& range) { return range.first < bound; };
  };
  std::size_t first = static_cast<std::size_t>(
      std::ranges::partition_point(occupied, starts_below(base)) - occupied.begin());
  if (first > 0 && occupied[first - 1].second > base) --first;
  const std::size_t last = static_cast<std::size_t>(
      std::ranges::partition_point(occupied, starts_below(limit)) - occupied.begin());

  if (placement == MemoryPlacement::Low) {
    std::uint32_t cursor = base;
    for (std::size_t i = first; i < last; ++i) {
      const std::uint32_t start = std::max(occupied[i].first, base);
      const std::uint32_t end = std::min(occupied[i].second, limit);
      if (start >= end) continue;
      if (cursor < start) {
        if (const auto address = fit_low(cursor, start, size, alignment)) return address;
      }
      cursor = std::max(cursor, end);
    }
    return fit_low(cursor, limit, size, alignment);
  }

  std::uint32_t cursor = limit;
  for (std::size_t i = last; i > first; --i) {
    const std::uint32_t start = std::max(occupied[i - 1].first, base);
    const std::uint32_t end = std::min(occupied[i - 1].second, limit);
    if (start >= end) continue;
    if (end < cursor) {
      if (const auto address = fit_high(end, cursor, size, alignment)) return address;
    }
    cursor = std::min(cursor, start);
  }
  return fit_high(base, cursor, size, alignment);
}

// Records [address, end) in a sorted list of disjoint ranges, extending a neighbour it touches
// instead of adding a range, so lists filled contiguously stay short.
void record_range(OccupancyList& occupied, std::uint32_t address, std::uint32_t end) {
  const auto position = std::ranges::lower_bound(occupied, address, {}, &OccupiedInterval::first);
  const bool joins_previous =
      position != occupied.begin() && std::prev(position)->second == address;
  const bool joins_next = position != occupied.end() && position->first == end;
  if (joins_previous && joins_next) {
    std::prev(position)->second = position->second;
    occupied.erase(position);
  } else if (joins_previous) {
    std::prev(position)->second = end;
  } else if (joins_next) {
    position->first = address;
  } else {
    occupied.insert(position, OccupiedInterval{address, end});
  }
}

}  // namespace

void detail::merge_sorted_in_place(OccupancyList& list) {
  if (list.size() < 2) return;
  std::ranges::sort(list);
  std::size_t merged = 0;
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (list[i].first <= list[merged].second) {
      list[merged].second = std::max(list[merged].second, list[i].second);
    } else {
      list[++merged] = list[i];
    }
  }
  list.resize(merged + 1);
}

void merge_occupied_intervals(std::span<OccupancyList> lists) {
  for (OccupancyList& list : lists) detail::merge_sorted_in_place(list);
}

std::vector<OccupancyList> occupied_intervals_by_tile(std::span<const Allocation> allocations,
                                                      std::uint16_t tile_count,
                                                      std::size_t live_from, std::size_t live_until,
                                                      std::uint32_t base, std::uint32_t limit) {
  std::vector<OccupancyList> lists(tile_count);
  for (const Allocation& allocation : allocations) {
    if (allocation.tile >= tile_count || !lives_during(allocation, live_from, live_until)) {
      continue;
    }
    if (const auto clipped = detail::clip(allocation, base, limit)) {
      lists[allocation.tile].push_back(*clipped);
    }
  }
  merge_occupied_intervals(lists);
  return lists;
}

Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile,
                                       std::uint32_t size, std::size_t live_from,
                                       std::size_t live_until, const MemoryConstraint& constraint) {
  if (size == 0 || live_from >= live_until || !is_power_of_two(constraint.alignment) ||
      constraint.base >= constraint.limit || constraint.limit - constraint.base < size) {
    return memory_error(std::string(INVALID_CONSTRAINT));
  }
  const OccupancyList occupied = live_ranges_on_tile(allocations, tile, live_from, live_until,
                                                     constraint.base, constraint.limit);
  if (const auto address = search_window(occupied, size, constraint.base, constraint.limit,
                                         constraint.alignment, constraint.placement)) {
    return *address;
  }
  // The ranges are merged and inside the window, so the gaps are what they leave free.
  std::uint64_t free_bytes = 0;
  std::uint64_t largest_gap = 0;
  std::uint32_t cursor = constraint.base;
  for (const auto& [start, end] : occupied) {
    if (cursor < start) {
      free_bytes += start - cursor;
      largest_gap = std::max<std::uint64_t>(largest_gap, start - cursor);
    }
    cursor = std::max(cursor, end);
  }
  if (cursor < constraint.limit) {
    free_bytes += constraint.limit - cursor;
    largest_gap = std::max<std::uint64_t>(largest_gap, constraint.limit - cursor);
  }
  const std::uint64_t window = constraint.limit - constraint.base;
  const std::uint64_t live_bytes = window > free_bytes ? window - free_bytes : 0;
  return memory_error(no_region_for_tile(size, tile, constraint, live_bytes, largest_gap));
}

Result<std::uint32_t> allocate_from_occupied(OccupancyList& occupied, std::uint32_t size,
                                             const MemoryConstraint& constraint) {
  if (size == 0 || !is_power_of_two(constraint.alignment) || constraint.base >= constraint.limit) {
    return memory_error(std::string(INVALID_CONSTRAINT));
  }
  const auto address = search_window(occupied, size, constraint.base, constraint.limit,
                                     constraint.alignment, constraint.placement);
  if (!address) return memory_error(no_region_in_arena(size));
  // The search keeps address + size within the limit.
  record_range(occupied, *address, *address + size);
  return *address;
}

Result<std::uint32_t> allocate_from_occupied_arenas(OccupancyList& occupied, std::uint32_t size,
                                                    std::span<const MemoryArena> arenas,
                                                    std::uint32_t alignment) {
  if (size == 0 || arenas.empty() || !is_power_of_two(alignment) ||
      !std::ranges::all_of(arenas, &MemoryArena::usable)) {
    return memory_error(std::string(INVALID_ARENA_ALLOCATION));
  }
  for (const MemoryArena& arena : arenas) {
    const auto address =
        search_window(occupied, size, arena.base, arena.limit, alignment, arena.placement);
    if (!address) continue;
    const auto end = checked_add(*address, size);
    if (!end) return memory_error(std::string(ARENA_ALLOCATION_OVERFLOW));
    record_range(occupied, *address, *end);
    return *address;
  }
  return memory_error(no_arena_can_hold(size));
}

Result<std::uint32_t> find_free_region_in_arenas(std::span<const Allocation> allocations,
                                                 std::uint16_t tile, std::uint32_t size,
                                                 std::size_t live_from, std::size_t live_until,
                                                 std::span<const MemoryArena> arenas,
                                                 std::uint32_t alignment) {
  if (arenas.empty()) return memory_error(std::string(ARENA_REQUIRED));
  const std::uint32_t base = std::ranges::min(arenas, {}, &MemoryArena::base).base;
  const std::uint32_t limit = std::ranges::max(arenas, {}, &MemoryArena::limit).limit;
  OccupancyList occupied =
      live_ranges_on_tile(allocations, tile, live_from, live_until, base, limit);
  return allocate_from_occupied_arenas(occupied, size, arenas, alignment);
}

}  // namespace mirel
