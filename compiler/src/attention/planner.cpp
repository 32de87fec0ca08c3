// plan_flash_attention: query tasks, key/value blocks, home storage and the streaming phases.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "mirel/attention/attention.hpp"
#include "mirel/checked.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/storage_checks.hpp"
#include "mirel/text.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel::attention {
namespace {

// Workers of one tile that share a task's query rows.
constexpr std::uint16_t TILE_WORKERS = 6;
// Alignment of every allocation taken from a tile's data cursor. validate requires data_base to be
// a multiple of 8, and check_key_value_fit relies on matrix sizes being multiples of it.
constexpr std::uint32_t CURSOR_ALIGNMENT = 8;
// The largest payload of one transfer.
constexpr std::uint32_t TRANSFER_LIMIT = exchange::MAX_TRANSFER_WORDS * 4;
// Every task's score scratch sits at the start of the interleaved region.
constexpr std::uint32_t SCORES_ADDRESS = MIREL21_INTERLEAVED_MEMORY_BASE;

std::string invalid_config_message() {
  return "flash attention requires non-zero dimensions, integral heads, and aligned memory";
}
std::string odd_head_dimension_message() {
  return "FP16 attention finalization requires an even head dimension";
}
std::string too_few_tiles_for_heads_message(std::size_t head_count) {
  return text::concat("attention needs at least ", head_count, " tiles, one for each batch/head");
}
std::string too_few_tiles_for_tasks_message(std::size_t tasks, std::uint16_t tiles) {
  return text::concat("attention needs ", tasks, " query tasks but only ", tiles,
                      " tiles are available; increase query_block_rows");
}
std::string key_row_exceeds_transfer_message() {
  return "one attention key row exceeds the exchange limit";
}
std::string no_key_rows_message() { return "maximum key rows is non-zero"; }
std::string key_block_too_large_message(std::uint16_t maximum_rows, std::uint16_t head_dimension) {
  return text::concat("attention key blocks may contain at most ", maximum_rows,
                      " rows for head dimension ", head_dimension);
}
std::string scores_exceed_interleaved_message(std::uint16_t tile) {
  return text::concat("attention score block for tile ", tile, " exceeds interleaved SRAM");
}
std::string tile_index_overflow_message() { return "attention tile index overflow"; }
std::string owner_tile_overflow_message() { return "attention owner tile overflow"; }
// Reports the tile, its final cursor and the data limit in hex. Both the predictive check and the
// closing check in place use this message, so either one yields the same text.
std::string data_exhausted_message(std::size_t tile, std::uint32_t cursor, std::uint32_t limit) {
  return text::concat("attention data exhausts tile ", tile, ": 0x", text::hex(cursor),
                      " exceeds 0x", text::hex(limit));
}
// Labels passed to checked_mul, narrow and overflow_error, naming the computation that overflowed.
constexpr std::string_view PAIR_SIZE = "attention K/V pair size";
constexpr std::string_view ALLOCATION = "attention allocation";
std::string key_batch_overflow_message() { return "attention key batch size overflow"; }
std::string pair_exceeds_window_message() {
  return "one attention K/V pair exceeds the exchange window";
}

// Divides first and then adds one for a remainder, so it cannot overflow near the top of T. For
// example, ceil_div(10, 4) is 2 + 1 = 3. The divisor must be non-zero.
template <typename T>
constexpr T ceil_div(T value, T divisor) {
  return static_cast<T>(value / divisor + (value % divisor != 0 ? 1 : 0));
}

// Rounds up to the next multiple of 16. For example, 33 becomes 48, and 64 stays 64.
constexpr std::uint32_t round_up_16(std::uint32_t value) { return (value + 15) / 16 * 16; }

// balanced_partition for an index known to name one of the parts.
RowRange part(std::uint16_t total, std::uint16_t parts, std::uint16_t index) {
  // Dereferences without checking. Callers only pass a block index below the part count they give.
  return *balanced_partition(total, parts, index);
}

// A size computed wide; past 32 bits it cannot be allocated.
Result<std::uint32_t> bytes(std::uint64_t value) {
  return narrow<std::uint32_t>(value, ALLOCATION);
}

// Sizes and block counts fixed before any storage is placed.
struct Blocking {
  std::uint16_t query_sequence_length = 0;
  std::uint16_t head_dimension = 0;
  // head_dimension rounded up to 16. Query rows and K/V matrices are stored with this width.
  std::uint16_t padded_head_dimension = 0;
  std::uint16_t query_block_rows = 0;
  std::uint16_t query_blocks = 0;
  std::uint16_t key_block_rows = 0;
  std::uint16_t key_blocks = 0;
  // key_block_rows rounded up to 16. Every K and V block is stored with this many rows, and the
  // score and weight scratch use it as their column count.
  std::uint16_t key_block_columns = 0;
  // query_blocks × batch_size × attention_heads. Each task gets a tile of its own, so this is also
  // the number of tiles the tasks use.
  std::size_t task_count = 0;
};

Result<Blocking> choose_blocking(const FlashAttentionConfig& config) {
  Blocking out;
  // A zero query length means the queries are as long as the keys.
  out.query_sequence_length =
      config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
  // validate has already rejected a zero head count and a hidden size that heads do not divide, so
  // this division is exact.
  out.head_dimension = static_cast<std::uint16_t>(config.hidden_size / config.attention_heads);
  if (out.head_dimension % 2 != 0) return graph_error(odd_head_dimension_message());

  const std::size_t head_count = std::size_t{config.batch_size} * config.attention_heads;
  std::uint16_t query_block_rows = config.query_block_rows;
  // Zero asks for automatic selection from the query length, the head count, the tiles and the six
  // workers per tile. No choice means there are fewer tiles than heads.
  if (query_block_rows == 0) {
    const auto selected = select_query_block_rows(out.query_sequence_length, head_count,
                                                  config.tile_count, TILE_WORKERS);
    if (!selected) return graph_error(too_few_tiles_for_heads_message(head_count));
    query_block_rows = *selected;
  }
  // Clamped so that a block never exceeds the queries. For example, a query length of 100 with 128
  // requested gives 100 rows and one block.
  out.query_block_rows = std::min(query_block_rows, out.query_sequence_length);
  out.query_blocks = ceil_div(out.query_sequence_length, out.query_block_rows);
  // For example, batch 2 × 8 heads × 4 query blocks gives 64 tasks, which needs at least 64 tiles.
  out.task_count = std::size_t{out.query_blocks} * head_count;
  if (config.tile_count < out.task_count) {
    return graph_error(too_few_tiles_for_tasks_message(out.task_count, config.tile_count));
  }

  // Wide until the transfer limit has bounded it (a padded row of 65536 values would wrap).
  const std::uint32_t padded_head_dimension = round_up_16(out.head_dimension);
  std::uint16_t maximum_key_rows = 0;
  // Grows the row count until a K/V block of that many padded rows no longer fits one transfer, or
  // its size cannot be computed. It stops at sequence_length because no block ever holds more rows
  // than the keys.
  for (std::uint32_t rows = 1; rows <= config.sequence_length; ++rows) {
    const auto block_bytes = key_value_block_bytes(rows, padded_head_dimension);
    if (!block_bytes || *block_bytes > TRANSFER_LIMIT) break;
    maximum_key_rows = static_cast<std::uint16_t>(rows);
  }
  // Zero means even a single key row is larger than one transfer.
  if (maximum_key_rows == 0) return graph_error(key_row_exceeds_transfer_message());
  // One 16-row block fits a transfer, so the padded dimension is at most 518.
  out.padded_head_dimension = static_cast<std::uint16_t>(padded_head_dimension);

  // A configured key block size is clamped to the keys and then checked against the transfer
  // bound. An automatic one is chosen within that bound.
  std::uint16_t key_block_rows = config.key_block_rows;
  if (key_block_rows == 0) {
    const auto selected =
        select_key_block_rows(config.sequence_length, maximum_key_rows, out.padded_head_dimension);
    // A one-row pair always fits the window once one row fits a transfer.
    if (!selected) return graph_error(no_key_rows_message());
    key_block_rows = *selected;
  }
  key_block_rows = std::min(key_block_rows, config.sequence_length);
  if (key_block_rows == 0 || key_block_rows > maximum_key_rows) {
    return graph_error(key_block_too_large_message(maximum_key_rows, out.head_dimension));
  }
  out.key_block_rows = key_block_rows;
  // For example, 1000 keys in 64-row blocks gives ceil_div = 16 blocks. Their real row counts come
  // from part.
  out.key_blocks = ceil_div(config.sequence_length, key_block_rows);
  // At most maximum_key_rows rounded up, which fits a transfer: far below 16 bits.
  out.key_block_columns = static_cast<std::uint16_t>(round_up_16(key_block_rows));
  return out;
}

// Task sizes of step "query tasks", in bytes.
struct TaskSizes {
  std::uint32_t query = 0;
  std::uint32_t accumulator = 0;
  std::uint32_t scores = 0;
  std::uint32_t weights = 0;
  std::uint32_t output = 0;
};

// Byte sizes of one task's five buffers for a given row count. Query and output take 2 bytes per
// value: the query uses the padded width and the output the real width. The accumulator takes 4
// bytes per element plus 8 per row, and the weights take key_block_columns × 2 bytes plus 8 per
// row. For example, 32 rows with head dimension 64 give a query of 4096, an accumulator of 8192 +
// 256 = 8448 and an output of 4096.
Result<TaskSizes> task_sizes(std::uint16_t query_rows, const Blocking& blocking) {
  const std::uint64_t rows = query_rows;
  const std::uint64_t elements = rows * blocking.head_dimension;
  auto query = bytes(std::uint64_t{blocking.padded_head_dimension} * rows * 2);
  auto accumulator = bytes(elements * 4 + rows * 8);
  auto scores = attention_scratch_bytes(query_rows, blocking.key_block_columns,
                                        blocking.padded_head_dimension);
  auto weights = bytes(std::uint64_t{blocking.key_block_columns} * rows * 2 + rows * 8);
  auto output = bytes(elements * 2);
  // All five sizes are computed first. Errors are reported in buffer order, and a scratch failure
  // is turned into the same labelled allocation overflow as the others.
  if (!query) return std::unexpected(query.error());
  if (!accumulator) return std::unexpected(accumulator.error());
  if (!scores) return std::unexpected(overflow_error(ALLOCATION));
  if (!weights) return std::unexpected(weights.error());
  if (!output) return std::unexpected(output.error());
  return TaskSizes{*query, *accumulator, *scores, *weights, *output};
}

// Decides from the block counts alone, before any key/value block is recorded, whether every
// tile's cursor stays within 32 bits and the data window once the blocks are placed; the errors
// are those the placement itself would end with. `cursors` hold the tiles' cursors after the
// query tasks.
Result<void> check_key_value_fit(const FlashAttentionConfig& config, const Blocking& blocking,
                                 const std::vector<std::uint32_t>& cursors,
                                 std::uint32_t matrix_size) {
  const std::size_t tile_count = config.tile_count;
  const std::size_t head_count = std::size_t{config.batch_size} * config.attention_heads;
  // Blocks owned per tile, following the owner rule of the placement.
  std::vector<std::uint64_t> owned(tile_count, 0);
  if (blocking.query_blocks == 1) {
    // Blocks go round-robin over all tiles in (head, key block) order.
    const std::uint64_t blocks = std::uint64_t{head_count} * blocking.key_blocks;
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
      // For example, 10 blocks over 4 tiles give 3, 3, 2 and 2. The first 10 % 4 tiles take one
      // extra.
      owned[tile] = blocks / tile_count + (tile < blocks % tile_count ? 1 : 0);
    }
  } else {
    // The blocks of a head go round-robin over the head's own task tiles, which are consecutive.
    const std::uint64_t per_task = blocking.key_blocks / blocking.query_blocks;
    const std::size_t larger = blocking.key_blocks % blocking.query_blocks;
    for (std::size_t head = 0; head < head_count; ++head) {
      for (std::size_t block = 0; block < blocking.query_blocks; ++block) {
        owned[head * blocking.query_blocks + block] = per_task + (block < larger ? 1 : 0);
      }
    }
  }
  std::optional<std::size_t> exhausted;
  std::uint64_t exhausted_cursor = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    // The sum is done in 64 bits so that a cursor passing 32 bits is detected rather than wrapped.
    std::uint64_t cursor = cursors[tile];
    if (owned[tile] != 0) {
      // Matrix sizes are multiples of the alignment, so only the first block pads the cursor.
      cursor = (cursor + CURSOR_ALIGNMENT - 1) / CURSOR_ALIGNMENT * CURSOR_ALIGNMENT;
      cursor += owned[tile] * 2 * matrix_size;
    }
    // An overflow returns at once. During placement, allocate would fail on it before the closing
    // data-limit loop runs.
    if (cursor > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(overflow_error(ALLOCATION));
    }
    // Only the first tile over the limit is remembered. The scan continues so that an overflow on
    // a later tile still takes precedence, matching the order in which placement would fail.
    if (!exhausted && cursor > config.data_limit) {
      exhausted = tile;
      exhausted_cursor = cursor;
    }
  }
  if (exhausted) {
    return memory_error(data_exhausted_message(
        *exhausted, static_cast<std::uint32_t>(exhausted_cursor), config.data_limit));
  }
  return {};
}

