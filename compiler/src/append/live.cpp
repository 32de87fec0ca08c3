// Live-storage scans and the live index.

#include "mirel/append/live.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "mirel/tensor_set.hpp"
#include "mirel/tensor_tile_table.hpp"

namespace mirel::append {

namespace {

// Which reads find home storage of their tensor on their tile in `allocations`, and which find
// some of it live in their phase.
class ReadStorage {
 public:
  // Links the reads of each (tensor, tile) location into a chain, so that one allocation marks
  // every read of its location without searching the whole list.
  explicit ReadStorage(std::span<const ShardRead> reads)
      : reads_(reads), next_(reads.size(), NONE), stored_(reads.size()), live_(reads.size()) {
    // Reads of one location, chained: the first read's position per location, then `next_`.
    first_read_.reserve(reads.size());
    // The walk runs backwards, and each new read is put at the head of its chain. As a result
    // every chain runs in ascending position order, starting from the location's first read. For
    // example, reads 0, 2 and 5 of one location end as head 0, then 2, then 5.
    for (std::size_t position = reads.size(); position-- > 0;) {
      const auto [entry, inserted] = first_read_.try_emplace(
          TensorTile{reads[position].tensor, reads[position].tile}, position);
      if (!inserted) {
        next_[position] = *entry;
        *entry = position;
      }
    }
    // Lets look_at skip an allocation of a tensor that no read uses before it looks in the table.
    std::vector<TensorId> read_tensors;
    read_tensors.reserve(reads.size());
    for (const ShardRead& read : reads) read_tensors.push_back(read.tensor);
    read_set_ = TensorSet(read_tensors);
  }

  // Clears both flags first, so each call judges only the list it is given. Only allocations with
  // a home address count. A read is live when its phase lies in [live_from, live_until) of any
  // such allocation of its tensor on its tile.
  void look_at(std::span<const Allocation> allocations) {
    stored_.assign(reads_.size(), false);
    live_.assign(reads_.size(), false);
    for (const Allocation& allocation : allocations) {
      if (!allocation.kind.has_home_address() || !read_set_.contains(allocation.tensor)) continue;
      const std::size_t* found = first_read_.find(TensorTile{allocation.tensor, allocation.tile});
      if (found == nullptr) continue;
      for (std::size_t position = *found; position != NONE; position = next_[position]) {
        stored_[position] = true;
        const std::size_t phase = reads_[position].phase;
        if (allocation.live_from <= phase && phase < allocation.live_until) live_[position] = true;
      }
    }
  }

  // With no reads this is true.
  bool all_live() const { return std::ranges::all_of(live_, std::identity{}); }

  // Reports the lowest position whose storage exists in the list but none of it is live in the
  // read's phase. A read with no storage at all is never reported.
  std::optional<std::size_t> first_ended() const {
    for (std::size_t position = 0; position < reads_.size(); ++position) {
      if (stored_[position] && !live_[position]) return position;
    }
    return std::nullopt;
  }

 private:
  // Marks the end of a chain in next_.
  static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  std::span<const ShardRead> reads_;
  TensorTileTable<std::size_t> first_read_;
  std::vector<std::size_t> next_;
  TensorSet read_set_;
  std::vector<bool> stored_;
  std::vector<bool> live_;
};

}  // namespace

std::optional<std::size_t> first_read_of_ended_storage(std::span<const Allocation> allocations,
                                                       std::span<const ShardRead> reads) {
  ReadStorage storage(reads);
  storage.look_at(allocations);
  return storage.first_ended();
}

std::optional<std::size_t> first_read_of_ended_storage(std::span<const Allocation> allocations,
                                                       std::span<const Allocation> live_subset,
                                                       std::span<const ShardRead> reads) {
  ReadStorage storage(reads);
  // Storage live in the subset is live in the whole list: when every read finds some, no read
  // can have ended storage.
  storage.look_at(live_subset);
  if (storage.all_live()) return std::nullopt;
  storage.look_at(allocations);
  return storage.first_ended();
}

// largest_tensor counts every allocation, ended ones too. Allocations whose lifetime starts after
// phase are kept, because only live_until is compared.
LiveAllocations allocations_live_after(std::span<const Allocation> allocations, std::size_t phase) {
  LiveAllocations live;
  for (const Allocation& allocation : allocations) {
    live.largest_tensor = std::max(live.largest_tensor, allocation.tensor.value);
    if (allocation.live_until > phase) live.allocations.push_back(allocation);
  }
  return live;
}

// An index that does not cover this list and phase drops everything it held. Surviving positions
// ended by phase are then dropped, and only entries appended since the last scan are read.
void LiveIndex::update(std::span<const Allocation> allocations, std::size_t phase) {
  if (!covers(allocations, phase)) *this = LiveIndex{};
  std::erase_if(positions_,
                [&](std::size_t position) { return allocations[position].live_until <= phase; });
  for (std::size_t position = scanned_; position < allocations.size(); ++position) {
    const Allocation& allocation = allocations[position];
    largest_tensor_ = std::max(largest_tensor_, allocation.tensor.value);
    if (allocation.live_until > phase) positions_.push_back(position);
  }
  scanned_ = allocations.size();
  phase_ = phase;
}

// positions_ stays in ascending order, so the indexed entries come out in list order. The
// unscanned tail follows them, which gives the same order as a full scan.
LiveAllocations LiveIndex::live_after(std::span<const Allocation> allocations,
                                      std::size_t phase) const {
  LiveAllocations live;
  live.largest_tensor = largest_tensor_;
  live.allocations.reserve(positions_.size());
  for (const std::size_t position : positions_) {
    if (allocations[position].live_until > phase) live.allocations.push_back(allocations[position]);
  }
  for (const Allocation& allocation : allocations.subspan(scanned_)) {
    live.largest_tensor = std::max(live.largest_tensor, allocation.tensor.value);
    if (allocation.live_until > phase) live.allocations.push_back(allocation);
  }
  return live;
}

// Without an index, or with one that does not cover the list and phase, this falls back to the
// full scan.
LiveAllocations allocations_live_after(std::span<const Allocation> allocations, std::size_t phase,
                                       const LiveIndex* index) {
  if (index != nullptr && index->covers(allocations, phase)) {
    return index->live_after(allocations, phase);
  }
  return allocations_live_after(allocations, phase);
}

}  // namespace mirel::append
