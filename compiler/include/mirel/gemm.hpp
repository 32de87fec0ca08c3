#pragma once

// Blocked GEMM: element types and kernel names, the row-block cost model, and the planner that
// turns one matrix product into a self-contained schedule of exchange and compute waves.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/ids.hpp"
#include "mirel/schedule.hpp"

namespace mirel {

// ---------------------------------------------------------------------------------------------
// Data types

// How the left operand (activations), the right operand (weights) and the output are stored,
// and which codelet family multiplies them. FP8 values use the F143 format (1 sign, 4 exponent,
// 3 mantissa bits) with power-of-two scales handed to the kernels.
struct GemmDataType {
  struct F16 {
    bool operator==(const F16&) const = default;
  };
  // FP16 activations, FP8 weights expanded to FP16 on the computing tile before each multiply.
  struct F16F8Weights {
    std::int8_t scale = 0;
    bool operator==(const F16F8Weights&) const = default;
  };
  // FP8 activations and weights, FP16 output.
  struct F8F143 {
    std::int8_t input_scale = 0;
    std::int8_t weight_scale = 0;
    bool operator==(const F8F143&) const = default;
  };
  struct F32 {
    bool operator==(const F32&) const = default;
  };

  std::variant<F16, F16F8Weights, F8F143, F32> value;

  static constexpr GemmDataType f16() { return {F16{}}; }
  static constexpr GemmDataType f16_f8_weights(std::int8_t scale) { return {F16F8Weights{scale}}; }
  static constexpr GemmDataType f8_f143(std::int8_t input_scale, std::int8_t weight_scale) {
    return {F8F143{input_scale, weight_scale}};
  }
  static constexpr GemmDataType f32() { return {F32{}}; }

  // Bytes per left-operand element: 2, 2, 1, 4.
  std::uint32_t input_element_bytes() const;
  // Bytes per stored right-operand element: 2, 1, 1, 4.
  std::uint32_t weight_element_bytes() const;
  // Bytes per output element: 2, 2, 2, 4.
  std::uint32_t output_element_bytes() const;
  // Bytes per element of activations flowing between layers: the output element size.
  std::uint32_t element_bytes() const { return output_element_bytes(); }
  // True when the stored weights are expanded to FP16 before each multiply.
  bool expands_weights() const;
  std::int8_t weight_scale() const;
  std::optional<std::int8_t> input_scale() const;
  // Input scale + weight scale of a native FP8 GEMM, widened so the sum never overflows.
  std::optional<std::int16_t> product_scale() const;
  // The granule of the inner dimension the kernels consume: 16, 16, 32, 8.
  std::uint16_t inner_micro_dimension() const;
  // Output column-block widths the kernels support: 32, 64 or 128; only 64 for F32.
  bool supports_block_dimension(std::uint16_t block_dimension) const;
  // "gemm_<tag>_<init|accumulate>_<small_rows|large_rows>".
  std::string kernel_operation(bool initialize, bool small_rows) const;

  bool operator==(const GemmDataType&) const = default;
};

// "F16", "F16F8Weights", "F8F143", "F32".
std::string to_string(const GemmDataType& data_type);
// For example `F8F143 { input_scale: -6, weight_scale: -9 }`.
std::string debug_string(const GemmDataType& data_type);

// ---------------------------------------------------------------------------------------------
// Row-block selection

// Modelled cost of one row-block target; compared lexicographically (cost, waves, unused tiles).
struct GemmRowBlockCost {
  std::size_t cost = 0;
  std::size_t waves = 0;
  std::size_t unused_tiles = 0;

  bool operator==(const GemmRowBlockCost&) const = default;
  auto operator<=>(const GemmRowBlockCost&) const = default;
};

// For every distinct feasible row-shard count, the smallest row-block target producing it, in
// ascending order. Empty when a dimension is zero or the columns do not split into blocks.
std::vector<std::uint16_t> gemm_row_block_candidates_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type);
// The candidates for FP32.
std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows,
                                                     std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns,
                                                     std::uint16_t block_dimension,
                                                     std::uint16_t tile_count);
// The cost of splitting `rows` by `target_rows`; none when the block dimension, rows, target or
// tile count is zero.
std::optional<GemmRowBlockCost> gemm_row_block_cost_components(
    std::uint16_t rows, std::uint16_t target_rows, std::uint16_t inner_work_units,
    std::uint16_t columns, std::uint16_t block_dimension, std::uint16_t tile_count);
