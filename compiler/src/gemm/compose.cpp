// The tensor, tile and lifetime adjustments a blocked GEMM plan needs before it joins a parent.

#include "mirel/compose.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mirel/append/child_schedule.hpp"
#include "mirel/text.hpp"

namespace mirel {
namespace {

// Both messages describe failures found before the plan is changed: a tensor renumbering that
// overflows, and two peak SRAM keys that land on the same tile after rotation.
constexpr const char* TENSOR_OVERFLOW_MESSAGE = "GEMM tensor ID overflow";
constexpr const char* DUPLICATE_PEAK_MESSAGE =
    "GEMM tile rotation produced duplicate peak SRAM entries";
// Reports the first tile number, from the placements, allocations, phases or peak SRAM keys, that
// is not below the schedule's tile count.
std::string rotation_tile_message(std::size_t tile, std::size_t tile_count) {
  return text::concat("GEMM tile rotation found tile ", tile, " outside the schedule's ",
                      tile_count, " tiles");
}

// Visits every tile number of a plan by reference, peak SRAM keys excepted.
template <typename Visit>
void for_each_tile(BlockedGemmPlan& plan, Visit&& visit) {
  // Each of the three placement lists carries one tile, so one loop over pointers to the lists
  // covers all three.
  for (auto* list : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& placement : *list) visit(placement.tile);
  }
  for (Allocation& allocation : plan.schedule.allocations) visit(allocation.tile);
  for (Phase& phase : plan.schedule.phases) {
    // An exchange phase names two tiles per transfer and a compute phase one per command; a phase
    // for which both accessors return null adds no tiles.
    if (auto* exchange = phase.exchange()) {
      for (Transfer& transfer : exchange->transfers) {
        visit(transfer.source_tile);
        visit(transfer.destination_tile);
      }
    } else if (auto* compute = phase.compute()) {
      for (KernelCommand& command : compute->commands) visit(command.tile);
    }
  }
}

}  // namespace

// The renumbering itself is left to append::renumber_tensors. It gets a visitor that reaches every
// tensor reference in the three placement lists and in the schedule, the base, and the message to
// use on overflow.
Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base) {
  const auto for_each_tensor = [&plan](auto&& visit) {
    for (auto* list : {&plan.left, &plan.right, &plan.output}) {
      for (BlockPlacement& placement : *list) visit(placement.tensor);
    }
    append::for_each_tensor(plan.schedule, visit);
  };
  return append::renumber_tensors(for_each_tensor, base, TENSOR_OVERFLOW_MESSAGE);
}

// Every tile t becomes (t + rotation) mod tile_count, and the peak SRAM keys move the same way.
// For example, with 4 tiles and a rotation of 6 the shift is 2, tile 1 becomes 3 and tile 3
// becomes 5 - 4 = 1. On any error the plan is left unchanged, because the range check and the peak
// rebuild both finish before any tile is rewritten.
Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation) {
  // A zero rotation returns at once, so in that case no range check runs either.
  if (rotation == 0) return {};
  const std::size_t tile_count = plan.schedule.tile_count;
  // A tile outside the schedule would silently wrap onto another tile.
  std::optional<std::size_t> outside;
  // Only the first out-of-range value is kept; the visitor reads tiles and does not change them.
  for_each_tile(plan, [&](std::uint16_t& tile) {
    if (!outside && tile >= tile_count) outside = tile;
  });
  for (const auto& entry : plan.schedule.peak_sram) {
    if (!outside && entry.first >= tile_count) outside = entry.first;
  }
  if (outside) return graph_error(rotation_tile_message(*outside, tile_count));

  // Rotations that are whole multiples of the tile count, such as 8 with 4 tiles, leave every tile
  // where it is.
  const std::size_t shift = rotation % tile_count;
  if (shift == 0) return {};
  auto rotate = [&](std::uint16_t tile) {
    // Since tile < tile_count and shift < tile_count, the sum is below 2 * tile_count, so one
    // subtraction wraps it. The sum is formed in size_t, so the 16-bit tile cannot overflow first.
    const std::size_t moved = tile + shift;
    return static_cast<std::uint16_t>(moved >= tile_count ? moved - tile_count : moved);
  };
  // The keys go into a fresh map rather than being rotated in place. Rewriting them in place could
  // make a rotated key collide with a key that has not moved yet.
  std::map<std::uint16_t, std::uint32_t> peak_sram;
  for (const auto& [tile, bytes] : plan.schedule.peak_sram) {
    if (!peak_sram.emplace(rotate(tile), bytes).second) return graph_error(DUPLICATE_PEAK_MESSAGE);
  }
  // Tiles are rewritten only after the peak map is built without a duplicate, so a duplicate error
  // leaves every tile untouched.
  for_each_tile(plan, [&](std::uint16_t& tile) { tile = rotate(tile); });
  plan.schedule.peak_sram = std::move(peak_sram);
  return {};
}

// Only home allocations change. A left block's home stays live through the last phase; for 5
// phases, live_until becomes 5. An output block's home that starts at phase 0 starts at phase 1
// instead. A tensor found in both sets is treated as a left tensor, because of the else-if.
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan) {
  const std::size_t completion = plan.schedule.phases.size();
  std::unordered_set<TensorId> left_tensors, output_tensors;
  left_tensors.reserve(plan.left.size());
  output_tensors.reserve(plan.output.size());
  for (const BlockPlacement& block : plan.left) left_tensors.insert(block.tensor);
  for (const BlockPlacement& block : plan.output) output_tensors.insert(block.tensor);
  for (Allocation& allocation : plan.schedule.allocations) {
    // Allocations that are not homes keep the lifetimes the schedule gave them.
    if (!allocation.kind.is_home()) continue;
    if (left_tensors.contains(allocation.tensor)) {
      allocation.live_until = completion;
    } else if (allocation.live_from == 0 && output_tensors.contains(allocation.tensor)) {
      allocation.live_from = 1;
    }
  }
}

// Sets the start phase of the home allocations whose tensors are in the given set. The caller
// builds that set, typically of left-block tensors; other allocations are not touched.
void set_appended_gemm_left_start(std::span<Allocation> allocations,
                                  const std::unordered_set<TensorId>& left_tensors,
                                  std::size_t live_from) {
  for (Allocation& allocation : allocations) {
    if (allocation.kind.is_home() && left_tensors.contains(allocation.tensor)) {
      allocation.live_from = live_from;
    }
  }
}

}  // namespace mirel
