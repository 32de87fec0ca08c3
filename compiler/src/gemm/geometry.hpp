#pragma once

// Shared between the planner's validation and placement step and its wave schedule: the block
// grid, the derived sizes and the fixed SRAM addresses of one blocked GEMM, and the tensor
// numbering of its plan.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/gemm.hpp"

namespace mirel::gemm_detail {

struct GemmGeometry {
  std::size_t column_grid = 0;
  std::size_t inner_grid = 0;
  std::size_t row_grid = 0;
  // Rows of a small-rows shard; the first `larger_row_shards` shards hold one more.
  std::uint16_t base_rows = 0;
  std::size_t larger_row_shards = 0;

  std::uint32_t input_element_bytes = 0;
  std::uint32_t weight_element_bytes = 0;
  std::uint32_t output_element_bytes = 0;

  std::uint32_t right_block_bytes = 0;
  std::uint32_t expanded_right_block_bytes = 0;
  std::uint32_t max_left_bytes = 0;
  std::uint32_t max_output_bytes = 0;
  // One left and one right operand, rounded up to 32 bytes: the stride of operand slots.
  std::uint32_t slot_stride = 0;
  // Inner blocks exchanged together and multiplied in the following compute phase.
  std::size_t inner_batch_size = 0;
  // Interleaved memory: the accumulator from its base to output_end, then (for FP8 weights) the
  // expanded weights from expanded_right_address to interleaved_scratch_end.
  std::uint32_t output_end = 0;
  std::uint32_t expanded_right_address = 0;
  std::uint32_t interleaved_scratch_end = 0;

  // Tensor numbering: left blocks, right blocks, output blocks, accumulators, expanded weights,
  // then two evacuation chunks per output block.
  std::size_t left_count() const { return row_grid * inner_grid; }
  std::size_t right_count() const { return inner_grid * column_grid; }
  std::size_t output_count() const { return row_grid * column_grid; }
  std::size_t output_base() const { return left_count() + right_count(); }
  std::size_t scratch_base() const { return output_base() + output_count(); }
  std::size_t expanded_right_base() const { return scratch_base() + output_count(); }
  std::size_t evacuation_base() const { return expanded_right_base() + output_count(); }

  std::uint16_t shard_rows(std::size_t r) const {
    return static_cast<std::uint16_t>(base_rows + (r < larger_row_shards ? 1 : 0));
  }
  // Never exceeds the 16-bit row count the shards split.
  std::uint16_t shard_row_start(std::size_t r) const {
    return static_cast<std::uint16_t>(base_rows * r + std::min(r, larger_row_shards));
  }
};

// Validation and sizing of a configuration; the first failing rule is the error.
Result<GemmGeometry> validate_blocked_gemm(const BlockedGemmConfig& config);

// Places every left, right and output block resident on a tile, appending the placements to the
// plan and their homes to its allocations. With `confine_to_ordinary_memory`, a tile whose
// resident data reaches into the interleaved scratch or the exchange window is an error.
Result<void> place_gemm_blocks(const BlockedGemmConfig& config, const GemmGeometry& geometry,
                               bool confine_to_ordinary_memory, BlockedGemmPlan& plan);

// Appends the waves of exchange and compute phases and their allocations.
Result<void> emit_gemm_waves(const BlockedGemmConfig& config, const GemmGeometry& geometry,
                             BlockedGemmPlan& plan);

}  // namespace mirel::gemm_detail
