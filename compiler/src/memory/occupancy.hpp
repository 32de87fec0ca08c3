#pragma once

// Helpers shared by the occupancy cache and the free-region allocators.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "mirel/memory.hpp"

namespace mirel::detail {

// address + size, saturating at the largest 32-bit value.
constexpr std::uint32_t saturated_end(std::uint32_t address, std::uint32_t size) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  return size > max - address ? max : address + size;
}

// The allocation's address range clipped to [base, limit), or nothing when the clip is empty.
constexpr std::optional<OccupiedInterval> clip(const Allocation& allocation, std::uint32_t base,
                                               std::uint32_t limit) {
  const std::uint32_t start = std::max(allocation.address, base);
  const std::uint32_t end = std::min(saturated_end(allocation.address, allocation.size), limit);
  if (start >= end) return std::nullopt;
  return OccupiedInterval{start, end};
}

// Sorts one list by (start, end) and merges overlapping or touching ranges.
void merge_sorted_in_place(OccupancyList& list);

}  // namespace mirel::detail