struct Placement {
  std::vector<AttentionTaskPlacement> tasks;
  std::vector<AttentionKeyValuePlacement> key_values;
  std::vector<TaskSizes> task_sizes;
  std::vector<std::uint32_t> cursors;
};

Result<Placement> place(const FlashAttentionConfig& config, const Blocking& blocking) {
  Placement out;
  // Every tile's cursor starts at data_base. allocate advances it through the reference taken
  // below.
  out.cursors.assign(config.tile_count, config.data_base);
  out.tasks.reserve(blocking.task_count);
  out.task_sizes.reserve(blocking.task_count);
  std::size_t next_tensor = 0;
  // Tensor ids are handed out from 0 in creation order, shared by task tensors and K/V tensors.
  const auto fresh_tensor = [&next_tensor] { return TensorId{next_tensor++}; };

  for (std::uint16_t batch = 0; batch < config.batch_size; ++batch) {
    for (std::uint16_t head = 0; head < config.attention_heads; ++head) {
      // Tasks are created in batch, head, query block order. This keeps a head's tasks
      // consecutive, which the owner rule below depends on.
      for (std::uint16_t block = 0; block < blocking.query_blocks; ++block) {
        const RowRange rows = part(blocking.query_sequence_length, blocking.query_blocks, block);
        // The task's index is its tile, so task i runs on tile i. narrow fails past 16 bits.
        const auto tile = narrow<std::uint16_t>(out.tasks.size());
        if (!tile) return graph_error(tile_index_overflow_message());
        const auto sizes = task_sizes(rows.rows, blocking);
        if (!sizes) return std::unexpected(sizes.error());
        std::uint32_t& cursor = out.cursors[*tile];
        auto query = allocate(cursor, sizes->query, CURSOR_ALIGNMENT);
        if (!query) return std::unexpected(query.error());
        auto accumulator = allocate(cursor, sizes->accumulator, CURSOR_ALIGNMENT);
        if (!accumulator) return std::unexpected(accumulator.error());
        // The scores are not taken from the cursor. Every task uses the same fixed address in its
        // own tile's interleaved memory, so only the size is checked against that region.
        if (std::uint64_t{SCORES_ADDRESS} + sizes->scores > MIREL21_INTERLEAVED_MEMORY_LIMIT) {
          return memory_error(scores_exceed_interleaved_message(*tile));
        }
        auto weights = allocate(cursor, sizes->weights, CURSOR_ALIGNMENT);
        if (!weights) return std::unexpected(weights.error());
        auto output = allocate(cursor, sizes->output, CURSOR_ALIGNMENT);
        if (!output) return std::unexpected(output.error());
        // Five ids per task, in the order query, accumulator, scores, weights, output.
        const TensorId query_tensor = fresh_tensor();
        const TensorId accumulator_tensor = fresh_tensor();
        const TensorId scores_tensor = fresh_tensor();
        const TensorId weights_tensor = fresh_tensor();
        const TensorId output_tensor = fresh_tensor();
        out.tasks.push_back(
            AttentionTaskPlacement{batch, head, rows.start, rows.rows, *tile, query_tensor,
                                   accumulator_tensor, scores_tensor, weights_tensor, output_tensor,
                                   *query, *accumulator, SCORES_ADDRESS, *weights, *output});
        out.task_sizes.push_back(*sizes);
      }
    }
  }

  // Every K or V block is stored with key_block_columns rows, whatever its real row count.
  const auto matrix_size =
      matrix_storage_bytes(blocking.key_block_columns, blocking.padded_head_dimension);
  if (!matrix_size) return std::unexpected(overflow_error(ALLOCATION));
  // Checked before any K/V block is placed, so that an exhausted or overflowing tile is found from
  // the block counts alone.
  if (auto fits = check_key_value_fit(config, blocking, out.cursors, *matrix_size); !fits) {
    return std::unexpected(fits.error());
  }
  out.key_values.reserve(std::size_t{config.batch_size} * config.attention_heads *
                         blocking.key_blocks);
  // The tasks of one (batch, head) are consecutive: blocks [first, first + query_blocks).
  std::size_t first_task = 0;
  for (std::uint16_t batch = 0; batch < config.batch_size; ++batch) {
    for (std::uint16_t head = 0; head < config.attention_heads; ++head) {
      const std::size_t head_index = std::size_t{batch} * config.attention_heads + head;
      for (std::uint16_t key_block = 0; key_block < blocking.key_blocks; ++key_block) {
        std::uint16_t owner = 0;
        if (blocking.query_blocks == 1) {
          // Single-task heads spread their blocks round-robin over all tiles.
          const auto tile = narrow<std::uint16_t>((head_index * blocking.key_blocks + key_block) %
                                                  config.tile_count);
          if (!tile) return graph_error(owner_tile_overflow_message());
          owner = *tile;
        } else {
          // Otherwise round-robin over the head's own task tiles.
          owner = out.tasks[first_task + key_block % blocking.query_blocks].tile;
        }
        // Real rows of this block within the key sequence. Its storage still uses
        // key_block_columns rows.
        const RowRange rows = part(config.sequence_length, blocking.key_blocks, key_block);
        // K and V are placed next to each other on the owner's cursor, each matrix_size bytes.
        auto key = allocate(out.cursors[owner], *matrix_size, CURSOR_ALIGNMENT);
        if (!key) return std::unexpected(key.error());
        auto value = allocate(out.cursors[owner], *matrix_size, CURSOR_ALIGNMENT);
        if (!value) return std::unexpected(value.error());
        const TensorId key_tensor = fresh_tensor();
        const TensorId value_tensor = fresh_tensor();
        out.key_values.push_back(AttentionKeyValuePlacement{batch, head, rows.start, rows.rows,
                                                            owner, key_tensor, value_tensor, *key,
                                                            *value, *matrix_size});
      }
      first_task += blocking.query_blocks;
    }
  }

  // Confirms the limit once all blocks are placed, using the cursors that actually resulted.
  for (std::size_t tile = 0; tile < out.cursors.size(); ++tile) {
    if (out.cursors[tile] > config.data_limit) {
      return memory_error(data_exhausted_message(tile, out.cursors[tile], config.data_limit));
    }
  }
  return out;
}

