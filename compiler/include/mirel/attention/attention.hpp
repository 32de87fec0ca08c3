#pragma once

// Flash attention planner: one multi-head attention (softmax(Q K^T) V, no causal mask) as a
// self-contained schedule. The work is cut into query tasks, one per (batch, head, query block),
// each on a tile of its own. Keys and values are cut into key blocks with one owner tile each;
// every task streams the key/value blocks of its head, one block of scores at a time, through a
// block softmax, a partial product with the values and a merge into an FP32 accumulator. Blocks
// that live on another tile reach the task through the 32 KiB exchange staging window, as many
// blocks per exchange phase as the window holds. A last compute phase converts every
// accumulator to FP16.
//
// Fixed SRAM places besides the configured data window, the same on every tile:
//   - [MIREL21_INTERLEAVED_MEMORY_BASE, MIREL21_INTERLEAVED_MEMORY_LIMIT): every task's score
//     scratch, always at MIREL21_INTERLEAVED_MEMORY_BASE;
//   - [EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES): the key/value blocks
//     received in one exchange phase.
//
// The planner does NOT check the data window [data_base, data_limit) against these two places:
// composition plans with windows that overlap them and then relocates every address. A caller
// planning a standalone attention must choose a data window clear of both the interleaved
// region and the exchange staging window (for example 0xA0000 to 0xE8000); otherwise the plan's
// allocations collide and fail allocation validation.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/ids.hpp"
#include "mirel/schedule.hpp"

namespace mirel::attention {

struct FlashAttentionConfig {
  // Number of sequences.
  std::uint16_t batch_size = 0;
  // Query rows per sequence; 0 means the same as `sequence_length`.
  std::uint16_t query_sequence_length = 0;
  // Key/value rows per sequence.
  std::uint16_t sequence_length = 0;
  // Model width; hidden_size / attention_heads is the head dimension.
  std::uint16_t hidden_size = 0;
  // Heads per sequence.
  std::uint16_t attention_heads = 0;
  // Query rows per task; 0 chooses automatically.
  std::uint16_t query_block_rows = 0;
  // Key rows per key block; 0 chooses automatically.
  std::uint16_t key_block_rows = 0;
  // Tiles available, numbered 0 to tile_count - 1.
  std::uint16_t tile_count = 0;
  // The SRAM window [data_base, data_limit) the planner may use on every tile.
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;

  bool operator==(const FlashAttentionConfig&) const = default;
};

// One query task: one block of query rows of one head, on its own tile.
struct AttentionTaskPlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t query_row_start = 0;
  std::uint16_t query_rows = 0;
  std::uint16_t tile = 0;
  // FP16 query block, rows padded to the padded head dimension.
  TensorId query;
  // FP32 running output plus per-row statistics.
  TensorId accumulator;
  // FP16 scratch for the score block and for the partial product.
  TensorId scores;
  // FP16 softmax weights of one key block plus per-row statistics.
  TensorId weights;
  // Final FP16 output block.
  TensorId output;
  std::uint32_t query_address = 0;
  std::uint32_t accumulator_address = 0;
  std::uint32_t scores_address = 0;
  std::uint32_t weights_address = 0;
  std::uint32_t output_address = 0;

  bool operator==(const AttentionTaskPlacement&) const = default;
};

// One key block and its value block of one head, homed on one owner tile.
struct AttentionKeyValuePlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t key_row_start = 0;
  std::uint16_t key_rows = 0;
  std::uint16_t tile = 0;
  TensorId key_tensor;
  TensorId value_tensor;
  std::uint32_t key_address = 0;
  std::uint32_t value_address = 0;
  // Bytes of one matrix (K or V): key_block_columns x padded_head_dimension x 2.
  std::uint32_t matrix_size = 0;

  bool operator==(const AttentionKeyValuePlacement&) const = default;
};

struct FlashAttentionPlan {
  Schedule schedule;
  // By batch, then head, then query block.
  std::vector<AttentionTaskPlacement> tasks;
  // By batch, then head, then key block.
  std::vector<AttentionKeyValuePlacement> key_values;
  std::uint16_t head_dimension = 0;
  // The head dimension rounded up to a multiple of 16.
  std::uint16_t padded_head_dimension = 0;
  // The block sizes actually used.
  std::uint16_t query_block_rows = 0;
  std::uint16_t key_block_rows = 0;
  // key_block_rows rounded up to a multiple of 16: the storage rows of every K and V block.
  std::uint16_t key_block_columns = 0;

