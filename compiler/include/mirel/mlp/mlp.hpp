#pragma once

// Blocked MLP: a stack of square fully connected layers, each a blocked GEMM followed by a GeLU,
// planned as one schedule. Each layer's accumulators feed the GeLU that writes the next layer's
// input blocks directly, and the last layer's GeLU writes the final outputs into a fresh
// resident range.

#include <cstdint>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/gemm.hpp"
#include "mirel/schedule.hpp"

namespace mirel::mlp {

struct BlockedMlpConfig {
  // Rows of the activations.
  std::uint16_t batch = 0;
  // Columns of the activations; every layer's weight is width x width.
  std::uint16_t width = 0;
  // At least one.
  std::uint16_t layers = 0;
  // Passed to every layer's GEMM.
  std::uint16_t block_dimension = 0;
  std::uint16_t inner_block_dimension = 0;
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  // The per-tile resident data range; the first layer starts at data_base and every later
  // layer, then the final outputs, above the previous one.
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  GemmDataType data_type;

  bool operator==(const BlockedMlpConfig&) const = default;
};

struct BlockedMlpPlan {
  // No layouts, no peak SRAM entries; tile_count from the configuration.
  Schedule schedule;
  // The first layer's activation input blocks.
  std::vector<BlockPlacement> input;
  // Each layer's weight blocks, in layer order.
  std::vector<std::vector<BlockPlacement>> weights;
  // The final activation blocks, one per output block of the last layer, same geometry.
  std::vector<BlockPlacement> output;

  bool operator==(const BlockedMlpPlan&) const = default;
};

// Plans every layer's GEMM, stacks their resident data, forwards each layer's accumulators into
// the GeLU that feeds the next layer, and places the final outputs. Compute operation numbers
// equal phase indices.
Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config);

}  // namespace mirel::mlp