// The candidates not above `maximum_rows`, cheapest first; of equal costs the smaller candidate
// first.
std::vector<std::uint16_t> gemm_row_blocks_by_cost(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type,
    std::uint16_t inner_work_units, std::uint16_t maximum_rows);
// The first of `gemm_row_blocks_by_cost`: the cheapest candidate not above `maximum_rows`; ties
// go to the smaller candidate.
std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type,
    std::uint16_t inner_work_units, std::uint16_t maximum_rows);
std::optional<std::uint16_t> choose_gemm_row_block_for_max_rows(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type,
    std::uint16_t maximum_rows);
std::optional<std::uint16_t> choose_gemm_row_block_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type);
// The choice for FP32.
std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows,
                                                   std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns,
                                                   std::uint16_t block_dimension,
                                                   std::uint16_t tile_count);
// `gemm_row_blocks_by_cost` charging the inner dimension in units of 64 elements; none when it is
// not a multiple of the inner block.
std::vector<std::uint16_t> gemm_row_blocks_by_cost_for_shape(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension,
    std::uint16_t columns, std::uint16_t block_dimension, std::uint16_t tile_count,
    GemmDataType data_type, std::uint16_t maximum_rows);
// The first of those, when there is one.
std::optional<std::uint16_t> choose_gemm_row_block_for_shape_max_rows(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension,
    std::uint16_t columns, std::uint16_t block_dimension, std::uint16_t tile_count,
    GemmDataType data_type, std::uint16_t maximum_rows);
std::optional<std::uint16_t> choose_gemm_row_block_for_shape(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension,
    std::uint16_t columns, std::uint16_t block_dimension, std::uint16_t tile_count,
    GemmDataType data_type);

// ---------------------------------------------------------------------------------------------
// Blocked GEMM planner

// output (rows x columns) = left (rows x inner_dimension) x right (inner_dimension x columns).
struct BlockedGemmConfig {
  std::uint16_t rows = 0;
  std::uint16_t inner_dimension = 0;
  std::uint16_t columns = 0;
  // Output column-block width.
  std::uint16_t block_dimension = 0;
  std::uint16_t inner_block_dimension = 0;
  // Upper bound on rows per balanced row shard; non-zero.
  std::uint16_t row_block_dimension = 0;
  // Tiles 0 .. tile_count - 1; at least two, since finished blocks move to the next tile.
  std::uint16_t tile_count = 0;
  // Every resident block lies in [data_base, data_limit) on its tile.
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  GemmDataType data_type;
  // Descriptive command metadata and shaped expansion and copy specialisations.
  bool retain_profile_metadata = false;

  bool operator==(const BlockedGemmConfig&) const = default;
};

// One matrix block stored on one tile.
struct BlockPlacement {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint16_t block_row = 0;
  std::uint16_t block_column = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;

  bool operator==(const BlockPlacement&) const = default;
};

std::string debug_string(const BlockPlacement& placement);

struct BlockedGemmPlan {
  // No layouts, no peak SRAM entries; tile_count from the configuration.
  Schedule schedule;
  // Block row major, inner block minor.
  std::vector<BlockPlacement> left;
  // Inner block major, column block minor.
  std::vector<BlockPlacement> right;
  // Block row major, column block minor.
  std::vector<BlockPlacement> output;

  bool operator==(const BlockedGemmPlan&) const = default;
};

// Validates the configuration, places every operand and output block resident on a tile that
// uses it, and emits the waves that compute the product. Equal configurations give equal plans.
// The data range must end at or below MIREL21_DATA_LIMIT (`require_arenas_within_data_limit`'s
// Graph error, owner "GEMM") and keep clear of the interleaved scratch and the exchange window.
Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config);

// plan_blocked_gemm for a caller that relocates every block afterwards: [data_base,
// data_limit) is only a provisional range, so resident data placed in it may cross the
// interleaved scratch or the exchange window, and the range may end above MIREL21_DATA_LIMIT.
// Every other rule holds as in plan_blocked_gemm.
Result<BlockedGemmPlan> plan_blocked_gemm_for_relocation(const BlockedGemmConfig& config);

}  // namespace mirel
