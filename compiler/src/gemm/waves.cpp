// The wave schedule of a blocked GEMM: per wave of at most tile_count output blocks, batches of
// operand exchanges each followed by the multiplies, then the evacuation of the finished blocks
// to their home tiles.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "geometry.hpp"
#include "mirel/checked.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/gemm.hpp"
#include "mirel/text.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel::gemm_detail {
namespace {

// One exchange transfer's byte limit, as a 32-bit value to compare with transfer sizes.
constexpr std::uint32_t TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;
// Worker count given to every kernel command, and the divisor that splits copy work.
constexpr std::uint8_t WORKERS = 6;

constexpr SharedString EXPAND_OPERATION = "expand_f8_f143_to_f16";
constexpr SharedString EXPAND_ROLE = "weight-expansion";
constexpr std::string_view EXPAND_LABEL = "expand FP8 weights to FP16";
constexpr SharedString GEMM_ROLE = "blocked-gemm";
constexpr SharedString COPY_OPERATION = "copy_u64";
constexpr SharedString COPY_ROLE = "gemm-output";
// The profile metadata keys of the expansion, GEMM and copy commands.
constexpr MetadataKeys<4> EXPAND_KEYS{"label", "wave", "inner_block", "bytes"};
// The values passed with these keys in append_multiplies follow the same order.
constexpr MetadataKeys<10> GEMM_KEYS{
    "label",     "wave", "output_block_row", "output_block_column", "inner_block",
    "row_start", "rows", "output_bytes",     "block_dimension",     "inner_block_dimension"};
constexpr MetadataKeys<7> COPY_KEYS{
    "label", "wave", "output_block_row", "output_block_column", "row_start", "rows", "bytes"};
constexpr const char* EVACUATION_ROW_LIMIT_MESSAGE = "GEMM evacuation row limit overflow";
// Error text naming the size of a left block that would need more than one transfer.
std::string oversized_left_block_message(std::uint32_t bytes) {
  return text::concat(bytes, "-byte GEMM left blocks exceed one exchange transfer");
}

// Profile label of one multiply; built only when profile metadata is kept.
std::string gemm_label(const BlockPlacement& block, std::size_t k) {
  return text::concat("GEMM block (", block.block_row, ", ", block.block_column, ") inner block ",
                      k);
}
std::string copy_label(const BlockPlacement& block, std::size_t row_offset, std::size_t end) {
  return text::concat("store GEMM block (", block.block_row, ", ", block.block_column, ") rows ",
                      row_offset, "..", end);
}
// Per-chunk role used in place of COPY_ROLE when profiling, so each chunk's copy is told apart.
SharedString copy_role(std::size_t wave, std::size_t row_offset, std::size_t end) {
  return SharedString::concat("output-wave-", wave, "-rows-", row_offset, "..", end);
}

// Rounds a / b up; b must be non-zero.
constexpr std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// One evacuated chunk of an output block, remembered for its copy command.
struct Chunk {
  // Points into plan.output, so plan.output must not be resized while the chunk list is in use.
  const BlockPlacement* block;
  // The chunk's own tensor id, evacuation_base() + 2 i + n.
  TensorId tensor;
  // First row of the chunk within its output block; rows and bytes give its extent.
  std::uint32_t row_offset;
  std::uint32_t rows;
  std::uint32_t bytes;
};

// One wave: output blocks [first, first + size) of the plan, block first + j on tile j.
struct Wave {
  // Wave number, also recorded in profile metadata.
  std::size_t index = 0;
  std::size_t first = 0;
  std::size_t size = 0;
};

// The kernel arguments and operations that do not change over the plan.
struct WaveKernels {
  // Holds the product scale masked to six bits when the data type has one, else stays empty.
  CommandArguments gemm_arguments;
  // Element count of one right block and the weight scale, passed to every expansion.
  CommandArguments expand_arguments;
  // Filled only when profile metadata is kept; otherwise an empty shape.
  KernelShape expand_shape;
  // Multiply operations picked by whether the inner block is the first (init) and whether the
  // block has g.base_rows rows (small).
  SharedString small_init;
  SharedString large_init;
  SharedString small_accumulate;
  SharedString large_accumulate;

