// Choosing the row-shard height that fits every shard tile's free SRAM.

#include "mirel/rowwise/row_shards.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "mirel/memory.hpp"

namespace mirel::rowwise {
namespace {

constexpr std::uint32_t SHARD_ALIGNMENT = 8;

// Whether `copies` allocations of `bytes` each fit, one after another, beside what `occupied`
// already holds.
bool copies_fit(OccupancyList occupied, std::uint32_t bytes, std::size_t copies,
                std::span<const MemoryArena> arenas) {
  for (std::size_t copy = 0; copy < copies; ++copy) {
    if (!allocate_from_occupied_arenas(occupied, bytes, arenas, SHARD_ALIGNMENT)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint16_t> choose_row_shard_rows_for_copies_in_arenas(
    const Schedule& schedule, std::uint16_t rows, std::uint16_t columns, std::uint16_t maximum_rows,
    std::size_t copies, std::span<const MemoryArena> arenas) {
  if (rows == 0 || columns == 0 || maximum_rows == 0 || copies == 0 || arenas.empty()) {
    return std::nullopt;
  }
  // Space that is free from the first phase a caller appends after the current end on.
  const std::size_t phase = schedule.phases.size() + 1;
  const MemoryArena window = bounding_window(arenas);
  const std::uint64_t window_bytes = window.limit > window.base ? window.limit - window.base : 0;
  const std::vector<OccupancyList> occupied = occupied_intervals_by_tile(
      schedule.allocations, schedule.tile_count, phase, LIVE_FOREVER, window.base, window.limit);

  std::size_t previous_grid = 0;
  for (std::size_t target_rows = std::min(maximum_rows, rows); target_rows > 0; --target_rows) {
    const std::size_t row_grid = (rows + target_rows - 1) / target_rows;
    // The grid only grows as the target shrinks.
    if (row_grid > schedule.tile_count) break;
    if (row_grid == previous_grid) continue;
    previous_grid = row_grid;
    const std::size_t base_rows = rows / row_grid;
    const std::size_t larger_shards = rows % row_grid;

    bool fits = true;
    for (std::size_t tile = 0; tile < row_grid && fits; ++tile) {
      const std::uint64_t shard_rows = base_rows + (tile < larger_shards ? 1 : 0);
      const std::uint64_t bytes = shard_rows * columns * 2;
      // Copies that together exceed the whole window can never fit; this also bounds the
      // allocation loop below.
      fits = bytes <= std::numeric_limits<std::uint32_t>::max() && copies <= window_bytes / bytes &&
             copies_fit(occupied[tile], static_cast<std::uint32_t>(bytes), copies, arenas);
    }
    if (fits) return static_cast<std::uint16_t>(base_rows + (larger_shards != 0 ? 1 : 0));
  }
  return std::nullopt;
}

}  // namespace mirel::rowwise
