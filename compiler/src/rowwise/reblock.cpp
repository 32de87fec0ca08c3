// Row reblocking of A16 row shards and C16 GEMM output blocks into balanced A16 row shards.

#include "mirel/rowwise/reblock.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "mirel/append/live.hpp"
#include "mirel/append/staging.hpp"
#include "mirel/append/storage_conflicts.hpp"
#include "mirel/checked.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/memory.hpp"
#include "mirel/rowwise/indexed.hpp"
#include "mirel/stable_sort.hpp"
#include "mirel/storage_checks.hpp"
#include "mirel/text.hpp"

namespace mirel::rowwise {
namespace {

constexpr std::uint32_t ALIGNMENT = 8;
constexpr std::uint32_t PANEL_COLUMNS = 16;
constexpr std::uint32_t PANEL_ROW_BYTES = 32;
// The metadata keys of a reblocking command.
constexpr MetadataKeys<4> REBLOCK_KEYS{"label", "row_start", "column_start", "copy_rows"};
constexpr std::uint32_t C16_BLOCK_COLUMNS = 64;
// The largest payload of one exchange transfer that also fits the exchange window.
constexpr std::uint32_t TRANSFER_LIMIT =
    std::min(EXCHANGE_WINDOW_BYTES, exchange::MAX_TRANSFER_WORDS * 4);
constexpr std::string_view STAGING_OPERATION = "row reblocking";
constexpr std::string_view SHARD_SIZE = "row reblocking shard size";
constexpr std::string_view FRAGMENT_SIZE = "row reblocking fragment size";
constexpr std::string_view ADDRESS = "row reblocking address";
constexpr std::string_view ROW_START = "row reblocking row start";

// Which entry point validated the sources; its message reports bad input found by the core.
enum class Entry { A16, C16 };

std::string a16_invalid_message() {
  return "A16 row reblocking requires consistent 16-column panels, a row block size, and aligned "
         "SRAM";
}

std::string c16_invalid_message() {
  return "C16 row reblocking requires 64-column blocks, a row block size, and aligned SRAM";
}

std::string invalid_message(Entry entry) {
  return entry == Entry::A16 ? a16_invalid_message() : c16_invalid_message();
}

std::string more_tiles_message() { return "C16 row reblocking needs more destination tiles"; }

std::string coverage_message(std::uint32_t row_start, std::uint32_t row_end) {
  return text::concat("C16 row shard ", row_start, "..", row_end,
                      " has incomplete source coverage");
}

std::string panels_message() {
  return "C16 reblocking requires source blocks divisible into 16-column panels";
}

std::string fragment_bytes_message(std::uint64_t bytes) {
  return text::concat("row-shard fragment requires ", bytes, " exchange bytes");
}

std::string tensor_overflow_message() { return "row reblocking tensor ID overflow"; }

bool aligned_arenas(std::span<const MemoryArena> arenas) {
  return !arenas.empty() && std::ranges::all_of(arenas, [](const MemoryArena& arena) {
    return arena.base % ALIGNMENT == 0 && arena.base < arena.limit;
  });
}

// Rows [source_row_start, source_row_start + copy_rows) of a source go to rows
// [destination_row_start, ...) of the destination.
struct Fragment {
  std::size_t source = 0;
  std::uint32_t source_row_start = 0;
  std::uint32_t destination_row_start = 0;
  std::uint32_t copy_rows = 0;
};

// One destination shard and the fragments that fill it.
struct Group {
  RowShardPlacement destination;
  std::vector<Fragment> fragments;
};

std::uint32_t row_end(const ReblockSource& source) {
  return std::uint32_t{source.row_start} + source.rows;
}

// Whether the fragments (sorted by first column) cover pairwise disjoint rectangles of the
// matrix: a sweep over columns keeps the row ranges of the fragments whose columns are still
// open, which are disjoint, so each new fragment only needs checking against its neighbours.
bool disjoint(std::span<const ReblockSource> sources, std::span<const Fragment> fragments) {
  // (first row, end row) by first row; a group has few fragments, so a flat list serves.
  using OpenRows = std::pair<std::uint32_t, std::uint32_t>;
  std::vector<OpenRows> open_rows;
  open_rows.reserve(fragments.size());
  const auto open_at = [&](std::uint32_t first) {
    return std::ranges::lower_bound(open_rows, first, {}, &OpenRows::first);
  };
  using Closing = std::pair<std::uint32_t, std::uint32_t>;  // (column end, first row)
  std::vector<Closing> closing_storage;
  closing_storage.reserve(fragments.size());
  std::priority_queue<Closing, std::vector<Closing>, std::greater<>> closing(
      std::greater<>{}, std::move(closing_storage));
  for (const Fragment& fragment : fragments) {
    const ReblockSource& source = sources[fragment.source];
    if (source.columns == 0) continue;
    const std::uint32_t column_start = source.column_start;
    const std::uint32_t column_end = column_start + source.columns;
    const std::uint32_t first = std::uint32_t{source.row_start} + fragment.source_row_start;
    const std::uint32_t last = first + fragment.copy_rows;
    while (!closing.empty() && closing.top().first <= column_start) {
      if (const auto open = open_at(closing.top().second);
          open != open_rows.end() && open->first == closing.top().second) {
        open_rows.erase(open);
      }
      closing.pop();
    }
    const auto after = open_at(first);
    if (after != open_rows.end() && after->first < last) return false;
    if (after != open_rows.begin() && std::prev(after)->second > first) return false;
    // A row range starting where an open one starts is not added again.
    if (after == open_rows.end() || after->first != first) open_rows.insert(after, {first, last});
    closing.emplace(column_end, first);
  }
  return true;
}

// Fresh tensor numbers from a first one on; every fresh tensor (one per destination, two per
// fragment) must have a number.
struct FreshTensors {
  std::size_t next = 0;

