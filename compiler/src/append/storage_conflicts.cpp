// Conflicts between bytes a planner uses at fixed addresses and the storage live around them.

#include "mirel/append/storage_conflicts.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <tuple>
#include <vector>

#include "mirel/text.hpp"

namespace mirel::append {

// Gives the exclusive end of the allocation's bytes and saturates at the largest uint32 instead of
// wrapping. For example, address 0xFFFFFFF0 with size 0x20 yields 0xFFFFFFFF, not 0x10, so overlap
// tests never see an end below the start.
std::uint32_t end_of(const Allocation& allocation) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  return allocation.size > max - allocation.address ? max : allocation.address + allocation.size;
}

namespace {

// A range never conflicts with its own tensor's storage at exactly its bytes.
bool is_own(const FixedRange& range, const Allocation& allocation) {
  // A range with no tensor is never its own holder. A range that only partly covers its own
  // tensor's storage still counts as a conflict.
  return range.tensor && *range.tensor == allocation.tensor && range.start == allocation.address &&
         range.end == end_of(allocation);
}

// The ranges of each tile sorted by start, with the furthest end reached up to each of them:
// the index a few ranges checked against a long list of holders use.
class RangeIndex {
 public:
  // Counting-sorts the ranges by tile, so tile t's entries sit in entries_ from run_start_[t] up
  // to run_start_[t + 1]. Ranges on a tile at or past tile_count are dropped. Only a span of the
  // ranges is kept, so the caller's ranges must outlive the index.
  RangeIndex(std::span<const FixedRange> ranges, std::uint16_t tile_count)
      : ranges_(ranges), run_start_(std::size_t{tile_count} + 1, 0) {
    for (const FixedRange& range : ranges) {
      // Counts go one slot ahead so that, after the prefix sum, each tile's slot holds its first
      // position.
      if (range.tile < tile_count) ++run_start_[std::size_t{range.tile} + 1];
    }
    // The prefix sum turns per-tile counts into offsets; counts [0, 2, 1] over two tiles become
    // [0, 2, 3].
    for (std::size_t tile = 0; tile < tile_count; ++tile) run_start_[tile + 1] += run_start_[tile];
    entries_.resize(run_start_[tile_count]);
    // One write cursor per tile, each starting at that tile's run start.
    std::vector<std::size_t> next(run_start_.begin(), run_start_.end() - 1);
    for (std::size_t index = 0; index < ranges.size(); ++index) {
      const FixedRange& range = ranges[index];
      if (range.tile < tile_count) {
        entries_[next[range.tile]++] = Entry{range.start, range.end, 0, index};
      }
    }
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
      const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(run_start_[tile]);
      const auto last = entries_.begin() + static_cast<std::ptrdiff_t>(run_start_[tile + 1]);
      // Ties on start fall back to the original index, so the order within a tile is fully
      // determined.
      std::sort(first, last, [](const Entry& a, const Entry& b) {
        return std::tie(a.start, a.index) < std::tie(b.start, b.index);
      });
      // Ends are not sorted along with starts, so reach is the running maximum end over an entry
      // and every entry before it in the tile. For example, [0,100), [10,20), [30,40) all get
      // reach 100. A backward scan may stop once reach no longer passes the probe's start.
      std::uint32_t reach = 0;
      for (auto entry = first; entry != last; ++entry) {
        reach = std::max(reach, entry->end);
        entry->reach = reach;
      }
    }
  }

  // The first range (in the order given) whose bytes `allocation` holds while it is in use.
  std::optional<std::size_t> first_held(const Allocation& allocation) const {
    const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(run_start_[allocation.tile]);
    const auto last = entries_.begin() +
                      static_cast<std::ptrdiff_t>(run_start_[std::size_t{allocation.tile} + 1]);
    const std::uint32_t end = end_of(allocation);
    // Because entries are sorted by start, those starting before the allocation's end form a
    // prefix; only they can overlap it.
    auto entry = std::partition_point(first, last, [&](const Entry& e) { return e.start < end; });
    std::optional<std::size_t> found;
    // The scan cannot stop at the first hit because entries are ordered by start, not by index. It
    // continues while some earlier entry still reaches past the address, keeping the smallest
    // index found.
    while (entry != first && std::prev(entry)->reach > allocation.address) {
      --entry;
      // An entry ending at or before the address does not overlap, but an earlier entry with a
      // larger end still might. Entries later in the given order than the current find cannot win.
      if (entry->end <= allocation.address || (found && entry->index > *found)) continue;
      const FixedRange& range = ranges_[entry->index];
      if (lifetimes_overlap(allocation.live_from, allocation.live_until, range.live_from,
                            range.live_until) &&
          !is_own(range, allocation)) {
        found = entry->index;
      }
    }
    return found;
  }

 private:
  // start and end copy the range's bytes, reach is the running maximum end, and index is the
  // range's position in ranges_.
  struct Entry {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t reach = 0;
    std::size_t index = 0;
  };
  std::span<const FixedRange> ranges_;
  // Holds tile_count + 1 offsets into entries_, one run per tile.
  std::vector<std::size_t> run_start_;
  std::vector<Entry> entries_;
};

// Only allocations on a valid tile, with a nonzero size and live_from before live_until, take
// part. Home aliases count only when aliases is Yes.
bool holds(const Allocation& allocation, std::uint16_t tile_count, AliasesHold aliases) {
  return allocation.tile < tile_count && allocation.size != 0 &&
         allocation.live_from < allocation.live_until &&
         (aliases == AliasesHold::Yes || !allocation.kind.is_home_alias());
}

}  // namespace

