// Appended blocked GEMMs: the resident-tile rotation that spreads a child's weights over the
// parent's least loaded tiles, and the relocation of a planned GEMM into free space of the
// parent's memory arenas.

#include "appended.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mirel/checked.hpp"
#include "mirel/compose.hpp"
#include "mirel/memory.hpp"
#include "mirel/storage_checks.hpp"
#include "mirel/text.hpp"

namespace mirel {
namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr const char* TILE_COUNT_MISMATCH_MESSAGE = "composed schedules have different tile counts";
constexpr const char* NO_ARENA_MESSAGE = "appended GEMM requires at least one SRAM arena";
constexpr const char* ADDRESS_OVERFLOW_MESSAGE = "appended GEMM allocation address overflow";
constexpr const char* ALIAS_PRECEDES_MESSAGE = "GEMM alias precedes its source allocation";
constexpr const char* ALIAS_OVERFLOW_MESSAGE = "GEMM alias relocation overflow";
constexpr std::uint32_t REGION_ALIGNMENT = 32;

std::string cannot_place_message(std::uint32_t size, bool resident, std::size_t tensor,
                                 std::uint16_t tile, std::string_view reason) {
  return text::concat("cannot place ", size, "-byte ", resident ? "resident" : "transient",
                      " GEMM tensor ", tensor, " on tile ", tile, ": ", reason);
}
std::string alias_without_source_message(std::size_t alias, std::size_t source,
                                         std::uint16_t tile) {
  return text::concat("GEMM alias tensor ", alias, " has no movable source tensor ", source,
                      " on tile ", tile);
}

// One block of the child plan that moves into the parent's arenas.
struct Region {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t old_address = 0;
  std::uint32_t size = 0;
  bool resident = false;
  std::uint32_t new_address = 0;
};

// Records [start, end) in a sorted list of disjoint ranges, merging it with every range it
// overlaps or touches, so the list stays sorted and disjoint.
void insert_merged(OccupancyList& list, std::uint32_t start, std::uint32_t end) {
  auto first = std::ranges::lower_bound(list, start, {}, &OccupiedInterval::second);
  auto last = first;
  while (last != list.end() && last->first <= end) {
    start = std::min(start, last->first);
    end = std::max(end, last->second);
    ++last;
  }
  if (first == last) {
    list.insert(first, OccupiedInterval{start, end});
  } else {
    *first = OccupiedInterval{start, end};
    list.erase(first + 1, last);
  }
}

// The end of an allocation's range, saturating at the 32-bit limit.
std::uint32_t saturated_end(const Allocation& allocation) {
  const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(end, std::numeric_limits<std::uint32_t>::max()));
}

bool in_interleaved_scratch(const Allocation& allocation) {
  return allocation.address >= MIREL21_INTERLEAVED_MEMORY_BASE &&
         allocation.address < MIREL21_INTERLEAVED_MEMORY_LIMIT;
}

// Per rotation, compares (peak load, sum of squared loads) without materialising the loads:
// the load of tile t under rotation r is parent[t] + child[(t - r) mod n].
struct RotationKey {
  std::uint64_t peak = 0;
  Wide spread = 0;
};

RotationKey rotation_key(std::span<const std::uint64_t> parent,
                         std::span<const std::uint64_t> child, std::size_t rotation) {
  const std::size_t n = parent.size();
  RotationKey key;
  // Tiles below `rotation` take child tiles from the wrapped end, the others from the start.
  auto accumulate = [&](std::size_t tile_begin, std::size_t tile_end, std::size_t child_begin) {
    for (std::size_t t = tile_begin, c = child_begin; t < tile_end; ++t, ++c) {
      const std::uint64_t load = parent[t] + child[c];
      key.peak = std::max(key.peak, load);
      key.spread += Wide{load} * load;
    }
  };
  accumulate(0, rotation, n - rotation);
  accumulate(rotation, n, 0);
  return key;
}

// The child GEMM, rotated onto the parent's least loaded tiles unless the policy fixes them.
Result<BlockedGemmPlan> plan_rotated_child(const Schedule& parent, const BlockedGemmConfig& config,
                                           const MemoryPolicy& memory) {
  // Operand batches are staged in the exchange window.
  if (auto clear = require_storage_policy("GEMM", memory); !clear) {
    return std::unexpected(clear.error());
  }
  auto planned = plan_blocked_gemm_for_relocation(config);
  if (!planned) return std::unexpected(planned.error());
  BlockedGemmPlan plan = std::move(*planned);
  // Everything below indexes per-tile state by the child's tiles.
  if (plan.schedule.tile_count != parent.tile_count) {
    return graph_error(TILE_COUNT_MISMATCH_MESSAGE);
  }
  if (memory.resident_tile_assignment == ResidentTileAssignment::Balanced) {
    auto rotation = choose_resident_tile_rotation_in_arenas(
        parent, plan.right, config.data_type.weight_element_bytes(), memory);
    if (!rotation) return std::unexpected(rotation.error());
    if (auto rotated = rotate_gemm_plan_tiles(plan, *rotation); !rotated) {
      return std::unexpected(rotated.error());
    }
  }
  return plan;
}

