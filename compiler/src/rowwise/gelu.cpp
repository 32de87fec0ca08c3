// Blocked GeLU from C16 GEMM output blocks to A16 blocks.

#include "mirel/rowwise/gelu.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirel/append/live.hpp"
#include "mirel/checked.hpp"
#include "mirel/memory.hpp"
#include "mirel/rowwise/indexed.hpp"
#include "mirel/storage_checks.hpp"

namespace mirel::rowwise {
namespace {

// Arena bases and every output allocation must be multiples of 8 bytes.
constexpr std::uint32_t ALIGNMENT = 8;
// The metadata keys of a GeLU command.
constexpr MetadataKeys<3> GELU_KEYS{"label", "row_start", "column_start"};
// Rows are split over 6 workers: a quotient and a remainder go to the kernel.
constexpr std::uint32_t WORKERS = 6;
// Block columns must be whole 16-column panels; the panel count goes to the kernel.
constexpr std::uint32_t PANEL_COLUMNS = 16;
constexpr std::string_view OWNER = "blocked GeLU";
constexpr std::string_view BLOCK_SIZE = "blocked GeLU block size";

std::string invalid_message() {
  return "blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned SRAM";
}

std::string tensor_overflow_message() { return "blocked GeLU tensor ID overflow"; }

// Rejects empty sources or arenas, arenas that are empty or misaligned, and blocks with zero or
// partial-panel columns or a tile past the schedule's tile count.
bool valid_input(const Schedule& schedule, std::span<const BlockPlacement> source,
                 std::span<const MemoryArena> arenas) {
  if (source.empty() || arenas.empty()) return false;
  const auto aligned = [](const MemoryArena& arena) {
    return arena.base % ALIGNMENT == 0 && arena.base < arena.limit;
  };
  const auto usable = [&](const BlockPlacement& block) {
    return block.columns != 0 && block.columns % PANEL_COLUMNS == 0 &&
           block.tile < schedule.tile_count;
  };
  return std::ranges::all_of(arenas, aligned) && std::ranges::all_of(source, usable);
}

}  // namespace

Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source,
    std::span<const MemoryArena> arenas) {
  return detail::append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, source, arenas, nullptr);
}

Result<std::vector<BlockPlacement>> detail::append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::span<const MemoryArena> arenas,
    const LiveIndex* live_index) {
  if (!valid_input(schedule, source, arenas)) return graph_error(invalid_message());
  if (auto storage = require_storage_arenas(OWNER, arenas); !storage) {
    return std::unexpected(std::move(storage.error()));
  }
  // The index the new compute phase will take; reads, storage checks and new allocations all use
  // it.
  const std::size_t phase = schedule.phases.size();
  const std::uint16_t tile_count = schedule.tile_count;

  const append::LiveAllocations live =
      append::allocations_live_after(schedule.allocations, phase, live_index);

  // A source whose storage was ended before this phase could be overwritten by an output.
  std::vector<append::ShardRead> reads;
  reads.reserve(source.size());
  for (const BlockPlacement& block : source) reads.push_back({block.tensor, block.tile, phase});
  if (append::first_read_of_ended_storage(schedule.allocations, live.allocations, reads)) {
    return graph_error(invalid_message());
  }

  // Sizes in 64 bits: a block beyond 32 bits of bytes is an error, never a wrap.
  std::vector<std::uint32_t> bytes;
  bytes.reserve(source.size());
  for (const BlockPlacement& block : source) {
    const auto size =
        narrow<std::uint32_t>(std::uint64_t{block.rows} * block.columns * 2, BLOCK_SIZE);
    if (!size) return std::unexpected(size.error());
    bytes.push_back(*size);
  }
  // Each source must be held in its C16 layout across the interval phase..phase+1, the span the
  // new compute phase needs.
  if (auto held = require_input_storage(C16_BLOCK, live.allocations, input_storage(source, 2),
                                        phase, phase + 1);
      !held) {
    return std::unexpected(std::move(held.error()));
  }
  // Output tensors take consecutive fresh IDs starting at first_tensor; the checked add rejects a
  // run of IDs that would overflow.
  const auto first_tensor = append::first_fresh_tensor(live.largest_tensor, source);
  if (!first_tensor || !checked_add(*first_tensor, source.size())) {
    return graph_error(tensor_overflow_message());
  }

  // Occupancy is gathered only inside the window that bounds all arenas, for storage live from
  // this phase on.
  const MemoryArena window = bounding_window(arenas);
  std::vector<OccupancyList> occupied = occupied_intervals_by_tile(
      live.allocations, tile_count, phase, LIVE_FOREVER, window.base, window.limit);

  std::vector<Allocation> added;
  std::vector<KernelCommand> commands;
  std::vector<BlockPlacement> output;
  added.reserve(source.size());
  commands.reserve(source.size());
  output.reserve(source.size());
  for (std::size_t index = 0; index < source.size(); ++index) {
    const BlockPlacement& block = source[index];
    const auto address =
        allocate_from_occupied_arenas(occupied[block.tile], bytes[index], arenas, ALIGNMENT);
    // Every error return leaves the schedule untouched, because allocations and the phase are only
    // added after the loop.
    if (!address) return std::unexpected(address.error());
    const TensorId tensor{*first_tensor + index};
    added.push_back(Allocation{tensor, block.tile, *address, bytes[index], phase, LIVE_FOREVER,
                               AllocationKind::home()});
    BlockPlacement placed = block;
    placed.tensor = tensor;
    placed.address = *address;
    output.push_back(placed);

    const std::uint32_t rows = block.rows;
    const std::uint32_t panels = block.columns / PANEL_COLUMNS;
    KernelCommand command;
    command.tile = block.tile;
    command.output = tensor;
    command.inputs = {block.tensor, block.tensor};
    // For a 13 x 64 block: panels 4 and 13 / 6 = 2 give {13, 2 | 4 << 16 = 262146, 13 % 6 = 1}.
    command.arguments = {rows, (rows / WORKERS) | (panels << 16), rows % WORKERS};
    command.specialization.operation = "gelu_f16_c16_to_a16";
    command.specialization.shape = {block.rows, block.columns};
    command.specialization.worker_count = WORKERS;
    command.specialization.role = "blocked-gelu";
    command.specialization.alignment = ALIGNMENT;
    command.metadata = Metadata(GELU_KEYS, {"blocked GeLU", block.row_start, block.column_start});
    commands.push_back(std::move(command));
  }

  // The new allocations and the compute phase are committed together, only once every block has
  // been placed.
  schedule.allocations.insert(schedule.allocations.end(), added.begin(), added.end());
  schedule.phases.push_back(Phase{Phase::Compute{OpId{phase}, std::move(commands)}});
  return output;
}

// The caller's data range becomes a single low arena.
Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base,
    std::uint32_t data_limit) {
  const MemoryArena arena = MemoryArena::low(data_base, data_limit);
  return append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, source, std::span(&arena, 1));
}

}  // namespace mirel::rowwise
