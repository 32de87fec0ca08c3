// Checks the row-wise planners share.

#include "shard_storage.hpp"

#include <algorithm>
#include <limits>

#include "mirel/tensor_tile_table.hpp"
#include "mirel/text.hpp"

namespace mirel::rowwise::detail {

// Saturates rather than wrapping: address 0xFFFFFFF0 with size 0x20 gives the 32-bit maximum.
std::uint32_t end_of(const Allocation& allocation) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  return allocation.size > max - allocation.address ? max : allocation.address + allocation.size;
}

// Returns the lowest read position whose tensor has Home-address storage on its tile, yet none of
// that storage is live in the read's phase. A read with no such storage at all is not reported.
std::optional<std::size_t> first_read_of_ended_storage(std::span<const Allocation> allocations,
                                                       std::span<const ShardRead> reads) {
  // Reads of one location, chained: the first read's position per location, then `next`.
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  TensorTileTable<std::size_t> first_read;
  first_read.reserve(reads.size());
  std::vector<std::size_t> next(reads.size(), NONE);
  // Walking backwards replaces each head with the earlier position, so every tensor-tile chain
  // runs in ascending read order.
  for (std::size_t position = reads.size(); position-- > 0;) {
    const auto [entry, inserted] =
        first_read.try_emplace(TensorTile{reads[position].tensor, reads[position].tile}, position);
    if (!inserted) {
      next[position] = *entry;
      *entry = position;
    }
  }
  std::vector<TensorId> read_tensors;
  read_tensors.reserve(reads.size());
  for (const ShardRead& read : reads) read_tensors.push_back(read.tensor);
  // A quick tensor-only filter before the tensor-tile lookup.
  const TensorSet read_set(read_tensors);
  std::vector<bool> stored(reads.size(), false);
  std::vector<bool> live(reads.size(), false);
  for (const Allocation& allocation : allocations) {
    if (!allocation.kind.has_home_address() || !read_set.contains(allocation.tensor)) continue;
    const std::size_t* found = first_read.find(TensorTile{allocation.tensor, allocation.tile});
    if (found == nullptr) continue;
    // One live allocation is enough for a read; `live` is only ever set, never cleared.
    for (std::size_t position = *found; position != NONE; position = next[position]) {
      stored[position] = true;
      const std::size_t phase = reads[position].phase;
      if (allocation.live_from <= phase && phase < allocation.live_until) live[position] = true;
    }
  }
  for (std::size_t position = 0; position < reads.size(); ++position) {
    if (stored[position] && !live[position]) return position;
  }
  return std::nullopt;
}

std::optional<StagingConflict> first_staging_conflict(std::span<const Allocation> existing,
                                                      std::span<const Allocation> added,
                                                      std::uint16_t tile_count,
                                                      std::span<const StagedRange> staged,
                                                      std::size_t live_from,
                                                      std::size_t live_until) {
  // No staged ranges means there is nothing to overlap.
  if (staged.empty()) return std::nullopt;
  // The staged ranges of each tile, as a run of a list sorted by tile.
  std::vector<StagedRange> ranges(staged.begin(), staged.end());
  // Counting sort offsets. For example, ranges on tiles 0, 0, 2 with 3 tiles give counts 0, 2, 0,
  // 1 and run starts 0, 2, 2, 3. Ranges on out-of-range tiles fall in no run.
  std::ranges::stable_sort(ranges, {}, &StagedRange::tile);
  std::vector<std::size_t> run_start(std::size_t{tile_count} + 1, 0);
  for (const StagedRange& range : ranges) {
    if (range.tile < tile_count) ++run_start[std::size_t{range.tile} + 1];
  }
  for (std::size_t tile = 0; tile < tile_count; ++tile) run_start[tile + 1] += run_start[tile];

  const auto conflict = [&](const Allocation& allocation) -> std::optional<StagingConflict> {
    // Skips empty allocations, tiles outside the schedule, and storage not alive during the
    // staging lifetime.
    if (allocation.tile >= tile_count || allocation.size == 0 ||
        !lifetimes_overlap(allocation.live_from, allocation.live_until, live_from, live_until)) {
      return std::nullopt;
    }
    const std::uint32_t end = end_of(allocation);
    for (std::size_t index = run_start[allocation.tile]; index < run_start[allocation.tile + 1];
         ++index) {
      // Half-open intervals: touching ends do not conflict.
      if (allocation.address < ranges[index].end && ranges[index].start < end) {
        return StagingConflict{ranges[index], allocation};
      }
    }
    return std::nullopt;
  };
  // Existing storage is checked before added storage, and the first overlap found is returned.
  for (const Allocation& allocation : existing) {
    if (auto found = conflict(allocation)) return found;
  }
  for (const Allocation& allocation : added) {
    if (auto found = conflict(allocation)) return found;
  }
  return std::nullopt;
}

std::string staging_conflict_message(std::string_view operation, const StagingConflict& conflict) {
  return text::concat(operation, " staging 0x", text::hex(conflict.range.start), "..0x",
                      text::hex(conflict.range.end), " on tile ", conflict.range.tile,
                      " overlaps live tensor ", conflict.allocation.tensor.value, " at 0x",
                      text::hex(conflict.allocation.address), "..0x",
                      text::hex(end_of(conflict.allocation)));
}

}  // namespace mirel::rowwise::detail