  explicit WaveKernels(const BlockedGemmConfig& config)
      : expand_arguments{std::uint32_t{config.inner_block_dimension} * config.block_dimension,
                         static_cast<std::uint8_t>(config.data_type.weight_scale())},
        expand_shape(config.retain_profile_metadata
                         ? KernelShape{config.inner_block_dimension, config.block_dimension}
                         : KernelShape{}),
        small_init(config.data_type.kernel_operation(true, true)),
        large_init(config.data_type.kernel_operation(true, false)),
        small_accumulate(config.data_type.kernel_operation(false, true)),
        large_accumulate(config.data_type.kernel_operation(false, false)) {
    if (const auto scale = config.data_type.product_scale()) {
      gemm_arguments.push_back(static_cast<std::uint16_t>(*scale) & 0x3fu);
    }
  }
};

// The exchange that brings inner blocks [k0, k1) of every wave block's operands to its tile.
Result<void> append_operand_exchange(const BlockedGemmConfig& config, const GemmGeometry& g,
                                     BlockedGemmPlan& plan, const Wave& wave, std::size_t k0,
                                     std::size_t k1) {
  const std::uint32_t inner_block = config.inner_block_dimension;
  std::vector<Allocation>& allocations = plan.schedule.allocations;
  // Index the exchange phase will get once pushed; staging allocations live from it to the next
  // phase.
  const std::size_t e = plan.schedule.phases.size();
  Phase::Exchange exchange;
  // At most one left and one right transfer per wave block and inner block.
  exchange.transfers.reserve(2 * wave.size * (k1 - k0));
  for (std::size_t k = k0; k < k1; ++k) {
    // Each inner block of the batch gets its own staging slot, k - k0 strides past the window
    // base, so a batch's blocks are staged side by side; left operands sit at the slot start and
    // right ones after g.max_left_bytes.
    const std::uint32_t slot = static_cast<std::uint32_t>(k - k0) * g.slot_stride;
    for (std::size_t j = 0; j < wave.size; ++j) {
      const auto tile = static_cast<std::uint16_t>(j);
      const BlockPlacement& out = plan.output[wave.first + j];
      // Left blocks are stored row-major over an inner_grid-wide grid, right blocks over a
      // column_grid-wide grid.
      const BlockPlacement& left = plan.left[out.block_row * g.inner_grid + k];
      const BlockPlacement& right = plan.right[k * g.column_grid + out.block_column];
      // Tile j runs wave block first + j; an operand already there needs no transfer or staging.
      if (left.tile != tile) {
        const std::uint32_t bytes = left.rows * inner_block * g.input_element_bytes;
        // A row block larger than the row-block choice allows can make a left block too
        // large for one exchange; blocks that never leave their tile are fine.
        if (bytes > TRANSFER_BYTES) return graph_error(oversized_left_block_message(bytes));
        exchange.transfers.push_back(Transfer{left.tile, tile, left.tensor, bytes, {}});
        allocations.push_back(Allocation{left.tensor, tile, EXCHANGE_WINDOW_BASE + slot, bytes, e,
                                         e + 1, AllocationKind::exchange_staging(e)});
      }
      if (right.tile != tile) {
        exchange.transfers.push_back(
            Transfer{right.tile, tile, right.tensor, g.right_block_bytes, {}});
        allocations.push_back(
            Allocation{right.tensor, tile, EXCHANGE_WINDOW_BASE + g.max_left_bytes + slot,
                       g.right_block_bytes, e, e + 1, AllocationKind::exchange_staging(e)});
      }
    }
  }
  // Pushed at index e, matching the staging lifetimes above.
  plan.schedule.phases.push_back(Phase{std::move(exchange)});
  return {};
}

// The compute phase that multiplies inner blocks [k0, k1) into every wave block's accumulator,
// expanding FP8 weights first where the type stores them so.
void append_multiplies(const BlockedGemmConfig& config, const GemmGeometry& g,
                       BlockedGemmPlan& plan, const WaveKernels& kernels, const Wave& wave,
                       std::size_t k0, std::size_t k1) {
  const bool expands = config.data_type.expands_weights();
  const bool profile = config.retain_profile_metadata;
  const std::uint32_t inner_block = config.inner_block_dimension;
  const std::uint32_t block = config.block_dimension;
  const std::uint32_t output_row_bytes = block * g.output_element_bytes;
  std::vector<Allocation>& allocations = plan.schedule.allocations;
  // The compute phase's own index, taken before it is pushed.
  const std::size_t compute_phase = plan.schedule.phases.size();
  if (expands) {
    // Each wave block gets its own expanded right tensor on its tile, all at
    // g.expanded_right_address and alive only during this phase; each inner block's expansion
    // rewrites it just before the multiply that reads it.
    for (std::size_t j = 0; j < wave.size; ++j) {
      allocations.push_back(Allocation{TensorId{g.expanded_right_base() + wave.first + j},
                                       static_cast<std::uint16_t>(j), g.expanded_right_address,
                                       g.expanded_right_block_bytes, compute_phase, compute_phase,
                                       AllocationKind::home()});
    }
  }
  Phase::Compute compute{OpId{compute_phase}, {}};
  // One multiply per block per inner block, plus one expansion each when weights expand.
  compute.commands.reserve(wave.size * (k1 - k0) * (expands ? 2 : 1));
  for (std::size_t k = k0; k < k1; ++k) {
    for (std::size_t j = 0; j < wave.size; ++j) {
      const auto tile = static_cast<std::uint16_t>(j);
      const std::size_t i = wave.first + j;
      const BlockPlacement& out = plan.output[i];
      const BlockPlacement& left = plan.left[out.block_row * g.inner_grid + k];
      const BlockPlacement& right = plan.right[k * g.column_grid + out.block_column];
      TensorId gemm_right = right.tensor;
      if (expands) {
        // The multiply then reads the expanded copy instead of the stored right block.
        gemm_right = TensorId{g.expanded_right_base() + i};
        KernelCommand expansion{tile,
                                gemm_right,
                                {right.tensor, right.tensor},
                                kernels.expand_arguments,
                                {EXPAND_OPERATION, kernels.expand_shape, WORKERS, EXPAND_ROLE, 4},
                                {}};
        if (profile) {
          expansion.metadata =
              Metadata(EXPAND_KEYS, {EXPAND_LABEL, wave.index, k, g.expanded_right_block_bytes});
        }
        compute.commands.push_back(std::move(expansion));
      }
      // Blocks whose rows equal g.base_rows use the small kernels, all others the large ones.
      const bool small_rows = out.rows == g.base_rows;
      // Only the plan's first inner block, k == 0 rather than each batch's k0, initialises the
      // accumulator; every later one, in this batch or later ones, accumulates onto it.
      const SharedString& operation =
          k == 0 ? (small_rows ? kernels.small_init : kernels.large_init)
                 : (small_rows ? kernels.small_accumulate : kernels.large_accumulate);
      // Writes into the block's accumulator, scratch_base() + i, allocated by emit_gemm_waves; the
      // shape is rows by inner block by block dimension.
      KernelCommand gemm{tile,
                         TensorId{g.scratch_base() + i},
                         {left.tensor, gemm_right},
                         kernels.gemm_arguments,
                         {operation, {out.rows, inner_block, block}, WORKERS, GEMM_ROLE, 32},
                         {}};
      if (profile) {
        gemm.metadata = Metadata(
            GEMM_KEYS, {gemm_label(out, k), wave.index, out.block_row, out.block_column, k,
                        out.row_start, out.rows, out.rows * output_row_bytes, block, inner_block});
      }
      compute.commands.push_back(std::move(gemm));
    }
  }
  plan.schedule.phases.push_back(Phase{std::move(compute)});
}

// Evacuation: each finished block leaves interleaved memory in at most two transfers. The fit
// rule keeps a block within the 32 KiB output region, and one transfer carries up to 16592
// bytes, so the chunk numbering 2 i + n never collides. Returns the chunks in transfer order.
std::vector<Chunk> append_evacuation(const GemmGeometry& g, BlockedGemmPlan& plan, const Wave& wave,
                                     std::uint32_t output_row_bytes,
                                     std::uint16_t max_transfer_rows) {
  std::vector<Allocation>& allocations = plan.schedule.allocations;
  // Index of the evacuation phase; the copy phase that append_copies pushes next is h + 1.
  const std::size_t h = plan.schedule.phases.size();
  Phase::Exchange evacuation;
  evacuation.transfers.reserve(2 * wave.size);
  std::vector<Chunk> chunks;
  for (std::size_t j = 0; j < wave.size; ++j) {
    const auto tile = static_cast<std::uint16_t>(j);
    const std::size_t i = wave.first + j;
    const BlockPlacement& out = plan.output[i];
    std::uint32_t row_offset = 0;
    // Cuts the block into chunks of at most max_transfer_rows rows: with a cap of 64, a 100-row
    // block gives rows 0..64 and 64..100.
    for (std::size_t n = 0; row_offset < out.rows; ++n) {
      const std::uint32_t chunk_rows =
          std::min<std::uint32_t>(max_transfer_rows, out.rows - row_offset);
      const std::uint32_t offset = row_offset * output_row_bytes;
      const std::uint32_t bytes = chunk_rows * output_row_bytes;
      const TensorId chunk{g.evacuation_base() + 2 * i + n};
      // The chunk is a view of the accumulator's bytes: its data is the accumulator's.
      allocations.push_back(Allocation{chunk, tile, MIREL21_INTERLEAVED_MEMORY_BASE + offset, bytes,
                                       h, h,
                                       AllocationKind::home_alias(TensorId{g.scratch_base() + i})});
      // The same chunk also has a staging slot on the block's home tile for the transfer, then,
      // from phase h + 1, an alias onto the block's home at out.address + offset, which the copy
      // writes through.
      allocations.push_back(Allocation{chunk, out.tile, EXCHANGE_WINDOW_BASE + offset, bytes, h,
                                       h + 1, AllocationKind::exchange_staging(h)});
      allocations.push_back(Allocation{chunk, out.tile, out.address + offset, bytes, h + 1, h + 2,
                                       AllocationKind::home_alias(out.tensor)});
      // Sends the chunk from computing tile j to the block's home tile.
      evacuation.transfers.push_back(Transfer{tile, out.tile, chunk, bytes, {}});
      // Recorded in transfer order so append_copies emits one copy per transfer.
      chunks.push_back(Chunk{&out, chunk, row_offset, chunk_rows, bytes});
      row_offset += chunk_rows;
    }
  }
  plan.schedule.phases.push_back(Phase{std::move(evacuation)});
  return chunks;
}

// The compute phase that copies each evacuated chunk into its block's home.
void append_copies(const BlockedGemmConfig& config, BlockedGemmPlan& plan, const Wave& wave,
                   std::span<const Chunk> chunks) {
  const bool profile = config.retain_profile_metadata;
  const std::size_t copy_phase = plan.schedule.phases.size();
  Phase::Compute copies{OpId{copy_phase}, {}};
  copies.commands.reserve(chunks.size());
  for (const Chunk& chunk : chunks) {
    const BlockPlacement& out = *chunk.block;
    // copy_u64 moves 8-byte units, split over WORKERS: 1000 units give 166 per worker with 4 left
    // over.
    const std::uint32_t units = chunk.bytes / 8;
    const std::uint32_t row_end = chunk.row_offset + chunk.rows;
    // Runs on the home tile, reading and writing the chunk tensor, whose allocations in
    // append_evacuation place it in staging and alias it onto the block's home.
    KernelCommand copy{out.tile,
                       chunk.tensor,
                       {chunk.tensor, chunk.tensor},
                       {units, units / WORKERS, units % WORKERS},
                       {COPY_OPERATION, profile ? KernelShape{units} : KernelShape{}, WORKERS,
                        profile ? copy_role(wave.index, chunk.row_offset, row_end) : COPY_ROLE, 8},
                       {}};
    if (profile) {
      // The recorded row start is the chunk's first row in the whole output, not within the block.
      copy.metadata = Metadata(
          COPY_KEYS, {copy_label(out, chunk.row_offset, row_end), wave.index, out.block_row,
                      out.block_column, out.row_start + chunk.row_offset, chunk.rows, chunk.bytes});
    }
    copies.commands.push_back(std::move(copy));
  }
  plan.schedule.phases.push_back(Phase{std::move(copies)});
}

}  // namespace