  std::optional<TensorId> operator()() {
    if (next == std::numeric_limits<std::size_t>::max()) return std::nullopt;
    return TensorId{next++};
  }
};

// The destination shards of a `rows`-row matrix (row i of the grid on tile i, placed in the
// arenas from the first compute phase on, their storage added to `added`) and the fragments of
// the sources that fill each, which must cover it exactly.
Result<std::vector<Group>> plan_destinations(
    std::span<const ReblockSource> source, std::uint16_t columns, std::uint16_t row_block_dimension,
    std::uint32_t rows, std::uint16_t tile_count, std::vector<OccupancyList>& occupied,
    std::span<const MemoryArena> arenas, std::size_t first_compute_phase, FreshTensors& fresh,
    std::vector<Allocation>& added) {
  const std::uint32_t row_grid = (rows + row_block_dimension - 1) / row_block_dimension;
  const std::uint32_t base_rows = rows / row_grid;
  const std::uint32_t larger_shards = rows % row_grid;
  // Sources by first row; destinations come in ascending rows, so a source that ends at or
  // before a destination's first row never overlaps a later one.
  std::vector<std::size_t> by_row(source.size());
  for (std::size_t index = 0; index < source.size(); ++index) by_row[index] = index;
  std::ranges::stable_sort(by_row, {}, [&](std::size_t index) { return source[index].row_start; });
  std::size_t next_by_row = 0;
  std::vector<std::size_t> active;

  std::vector<Group> groups;
  groups.reserve(row_grid);
  added.reserve(row_grid);
  std::uint32_t row_start = 0;
  for (std::uint32_t index = 0; index < row_grid; ++index) {
    const std::uint32_t destination_rows = base_rows + (index < larger_shards ? 1 : 0);
    if (index >= tile_count) return graph_error(more_tiles_message());
    const auto tile = static_cast<std::uint16_t>(index);
    const auto bytes =
        narrow<std::uint32_t>(std::uint64_t{destination_rows} * columns * 2, SHARD_SIZE);
    if (!bytes) return std::unexpected(bytes.error());
    const auto address = allocate_from_occupied_arenas(occupied[tile], *bytes, arenas, ALIGNMENT);
    if (!address) return std::unexpected(address.error());
    const auto start = narrow<std::uint16_t>(row_start, ROW_START);
    if (!start) return std::unexpected(start.error());
    const auto tensor = fresh();
    if (!tensor) return graph_error(tensor_overflow_message());
    added.push_back(Allocation{*tensor, tile, *address, *bytes, first_compute_phase, LIVE_FOREVER,
                               AllocationKind::home()});

    // The sources overlapping rows [row_start, row_end).
    const std::uint32_t end = row_start + destination_rows;
    while (next_by_row < by_row.size() && source[by_row[next_by_row]].row_start < end) {
      active.push_back(by_row[next_by_row++]);
    }
    std::erase_if(active, [&](std::size_t s) { return row_end(source[s]) <= row_start; });
    Group group;
    group.destination = RowShardPlacement{
        tile, *start, static_cast<std::uint16_t>(destination_rows), columns, *tensor, *address};
    std::uint64_t area = 0;
    bool inside = true;
    for (const std::size_t s : active) {
      const ReblockSource& fragment = source[s];
      const std::uint32_t overlap_start = std::max<std::uint32_t>(fragment.row_start, row_start);
      const std::uint32_t overlap_end = std::min(row_end(fragment), end);
      if (overlap_start >= overlap_end) continue;
      group.fragments.push_back(Fragment{s, overlap_start - fragment.row_start,
                                         overlap_start - row_start, overlap_end - overlap_start});
      area += std::uint64_t{fragment.columns} * (overlap_end - overlap_start);
      if (std::uint32_t{fragment.column_start} + fragment.columns > columns) inside = false;
    }
    stable_sort_short(group.fragments, {}, [&](const Fragment& fragment) {
      const ReblockSource& s = source[fragment.source];
      return std::tuple(s.column_start, std::uint32_t{s.row_start} + fragment.source_row_start,
                        fragment.source);
    });
    // Complete coverage: inside the width, pairwise disjoint, and as large as the shard.
    if (!inside || area != std::uint64_t{columns} * destination_rows ||
        !disjoint(source, group.fragments)) {
      return graph_error(coverage_message(row_start, end));
    }
    groups.push_back(std::move(group));
    row_start = end;
  }
  return groups;
}

// Where one fragment is read and written, and its command's arguments.
struct FragmentCopy {
  std::uint32_t bytes = 0;
  std::uint32_t source_address = 0;
  std::uint32_t output_address = 0;
  std::uint32_t output_bytes = 0;
  CommandArguments arguments;
};

// The copy of `wide_bytes` (over `panel_count` panels) of one fragment into its destination;
// an error when an address or a packed row count does not fit its field.
Result<FragmentCopy> fragment_copy(const ReblockSource& piece, const RowShardPlacement& destination,
                                   const Fragment& fragment, std::uint64_t wide_bytes,
                                   std::uint32_t panel_count) {
  const auto bytes = narrow<std::uint32_t>(wide_bytes, FRAGMENT_SIZE);
  if (!bytes) return std::unexpected(bytes.error());
  const auto source_address = narrow<std::uint32_t>(
      std::uint64_t{piece.address} + std::uint64_t{fragment.source_row_start} * PANEL_ROW_BYTES,
      ADDRESS);
  if (!source_address) return std::unexpected(source_address.error());
  const auto output_address = narrow<std::uint32_t>(
      std::uint64_t{destination.address} + std::uint64_t{piece.column_start} * destination.rows * 2,
      ADDRESS);
  if (!output_address) return std::unexpected(output_address.error());
  const std::uint32_t output_bytes = std::uint32_t{destination.rows} * piece.columns * 2;

  const auto first_word = pack_reblock_row_pair(piece.rows, destination.rows);
  if (!first_word) return std::unexpected(first_word.error());
  const auto second_word = pack_reblock_row_pair(0, fragment.destination_row_start);
  if (!second_word) return std::unexpected(second_word.error());
  return FragmentCopy{*bytes,
                      *source_address,
                      *output_address,
                      output_bytes,
                      {*first_word, *second_word, fragment.copy_rows | panel_count << 16}};
}

// A source's fragments in neighbouring destinations mostly copy as many rows: their commands
// share one metadata map, the one last made for the source.
struct SourceMetadata {
  std::uint32_t copy_rows = 0;
  Metadata metadata;
};

// The command that copies one fragment of `piece`, read through `view`, into `output`.
KernelCommand reblock_command(const ReblockSource& piece, const RowShardPlacement& destination,
                              const Fragment& fragment, TensorId output, TensorId view,
                              CommandArguments arguments, SourceMetadata& shared) {
  const bool c16 = piece.layout == ReblockSourceLayout::C16;
  KernelCommand command;
  command.tile = destination.tile;
  command.output = output;
  command.inputs = {view, view};
  command.arguments = std::move(arguments);
  command.specialization.operation =
      c16 ? SharedString("reblock_f16_c16_to_a16") : SharedString("reblock_f16_a16_to_a16");
  command.specialization.shape = {piece.rows, destination.rows, fragment.copy_rows};
  command.specialization.worker_count = 1;
  command.specialization.role =
      c16 ? SharedString("C16 to A16 row reblocking") : SharedString("A16 row-shard transition");
  command.specialization.alignment = ALIGNMENT;
  if (shared.metadata.empty() || shared.copy_rows != fragment.copy_rows) {
    shared = SourceMetadata{fragment.copy_rows,
                            Metadata(REBLOCK_KEYS, {"reblock GEMM output rows", piece.row_start,
                                                    piece.column_start, fragment.copy_rows})};
  }
  command.metadata = shared.metadata;
  return command;
}

// Checks the request and returns the matrix's row count: the end of its last source row.
Result<std::uint32_t> checked_rows(const Schedule& schedule, std::span<const ReblockSource> source,
                                   std::uint16_t columns, std::uint16_t row_block_dimension,
                                   std::span<const MemoryArena> arenas, Entry entry) {
  const std::uint16_t tile_count = schedule.tile_count;
  if (source.empty() || columns == 0 || columns % PANEL_COLUMNS != 0 || row_block_dimension == 0 ||
      !aligned_arenas(arenas) || !std::ranges::all_of(source, [&](const ReblockSource& fragment) {
        return fragment.tile < tile_count;
      })) {
    return graph_error(invalid_message(entry));
  }
  if (auto storage = require_storage_arenas(STAGING_OPERATION, arenas); !storage) {
    return std::unexpected(std::move(storage.error()));
  }
  // A matrix without rows has no row grid.
  std::uint32_t rows = 0;
  for (const ReblockSource& fragment : source) rows = std::max(rows, row_end(fragment));
  if (rows == 0) return graph_error(invalid_message(entry));
  return rows;
}

Result<std::vector<RowShardPlacement>> reblock(Schedule& schedule,
                                               std::span<const ReblockSource> source,
                                               std::uint16_t columns,
                                               std::uint16_t row_block_dimension,
                                               std::span<const MemoryArena> arenas, Entry entry,
                                               const append::LiveIndex* live_index = nullptr) {
  const std::uint16_t tile_count = schedule.tile_count;
  const auto rows = checked_rows(schedule, source, columns, row_block_dimension, arenas, entry);
  if (!rows) return std::unexpected(std::move(rows.error()));

  const std::size_t phase = schedule.phases.size();
  const std::size_t first_compute_phase = phase + 1;

  // Storage live from the first pass on: the only storage that placements, staged fragments and
  // reads can meet.
  const append::LiveAllocations live =
      append::allocations_live_after(schedule.allocations, phase, live_index);
  const auto first_tensor = append::first_fresh_tensor(live.largest_tensor, source);
  if (!first_tensor) return graph_error(tensor_overflow_message());
  FreshTensors fresh{*first_tensor};

  const MemoryArena window = bounding_window(arenas);
  std::vector<OccupancyList> occupied = occupied_intervals_by_tile(
      live.allocations, tile_count, first_compute_phase, LIVE_FOREVER, window.base, window.limit);
  std::vector<Allocation> added;
  auto groups = plan_destinations(source, columns, row_block_dimension, *rows, tile_count, occupied,
                                  arenas, first_compute_phase, fresh, added);
  if (!groups) return std::unexpected(std::move(groups.error()));

  const std::size_t destination_count = added.size();

  std::vector<Phase> phases;
  std::vector<append::ShardRead> reads;
  std::vector<std::size_t> cursor(groups->size(), 0);
  std::vector<Allocation> pass_added;
  std::vector<append::StagedRange> staged;
  std::size_t remaining = 0;
  for (const Group& group : *groups) remaining += group.fragments.size();
  std::vector<SourceMetadata> metadata_of_source(source.size());
  while (remaining != 0) {
    const std::size_t exchange_phase = phase + phases.size();
    const std::size_t compute_phase = exchange_phase + 1;
    std::vector<Transfer> transfers;
    std::vector<KernelCommand> commands;
    const std::size_t pass_start = added.size();
    staged.clear();
    for (std::size_t index = 0; index < groups->size(); ++index) {
      const Group& group = (*groups)[index];
      const RowShardPlacement& destination = group.destination;
      append::StagingCursor staging;
      for (; cursor[index] < group.fragments.size(); ++cursor[index]) {
        const Fragment& fragment = group.fragments[cursor[index]];
        const ReblockSource& piece = source[fragment.source];
        if (piece.columns == 0 || piece.columns % PANEL_COLUMNS != 0) {
          return graph_error(panels_message());
        }
        const std::uint32_t panel_count = piece.columns / PANEL_COLUMNS;
        const std::uint64_t panel_stride = std::uint64_t{piece.rows} * PANEL_ROW_BYTES;
        const std::uint64_t wide_bytes =
            (panel_count - 1) * panel_stride + std::uint64_t{fragment.copy_rows} * PANEL_ROW_BYTES;
        const bool remote = piece.tile != destination.tile;
        if (remote && wide_bytes > TRANSFER_LIMIT) {
          return memory_error(fragment_bytes_message(wide_bytes));
        }
        std::optional<append::StagingRange> staged_at;
        if (remote) {
          const auto range = staging.take(wide_bytes);
          if (!range) break;
          staged_at = *range;
        }
        const auto copy = fragment_copy(piece, destination, fragment, wide_bytes, panel_count);
        if (!copy) return std::unexpected(copy.error());

        const auto view = fresh();
        const auto output = fresh();
        if (!view || !output) return graph_error(tensor_overflow_message());
        added.push_back(Allocation{*view, piece.tile, copy->source_address, copy->bytes,
                                   exchange_phase, exchange_phase + 2,
                                   AllocationKind::home_alias(piece.tensor)});
        if (staged_at) {
          transfers.push_back(
              Transfer{piece.tile, destination.tile, *view, copy->bytes, staged_at->start});
          staged.push_back({destination.tile, staged_at->start, staged_at->end});
        }
        reads.push_back({piece.tensor, piece.tile, remote ? exchange_phase : compute_phase});
        added.push_back(Allocation{*output, destination.tile, copy->output_address,
                                   copy->output_bytes, compute_phase, exchange_phase + 2,
                                   AllocationKind::home_alias(destination.tensor)});

        commands.push_back(reblock_command(piece, destination, fragment, *output, *view,
                                           copy->arguments, metadata_of_source[fragment.source]));
        --remaining;
      }
    }

    // Staged fragments land at fixed window addresses: nothing live there may be overwritten.
    pass_added.assign(added.begin(),
                      added.begin() + static_cast<std::ptrdiff_t>(destination_count));
    pass_added.insert(pass_added.end(), added.begin() + static_cast<std::ptrdiff_t>(pass_start),
                      added.end());
    if (const auto conflict = append::first_staging_conflict(
            live.allocations, pass_added, tile_count, staged, exchange_phase, compute_phase + 1)) {
      return memory_error(append::staging_conflict_message(STAGING_OPERATION, *conflict));
    }
    phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
    phases.push_back(Phase{Phase::Compute{OpId{compute_phase}, std::move(commands)}});
  }

  // Sources whose storage a caller already ended could be overwritten while they are read.
  if (append::first_read_of_ended_storage(schedule.allocations, live.allocations, reads)) {
    return graph_error(invalid_message(entry));
  }
  if (auto held =
          require_input_storage(entry == Entry::A16 ? A16_ROW_SHARD : C16_BLOCK, live.allocations,
                                input_storage(source, 2), phase, phase + 1);
      !held) {
    return std::unexpected(std::move(held.error()));
  }

  schedule.allocations.insert(schedule.allocations.end(), added.begin(), added.end());
  for (Phase& appended : phases) schedule.phases.push_back(std::move(appended));
  std::vector<RowShardPlacement> destinations;
  destinations.reserve(groups->size());
  for (const Group& group : *groups) destinations.push_back(group.destination);
  return destinations;
}

}  // namespace

std::string to_string(ReblockSourceLayout layout) {
  return layout == ReblockSourceLayout::A16 ? "A16" : "C16";
}

std::string debug_string(ReblockSourceLayout layout) { return to_string(layout); }

std::string debug_string(const ReblockSource& s) {
  return text::concat("ReblockSource { tensor: ", s.tensor.value, ", tile: ", s.tile,
                      ", address: 0x", text::hex(s.address), ", row_start: ", s.row_start,
                      ", rows: ", s.rows, ", column_start: ", s.column_start,
                      ", columns: ", s.columns, ", layout: ", debug_string(s.layout), " }");
}

Result<std::vector<RowShardPlacement>> append_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const ReblockSource> source, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas) {
  return reblock(schedule, source, columns, row_block_dimension, arenas, Entry::C16);
}

