#pragma once

// Which storage of a schedule is live from some phase on, for planners that append to it: one
// pass over the allocation list, or an index a chain of planners keeps up to date; fresh tensor
// numbers; and whether the storage a planner reads is still live when it reads it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "mirel/checked.hpp"
#include "mirel/ids.hpp"
#include "mirel/schedule.hpp"

namespace mirel::append {

// A tensor read on a tile in a phase.
struct ShardRead {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::size_t phase = 0;
};

// The position of the first read whose tensor has home storage on its tile in the schedule but
// none of it live in the read's phase (a caller ended it too early). Reads of tensors the
// schedule does not place on that tile are accepted.
std::optional<std::size_t> first_read_of_ended_storage(std::span<const Allocation> allocations,
                                                       std::span<const ShardRead> reads);
// The same, looking first at `live_subset`, a subset of `allocations` that holds the storage the
// reads find live (such as the allocations live after the planner's first phase): the whole list
// is read only when some read finds none there.
std::optional<std::size_t> first_read_of_ended_storage(std::span<const Allocation> allocations,
                                                       std::span<const Allocation> live_subset,
                                                       std::span<const ShardRead> reads);

// One pass over a schedule's allocations: those that live until after `phase`, in list order
// (every allocation that can take up space or be read in `phase` or later), and the largest
// tensor number allocated (0 when there are none). Scans for a planner that appends from
// `phase` on read the shorter list instead of the whole one.
struct LiveAllocations {
  std::vector<Allocation> allocations;
  std::size_t largest_tensor = 0;
};
LiveAllocations allocations_live_after(std::span<const Allocation> allocations, std::size_t phase);

// The positions, ascending, of the allocations of a growing list that live until after some
// phase, for a caller that appends several planners' work to one schedule: each planner then
// reads the few live allocations instead of the whole list. Exact while every allocation the
// index has seen that was not live after its phase stays so, that is while planners append
// allocations and end lifetimes, and lengthen only lifetimes of allocations appended since the
// last update.
class LiveIndex {
 public:
  // Keeps the positions still live after `phase` and adds the allocations appended since the
  // last update that are.
  void update(std::span<const Allocation> allocations, std::size_t phase);

  // Whether the index answers for `allocations` after `phase`: the list has not shrunk and the
  // phase is not before the last update's.
  bool covers(std::span<const Allocation> allocations, std::size_t phase) const {
    return allocations.size() >= scanned_ && phase >= phase_;
  }

  // The positions of the allocations live after the last update's phase, as of that update.
  std::span<const std::size_t> positions() const { return positions_; }
  // How many allocations the last update read: those from there on were appended since.
  std::size_t scanned() const { return scanned_; }

  // `allocations_live_after(allocations, phase)` for a list and phase the index covers.
  LiveAllocations live_after(std::span<const Allocation> allocations, std::size_t phase) const;

 private:
  std::vector<std::size_t> positions_;
  std::size_t scanned_ = 0;
  std::size_t phase_ = 0;
  std::size_t largest_tensor_ = 0;
};

// The same as `allocations_live_after(allocations, phase)`, from `index` when it is given and
// covers the list and phase.
LiveAllocations allocations_live_after(std::span<const Allocation> allocations, std::size_t phase,
                                       const LiveIndex* index);

// The first tensor number above `largest_allocated` (the largest tensor the schedule allocates,
// 0 when none) and above the tensor of every listed placement, so that fresh tensors never
// collide with an input the schedule does not list; nothing when it does not fit.
template <typename... Placements>
std::optional<std::size_t> first_fresh_tensor(std::size_t largest_allocated,
                                              std::span<const Placements>... lists) {
  std::size_t largest = largest_allocated;
  const auto see = [&](const auto& list) {
    for (const auto& placement : list) largest = std::max(largest, placement.tensor.value);
  };
  (see(lists), ...);
  return checked_add(largest, std::size_t{1});
}

// Fresh tensor numbers from `next` on, one per call; nothing once they run out.
struct FreshTensors {
  std::size_t next = 0;

  std::optional<TensorId> operator()() {
    if (next == std::numeric_limits<std::size_t>::max()) return std::nullopt;
    return TensorId{next++};
  }
};

}  // namespace mirel::append
