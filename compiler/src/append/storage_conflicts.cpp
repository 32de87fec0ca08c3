// Conflicts between bytes a planner uses at fixed addresses and the storage live around them.

#include "storage_conflicts.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <vector>

#include "mirel/text.hpp"

namespace mirel::append_detail {

std::uint32_t end_of(const Allocation& allocation) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  return allocation.size > max - allocation.address ? max : allocation.address + allocation.size;
}

namespace {

// The ranges of each tile sorted by start, with the furthest end reached up to each of them.
class RangeIndex {
 public:
  RangeIndex(std::span<const FixedRange> ranges, std::uint16_t tile_count)
      : ranges_(ranges), run_start_(std::size_t{tile_count} + 1, 0) {
    order_.reserve(ranges.size());
    for (std::size_t index = 0; index < ranges.size(); ++index) {
      if (ranges[index].tile < tile_count) order_.push_back(index);
    }
    std::ranges::sort(order_, {}, [&](std::size_t index) {
      return std::tuple(ranges[index].tile, ranges[index].start, index);
    });
    for (const std::size_t index : order_) ++run_start_[std::size_t{ranges[index].tile} + 1];
    for (std::size_t tile = 0; tile < tile_count; ++tile) run_start_[tile + 1] += run_start_[tile];
    reach_.resize(order_.size());
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
      std::uint32_t reach = 0;
      for (std::size_t position = run_start_[tile]; position < run_start_[tile + 1]; ++position) {
        reach = std::max(reach, ranges[order_[position]].end);
        reach_[position] = reach;
      }
    }
  }

  // The first range (in the order given) that `allocation` holds bytes of while it is in use.
  std::optional<std::size_t> first_held(const Allocation& allocation) const {
    const std::size_t begin = run_start_[allocation.tile];
    const std::uint32_t end = end_of(allocation);
    // Ranges starting at or past the allocation's end cannot meet it.
    std::size_t position = static_cast<std::size_t>(
        std::partition_point(order_.begin() + static_cast<std::ptrdiff_t>(begin),
                             order_.begin() + static_cast<std::ptrdiff_t>(
                                                  run_start_[std::size_t{allocation.tile} + 1]),
                             [&](std::size_t index) { return ranges_[index].start < end; }) -
        order_.begin());
    std::optional<std::size_t> first;
    while (position > begin && reach_[position - 1] > allocation.address) {
      --position;
      const std::size_t index = order_[position];
      const FixedRange& range = ranges_[index];
      if (range.end > allocation.address &&
          lifetimes_overlap(allocation.live_from, allocation.live_until, range.live_from,
                            range.live_until) &&
          !is_own(range, allocation) && (!first || index < *first)) {
        first = index;
      }
    }
    return first;
  }

 private:
  static bool is_own(const FixedRange& range, const Allocation& allocation) {
    return range.tensor && *range.tensor == allocation.tensor &&
           range.start == allocation.address && range.end == end_of(allocation);
  }

  std::span<const FixedRange> ranges_;
  std::vector<std::size_t> order_;
  std::vector<std::size_t> run_start_;
  std::vector<std::uint32_t> reach_;
};

}  // namespace

std::optional<StorageConflict> first_storage_conflict(
    std::span<const std::span<const Allocation>> holders, std::uint16_t tile_count,
    std::span<const FixedRange> ranges, AliasesHold aliases) {
  if (ranges.empty()) return std::nullopt;
  const RangeIndex index(ranges, tile_count);
  for (const std::span<const Allocation> list : holders) {
    for (const Allocation& allocation : list) {
      if (allocation.tile >= tile_count || allocation.size == 0) continue;
      if (aliases == AliasesHold::No && allocation.kind.is_home_alias()) continue;
      if (const auto found = index.first_held(allocation)) {
        return StorageConflict{ranges[*found], allocation};
      }
    }
  }
  return std::nullopt;
}

std::string storage_conflict_message(std::string_view what, const StorageConflict& conflict) {
  return text::concat(what, " 0x", text::hex(conflict.range.start), "..0x",
                      text::hex(conflict.range.end), " on tile ", conflict.range.tile,
                      " overlaps live tensor ", conflict.allocation.tensor.value, " at 0x",
                      text::hex(conflict.allocation.address), "..0x",
                      text::hex(end_of(conflict.allocation)));
}

std::optional<StorageConflict> first_staging_conflict(std::span<const Allocation> existing,
                                                      std::span<const Allocation> added,
                                                      std::uint16_t tile_count,
                                                      std::span<const StagedRange> staged,
                                                      std::size_t live_from,
                                                      std::size_t live_until) {
  std::vector<FixedRange> ranges;
  ranges.reserve(staged.size());
  for (const StagedRange& range : staged) {
    ranges.push_back(FixedRange{range.tile, range.start, range.end, live_from, live_until, {}});
  }
  const std::span<const Allocation> holders[] = {existing, added};
  return first_storage_conflict(holders, tile_count, ranges, AliasesHold::Yes);
}

std::string staging_conflict_message(std::string_view operation, const StorageConflict& conflict) {
  return storage_conflict_message(text::concat(operation, " staging"), conflict);
}

}  // namespace mirel::append_detail