Result<std::vector<RowShardPlacement>> append_a16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> source,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas) {
  if (source.empty()) return graph_error(a16_invalid_message());
  const std::uint16_t columns = source.front().columns;
  const bool valid =
      columns != 0 && columns % PANEL_COLUMNS == 0 && row_block_dimension != 0 &&
      aligned_arenas(arenas) && std::ranges::all_of(source, [&](const RowShardPlacement& shard) {
        return shard.rows != 0 && shard.columns == columns && shard.tile < schedule.tile_count;
      });
  if (!valid) return graph_error(a16_invalid_message());

  // Column fragments of whole panels that fit one exchange transfer, at least one panel each.
  std::vector<ReblockSource> fragments;
  for (const RowShardPlacement& shard : source) {
    const std::uint32_t panel_stride = std::uint32_t{shard.rows} * PANEL_ROW_BYTES;
    const std::uint32_t panels = std::max<std::uint32_t>(TRANSFER_LIMIT / panel_stride, 1);
    const std::uint32_t step =
        std::min<std::uint32_t>(panels, columns / PANEL_COLUMNS) * PANEL_COLUMNS;
    for (std::uint32_t column_start = 0; column_start < columns; column_start += step) {
      const auto address = narrow<std::uint32_t>(
          std::uint64_t{shard.address} + std::uint64_t{shard.rows} * column_start * 2, ADDRESS);
      if (!address) return std::unexpected(address.error());
      fragments.push_back(
          ReblockSource{shard.tensor, shard.tile, *address, shard.row_start, shard.rows,
                        static_cast<std::uint16_t>(column_start),
                        static_cast<std::uint16_t>(std::min(step, columns - column_start)),
                        ReblockSourceLayout::A16});
    }
  }
  return reblock(schedule, fragments, columns, row_block_dimension, arenas, Entry::A16);
}

Result<std::vector<RowShardPlacement>> append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas) {
  return detail::append_c16_to_a16_row_shards_reblocked_in_arenas(
      schedule, source, columns, row_block_dimension, arenas, nullptr);
}

Result<std::vector<RowShardPlacement>> detail::append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas,
    const LiveIndex* live_index) {
  if (source.empty() || columns == 0 || columns % C16_BLOCK_COLUMNS != 0 ||
      row_block_dimension == 0 || !aligned_arenas(arenas)) {
    return graph_error(c16_invalid_message());
  }
  std::vector<ReblockSource> fragments;
  fragments.reserve(source.size());
  for (const BlockPlacement& block : source) {
    fragments.push_back(ReblockSource{block.tensor, block.tile, block.address, block.row_start,
                                      block.rows, block.column_start, block.columns,
                                      ReblockSourceLayout::C16});
  }
  return reblock(schedule, fragments, columns, row_block_dimension, arenas, Entry::C16, live_index);
}

}  // namespace mirel::rowwise
