// Blocked GEMM planner: validation and sizing, and the resident placement of every block.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "geometry.hpp"
#include "mirel/checked.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/gemm.hpp"
#include "mirel/storage_checks.hpp"
#include "mirel/text.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel {
namespace gemm_detail {
namespace {

// Exchange transfers count 4-byte words. A right block must fit in one transfer.
constexpr std::uint32_t TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;
// This minimum is checked against base_rows, the smallest shard, so every shard has at least this
// many rows.
constexpr std::uint16_t MINIMUM_SHARD_ROWS = 12;
// Applies to data_base, to the slot stride and to the address of the expanded weights.
constexpr std::uint32_t SLOT_ALIGNMENT = 32;

std::string unsupported_shape_message(std::uint16_t inner_micro_dimension) {
  return text::concat(
      "blocked GEMM requires a supported column block and inner blocks divisible by ",
      inner_micro_dimension);
}
// The shape rules other than the block widths, each with the field and value that break it.
std::string zero_dimension_message(std::string_view field) {
  return text::concat("blocked GEMM ", field, " 0 must be at least 1");
}
std::string not_a_multiple_message(std::string_view field, std::uint16_t value,
                                   std::string_view block_field, std::uint16_t block) {
  return text::concat("blocked GEMM ", field, " ", value, " is not a multiple of ", block_field,
                      " ", block);
}
std::string empty_data_range_message(std::uint32_t base, std::uint32_t limit) {
  return text::concat("blocked GEMM data_base 0x", text::hex(base), " is not below data_limit 0x",
                      text::hex(limit));
}
constexpr const char* ZERO_ROW_BLOCK_MESSAGE =
    "blocked GEMM requires a non-zero row block dimension";
constexpr const char* TOO_FEW_TILES_MESSAGE =
    "blocked GEMM requires at least 2 tiles, since every finished output block moves to the "
    "next tile";
constexpr const char* PRODUCT_SCALE_MESSAGE =
    "native FP8 GEMM product scale is outside the hardware's signed six-bit range";
std::string minimum_rows_message() {
  return text::concat("blocked GEMM requires at least ", MINIMUM_SHARD_ROWS,
                      " rows in every balanced row shard");
}
std::string oversized_right_block_message(std::uint32_t right_block_bytes) {
  return text::concat(right_block_bytes, "-byte GEMM blocks exceed one exchange transfer");
}
constexpr const char* OPERAND_PAIR_MESSAGE =
    "one GEMM operand pair and its scratch do not fit on a tile";
constexpr const char* MEMORY_ELEMENTS_MESSAGE =
    "GEMM operands do not fit their required MIREL21 memory elements";
constexpr const char* NO_STORAGE_TILE_MESSAGE = "GEMM has no operand storage tile";
std::string exhausted_tile_message(std::size_t tile, std::uint32_t cursor, std::uint32_t limit) {
  return text::concat("GEMM resident data exhausts tile ", tile, ": 0x", text::hex(cursor),
                      " exceeds 0x", text::hex(limit));
}

// The non-empty [a_begin, a_end) and [b_begin, b_end) share an address.
constexpr bool ranges_intersect(std::uint32_t a_begin, std::uint32_t a_end, std::uint32_t b_begin,
                                std::uint32_t b_end) {
  // An empty range never intersects anything. For example, [0x100, 0x200) and [0x1FF, 0x300)
  // intersect, but [0x100, 0x200) and [0x200, 0x300) do not.
  return a_begin < a_end && b_begin < b_end && a_begin < b_end && b_begin < a_end;
}

// The tile, among `consumers`, with the lowest data cursor; equal cursors go to the consumer met
// first when walking the tiles cyclically from `start`.
template <typename Consumers>
std::optional<std::uint16_t> choose_storage_tile(std::size_t start, std::size_t tile_count,
                                                 const std::vector<std::uint32_t>& cursors,
                                                 Consumers&& consumers) {
  // Returns nullopt only when the consumers callback visits no tile. A consumer visited more than
  // once has no effect, since repeating it cannot beat the stored choice.
  std::optional<std::uint16_t> best;
  std::uint32_t best_cursor = 0;
  std::size_t best_distance = 0;
  consumers([&](std::size_t tile) {
    // This is the forward distance from start. With 4 tiles and start 3, tile 1 is at distance 2
    // and tile 2 is at distance 3, so tile 1 wins when their cursors are equal.
    const std::size_t distance = (tile + tile_count - start) % tile_count;
    const std::uint32_t cursor = cursors[tile];
    if (!best || cursor < best_cursor || (cursor == best_cursor && distance < best_distance)) {
      best = static_cast<std::uint16_t>(tile);
      best_cursor = cursor;
      best_distance = distance;
    }
  });
  return best;
}

Allocation resident_home(TensorId tensor, std::uint16_t tile, std::uint32_t address,
                         std::uint32_t size) {
  // The home is live from phase 0 for as long as the tile exists. Lifetimes are adjusted later
  // only when the plan is appended to a parent.
  return Allocation{tensor, tile, address, size, 0, LIVE_FOREVER, AllocationKind::home()};
}

}  // namespace

// With 102 rows and a row block of 30, there are ceil(102/30) = 4 shards. base_rows is 25 and 2
// shards are larger, so the shards hold 26, 26, 25 and 25 rows, and shard 2 starts at 25*2 + 2 =
// 52.
Result<GemmGeometry> validate_blocked_gemm(const BlockedGemmConfig& config) {
  const GemmDataType& type = config.data_type;
  const std::uint16_t micro = type.inner_micro_dimension();
  if (config.rows == 0) return graph_error(zero_dimension_message("rows"));
  if (config.inner_dimension == 0) return graph_error(zero_dimension_message("inner_dimension"));
  if (config.columns == 0) return graph_error(zero_dimension_message("columns"));
  // The column block must be a width the type allows, and the inner block must be a non-zero
  // multiple of the type's micro dimension.
  if (!type.supports_block_dimension(config.block_dimension) || config.inner_block_dimension == 0 ||
      config.inner_block_dimension % micro != 0) {
    return graph_error(unsupported_shape_message(micro));
  }
  if (config.columns % config.block_dimension != 0) {
    return graph_error(not_a_multiple_message("columns", config.columns, "block_dimension",
                                              config.block_dimension));
  }
  if (config.inner_dimension % config.inner_block_dimension != 0) {
    return graph_error(not_a_multiple_message("inner_dimension", config.inner_dimension,
                                              "inner_block_dimension",
                                              config.inner_block_dimension));
  }
  if (config.data_base >= config.data_limit) {
    return graph_error(empty_data_range_message(config.data_base, config.data_limit));
  }
  if (config.row_block_dimension == 0) return graph_error(ZERO_ROW_BLOCK_MESSAGE);
  // Evacuation sends every finished block to the tile after the one that computed it.
  if (config.tile_count < 2) return graph_error(TOO_FEW_TILES_MESSAGE);
  // Only F8F143 has a product scale; for every other type this check is skipped.
  if (const auto scale = type.product_scale(); scale && (*scale < -32 || *scale > 31)) {
    return graph_error(PRODUCT_SCALE_MESSAGE);
  }

  GemmGeometry g;
  g.input_element_bytes = type.input_element_bytes();
  g.weight_element_bytes = type.weight_element_bytes();
  g.output_element_bytes = type.output_element_bytes();
  g.column_grid = config.columns / config.block_dimension;
  g.inner_grid = config.inner_dimension / config.inner_block_dimension;
  g.row_grid =
      (std::size_t{config.rows} + config.row_block_dimension - 1) / config.row_block_dimension;
  g.base_rows = static_cast<std::uint16_t>(config.rows / g.row_grid);
  g.larger_row_shards = config.rows % g.row_grid;
  // Checking the smallest shard is enough, because larger shards hold exactly one row more.
  if (g.base_rows < MINIMUM_SHARD_ROWS) return graph_error(minimum_rows_message());

  const std::uint32_t inner_block = config.inner_block_dimension;
  const std::uint32_t block = config.block_dimension;
  // block_dimension is at most 128 at this point, so inner_block * block stays far below 2^32.
  // Only the multiplication by the element width is checked.
  auto right = checked_mul(inner_block * block, g.weight_element_bytes, "GEMM block size");
  if (!right) return std::unexpected(right.error());
  g.right_block_bytes = *right;
  auto expanded =
      checked_mul(inner_block * block, g.output_element_bytes, "expanded GEMM block size");
  if (!expanded) return std::unexpected(expanded.error());
  g.expanded_right_block_bytes = *expanded;
  if (g.right_block_bytes > TRANSFER_BYTES) {
    return graph_error(oversized_right_block_message(g.right_block_bytes));
  }

  // The largest shard sets the size of the left block and output block buffers.
  const std::uint32_t maximum_rows = g.base_rows + (g.larger_row_shards > 0 ? 1u : 0u);
  auto max_left =
      checked_mul(maximum_rows * inner_block, g.input_element_bytes, "GEMM left block size");
  if (!max_left) return std::unexpected(max_left.error());
  g.max_left_bytes = *max_left;
  auto max_output =
      checked_mul(maximum_rows * block, g.output_element_bytes, "GEMM output block size");
  if (!max_output) return std::unexpected(max_output.error());
  g.max_output_bytes = *max_output;
  // A slot holds one left block and one right block. The stride rounds the slot up to 32 bytes, so
  // 1000 bytes become 1024.
  auto slot = checked_add(g.max_left_bytes, g.right_block_bytes, "GEMM exchange slot");
  if (!slot) return std::unexpected(slot.error());
  const auto stride = align_u32(*slot, SLOT_ALIGNMENT);
  if (!stride) return std::unexpected(overflow_error("GEMM exchange slot"));
  g.slot_stride = *stride;
  // This is how many operand slots fit in the exchange window, capped at the number of inner
  // blocks. If the window were 4096 bytes and the stride 1312, the batch would be 3.
  g.inner_batch_size = std::min<std::size_t>(EXCHANGE_WINDOW_BYTES / g.slot_stride, g.inner_grid);

  // This end uses the unrounded slot: the fit rule below checks one operand pair against
  // data_limit.
  auto tile_data_end = checked_add(config.data_base, *slot, "GEMM per-tile data address");
  if (!tile_data_end) return std::unexpected(tile_data_end.error());
  // The accumulator begins at the base of interleaved memory and is sized for the largest shard.
  auto output_end =
      checked_add(MIREL21_INTERLEAVED_MEMORY_BASE, g.max_output_bytes, "GEMM output address");
  if (!output_end) return std::unexpected(output_end.error());
  g.output_end = *output_end;
  const auto expanded_address = align_u32(g.output_end, SLOT_ALIGNMENT);
  if (!expanded_address) return std::unexpected(overflow_error("GEMM output address"));
  g.expanded_right_address = *expanded_address;
  // A batch of zero means a single slot stride is larger than the whole exchange window.
  if (g.inner_batch_size == 0) return memory_error(OPERAND_PAIR_MESSAGE);
  // Without weight expansion, the interleaved scratch ends where the accumulator ends.
  g.interleaved_scratch_end = g.output_end;
  if (type.expands_weights()) {
    auto scratch_end = checked_add(g.expanded_right_address, g.expanded_right_block_bytes,
                                   "expanded GEMM scratch");
    if (!scratch_end) return std::unexpected(scratch_end.error());
    g.interleaved_scratch_end = *scratch_end;
  }
  // Resident data must keep clear of the whole interleaved scratch, expanded weights included:
  // nothing in the allocation list reserves the expanded weights.
  const bool fits = config.data_base % SLOT_ALIGNMENT == 0 && *tile_data_end <= config.data_limit &&
                    g.interleaved_scratch_end <= MIREL21_INTERLEAVED_MEMORY_LIMIT &&
                    !(config.data_base<g.interleaved_scratch_end&& * tile_data_end>
                          MIREL21_INTERLEAVED_MEMORY_BASE);
  if (!fits) return memory_error(MEMORY_ELEMENTS_MESSAGE);
  return g;
}

namespace {

// Which list a placed block belongs to.
enum class BlockList { Left, Right, Output };

// Walks every left, right and output block in placement order, choosing its tile and bumping that
// tile's cursor, and hands each placement with its address and size to `on_block`. The walk keeps
// nothing but the cursors, so it can size a plan before any of it is stored.
template <typename OnBlock>
Result<void> walk_gemm_blocks(const BlockedGemmConfig& config, const GemmGeometry& g,
                              std::vector<std::uint32_t>& cursors, OnBlock&& on_block) {
  // Blocks are visited left, right, then output, and their tensor numbers follow the geometry's
  // numbering. Because the walk is deterministic, two walks that start from the same cursors
  // produce the same placements.
  const std::size_t tile_count = config.tile_count;
  const std::size_t column_grid = g.column_grid;
  const std::size_t row_grid = g.row_grid;

  auto place = [&](BlockList list, BlockPlacement placement, std::uint32_t size) -> Result<void> {
    // Each tile's cursor moves forward by the exact block size without alignment; an overflowing
    // end fails the walk.
    std::uint32_t& cursor = cursors[placement.tile];
    auto end = checked_add(cursor, size, "GEMM data address");
    if (!end) return std::unexpected(end.error());
    placement.address = cursor;
    cursor = *end;
    on_block(list, placement, size);
    return {};
  };

  // Left blocks live on a tile that computes an output block of their block row. Consecutive
  // column blocks sit on consecutive tiles, so the first tile_count of them name every consumer.
  for (std::size_t r = 0; r < row_grid; ++r) {
    const std::uint16_t rows = g.shard_rows(r);
    const std::uint32_t size = std::uint32_t{config.inner_block_dimension} * rows *
                               g.input_element_bytes;  // at most max_left_bytes
    // Output block (r, c) is computed on tile (r*column_grid + c) % tile_count. With 3 column
    // blocks and 4 tiles, block row 1 is computed on tiles 3, 0 and 1.
    const std::size_t consumers = std::min(column_grid, tile_count);
    for (std::size_t k = 0; k < g.inner_grid; ++k) {
      // The tie-break start is tensor % tile_count, so blocks whose cursors are equal spread
      // across the tiles instead of piling onto one.
      const std::size_t tensor = r * g.inner_grid + k;
      const auto tile =
          choose_storage_tile(tensor % tile_count, tile_count, cursors, [&](auto visit) {
            for (std::size_t c = 0; c < consumers; ++c) visit((r * column_grid + c) % tile_count);
          });
      if (!tile) return graph_error(NO_STORAGE_TILE_MESSAGE);
      BlockPlacement placement{TensorId{tensor},
                               *tile,
                               0,
                               static_cast<std::uint16_t>(r),
                               static_cast<std::uint16_t>(k),
                               g.shard_row_start(r),
                               rows,
                               static_cast<std::uint16_t>(k * config.inner_block_dimension),
                               config.inner_block_dimension};
      if (auto placed = place(BlockList::Left, placement, size); !placed) return placed;
    }
  }

  // Right blocks live on a tile that computes an output block of their column block. The
  // consumer tiles repeat with a period dividing tile_count, so at most tile_count block rows
  // name them all.
  const std::size_t right_consumers = std::min(row_grid, tile_count);
  for (std::size_t k = 0; k < g.inner_grid; ++k) {
    for (std::size_t c = 0; c < column_grid; ++c) {
      const std::size_t tensor = g.left_count() + k * column_grid + c;
      const auto tile =
          choose_storage_tile(tensor % tile_count, tile_count, cursors, [&](auto visit) {
            // For column c, the consumers are the tiles (r*column_grid + c) % tile_count over the
            // first min(row_grid, tile_count) block rows.
            for (std::size_t r = 0; r < right_consumers; ++r)
              visit((r * column_grid + c) % tile_count);
          });
      if (!tile) return graph_error(NO_STORAGE_TILE_MESSAGE);
      BlockPlacement placement{TensorId{tensor},
                               *tile,
                               0,
                               static_cast<std::uint16_t>(k),
                               static_cast<std::uint16_t>(c),
                               static_cast<std::uint16_t>(k * config.inner_block_dimension),
                               config.inner_block_dimension,
                               static_cast<std::uint16_t>(c * config.block_dimension),
                               config.block_dimension};
      if (auto placed = place(BlockList::Right, placement, g.right_block_bytes); !placed) {
        return placed;
      }
    }
  }

  // Output blocks live on the tile after the one that computes them; evacuation moves them there.
  for (std::size_t r = 0; r < row_grid; ++r) {
    const std::uint16_t rows = g.shard_rows(r);
    const std::uint32_t size =
        std::uint32_t{config.block_dimension} * rows * g.output_element_bytes;  // max_output_bytes
    for (std::size_t c = 0; c < column_grid; ++c) {
      const std::size_t i = r * column_grid + c;
      // Output block i is stored on tile (i + 1) % tile_count. With 4 tiles, block 3 is computed
      // on tile 3 and stored on tile 0, which is why at least 2 tiles are required.
      BlockPlacement placement{TensorId{g.output_base() + i},
                               static_cast<std::uint16_t>((i + 1) % tile_count),
                               0,
                               static_cast<std::uint16_t>(r),
                               static_cast<std::uint16_t>(c),
                               g.shard_row_start(r),
                               rows,
                               static_cast<std::uint16_t>(c * config.block_dimension),
                               config.block_dimension};
      if (auto placed = place(BlockList::Output, placement, size); !placed) return placed;
    }
  }
  return {};
}

}  // namespace

// Runs the walk twice. The first pass only moves cursors, to find each tile's end; the second pass
// repeats the same walk and records each placement and its home.
Result<void> place_gemm_blocks(const BlockedGemmConfig& config, const GemmGeometry& g,
                               bool confine_to_ordinary_memory, BlockedGemmPlan& plan) {
  const std::size_t tile_count = config.tile_count;

  // First only the cursors: a configuration that exhausts a tile is rejected before a single
  // placement is stored, however many blocks it would have.
  std::vector<std::uint32_t> cursors(tile_count, config.data_base);
  if (auto sized = walk_gemm_blocks(config, g, cursors,
                                    [](BlockList, const BlockPlacement&, std::uint32_t) {});
      !sized) {
    return sized;
  }
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    // A cursor equal to data_limit is accepted, since the data range excludes its end.
    if (cursors[tile] > config.data_limit) {
      return memory_error(exhausted_tile_message(tile, cursors[tile], config.data_limit));
    }
  }
  if (confine_to_ordinary_memory) {
    // The fit rule sizes one left and one right block; the blocks a tile actually received may
    // reach further, into memory that the accumulators, expanded weights or staged operands use.
    const std::uint32_t window_end = EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES;
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
      const std::uint32_t begin = config.data_base;
      const std::uint32_t end = cursors[tile];
      // The range checked is the tile's whole resident range, from data_base to its final cursor.
      if (ranges_intersect(begin, end, MIREL21_INTERLEAVED_MEMORY_BASE,
                           g.interleaved_scratch_end) ||
          ranges_intersect(begin, end, EXCHANGE_WINDOW_BASE, window_end)) {
        return memory_error(MEMORY_ELEMENTS_MESSAGE);
      }
    }
  }

  // The plan fits: place again, the same way, and keep every placement.
  cursors.assign(tile_count, config.data_base);
  plan.left.reserve(g.left_count());
  plan.right.reserve(g.right_count());
  plan.output.reserve(g.output_count());
  // Each block gets exactly one home allocation.
  plan.schedule.allocations.reserve(g.left_count() + g.right_count() + g.output_count());
  return walk_gemm_blocks(
      config, g, cursors, [&](BlockList list, const BlockPlacement& placement, std::uint32_t size) {
        // The home covers exactly the block's bytes at the address the walk chose.
        plan.schedule.allocations.push_back(
            resident_home(placement.tensor, placement.tile, placement.address, size));
        switch (list) {
          case BlockList::Left:
            plan.left.push_back(placement);
            break;
          case BlockList::Right:
            plan.right.push_back(placement);
            break;
          case BlockList::Output:
            plan.output.push_back(placement);
            break;
        }
      });
}

