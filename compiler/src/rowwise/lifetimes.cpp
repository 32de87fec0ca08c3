// Making tensors' storage resident and ending resident storage.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "mirel/append/storage_conflicts.hpp"
#include "mirel/memory.hpp"
#include "mirel/rowwise/indexed.hpp"
#include "mirel/rowwise/row_shards.hpp"
#include "mirel/tensor_set.hpp"
#include "mirel/text.hpp"

namespace mirel::rowwise {
namespace {

using append::end_of;

std::string start_out_of_range_message() { return "resident allocation start is out of range"; }

std::string unknown_retained_tensor_message(TensorId tensor) {
  return text::concat("cannot retain unknown tensor ", tensor.value);
}

std::string earlier_allocation_message() {
  return "newly appended tensors must not have allocations before allocation_start";
}

std::string resident_overlap_message(TensorId tensor, std::uint16_t tile, const Allocation& other,
                                     std::uint32_t other_end) {
  return text::concat("cannot make tensor ", tensor.value, " resident on tile ", tile, ": tensor ",
                      other.tensor.value, " uses 0x", text::hex(other.address), "..0x",
                      text::hex(other_end), " at phases ", other.live_from, "..", other.live_until);
}

std::string unknown_ended_tensor_message(TensorId tensor) {
  return text::concat("cannot end unknown tensor ", tensor.value);
}

std::string alias_not_live_message() { return "tensor cannot end before an alias becomes live"; }

// One allocation that takes part in the overlap test, with its range after widening.
struct Extent {
  std::uint16_t tile = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::size_t position = 0;
  bool widened = false;
};

// The first pair of allocations on one tile whose bytes meet once the `widened` allocations live
// for the whole execution (and so meet every other non-empty allocation in time). The first of
// the pair is a widened one. Aliases are views into other storage and take no part.
std::optional<std::pair<std::size_t, std::size_t>> first_widened_overlap(
    const std::vector<Allocation>& allocations, const std::vector<std::size_t>& widened) {
  std::vector<bool> is_widened(allocations.size(), false);
  std::vector<std::uint16_t> tiles;
  for (const std::size_t position : widened) {
    is_widened[position] = true;
    tiles.push_back(allocations[position].tile);
  }
  std::ranges::sort(tiles);
  const auto [duplicates, tiles_end] = std::ranges::unique(tiles);
  tiles.erase(duplicates, tiles_end);

  std::vector<Extent> extents;
  for (std::size_t position = 0; position < allocations.size(); ++position) {
    const Allocation& allocation = allocations[position];
    if (allocation.kind.is_home_alias() || allocation.size == 0) continue;
    if (!is_widened[position] && allocation.live_from >= allocation.live_until) continue;
    if (!std::ranges::binary_search(tiles, allocation.tile)) continue;
    extents.push_back(Extent{allocation.tile, allocation.address, end_of(allocation), position,
                             is_widened[position]});
  }
  std::ranges::sort(extents, {}, [](const Extent& extent) {
    return std::tuple(extent.tile, extent.start, extent.end, extent.position);
  });

  // Sweep each tile by start address, remembering the furthest-reaching range seen so far and
  // the furthest-reaching widened one: a range meets an earlier one exactly when that one
  // reaches past its start.
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  std::size_t furthest = NONE;
  std::size_t furthest_widened = NONE;
  for (std::size_t index = 0; index < extents.size(); ++index) {
    const Extent& extent = extents[index];
    if (furthest != NONE && extents[furthest].tile != extent.tile) {
      furthest = NONE;
      furthest_widened = NONE;
    }
    if (extent.widened && furthest != NONE && extents[furthest].end > extent.start) {
      return std::pair(extent.position, extents[furthest].position);
    }
    if (!extent.widened && furthest_widened != NONE &&
        extents[furthest_widened].end > extent.start) {
      return std::pair(extents[furthest_widened].position, extent.position);
    }
    if (furthest == NONE || extent.end > extents[furthest].end) furthest = index;
    if (extent.widened &&
        (furthest_widened == NONE || extent.end > extents[furthest_widened].end)) {
      furthest_widened = index;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<void> make_tensors_resident_since(Schedule& schedule, std::size_t allocation_start,
                                         std::span<const TensorId> tensors) {
  std::vector<Allocation>& allocations = schedule.allocations;
  if (allocation_start > allocations.size()) return graph_error(start_out_of_range_message());
  const TensorSet listed(tensors);

  std::vector<std::size_t> widened;
  std::unordered_set<TensorId> found;
  for (std::size_t position = allocation_start; position < allocations.size(); ++position) {
    const Allocation& allocation = allocations[position];
    if (allocation.kind.is_home() && listed.contains(allocation.tensor)) {
      widened.push_back(position);
      found.insert(allocation.tensor);
    }
  }
  for (const TensorId tensor : tensors) {
    if (!found.contains(tensor)) return graph_error(unknown_retained_tensor_message(tensor));
  }

  // Every widened range is checked before any is edited: storage that another tensor used
  // earlier (or uses later) cannot become live for the whole execution.
  if (const auto overlap = first_widened_overlap(allocations, widened)) {
    const Allocation& resident = allocations[overlap->first];
    Allocation other = allocations[overlap->second];
    if (std::ranges::binary_search(widened, overlap->second)) {
      other.live_from = 0;
      other.live_until = LIVE_FOREVER;
    }
    return memory_error(
        resident_overlap_message(resident.tensor, resident.tile, other, end_of(other)));
  }

  // An earlier piece of a listed tensor would stay finite, and later work would overwrite it.
  for (std::size_t position = 0; position < allocation_start; ++position) {
    if (listed.contains(allocations[position].tensor)) {
      return graph_error(earlier_allocation_message());
    }
  }

  for (const std::size_t position : widened) {
    allocations[position].live_from = 0;
    allocations[position].live_until = LIVE_FOREVER;
  }
  return {};
}

Result<void> make_tensors_resident_since(Schedule& schedule, std::size_t allocation_start,
                                         std::initializer_list<TensorId> tensors) {
  return make_tensors_resident_since(schedule, allocation_start,
                                     std::span<const TensorId>(tensors.begin(), tensors.size()));
}

Result<void> make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors) {
  return make_tensors_resident_since(schedule, 0, tensors);
}

Result<void> make_tensors_resident(Schedule& schedule, std::initializer_list<TensorId> tensors) {
  return make_tensors_resident_since(schedule, 0, tensors);
}

namespace {

bool is_resident_home(const Allocation& allocation) {
  return allocation.kind.is_home() && allocation.live_until == LIVE_FOREVER;
}

// Ends the resident storage at `resident` (positions, ascending: every resident Home of the
// list) that belongs to the listed tensors or lies whole inside their resident storage, as of
// the schedule's next phase. `known` holds the listed tensors that have any storage; another one
// is an error. Only storage that is resident can end, and the regions being freed are the listed
// tensors' still-resident storage: what they held earlier may belong to another tensor by now.
Result<void> end_resident_storage(Schedule& schedule, std::span<const TensorId> tensors,
                                  const TensorSet& listed, std::span<const std::size_t> resident,
                                  const std::unordered_set<TensorId>& known) {
  std::vector<Allocation>& allocations = schedule.allocations;
  const std::size_t phase = schedule.phases.size();
  for (const TensorId tensor : tensors) {
    if (!known.contains(tensor)) return graph_error(unknown_ended_tensor_message(tensor));
  }
  std::map<std::uint16_t, OccupancyList> regions;
  for (const std::size_t position : resident) {
    const Allocation& allocation = allocations[position];
    if (listed.contains(allocation.tensor) && allocation.size != 0) {
      regions[allocation.tile].emplace_back(allocation.address, end_of(allocation));
    }
  }
  for (auto& [tile, list] : regions) merge_occupied_intervals(std::span(&list, 1));

  // Whether a merged region of the tile holds the allocation whole.
  const auto inside_region = [&](const Allocation& allocation) {
    const auto found = regions.find(allocation.tile);
    if (found == regions.end()) return false;
    const OccupancyList& list = found->second;
    const auto after =
        std::ranges::upper_bound(list, allocation.address, {}, &OccupiedInterval::first);
    if (after == list.begin()) return false;
    return end_of(allocation) <= std::prev(after)->second;
  };

  std::vector<std::size_t> ended;
  for (const std::size_t position : resident) {
    const Allocation& allocation = allocations[position];
    if (!listed.contains(allocation.tensor) && !inside_region(allocation)) continue;
    if (allocation.live_from >= phase) return graph_error(alias_not_live_message());
    ended.push_back(position);
  }
  for (const std::size_t position : ended) allocations[position].live_until = phase;
  return {};
}

}  // namespace

Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors) {
  const std::vector<Allocation>& allocations = schedule.allocations;
  const TensorSet listed(tensors);
  // One pass over the list: which listed tensors have storage, and the resident storage.
  std::unordered_set<TensorId> known;
  std::vector<std::size_t> resident;
  for (std::size_t position = 0; position < allocations.size(); ++position) {
    const Allocation& allocation = allocations[position];
    if (is_resident_home(allocation)) resident.push_back(position);
    if (listed.contains(allocation.tensor)) known.insert(allocation.tensor);
  }
  return end_resident_storage(schedule, tensors, listed, resident, known);
}

namespace detail {

Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors,
                                  LiveIndex& live) {
  // Resident storage lives forever, so the live storage holds all of it.
  live.update(schedule.allocations, schedule.phases.size());
  const TensorSet listed(tensors);
  std::vector<std::size_t> resident;
  std::unordered_set<TensorId> known;
  for (const std::size_t position : live.positions()) {
    const Allocation& allocation = schedule.allocations[position];
    if (!is_resident_home(allocation)) continue;
    resident.push_back(position);
    if (listed.contains(allocation.tensor)) known.insert(allocation.tensor);
  }
  // A tensor without resident storage may still have other storage: only the whole list tells.
  const bool all_known =
      std::ranges::all_of(tensors, [&](TensorId tensor) { return known.contains(tensor); });
  if (!all_known) return rowwise::end_tensor_lifetimes(schedule, tensors);
  return end_resident_storage(schedule, tensors, listed, resident, known);
}

}  // namespace detail

Result<void> end_tensor_lifetimes(Schedule& schedule, std::initializer_list<TensorId> tensors) {
  return end_tensor_lifetimes(schedule, std::span<const TensorId>(tensors.begin(), tensors.size()));
}

}  // namespace mirel::rowwise
