// Row-sharded residual add in place.

#include "mirel/rowwise/add.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mirel/append/live.hpp"
#include "mirel/append/staging.hpp"
#include "mirel/append/storage_conflicts.hpp"
#include "mirel/checked.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/rowwise/indexed.hpp"
#include "mirel/storage_checks.hpp"
#include "mirel/tensor_tile_table.hpp"
#include "mirel/text.hpp"
#include "mirel/tile_memory.hpp"
#include "shard_lookup.hpp"

namespace mirel::rowwise {
namespace {

// The largest payload of one exchange transfer.
constexpr std::uint32_t TRANSFER_LIMIT = exchange::MAX_TRANSFER_WORDS * 4;
constexpr std::uint8_t WORKERS = 6;
// The metadata keys of an add command.
constexpr MetadataKeys<4> ADD_KEYS{"label", "row_start", "rows", "columns"};
constexpr std::string_view STAGING_OPERATION = "row-sharded add";
constexpr std::string_view SHARD_SIZE = "row-sharded add shard size";

std::string mismatched_inputs_message() {
  return "row-sharded add requires matching non-empty inputs";
}

std::string missing_source_message() { return "row-sharded add source is missing"; }

std::string incompatible_columns_message() {
  return "row-sharded add inputs have incompatible columns";
}

std::string window_message() { return "row-sharded add source exceeds the exchange window"; }

std::string shadowed_piece_message(TensorId tensor, std::uint16_t tile) {
  return text::concat("row-sharded add cannot stage tensor ", tensor.value, " on tile ", tile,
                      " where another piece of it is read");
}

// Source shards looked up by first row and rows; the first in list order wins.
struct RowsOf {
  std::pair<std::uint16_t, std::uint16_t> operator()(const RowShardPlacement& shard) const {
    return {shard.row_start, shard.rows};
  }
};
using SourcesByRows = detail::ShardLookup<RowsOf>;

// A source copy staged on a destination tile.
struct StagedSource {
  std::uint16_t source_tile = 0;
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
};

}  // namespace

Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source) {
  return detail::append_add_f16_row_shards_in_place(schedule, destination, source, nullptr);
}

Result<std::vector<RowShardPlacement>> detail::append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source, const LiveIndex* live_index) {
  const std::uint16_t tile_count = schedule.tile_count;
  const auto usable = [&](const RowShardPlacement& shard) {
    return shard.rows != 0 && shard.columns != 0 && shard.tile < tile_count;
  };
  if (destination.empty() || source.size() != destination.size() ||
      !std::ranges::all_of(destination, usable) || !std::ranges::all_of(source, usable)) {
    return graph_error(mismatched_inputs_message());
  }
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;

  const SourcesByRows sources(source);
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  std::vector<append::StagedRange> staged_ranges;
  std::vector<append::ShardRead> reads;
  // Per destination tile, the next free staging address; per (tensor, tile), its staged copy.
  std::unordered_map<std::uint16_t, append::StagingCursor> cursor;
  TensorTileTable<StagedSource> staged;
  // Pieces read in place: (tensor, tile) of every destination and local source.
  std::vector<TensorTile> in_place;
  commands.reserve(destination.size());
  reads.reserve(2 * destination.size());
  for (const RowShardPlacement& target : destination) {
    const RowShardPlacement* addend = sources.find(target);
    if (addend == nullptr) return graph_error(missing_source_message());
    if (addend->columns != target.columns || target.columns % 2 != 0) {
      return graph_error(incompatible_columns_message());
    }
    const std::uint64_t wide_bytes = std::uint64_t{target.rows} * target.columns * 2;
    const bool remote = addend->tile != target.tile;
    if (remote && wide_bytes > TRANSFER_LIMIT) return graph_error(window_message());
    const auto bytes = narrow<std::uint32_t>(wide_bytes, SHARD_SIZE);
    if (!bytes) return std::unexpected(bytes.error());

    reads.push_back({target.tensor, target.tile, compute_phase});
    in_place.push_back({target.tensor, target.tile});
    if (remote) {
      reads.push_back({addend->tensor, addend->tile, exchange_phase});
      const TensorTile key{addend->tensor, target.tile};
      if (const StagedSource* found = staged.find(key)) {
        // The same source piece serves every destination of the tile that needs it.
        if (found->source_tile != addend->tile || found->bytes != *bytes) {
          return graph_error(shadowed_piece_message(addend->tensor, target.tile));
        }
      } else {
        const auto range = cursor[target.tile].take(*bytes);
        if (!range) return graph_error(window_message());
        staged.try_emplace(key, StagedSource{addend->tile, range->start, *bytes});
        staged_ranges.push_back({target.tile, range->start, range->end});
        transfers.push_back(
            Transfer{addend->tile, target.tile, addend->tensor, *bytes, range->start});
      }
    } else {
      reads.push_back({addend->tensor, addend->tile, compute_phase});
      in_place.push_back({addend->tensor, addend->tile});
    }

    const std::uint32_t units = *bytes / 4;
    KernelCommand command;
    command.tile = target.tile;
    command.output = target.tensor;
    command.inputs = {target.tensor, addend->tensor};
    command.arguments = {units, units / WORKERS, units % WORKERS};
    command.specialization.operation = "add_f16";
    command.specialization.shape = {target.rows, target.columns};
    command.specialization.worker_count = WORKERS;
    command.specialization.role = "row-sharded-residual";
    command.specialization.alignment = 4;
    command.metadata = Metadata(
        ADD_KEYS, {"row-sharded residual add", target.row_start, target.rows, target.columns});
    commands.push_back(std::move(command));
  }

  // The storage live from the exchange phase on: all that the reads and the staged pieces can
  // meet.
  const append::LiveAllocations live =
      append::allocations_live_after(schedule.allocations, exchange_phase, live_index);
  // Shards whose storage a caller already ended could be overwritten while they are read.
  if (append::first_read_of_ended_storage(schedule.allocations, live.allocations, reads)) {
    return graph_error(mismatched_inputs_message());
  }
  std::vector<InputStorage> read_storage = input_storage(destination, 2);
  std::ranges::copy(input_storage(source, 2), std::back_inserter(read_storage));
  if (auto held = require_input_storage(A16_ROW_SHARD, live.allocations, read_storage,
                                        exchange_phase, exchange_phase + 1);
      !held) {
    return std::unexpected(std::move(held.error()));
  }
  // A compute phase reads a staged tensor on its tile from the staged copy; another piece of
  // it read there in place would silently be read from the copy.
  for (const TensorTile& piece : in_place) {
    if (staged.contains(piece)) {
      return graph_error(shadowed_piece_message(piece.tensor, piece.tile));
    }
  }
  if (const auto conflict = append::first_staging_conflict(
          live.allocations, {}, tile_count, staged_ranges, exchange_phase, compute_phase + 1)) {
    return memory_error(append::staging_conflict_message(STAGING_OPERATION, *conflict));
  }

  schedule.phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
  schedule.phases.push_back(Phase{Phase::Compute{OpId{compute_phase}, std::move(commands)}});
  return std::vector<RowShardPlacement>(destination.begin(), destination.end());
}

}  // namespace mirel::rowwise
