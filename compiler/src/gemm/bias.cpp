// Bias add on C16 GEMM output blocks: one resident bias segment per output column block, sent
// once to every other tile that holds an output block of that column and added in place.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mirel/append/live.hpp"
#include "mirel/append/staging.hpp"
#include "mirel/append/storage_conflicts.hpp"
#include "mirel/checked.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/gemm_bias.hpp"
#include "mirel/memory.hpp"
#include "mirel/storage_checks.hpp"
#include "mirel/text.hpp"

namespace mirel {
namespace {

// The largest payload of one exchange transfer.
constexpr std::uint32_t TRANSFER_LIMIT = exchange::MAX_TRANSFER_WORDS * 4;
constexpr std::uint32_t SEGMENT_ALIGNMENT = 8;
constexpr std::uint8_t WORKERS = 6;
constexpr std::uint32_t COLUMN_GROUP = 16;
// Names the planner in the messages of the shared storage checks.
constexpr std::string_view OWNER = "C16 bias";
// The metadata keys of a bias command.
constexpr MetadataKeys<3> BIAS_KEYS{"label", "row_start", "column_start"};

std::string validation_message() {
  return "C16 bias add requires 16-column-aligned output blocks and aligned SRAM";
}
std::string missing_column_block_message() { return "C16 output has a missing column block"; }
std::string tensor_overflow_message() { return "C16 bias tensor ID overflow"; }
std::string staging_overflow_message() { return "C16 bias staging address overflow"; }
std::string window_exhausted_message(std::uint16_t tile) {
  return text::concat("C16 bias staging exhausts tile ", tile, " exchange window");
}

// Whether some home storage of each output block's tensor on its tile is live in `phase`, or
// the schedule places none there at all. A block read from storage its owner already ended
// would add the bias to whatever reuses that memory.
bool reads_live_storage(std::span<const Allocation> allocations,
                        std::span<const BlockPlacement> output, std::size_t phase) {
  std::vector<append::ShardRead> reads;
  reads.reserve(output.size());
  for (const BlockPlacement& block : output) reads.push_back({block.tensor, block.tile, phase});
  return !append::first_read_of_ended_storage(allocations, reads);
}

// The first fresh tensor number: above every tensor of the schedule and every output block, with
// room for one tensor per column block.
Result<std::size_t> first_segment_tensor(const Schedule& schedule,
                                         std::span<const BlockPlacement> output,
                                         std::size_t column_blocks) {
  std::size_t largest_tensor = 0;
  bool any_tensor = false;
  for (const Allocation& allocation : schedule.allocations) {
    largest_tensor = std::max(largest_tensor, allocation.tensor.value);
    any_tensor = true;
  }
  for (const BlockPlacement& block : output) {
    largest_tensor = std::max(largest_tensor, block.tensor.value);
    any_tensor = true;
  }
  std::size_t next_tensor = 1;
  if (any_tensor) {
    const auto next = checked_add(largest_tensor, std::size_t{1});
    if (!next) return graph_error(tensor_overflow_message());
    next_tensor = *next;
  }
  if (!checked_add(next_tensor, column_blocks - 1)) return graph_error(tensor_overflow_message());
  return next_tensor;
}

// The owner of each column block (its first output block in list order) and the tensor number of
// the first segment.
struct ColumnBlocks {
  std::vector<std::size_t> owner;
  std::size_t first_tensor = 0;
};

// Checks the output blocks, the arenas and the storage the blocks are read from.
Result<ColumnBlocks> validate_bias_input(const Schedule& schedule,
                                         std::span<const BlockPlacement> output,
                                         std::span<const MemoryArena> arenas) {
  const std::uint16_t tile_count = schedule.tile_count;
  const MemoryArena window = bounding_window(arenas);
  const auto aligned = [&](const BlockPlacement& block) {
    return block.columns != 0 && block.columns % COLUMN_GROUP == 0 && block.tile < tile_count;
  };
  if (output.empty() || window.base % SEGMENT_ALIGNMENT != 0 || window.base >= window.limit ||
      !std::ranges::all_of(output, aligned)) {
    return graph_error(validation_message());
  }
  if (auto storage = require_storage_arenas(OWNER, arenas); !storage) {
    return std::unexpected(std::move(storage.error()));
  }
  const std::size_t exchange_phase = schedule.phases.size();
  std::uint16_t last_column_block = 0;
  for (const BlockPlacement& block : output) {
    last_column_block = std::max(last_column_block, block.block_column);
  }
  const auto first_tensor =
      first_segment_tensor(schedule, output, std::size_t{last_column_block} + 1);
  if (!first_tensor) return std::unexpected(std::move(first_tensor.error()));

  constexpr std::size_t NO_OWNER = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> owner(std::size_t{last_column_block} + 1, NO_OWNER);
  for (std::size_t i = 0; i < output.size(); ++i) {
    std::size_t& first = owner[output[i].block_column];
    if (first == NO_OWNER) first = i;
  }
  if (std::ranges::find(owner, NO_OWNER) != owner.end()) {
    return graph_error(missing_column_block_message());
  }
  // Every block of a column block reads the whole segment of its owner, so it must cover the
  // same columns.
  for (const BlockPlacement& block : output) {
    const BlockPlacement& first = output[owner[block.block_column]];
    if (block.column_start != first.column_start || block.columns != first.columns) {
      return graph_error(validation_message());
    }
  }
  if (!reads_live_storage(schedule.allocations, output, exchange_phase + 1)) {
    return graph_error(validation_message());
  }
  if (auto held = require_input_storage(C16_BLOCK, schedule.allocations, input_storage(output, 2),
                                        exchange_phase, exchange_phase + 1);
      !held) {
    return std::unexpected(std::move(held.error()));
  }
  return ColumnBlocks{std::move(owner), *first_tensor};
}

// The bias segments, one per column block on its owner's tile, and their resident storage.
struct Segments {
  std::vector<BlockPlacement> bias;
  std::vector<Allocation> homes;
};

// Places the segments where no allocation of the schedule ever is, so they stay valid for good.
Result<Segments> place_segments(const Schedule& schedule, std::span<const BlockPlacement> output,
                                const ColumnBlocks& blocks, std::span<const MemoryArena> arenas) {
  const MemoryArena window = bounding_window(arenas);
  std::vector<OccupancyList> occupied = occupied_intervals_by_tile(
      schedule.allocations, schedule.tile_count, 0, std::numeric_limits<std::size_t>::max(),
      window.base, window.limit);
  // Validation checked that every number fits.
  std::size_t next_tensor = blocks.first_tensor;
  Segments segments;
  segments.bias.reserve(blocks.owner.size());
  segments.homes.reserve(blocks.owner.size());
  for (const std::size_t position : blocks.owner) {
    const BlockPlacement& first = output[position];
    const std::uint32_t size = std::uint32_t{first.columns} * 2;
    auto address =
        allocate_from_occupied_arenas(occupied[first.tile], size, arenas, SEGMENT_ALIGNMENT);
    if (!address) return std::unexpected(std::move(address.error()));
    const TensorId tensor{next_tensor++};
    segments.bias.push_back(BlockPlacement{tensor, first.tile, *address, first.block_row,
                                           first.block_column, 0, 1, first.column_start,
                                           first.columns});
    segments.homes.push_back(
        Allocation{tensor, first.tile, *address, size, 0, LIVE_FOREVER, AllocationKind::home()});
  }
  return segments;
}

// The bias add of one output block.
KernelCommand bias_command(const BlockPlacement& block, const BlockPlacement& segment) {
  KernelCommand command;
  command.tile = block.tile;
  command.output = block.tensor;
  command.inputs = {block.tensor, segment.tensor};
  const std::uint32_t rows = block.rows;
  const std::uint32_t groups = block.columns / COLUMN_GROUP;
  command.arguments = {rows, rows / WORKERS + groups * 65536u, rows % WORKERS};
  command.specialization.operation = "add_bias_f16_c16";
  command.specialization.shape = {block.rows, block.columns};
  command.specialization.worker_count = WORKERS;
  command.specialization.role = "blocked-bias";
  command.specialization.alignment = SEGMENT_ALIGNMENT;
  command.metadata = Metadata(BIAS_KEYS, {"blocked bias add", block.row_start, block.column_start});
  return command;
}

// The exchange that stages segments and the compute phase that adds them.
struct BiasPhases {
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  std::vector<append::StagedRange> staged;
};

// Each segment travels once to every other tile that needs it; later blocks of its column on
// that tile read the same staged copy.
Result<BiasPhases> stage_and_add(std::span<const BlockPlacement> output,
                                 std::span<const BlockPlacement> bias, std::uint16_t tile_count) {
  std::vector<append::StagingCursor> cursor(tile_count);
  std::unordered_map<std::uint64_t, std::uint32_t> staged_segment;
  BiasPhases phases;
  phases.commands.reserve(output.size());
  for (const BlockPlacement& block : output) {
    const BlockPlacement& segment = bias[block.block_column];
    const std::uint32_t bytes = std::uint32_t{block.columns} * 2;
    if (segment.tile != block.tile) {
      const std::uint64_t key = (std::uint64_t{block.block_column} << 16) | block.tile;
      if (!staged_segment.contains(key)) {
        if (bytes > TRANSFER_LIMIT) return memory_error(window_exhausted_message(block.tile));
        const auto range = cursor[block.tile].take(bytes);
        if (!range) {
          return memory_error(range.error() == append::StagingFailure::AddressOverflow
                                  ? staging_overflow_message()
                                  : window_exhausted_message(block.tile));
        }
        staged_segment.emplace(key, range->start);
        phases.staged.push_back({block.tile, range->start, range->end});
        phases.transfers.push_back(
            Transfer{segment.tile, block.tile, segment.tensor, bytes, range->start});
      }
    }
    phases.commands.push_back(bias_command(block, segment));
  }
  return phases;
}

}  // namespace

Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule,
                                                        std::span<const BlockPlacement> output,
                                                        std::uint32_t data_base,
                                                        std::uint32_t data_limit) {
  const MemoryArena arena = MemoryArena::low(data_base, data_limit);
  return append_bias_f16_c16_in_arenas(schedule, output, std::span(&arena, 1));
}

Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> output,
    std::span<const MemoryArena> arenas) {
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  const auto blocks = validate_bias_input(schedule, output, arenas);
  if (!blocks) return std::unexpected(blocks.error());
  auto segments = place_segments(schedule, output, *blocks, arenas);
  if (!segments) return std::unexpected(std::move(segments.error()));
  auto phases = stage_and_add(output, segments->bias, schedule.tile_count);
  if (!phases) return std::unexpected(std::move(phases.error()));

  // Staged segments land at fixed window addresses: nothing live while they are there may use
  // those bytes, neither existing storage nor the new segments.
  if (const auto conflict =
          append::first_staging_conflict(schedule.allocations, segments->homes, schedule.tile_count,
                                         phases->staged, exchange_phase, compute_phase + 1)) {
    return memory_error(append::staging_conflict_message(OWNER, *conflict));
  }

  schedule.allocations.insert(schedule.allocations.end(), segments->homes.begin(),
                              segments->homes.end());
  schedule.phases.push_back(Phase{Phase::Exchange{std::move(phases->transfers)}});
  schedule.phases.push_back(
      Phase{Phase::Compute{OpId{compute_phase}, std::move(phases->commands)}});
  return std::move(segments->bias);
}

}  // namespace mirel