// The plan's operand blocks as regions to move, largest first. Left and output regions are sized
// by the output element (the larger of the two for every type), weights by their stored element.
std::vector<Region> operand_regions(const BlockedGemmPlan& plan, const GemmDataType& type) {
  const std::uint32_t activation_bytes =
      std::max(type.input_element_bytes(), type.output_element_bytes());
  std::vector<Region> regions;
  regions.reserve(plan.left.size() + plan.output.size() + plan.right.size());
  auto add_regions = [&](const std::vector<BlockPlacement>& blocks, std::uint32_t element_bytes,
                         bool resident) {
    for (const BlockPlacement& block : blocks) {
      // Bounded by the planner's own block sizes, which fit 32 bits.
      const auto size =
          static_cast<std::uint32_t>(std::uint64_t{block.rows} * block.columns * element_bytes);
      regions.push_back(Region{block.tensor, block.tile, block.address, size, resident, 0});
    }
  };
  add_regions(plan.left, activation_bytes, false);
  add_regions(plan.output, activation_bytes, false);
  add_regions(plan.right, type.weight_element_bytes(), true);
  std::ranges::stable_sort(regions, std::greater<>{}, &Region::size);
  return regions;
}

// Chooses each region's new address in free space of its arenas: transient regions clear of the
// parent's storage live from the append point on, resident ones clear of everything it ever
// held, and both clear of the child's other Homes.
Result<void> place_regions(const Schedule& parent, std::span<const Allocation> live_parent,
                           const MemoryPolicy& memory, const BlockedGemmPlan& plan,
                           std::vector<Region>& regions,
                           const std::unordered_map<std::size_t, std::size_t>& region_of_tensor) {
  const std::uint16_t tile_count = parent.tile_count;
  const std::span<const MemoryArena> lists[] = {memory.resident, memory.transient};
  const MemoryArena window = bounding_window(lists);
  std::vector<OccupancyList> occupied_current = occupied_intervals_by_tile(
      live_parent, tile_count, parent.phases.size(), LIVE_FOREVER, window.base, window.limit);
  std::vector<OccupancyList> occupied_all =
      MemoryPolicy::occupied_all(memory, parent, window.base, window.limit);
  occupied_current.resize(tile_count);
  occupied_all.resize(tile_count);

  // Every other Home of the child (accumulators, expanded weights, output chunk views) stays
  // where it is and keeps the regions away.
  bool extended = false;
  for (const Allocation& allocation : plan.schedule.allocations) {
    if (!allocation.kind.is_home() || region_of_tensor.contains(allocation.tensor.value)) continue;
    const std::uint32_t start = std::max(allocation.address, window.base);
    const std::uint32_t end = std::min(saturated_end(allocation), window.limit);
    if (start >= end) continue;
    occupied_current[allocation.tile].emplace_back(start, end);
    occupied_all[allocation.tile].emplace_back(start, end);
    extended = true;
  }
  if (extended) {
    merge_occupied_intervals(occupied_current);
    merge_occupied_intervals(occupied_all);
  }

  for (Region& region : regions) {
    OccupancyList& own =
        region.resident ? occupied_all[region.tile] : occupied_current[region.tile];
    OccupancyList& other =
        region.resident ? occupied_current[region.tile] : occupied_all[region.tile];
    const auto& arenas = region.resident ? memory.resident : memory.transient;
    auto address = allocate_from_occupied_arenas(own, region.size, arenas, REGION_ALIGNMENT);
    if (!address) {
      return memory_error(cannot_place_message(region.size, region.resident, region.tensor.value,
                                               region.tile, address.error().message()));
    }
    const auto end = checked_add(*address, region.size);
    if (!end) return memory_error(ADDRESS_OVERFLOW_MESSAGE);
    // Resident space is never reused by transient regions, nor the other way round.
    insert_merged(other, *address, *end);
    region.new_address = *address;
  }

  return {};
}

