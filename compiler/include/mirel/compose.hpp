#pragma once

// Appending a blocked GEMM to a schedule: the steps that prepare its plan as a child schedule
// (tensor renumbering, resident-tile rotation, relocation into the parent's free memory, and the
// lifetimes of its operands). Appending the child itself is `append_child_schedule`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "mirel/append/child_schedule.hpp"
#include "mirel/error.hpp"
#include "mirel/gemm.hpp"
#include "mirel/ids.hpp"
#include "mirel/memory.hpp"
#include "mirel/schedule.hpp"

namespace mirel {

// Where an appended GEMM left its weights and its output in the parent schedule. Its left
// blocks are transient and released when the GEMM completes, so they are not returned.
struct AppendedBlockedGemm {
  std::vector<BlockPlacement> right;
  std::vector<BlockPlacement> output;

  bool operator==(const AppendedBlockedGemm&) const = default;
};

// Adds `base` to every tensor number of the plan: placements, allocations (and alias sources),
// command outputs and inputs, and transfers. On error the plan is unchanged.
Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base);

// Moves every tile number t of the plan to (t + rotation) mod the schedule's tile count:
// placements, allocations, commands, transfers and peak SRAM entries. Rotation 0 changes
// nothing. On error the plan is unchanged.
Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation);

// The rotation of the child's resident blocks that gives the lowest peak per-tile resident load
// (the parent's occupancy of the resident arenas at any time plus the rotated child blocks),
// then the most even spread, then the smallest rotation. 0 for a parent without tiles. A child
// block on a tile the parent does not have is an error.
Result<std::uint16_t> choose_resident_tile_rotation_in_arenas(
    const Schedule& parent, std::span<const BlockPlacement> child_resident,
    std::uint32_t element_bytes, const MemoryPolicy& memory);

// Plans the GEMM of `config` as a child of `parent`: rotated onto the parent's least loaded
// tiles (unless the policy fixes the assignment), and every block moved into free space of the
// policy's arenas (weights resident, left and output blocks transient). Tensor numbers and
// phases stay child-local. `config.data_base` and `config.data_limit` are only the child's
// provisional address range. The policy's arenas must end at or below the data limit and keep
// clear of the exchange window (`require_storage_policy`'s Graph errors).
Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(
    const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory);

// Cuts the plan's operand lifetimes to what a parent needs: left homes end when the GEMM's
// phases end, and output homes start at phase 1 so that composition shifts them.
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan);

// Starts every Home allocation of a tensor in `left_tensors` at `live_from`.
void set_appended_gemm_left_start(std::span<Allocation> allocations,
                                  const std::unordered_set<TensorId>& left_tensors,
                                  std::size_t live_from);

}  // namespace mirel
