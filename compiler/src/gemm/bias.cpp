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
constexpr std::uint32_t WINDOW_END = EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES;
constexpr std::uint32_t SEGMENT_ALIGNMENT = 8;
constexpr std::uint32_t STAGING_ALIGNMENT = 32;
constexpr std::uint8_t WORKERS = 6;
constexpr std::uint32_t COLUMN_GROUP = 16;
// Names the planner in the messages of the shared storage checks.
constexpr std::string_view OWNER = "C16 bias";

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
  struct State {
    bool stored = false;
    bool live = false;
  };
  const auto key = [](TensorId tensor, std::uint16_t tile) {
    return std::pair<std::size_t, std::uint16_t>{tensor.value, tile};
  };
  struct KeyHash {
    std::size_t operator()(const std::pair<std::size_t, std::uint16_t>& key) const noexcept {
      return std::hash<std::size_t>{}(key.first * 0x9E3779B97F4A7C15ULL ^ key.second);
    }
  };
  std::unordered_map<std::pair<std::size_t, std::uint16_t>, State, KeyHash> pieces;
  pieces.reserve(output.size());
  // Most allocations of a large schedule hold other tensors: a range test spares their lookups.
  std::size_t lowest = std::numeric_limits<std::size_t>::max();
  std::size_t highest = 0;
  for (const BlockPlacement& block : output) {
    pieces.try_emplace(key(block.tensor, block.tile));
    lowest = std::min(lowest, block.tensor.value);
    highest = std::max(highest, block.tensor.value);
  }
  for (const Allocation& allocation : allocations) {
    if (allocation.tensor.value < lowest || allocation.tensor.value > highest ||
        !allocation.kind.has_home_address()) {
      continue;
    }
    const auto found = pieces.find(key(allocation.tensor, allocation.tile));
    if (found == pieces.end()) continue;
    found->second.stored = true;
    if (allocation.live_from <= phase && phase < allocation.live_until) found->second.live = true;
  }
  for (const BlockPlacement& block : output) {
    const State& state = pieces.at(key(block.tensor, block.tile));
    if (state.stored && !state.live) return false;
  }
  return true;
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
  const std::uint16_t tile_count = schedule.tile_count;
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  if (!arenas.empty()) {
    data_base = std::ranges::min(arenas, {}, &MemoryArena::base).base;
    data_limit = std::ranges::max(arenas, {}, &MemoryArena::limit).limit;
  }
  const auto aligned = [&](const BlockPlacement& block) {
    return block.columns != 0 && block.columns % COLUMN_GROUP == 0 && block.tile < tile_count;
  };
  if (output.empty() || data_base % SEGMENT_ALIGNMENT != 0 || data_base >= data_limit ||
      !std::ranges::all_of(output, aligned)) {
    return graph_error(validation_message());
  }
  if (auto storage = require_storage_arenas(OWNER, arenas); !storage) {
    return std::unexpected(std::move(storage.error()));
  }
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;

  // Fresh tensor numbers follow every tensor of the schedule and every output block.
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
  std::uint16_t last_column_block = 0;
  for (const BlockPlacement& block : output) {
    last_column_block = std::max(last_column_block, block.block_column);
  }
  if (!checked_add(next_tensor, std::size_t{last_column_block})) {
    return graph_error(tensor_overflow_message());
  }

  // The owner of each column block is its first output block in list order.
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
  if (!reads_live_storage(schedule.allocations, output, compute_phase)) {
    return graph_error(validation_message());
  }
  if (auto held = require_input_storage(C16_BLOCK, schedule.allocations, input_storage(output, 2),
                                        exchange_phase, exchange_phase + 1);
      !held) {
    return std::unexpected(std::move(held.error()));
  }

  // Segments go where no allocation of the schedule ever is, so they stay valid for good.
  std::vector<OccupancyList> occupied =
      occupied_intervals_by_tile(schedule.allocations, tile_count, 0,
                                 std::numeric_limits<std::size_t>::max(), data_base, data_limit);
  std::vector<BlockPlacement> bias;
  std::vector<Allocation> homes;
  bias.reserve(owner.size());
  homes.reserve(owner.size());
  for (const std::size_t position : owner) {
    const BlockPlacement& first = output[position];
    const std::uint32_t size = std::uint32_t{first.columns} * 2;
    auto address =
        allocate_from_occupied_arenas(occupied[first.tile], size, arenas, SEGMENT_ALIGNMENT);
    if (!address) return std::unexpected(std::move(address.error()));
    const TensorId tensor{next_tensor++};
    bias.push_back(BlockPlacement{tensor, first.tile, *address, first.block_row, first.block_column,
                                  0, 1, first.column_start, first.columns});
    homes.push_back(
        Allocation{tensor, first.tile, *address, size, 0, LIVE_FOREVER, AllocationKind::home()});
  }

  // Each segment travels once to every other tile that needs it; later blocks of its column on
  // that tile read the same staged copy.
  std::vector<std::uint32_t> cursor(tile_count, EXCHANGE_WINDOW_BASE);
  std::vector<append::StagedRange> staged;
  std::unordered_map<std::uint64_t, std::uint32_t> staged_segment;
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(output.size());
  for (const BlockPlacement& block : output) {
    const BlockPlacement& segment = bias[block.block_column];
    const std::uint32_t bytes = std::uint32_t{block.columns} * 2;
    if (segment.tile != block.tile) {
      const std::uint64_t key = (std::uint64_t{block.block_column} << 16) | block.tile;
      if (!staged_segment.contains(key)) {
        if (bytes > TRANSFER_LIMIT) return memory_error(window_exhausted_message(block.tile));
        std::uint32_t& next = cursor[block.tile];
        const std::uint32_t address = next;
        const auto end = checked_add(address, bytes);
        const auto rounded = end ? align_u32(*end, STAGING_ALIGNMENT) : std::nullopt;
        if (!rounded) return memory_error(staging_overflow_message());
        if (*rounded > WINDOW_END) return memory_error(window_exhausted_message(block.tile));
        next = *rounded;
        staged_segment.emplace(key, address);
        staged.push_back({block.tile, address, *end});
        transfers.push_back(Transfer{segment.tile, block.tile, segment.tensor, bytes, address});
      }
    }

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
    command.metadata = {
        {"label", "blocked bias add"},
        {"row_start", block.row_start},
        {"column_start", block.column_start},
    };
    commands.push_back(std::move(command));
  }

  // Staged segments land at fixed window addresses: nothing live while they are there may use
  // those bytes, neither existing storage nor the new segments.
  if (const auto conflict = append::first_staging_conflict(
          schedule.allocations, homes, tile_count, staged, exchange_phase, compute_phase + 1)) {
    return memory_error(append::staging_conflict_message(OWNER, *conflict));
  }

  schedule.allocations.insert(schedule.allocations.end(), homes.begin(), homes.end());
  schedule.phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
  schedule.phases.push_back(Phase{Phase::Compute{OpId{compute_phase}, std::move(commands)}});
  return bias;
}

}  // namespace mirel