// Buckets and sorts like RangeIndex, but over all holder lists taken as one flattened sequence.
// Each entry keeps a pointer to its allocation, so the holder spans must outlive the index.
StorageIndex::StorageIndex(std::span<const std::span<const Allocation>> holders,
                           std::uint16_t tile_count, AliasesHold aliases)
    : run_start_(std::size_t{tile_count} + 1, 0) {
  for (const std::span<const Allocation> list : holders) {
    for (const Allocation& allocation : list) {
      if (holds(allocation, tile_count, aliases)) ++run_start_[std::size_t{allocation.tile} + 1];
    }
  }
  for (std::size_t tile = 0; tile < tile_count; ++tile) run_start_[tile + 1] += run_start_[tile];
  // Bucketed by tile first, so that each sort covers one tile's few entries.
  entries_.resize(run_start_[tile_count]);
  std::vector<std::size_t> next(run_start_.begin(), run_start_.end() - 1);
  std::size_t position = 0;
  for (const std::span<const Allocation> list : holders) {
    for (const Allocation& allocation : list) {
      if (holds(allocation, tile_count, aliases)) {
        entries_[next[allocation.tile]++] =
            Entry{allocation.address, end_of(allocation), 0, position, &allocation};
      }
      // The position advances for skipped allocations too, so it stays the index in the flattened
      // holder order.
      ++position;
    }
  }
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(run_start_[tile]);
    const auto last = entries_.begin() + static_cast<std::ptrdiff_t>(run_start_[tile + 1]);
    std::sort(first, last, [](const Entry& a, const Entry& b) {
      return std::tie(a.start, a.position) < std::tie(b.start, b.position);
    });
    std::uint32_t reach = 0;
    for (auto entry = first; entry != last; ++entry) {
      reach = std::max(reach, entry->end);
      entry->reach = reach;
    }
  }
}

// Returns the holder with the smallest flattened position that overlaps the range in both bytes
// and lifetime and is not the range's own storage.
std::optional<StorageIndex::Holder> StorageIndex::first_meeting(const FixedRange& range) const {
  // A range on a tile the index does not cover meets nothing.
  if (std::size_t{range.tile} + 1 >= run_start_.size()) return std::nullopt;
  const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(run_start_[range.tile]);
  const auto last =
      entries_.begin() + static_cast<std::ptrdiff_t>(run_start_[std::size_t{range.tile} + 1]);
  // Holders starting at or past the range's end cannot meet it; of the others, those before the
  // last one reaching past its start.
  auto entry =
      std::partition_point(first, last, [&](const Entry& e) { return e.start < range.end; });
  std::optional<Holder> found;
  while (entry != first && std::prev(entry)->reach > range.start) {
    --entry;
    // Skips holders ending at or before the range's start, and holders later in order than the
    // current find.
    if (entry->end <= range.start || (found && entry->position > found->position)) continue;
    const Allocation& allocation = *entry->allocation;
    if (!is_own(range, allocation) && lifetimes_overlap(allocation.live_from, allocation.live_until,
                                                        range.live_from, range.live_until)) {
      found = Holder{entry->position, &allocation};
    }
  }
  return found;
}

// Picks the conflict whose holder comes first in flattened order and, for that holder, the first
// range in the given order that it meets. Both branches below agree on this pair.
std::optional<StorageConflict> first_storage_conflict(
    std::span<const std::span<const Allocation>> holders, std::uint16_t tile_count,
    std::span<const FixedRange> ranges, AliasesHold aliases) {
  if (ranges.empty()) return std::nullopt;
  // Either side may be indexed: the first holder meeting some range, with the first range it
  // meets. The shorter side is.
  std::size_t holder_count = 0;
  for (const std::span<const Allocation> list : holders) holder_count += list.size();
  // Builds the index over the smaller side and probes with the larger; for example, 3 ranges
  // against 1000 holders build a RangeIndex and query it once per holder.
  if (ranges.size() <= holder_count) {
    const RangeIndex index(ranges, tile_count);
    for (const std::span<const Allocation> list : holders) {
      for (const Allocation& allocation : list) {
        if (!holds(allocation, tile_count, aliases)) continue;
        // Holders are walked in order, so the first hit is the earliest holder, and first_held
        // gives its earliest range.
        if (const auto found = index.first_held(allocation)) {
          return StorageConflict{ranges[*found], allocation};
        }
      }
    }
    return std::nullopt;
  }
  const StorageIndex index(holders, tile_count, aliases);
  std::optional<StorageIndex::Holder> first;
  const FixedRange* first_range = nullptr;
  for (const FixedRange& range : ranges) {
    const auto found = index.first_meeting(range);
    // Each range yields its earliest holder, and the minimum position over all ranges is the
    // earliest holder overall. The strict comparison keeps the earlier range when two ranges share
    // that holder.
    if (found && (!first || found->position < first->position)) {
      first = found;
      first_range = &range;
    }
  }
  if (!first) return std::nullopt;
  return StorageConflict{*first_range, *first->allocation};
}

// Prints both byte spans in hex as start..end, with the end exclusive.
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
    // Every staged range shares the one lifetime and carries no tensor, so is_own never exempts
    // it.
    ranges.push_back(FixedRange{range.tile, range.start, range.end, live_from, live_until, {}});
  }
  // Existing allocations come before added ones in the flattened order, and home aliases count as
  // holders.
  const std::span<const Allocation> holders[] = {existing, added};
  return first_storage_conflict(holders, tile_count, ranges, AliasesHold::Yes);
}

std::string staging_conflict_message(std::string_view operation, const StorageConflict& conflict) {
  return storage_conflict_message(text::concat(operation, " staging"), conflict);
}

}  // namespace mirel::append