  bool operator==(const FlashAttentionPlan&) const = default;
};

// The cost of streaming a sequence in key blocks of `rows` rows; ordered lexicographically
// (cost, then blocks, then rows), the order in which automatic key blocking compares candidates.
struct KeyBlockScheduleCost {
  std::uint32_t cost = 0;
  std::uint16_t blocks = 0;
  std::uint16_t rows = 0;

  bool operator==(const KeyBlockScheduleCost&) const = default;
  auto operator<=>(const KeyBlockScheduleCost&) const = default;
};

// A run of rows: the first row and the number of rows.
struct RowRange {
  std::uint16_t start = 0;
  std::uint16_t rows = 0;

  bool operator==(const RowRange&) const = default;
};

// Plans the attention. Fails with a Graph error for rejected configurations and with a Memory
// error when SRAM, the interleaved region or the exchange window cannot hold the plan.
Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config);

// Accepts configurations with non-zero batch, key length, hidden size, heads and tiles, a query
// length of 0 or at least 6, a hidden size divisible by the heads, data_base below data_limit
// and an 8-aligned data_base; then a data_limit above MIREL21_DATA_LIMIT fails with
// `require_arenas_within_data_limit`'s Graph error (owner "attention"). Block sizes are not
// checked here.
Result<void> validate(const FlashAttentionConfig& config);

// Automatic query block rows: the block count that keeps every (batch, head) task on a tile of
// its own and minimises query rows per worker, preferring even splits, then fewer blocks.
// Nothing when no block count fits the tiles (or the sequence or worker count is zero).
std::optional<std::uint16_t> select_query_block_rows(std::uint16_t sequence_length,
                                                     std::size_t head_count,
                                                     std::uint16_t tile_count,
                                                     std::uint16_t worker_count);

// Automatic key block rows: among 1 to `maximum_rows` rows whose key/value pair fits the
// exchange window, the one with the smallest key_block_schedule_cost. Nothing when no candidate
// fits (or the sequence is empty).
std::optional<std::uint16_t> select_key_block_rows(std::uint16_t sequence_length,
                                                   std::uint16_t maximum_rows,
                                                   std::uint16_t padded_dimension);

// Padded work rows plus 16 control rows per key block and per exchange batch. Nothing when a
// key/value pair of `rows` rows does not fit the exchange window, or an argument is zero.
std::optional<KeyBlockScheduleCost> key_block_schedule_cost(std::uint16_t sequence_length,
                                                            std::uint16_t rows,
                                                            std::uint16_t padded_dimension);

// storage_rows x padded_dimension FP16 values, in bytes; nothing when that exceeds 32 bits.
std::optional<std::uint32_t> matrix_storage_bytes(std::uint32_t storage_rows,
                                                  std::uint32_t padded_dimension);

// One K or V block of `rows` rows, stored with rows rounded up to a multiple of 16.
std::optional<std::uint32_t> key_value_block_bytes(std::uint32_t rows,
                                                   std::uint32_t padded_dimension);

// The score scratch of a task: query_rows x max(key_block_columns, padded_head_dimension) FP16.
std::optional<std::uint32_t> attention_scratch_bytes(std::uint32_t query_rows,
                                                     std::uint32_t key_block_columns,
                                                     std::uint32_t padded_head_dimension);

// Part `index` of `total` rows cut into `parts` runs whose lengths differ by at most one, the
// longer runs first. Nothing when `parts` is zero or `index` is not below it.
std::optional<RowRange> balanced_partition(std::uint16_t total, std::uint16_t parts,
                                           std::uint16_t index);

// Rounds the cursor up to `alignment`, returns that address and moves the cursor to its end.
// Fails with Memory "attention allocation overflow" when the end does not fit 32 bits, and with
// Graph "attention allocation alignment must be non-zero" for a zero alignment.
Result<std::uint32_t> allocate(std::uint32_t& cursor, std::uint32_t size, std::uint32_t alignment);

// A Home allocation.
Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from, std::size_t live_until);

// The ten metadata entries of the softmax, PV and merge commands of one (task, key block) pair.
Metadata task_metadata(const AttentionTaskPlacement& task, const AttentionKeyValuePlacement& block,
                       const FlashAttentionConfig& config, std::uint16_t head_dimension,
                       std::string_view label);

}  // namespace mirel::attention