namespace {

// The steps run in this order: validate and size, then the optional data-limit check, then
// placement, then the waves. The tile count is set before placement and waves so the schedule has
// it from the start.
Result<BlockedGemmPlan> plan(const BlockedGemmConfig& config, bool confine_to_ordinary_memory) {
  auto geometry = validate_blocked_gemm(config);
  if (!geometry) return std::unexpected(geometry.error());
  // Resident data above the tile's data limit would have no encodable address; a plan made for
  // relocation only uses the range provisionally.
  if (confine_to_ordinary_memory) {
    const MemoryArena window = MemoryArena::low(config.data_base, config.data_limit);
    if (auto within = require_arenas_within_data_limit("GEMM", std::span(&window, 1)); !within) {
      return std::unexpected(within.error());
    }
  }
  BlockedGemmPlan result;
  // The tile count is stored in the schedule, where later tile rotation reads it.
  result.schedule.tile_count = config.tile_count;
  if (auto placed = place_gemm_blocks(config, *geometry, confine_to_ordinary_memory, result);
      !placed) {
    return std::unexpected(placed.error());
  }
  if (auto emitted = emit_gemm_waves(config, *geometry, result); !emitted) {
    return std::unexpected(emitted.error());
  }
  return result;
}

}  // namespace
}  // namespace gemm_detail

// Prints the address in hex and every other field in decimal.
std::string debug_string(const BlockPlacement& p) {
  return text::concat("BlockPlacement { tensor: ", p.tensor.value, ", tile: ", p.tile,
                      ", address: 0x", text::hex(p.address), ", block_row: ", p.block_row,
                      ", block_column: ", p.block_column, ", row_start: ", p.row_start,
                      ", rows: ", p.rows, ", column_start: ", p.column_start,
                      ", columns: ", p.columns, " }");
}

// Confined planning rejects resident data that crosses the tile data limit, the interleaved
// scratch or the exchange window.
Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config) {
  return gemm_detail::plan(config, true);
}

// Skips the data-limit arena check and the per-tile scan against the interleaved scratch and
// exchange window. The fit rule in validation still applies.
Result<BlockedGemmPlan> plan_blocked_gemm_for_relocation(const BlockedGemmConfig& config) {
  return gemm_detail::plan(config, false);
}

}  // namespace mirel
