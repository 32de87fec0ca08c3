/*
 * Maps (tensor, tile) pairs to positions in a schedule's allocation list and answers address
 * lookups through that map. LocationMap groups positions into one run per tensor with a counting
 * sort, sorts each run by tile and keeps one entry per (tensor, tile); the other positions of the
 * same pair are chained through the `next` array, which AllocationIndex owns and passes in.
 * Candidate lookups go through `at`, and the home and compute-input lookups take the first
 * candidate that matches. An index refers to the caller's list through a span, and
 * require_index_of ties it to one schedule by comparing data pointer and size.
 */
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "mirel/lowering.hpp"
#include "mirel/text.hpp"

namespace mirel {

namespace {

std::string missing_home_message(TensorId tensor, std::uint16_t tile) {
  return text::concat("missing home allocation for tensor ", tensor.value, " on tile ", tile);
}

}  // namespace

LocationMap::LocationMap(std::span<const Allocation> allocations, std::span<std::size_t> next) {
  // An empty list keeps the default members, so every later find misses.
  if (allocations.empty()) return;
  // Runs 0 .. dense_runs_ - 1 collect the allocations of tensors first_tensor_ onwards, by
  // number; further runs those of lower numbers, by first appearance.
  std::size_t lowest = allocations.front().tensor.value, highest = lowest;
  for (const Allocation& allocation : allocations) {
    lowest = std::min(lowest, allocation.tensor.value);
    highest = std::max(highest, allocation.tensor.value);
  }
  // Tensor numbers within `window` of the highest get dense runs indexed directly by number. For
  // example, 100 allocations give a window of 1224; with tensors 0 to 5000, first_tensor_ becomes
  // 3776, so 1225 dense runs cover 3776..5000 and lower numbers go to sparse runs.
  const std::size_t window = 2 * allocations.size() + 1024;
  first_tensor_ = highest - lowest <= window ? lowest : highest - window;
  dense_runs_ = highest - first_tensor_ + 1;
  std::vector<std::size_t> run_of_position;
  std::size_t runs = dense_runs_;
  // Tensors below first_tensor_ get run numbers after the dense ones, in order of first
  // appearance; the key uses tile 0 so one key stands for the whole tensor.
  if (lowest < first_tensor_) {
    run_of_position.resize(allocations.size());
    for (std::size_t position = 0; position < allocations.size(); ++position) {
      if (allocations[position].tensor.value >= first_tensor_) continue;
      const auto [run, inserted] =
          sparse_runs_.try_emplace(TensorTile{allocations[position].tensor, 0}, runs);
      if (inserted) ++runs;
      run_of_position[position] = *run;
    }
  }
  const auto run_at = [&](std::size_t position) {
    const std::size_t tensor = allocations[position].tensor.value;
    return tensor >= first_tensor_ ? tensor - first_tensor_ : run_of_position[position];
  };

  // Counting sort of the positions by run; each run stays in ascending position order.
  run_begin_.assign(runs + 1, 0);
  // run_begin_[r + 1] first counts run r's positions; the prefix sum below turns these counts into
  // start offsets.
  for (std::size_t position = 0; position < allocations.size(); ++position) {
    ++run_begin_[run_at(position) + 1];
  }
  for (std::size_t run = 0; run < runs; ++run) run_begin_[run + 1] += run_begin_[run];
  entries_.resize(allocations.size());
  {
    std::vector<std::size_t> cursor(run_begin_.begin(), run_begin_.end() - 1);
    for (std::size_t position = 0; position < allocations.size(); ++position) {
      // Packing the tile above the position lets a plain integer sort order entries by tile and
      // then position; every position must fit in POSITION_BITS.
      entries_[cursor[run_at(position)]++] =
          static_cast<std::uint64_t>(allocations[position].tile) << POSITION_BITS | position;
    }
  }

  // Sort each run by tile (then position), keep the first entry of every tile and chain the
  // others' positions. Compacting in place is safe: entries are written at `written` <= i, so
  // entries_[i - 1] still holds its own value when entry i compares with it.
  std::size_t written = 0;
  for (std::size_t run = 0; run < runs; ++run) {
    const std::size_t begin = run_begin_[run], end = run_begin_[run + 1];
    // Offsets are rewritten to compacted ones as runs are processed; run_begin_[run + 1] is still
    // the uncompacted start when the next run reads it.
    run_begin_[run] = written;
    const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto last = entries_.begin() + static_cast<std::ptrdiff_t>(end);
    // The counting sort leaves each run in ascending position order, so when tiles also ascend the
    // run is already sorted and the sort is skipped.
    if (!std::is_sorted(first, last)) std::sort(first, last);
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t entry = entries_[i];
      // Same tile as the previous entry: the previous position is linked to this one, so each
      // (tensor, tile) chain runs in ascending position order from the kept entry.
      if (i > begin && (entry >> POSITION_BITS) == (entries_[i - 1] >> POSITION_BITS)) {
        next[entries_[i - 1] & POSITION_MASK] = entry & POSITION_MASK;
      } else {
        entries_[written++] = entry;
      }
    }
  }
  run_begin_[runs] = written;
  entries_.resize(written);
  entries_.shrink_to_fit();
}

// The index views `list` without copying it, so the list must outlive the index and keep its
// storage.
AllocationIndex::AllocationIndex(std::span<const Allocation> list)
    : allocations(list), next(list.size(), NO_POSITION) {
  // After the member initialisers: `next` is declared after `by_location`.
  by_location = LocationMap(list, next);
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  return AllocationCandidates{allocations, next, by_location.find(TensorTile{tensor, tile})};
}

// An identity check rather than a content check: a copy of the list with equal contents fails it.
Result<void> AllocationIndex::require_index_of(const Schedule& schedule) const {
  if (allocations.data() == schedule.allocations.data() &&
      allocations.size() == schedule.allocations.size()) {
    return {};
  }
  return graph_error("the allocation index is not an index of the schedule's allocations");
}

// Takes the first candidate whose kind has a home address; when none has one, the error names the
// tensor and the tile.
Result<const Allocation*> AllocationIndex::home_allocation(TensorId tensor,
                                                           std::uint16_t tile) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.has_home_address()) return &allocation;
  }
  return memory_error(missing_home_message(tensor, tile));
}

Result<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  auto allocation = home_allocation(tensor, tile);
  if (!allocation) return std::unexpected(std::move(allocation.error()));
  return (*allocation)->address;
}

// A staging allocation serves a compute phase only when live_from < compute_phase <= live_until;
// one live from 0 to 3 serves phases 1, 2 and 3 but not phase 0. Without one the home allocation
// is used.
Result<const Allocation*> AllocationIndex::compute_input_allocation(
    TensorId tensor, std::uint16_t tile, std::size_t compute_phase) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.is_exchange_staging() && allocation.live_from < compute_phase &&
        compute_phase <= allocation.live_until) {
      return &allocation;
    }
  }
  return home_allocation(tensor, tile);
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::size_t compute_phase) const {
  auto allocation = compute_input_allocation(tensor, tile, compute_phase);
  if (!allocation) return std::unexpected(std::move(allocation.error()));
  return (*allocation)->address;
}

}  // namespace mirel