// Moves the plan's blocks and Homes to their regions' new addresses: a Home of a region's tensor
// or inside a region's old range moves with it, an alias with its source.
Result<void> move_to_regions(BlockedGemmPlan& plan, const BlockedGemmConfig& config,
                             std::span<const Region> regions,
                             const std::unordered_map<std::size_t, std::size_t>& region_of_tensor) {
  for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& block : *blocks) {
      block.address = regions[region_of_tensor.at(block.tensor.value)].new_address;
    }
  }

  // Regions of each tile in ascending old address, to find the one containing a Home.
  std::vector<std::vector<std::size_t>> regions_by_tile(plan.schedule.tile_count);
  for (std::size_t i = 0; i < regions.size(); ++i) regions_by_tile[regions[i].tile].push_back(i);
  for (auto& list : regions_by_tile) {
    std::ranges::sort(list, {}, [&](std::size_t i) { return regions[i].old_address; });
  }
  auto containing_region = [&](const Allocation& allocation) -> const Region* {
    const auto& list = regions_by_tile[allocation.tile];
    // The last region starting at or below the allocation; regions of one tile are disjoint.
    auto after = std::ranges::upper_bound(list, allocation.address, {},
                                          [&](std::size_t i) { return regions[i].old_address; });
    if (after == list.begin()) return nullptr;
    const Region& region = regions[*std::prev(after)];
    const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
    if (end > std::uint64_t{region.old_address} + region.size) return nullptr;
    return &region;
  };

  for (Allocation& allocation : plan.schedule.allocations) {
    if (const auto* alias = allocation.kind.home_alias_of()) {
      const auto owner = region_of_tensor.find(alias->source.value);
      // Output chunk views of accumulators stay with their sources at fixed addresses.
      if (owner == region_of_tensor.end() && in_interleaved_scratch(allocation)) continue;
      if (owner == region_of_tensor.end() || regions[owner->second].tile != allocation.tile) {
        return memory_error(alias_without_source_message(allocation.tensor.value,
                                                         alias->source.value, allocation.tile));
      }
      const Region& region = regions[owner->second];
      if (allocation.address < region.old_address) return memory_error(ALIAS_PRECEDES_MESSAGE);
      const auto moved = checked_add(region.new_address, allocation.address - region.old_address);
      if (!moved) return memory_error(ALIAS_OVERFLOW_MESSAGE);
      allocation.address = *moved;
    } else if (allocation.kind.is_home() && allocation.address >= config.data_base) {
      if (const auto own = region_of_tensor.find(allocation.tensor.value);
          own != region_of_tensor.end()) {
        allocation.address = regions[own->second].new_address;
      } else if (in_interleaved_scratch(allocation)) {
        // Accumulators and expanded weights stay at their fixed addresses even when a
        // provisional data range crossed interleaved memory.
      } else if (const Region* region = containing_region(allocation)) {
        // Inside the region's old range, so the offset and the moved end fit.
        allocation.address = region->new_address + (allocation.address - region->old_address);
      }
    }
  }
  return {};
}

}  // namespace

Result<std::uint16_t> choose_resident_tile_rotation_in_arenas(
    const Schedule& parent, std::span<const BlockPlacement> child_resident,
    std::uint32_t element_bytes, const MemoryPolicy& memory) {
  const std::size_t tile_count = parent.tile_count;
  if (tile_count == 0) return std::uint16_t{0};
  // Per-tile sums are indexed by the child's tiles: each must be one of the parent's.
  std::vector<std::uint64_t> child_bytes(tile_count, 0);
  for (const BlockPlacement& block : child_resident) {
    if (block.tile >= tile_count) return graph_error(TILE_COUNT_MISMATCH_MESSAGE);
    child_bytes[block.tile] += std::uint64_t{block.rows} * block.columns * element_bytes;
  }

  const std::vector<std::uint64_t> parent_bytes = resident_bytes_taken(memory, parent);

  std::size_t best = 0;
  RotationKey best_key = rotation_key(parent_bytes, child_bytes, 0);
  for (std::size_t r = 1; r < tile_count; ++r) {
    const RotationKey key = rotation_key(parent_bytes, child_bytes, r);
    if (key.peak < best_key.peak || (key.peak == best_key.peak && key.spread < best_key.spread)) {
      best = r;
      best_key = key;
    }
  }
  return static_cast<std::uint16_t>(best);
}

Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(
    const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory) {
  return gemm_detail::plan_appended_blocked_gemm(parent, parent.allocations, config, memory);
}

Result<BlockedGemmPlan> gemm_detail::plan_appended_blocked_gemm(
    const Schedule& parent, std::span<const Allocation> live_parent,
    const BlockedGemmConfig& config, const MemoryPolicy& memory) {
  auto plan = plan_rotated_child(parent, config, memory);
  if (!plan) return std::unexpected(plan.error());
  std::vector<Region> regions = operand_regions(*plan, config.data_type);
  if (memory.resident.empty() && memory.transient.empty()) return memory_error(NO_ARENA_MESSAGE);
  // Region tensors are looked up by number.
  std::unordered_map<std::size_t, std::size_t> region_of_tensor;
  region_of_tensor.reserve(regions.size());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    region_of_tensor.emplace(regions[i].tensor.value, i);
  }
  if (auto placed = place_regions(parent, live_parent, memory, *plan, regions, region_of_tensor);
      !placed) {
    return std::unexpected(placed.error());
  }
  if (auto moved = move_to_regions(*plan, config, regions, region_of_tensor); !moved) {
    return std::unexpected(moved.error());
  }
  return plan;
}

}  // namespace mirel