struct Streaming {
  // Bytes of one K block plus its V block.
  std::uint32_t pair_bytes = 0;
  std::uint16_t blocks_per_exchange = 0;
  std::uint16_t key_batches = 0;
  // Number of phases the plan builds: one exchange and one compute phase per key batch, plus
  // finalization.
  std::size_t final_phase = 0;
};

Result<Streaming> streaming(const Blocking& blocking, const Placement& placement) {
  Streaming out;
  // Every K/V placement carries the same matrix_size, so the first one stands for all. The list is
  // non-empty because key_blocks, batch_size and attention_heads are all at least one.
  const auto pair =
      checked_mul(placement.key_values.front().matrix_size, std::uint32_t{2}, PAIR_SIZE);
  if (!pair) return std::unexpected(pair.error());
  out.pair_bytes = *pair;
  // For example, a window holding 4 pairs with 10 key blocks gives 4 blocks per exchange. That
  // means ceil_div = 3 key batches and a final_phase of 7.
  const auto per_exchange = narrow<std::uint16_t>(
      std::min<std::uint32_t>(EXCHANGE_WINDOW_BYTES / out.pair_bytes, blocking.key_blocks));
  if (!per_exchange) return graph_error(key_batch_overflow_message());
  // Zero means a single K/V pair is larger than the exchange window.
  if (*per_exchange == 0) return memory_error(pair_exceeds_window_message());
  out.blocks_per_exchange = *per_exchange;
  out.key_batches = ceil_div(blocking.key_blocks, out.blocks_per_exchange);
  out.final_phase = 2 * std::size_t{out.key_batches} + 1;
  return out;
}

}  // namespace