// Appends every wave's phases to plan.schedule in order, expecting plan.output, plan.left and
// plan.right already placed; each wave adds 2 inner_batches + 2 phases: an exchange and a compute
// per inner batch, then the evacuation and the copies. On an error plan keeps the phases and
// allocations appended so far.
Result<void> emit_gemm_waves(const BlockedGemmConfig& config, const GemmGeometry& g,
                             BlockedGemmPlan& plan) {
  const std::size_t tile_count = config.tile_count;
  const std::size_t output_count = g.output_count();
  // For example 16 output blocks on 6 tiles give 3 waves of 6, 6 and 4 blocks.
  const std::size_t waves = ceil_div(output_count, tile_count);
  const std::size_t inner_batches = ceil_div(g.inner_grid, g.inner_batch_size);
  const std::uint32_t output_row_bytes = config.block_dimension * g.output_element_bytes;

  // Fails with an error rather than wrapping when the phase total overflows.
  auto phase_count = checked_mul(2 * inner_batches + 2, waves, "GEMM phase count");
  if (!phase_count) return std::unexpected(phase_count.error());
  // Rows of output that fit one transfer; a value beyond 16 bits is rejected as an error.
  auto max_transfer_rows = narrow<std::uint16_t>(TRANSFER_BYTES / output_row_bytes);
  if (!max_transfer_rows) return graph_error(EVACUATION_ROW_LIMIT_MESSAGE);

  Schedule& schedule = plan.schedule;
  schedule.phases.reserve(*phase_count);
  const WaveKernels kernels(config);
  for (std::size_t w = 0; w < waves; ++w) {
    const std::size_t wave_start = schedule.phases.size();
    // The last wave takes only the blocks that remain.
    const Wave wave{w, w * tile_count, std::min(tile_count, output_count - w * tile_count)};
    // Each block's accumulator, live through the wave's multiplies and its evacuation.
    for (std::size_t j = 0; j < wave.size; ++j) {
      const BlockPlacement& out = plan.output[wave.first + j];
      // Each accumulator sits at the interleaved memory base of tile j, from wave_start through
      // wave_start + 2 inner_batches + 1, which spans the batches and the evacuation at wave_start
      // + 2 inner_batches.
      schedule.allocations.push_back(
          Allocation{TensorId{g.scratch_base() + wave.first + j}, static_cast<std::uint16_t>(j),
                     MIREL21_INTERLEAVED_MEMORY_BASE, out.rows * output_row_bytes, wave_start,
                     wave_start + 2 * inner_batches + 1, AllocationKind::home()});
    }
    // Each batch's exchange must be pushed before its multiplies, which read the staged operands
    // in the next phase.
    for (std::size_t k0 = 0; k0 < g.inner_grid; k0 += g.inner_batch_size) {
      const std::size_t k1 = std::min(k0 + g.inner_batch_size, g.inner_grid);
      if (auto exchanged = append_operand_exchange(config, g, plan, wave, k0, k1); !exchanged) {
        return exchanged;
      }
      append_multiplies(config, g, plan, kernels, wave, k0, k1);
    }
    // Evacuation and copies come after the last batch, once every accumulator is complete.
    const std::vector<Chunk> chunks =
        append_evacuation(g, plan, wave, output_row_bytes, *max_transfer_rows);
    append_copies(config, plan, wave, chunks);
  }
  return {};
}

}  // namespace mirel::gemm_detail