Result<void> validate(const FlashAttentionConfig& config) {
  const bool dimensions = config.batch_size != 0 && config.sequence_length != 0 &&
                          config.hidden_size != 0 && config.attention_heads != 0 &&
                          config.tile_count != 0;
  // A query length of 1 to 5 rows is too short for the six workers of a task tile.
  const bool query_length = config.query_sequence_length == 0 || config.query_sequence_length >= 6;
  const bool integral_heads =
      config.attention_heads != 0 && config.hidden_size % config.attention_heads == 0;
  // The window must be non-empty and start on the cursor alignment.
  const bool memory = config.data_base < config.data_limit && config.data_base % 8 == 0;
  if (!(dimensions && query_length && integral_heads && memory)) {
    return graph_error(invalid_config_message());
  }
  // The window must lie in the tile's memory: an address past its data limit is not encodable.
  const MemoryArena window = MemoryArena::low(config.data_base, config.data_limit);
  return require_arenas_within_data_limit("attention", std::span(&window, 1));
}

Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config) {
  // Validation must come first because choose_blocking divides by attention_heads.
  if (auto valid = validate(config); !valid) return std::unexpected(valid.error());
  const auto blocking = choose_blocking(config);
  if (!blocking) return std::unexpected(blocking.error());
  auto placement = place(config, *blocking);
  if (!placement) return std::unexpected(placement.error());
  const auto stream = streaming(*blocking, *placement);
  if (!stream) return std::unexpected(stream.error());

  const auto& tasks = placement->tasks;
  const auto& key_values = placement->key_values;
  const std::size_t final_phase = stream->final_phase;

  detail::CommandShape shape{.head_dimension = blocking->head_dimension,
                             .padded_head_dimension = blocking->padded_head_dimension,
                             .key_block_columns = blocking->key_block_columns,
                             .key_blocks = blocking->key_blocks};
  // The largest query and key row counts over all tasks and blocks size the per-command shape.
  for (const auto& task : tasks)
    shape.maximum_query_rows = std::max(shape.maximum_query_rows, task.query_rows);
  for (const auto& block : key_values)
    shape.maximum_key_rows = std::max(shape.maximum_key_rows, block.key_rows);

  // One roles entry per task, indexed like tasks and handed to every append_block_commands call
  // for that task.
  std::vector<detail::TaskRoles> task_roles(tasks.size());
  Schedule schedule;
  schedule.tile_count = config.tile_count;

  // Home storage: every task tensor but the output and every K/V block live for the whole plan;
  // the output only in the final phase.
  const std::size_t remote_pairs = tasks.size() * blocking->key_blocks;
  schedule.allocations.reserve(tasks.size() * 5 + key_values.size() * 2 + 2 * remote_pairs);
  for (std::size_t index = 0; index < tasks.size(); ++index) {
    const auto& task = tasks[index];
    const auto& sizes = placement->task_sizes[index];
    schedule.allocations.push_back(
        home(task.query, task.tile, task.query_address, sizes.query, 0, final_phase));
    schedule.allocations.push_back(home(task.accumulator, task.tile, task.accumulator_address,
                                        sizes.accumulator, 0, final_phase));
    schedule.allocations.push_back(
        home(task.scores, task.tile, task.scores_address, sizes.scores, 0, final_phase));
    schedule.allocations.push_back(
        home(task.weights, task.tile, task.weights_address, sizes.weights, 0, final_phase));
    // The output is live only from final_phase - 1, the finalization phase's index, onward.
    schedule.allocations.push_back(home(task.output, task.tile, task.output_address, sizes.output,
                                        final_phase - 1, final_phase));
  }
  for (const auto& block : key_values) {
    schedule.allocations.push_back(
        home(block.key_tensor, block.tile, block.key_address, block.matrix_size, 0, final_phase));
    schedule.allocations.push_back(home(block.value_tensor, block.tile, block.value_address,
                                        block.matrix_size, 0, final_phase));
  }

  // Streaming: per key batch one exchange phase bringing remote blocks into the staging window
  // and one compute phase running QK, softmax, PV and merge per (key block, task).
  schedule.phases.reserve(final_phase);
  // Each pass covers up to blocks_per_exchange key blocks and adds one exchange phase and then one
  // compute phase. The exchange phase index is therefore always even.
  for (std::uint16_t batch_start = 0; batch_start < blocking->key_blocks;) {
    const std::uint16_t batch_end = static_cast<std::uint16_t>(std::min<std::uint32_t>(
        std::uint32_t{batch_start} + stream->blocks_per_exchange, blocking->key_blocks));
    const std::size_t exchange_phase = schedule.phases.size();
    const std::size_t compute_phase = exchange_phase + 1;
    const std::size_t pairs = tasks.size() * (batch_end - batch_start);
    Phase::Exchange exchange;
    exchange.transfers.reserve(2 * pairs);
    Phase::Compute compute{OpId{compute_phase}, {}};
    compute.commands.reserve(4 * pairs);
    for (std::uint16_t key_block = batch_start; key_block < batch_end; ++key_block) {
      // Block k of a batch stages at k × pair_bytes, with its key first and its value right after.
      // For example, the third block of a batch uses 2 × pair_bytes. Each task has its own tile,
      // so a tile receives one pair per block.
      const std::uint32_t staging_offset =
          stream->pair_bytes * static_cast<std::uint32_t>(key_block - batch_start);
      for (const auto& task : tasks) {
        // key_values is ordered by batch, head, key block.
        const std::size_t head_index = std::size_t{task.batch} * config.attention_heads + task.head;
        const auto& block = key_values[head_index * blocking->key_blocks + key_block];
        // A block owned by the task's own tile is read from its home address. Only blocks from
        // other tiles are transferred and staged.
        if (block.tile != task.tile) {
          const std::uint32_t key_staging = EXCHANGE_WINDOW_BASE + staging_offset;
          const std::uint32_t value_staging = key_staging + block.matrix_size;
          exchange.transfers.push_back(
              Transfer{block.tile, task.tile, block.key_tensor, block.matrix_size, std::nullopt});
          exchange.transfers.push_back(
              Transfer{block.tile, task.tile, block.value_tensor, block.matrix_size, std::nullopt});
          // Staging holds the received copy on the task tile from its exchange phase through the
          // compute phase that uses it.
          schedule.allocations.push_back(Allocation{
              block.key_tensor, task.tile, key_staging, block.matrix_size, exchange_phase,
              compute_phase, AllocationKind::exchange_staging(exchange_phase)});
          schedule.allocations.push_back(Allocation{
              block.value_tensor, task.tile, value_staging, block.matrix_size, exchange_phase,
              compute_phase, AllocationKind::exchange_staging(exchange_phase)});
        }
        // Commands are appended for every task and block, local or remote. The pointer difference
        // gives the task's index into task_roles.
        detail::append_block_commands(compute.commands, task, block, key_block, config, shape,
                                      task_roles[static_cast<std::size_t>(&task - tasks.data())]);
      }
    }
    schedule.phases.push_back(Phase{std::move(exchange)});
    schedule.phases.push_back(Phase{std::move(compute)});
    batch_start = batch_end;
  }

  // The finalization phase's OpId equals its index, 2 × key_batches, right after the last compute
  // phase.
  Phase::Compute finalization{OpId{2 * std::size_t{stream->key_batches}}, {}};
  finalization.commands.reserve(tasks.size());
  for (const auto& task : tasks) {
    finalization.commands.push_back(detail::finalization_command(task, blocking->head_dimension));
  }
  schedule.phases.push_back(Phase{std::move(finalization)});

  // Per tile, the bytes the cursor moved; the fixed score and staging places are not counted.
  for (std::size_t tile = 0; tile < placement->cursors.size(); ++tile) {
    const std::uint32_t cursor = placement->cursors[tile];
    if (cursor > config.data_base) {
      schedule.peak_sram.emplace_hint(schedule.peak_sram.end(), static_cast<std::uint16_t>(tile),
                                      cursor - config.data_base);
    }
  }

  // Placement is moved out here, so it must not be read after this return is built.
  return FlashAttentionPlan{
      std::move(schedule),      std::move(placement->tasks),     std::move(placement->key_values),
      blocking->head_dimension, blocking->padded_head_dimension, blocking->query_block_rows,
      blocking->key_block_rows, blocking->key_block_columns};
}

}  // namespace mirel::attention
