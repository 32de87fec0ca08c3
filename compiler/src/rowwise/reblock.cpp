// Row reblocking of A16 row shards and C16 GEMM output blocks into balanced A16 row shards.

#include "mirel/rowwise/reblock.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "mirel/append/live.hpp"
#include "mirel/append/reblock.hpp"
#include "mirel/checked.hpp"
#include "mirel/memory.hpp"
#include "mirel/rowwise/indexed.hpp"
#include "mirel/stable_sort.hpp"
#include "mirel/storage_checks.hpp"
#include "mirel/text.hpp"

namespace mirel::rowwise {
namespace {

// Byte alignment that every arena base must meet, that each destination shard allocation gets, and
// that each kernel specialization records.
constexpr std::uint32_t ALIGNMENT = 8;
using append::PANEL_COLUMNS;
using append::PANEL_ROW_BYTES;
// The metadata keys of a reblocking command.
constexpr MetadataKeys<4> REBLOCK_KEYS{"label", "row_start", "column_start", "copy_rows"};
// The C16 entry needs the matrix width to be a multiple of this, which is stricter than the
// panel-width multiple the shared core checks.
constexpr std::uint32_t C16_BLOCK_COLUMNS = 64;
// Operation name for the storage and staging checks; the next three label the narrowing errors for
// shard sizes, addresses and row starts.
constexpr std::string_view STAGING_OPERATION = "row reblocking";
constexpr std::string_view SHARD_SIZE = "row reblocking shard size";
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

// `row_end` is exclusive, so a shard of rows 0..10 covers rows 0 through 9.
std::string coverage_message(std::uint32_t row_start, std::uint32_t row_end) {
  return text::concat("C16 row shard ", row_start, "..", row_end,
                      " has incomplete source coverage");
}

std::string panels_message() {
  return "C16 reblocking requires source blocks divisible into 16-column panels";
}

constexpr std::string_view TENSOR_OVERFLOW = "row reblocking tensor ID overflow";

std::string tensor_overflow_message() { return std::string(TENSOR_OVERFLOW); }

// An empty arena list fails. Each arena must start on an 8-byte boundary and hold at least one
// byte (base below limit).
bool aligned_arenas(std::span<const MemoryArena> arenas) {
  return !arenas.empty() && std::ranges::all_of(arenas, [](const MemoryArena& arena) {
    return arena.base % ALIGNMENT == 0 && arena.base < arena.limit;
  });
}

// The destination shards of a `rows`-row matrix (row i of the grid on tile i, placed in the arenas
// from the first compute phase on, each a Home allocation) and the fragments of the sources that
// fill each, which must cover it exactly.
struct Destinations {
  // One placement per row of the grid, in row order; this is what the caller gets back.
  std::vector<RowShardPlacement> shards;
  // Kept apart from the schedule until every check in `reblock` has passed.
  std::vector<Allocation> allocations;
  // Index-aligned with `shards`, and always spans the full matrix width.
  std::vector<append::ReblockTarget> targets;
  // The fragments of all destinations, concatenated in destination order.
  std::vector<append::ReblockFragment> fragments;
  // Prefix offsets: the fragments of destination i are `fragments[first_fragment[i],
  // first_fragment[i + 1])`. It starts with 0 and gains one entry per destination.
  std::vector<std::size_t> first_fragment;
};

// Adds the fragments of the destination `target` to `destinations` in ascending first column
// (then first row and source): an error unless they cover it exactly inside the matrix's width.
Result<void> add_fragments(std::span<const append::PanelPiece> pieces,
                           const append::PiecesByRow& by_row, const append::ReblockTarget& target,
                           Destinations& destinations) {
  std::vector<append::ReblockFragment>& fragments = destinations.fragments;
  // `overlapping` appends to the shared vector, so this destination's fragments are the ones from
  // here to the end.
  const std::size_t begin = fragments.size();
  by_row.overlapping(pieces, target.row_start, target.row_start + target.rows, fragments);
  const auto own = std::span(fragments).subspan(begin);
  // The widening to 32 bits keeps `column_start + columns` from wrapping. For example, a piece at
  // column 48 that is 32 wide ends at 80, which is outside a 64-column matrix.
  const bool inside = std::ranges::all_of(own, [&](const append::ReblockFragment& fragment) {
    const append::PanelPiece& piece = pieces[fragment.piece];
    return std::uint32_t{piece.column_start} + piece.columns <= target.columns;
  });
  // Key: first column, then absolute source row (piece start plus the fragment's offset), then
  // piece index, so equal positions still sort the same way every time.
  stable_sort_short(own, {}, [&](const append::ReblockFragment& fragment) {
    const append::PanelPiece& piece = pieces[fragment.piece];
    return std::tuple(piece.column_start,
                      std::uint32_t{piece.row_start} + fragment.source_row_start, fragment.piece);
  });
  // An out-of-width piece and a gap or overlap both report as incomplete coverage of this shard's
  // rows.
  if (!inside || !append::covers_exactly(pieces, target, own)) {
    return graph_error(coverage_message(target.row_start, target.row_start + target.rows));
  }
  // This destination's end offset, which is also where the next destination's fragments begin.
  destinations.first_fragment.push_back(fragments.size());
  return {};
}

Result<Destinations> plan_destinations(std::span<const append::PanelPiece> pieces,
                                       std::uint16_t columns, std::uint16_t row_block_dimension,
                                       std::uint32_t rows, std::uint16_t tile_count,
                                       std::vector<OccupancyList>& occupied,
                                       std::span<const MemoryArena> arenas,
                                       std::size_t first_compute_phase,
                                       append::FreshTensors& fresh) {
  // Balanced split that is never taller than `row_block_dimension`. For example, 10 rows with a
  // dimension of 4 give a 3-row grid with base 3 and one larger shard, so the heights are 4, 3 and
  // 3.
  const std::uint32_t row_grid = (rows + row_block_dimension - 1) / row_block_dimension;
  const std::uint32_t base_rows = rows / row_grid;
  const std::uint32_t larger_shards = rows % row_grid;
  // The row index is built over every piece, so any source can supply any destination.
  std::vector<std::size_t> every_piece(pieces.size());
  for (std::size_t index = 0; index < pieces.size(); ++index) every_piece[index] = index;
  const append::PiecesByRow by_row(pieces, std::move(every_piece));

  Destinations destinations;
  destinations.shards.reserve(row_grid);
  destinations.allocations.reserve(row_grid);
  destinations.targets.reserve(row_grid);
  // One extra slot for the leading 0 offset.
  destinations.first_fragment.reserve(row_grid + 1);
  destinations.first_fragment.push_back(0);
  std::uint32_t row_start = 0;
  for (std::uint32_t index = 0; index < row_grid; ++index) {
    const std::uint32_t destination_rows = base_rows + (index < larger_shards ? 1 : 0);
    // Destination i lives on tile i, so a grid taller than the tile count cannot be placed.
    if (index >= tile_count) return graph_error(more_tiles_message());
    const auto tile = static_cast<std::uint16_t>(index);
    // Two bytes per element, computed in 64 bits and then narrowed. For example, 4 rows × 64
    // columns gives 512 bytes.
    const auto bytes =
        narrow<std::uint32_t>(std::uint64_t{destination_rows} * columns * 2, SHARD_SIZE);
    if (!bytes) return std::unexpected(bytes.error());
    // Place the shard in the arenas, clear of what this tile's occupancy list already holds from
    // the first compute phase on.
    const auto address = allocate_from_occupied_arenas(occupied[tile], *bytes, arenas, ALIGNMENT);
    if (!address) return std::unexpected(address.error());
    // Placements store the row start in 16 bits.
    const auto start = narrow<std::uint16_t>(row_start, ROW_START);
    if (!start) return std::unexpected(start.error());
    const auto tensor = fresh();
    if (!tensor) return graph_error(tensor_overflow_message());
    // The destination is Home storage, live from the first compute phase with no end.
    destinations.allocations.push_back(Allocation{*tensor, tile, *address, *bytes,
                                                  first_compute_phase, LIVE_FOREVER,
                                                  AllocationKind::home()});
    destinations.shards.push_back(RowShardPlacement{
        tile, *start, static_cast<std::uint16_t>(destination_rows), columns, *tensor, *address});
    destinations.targets.push_back({tile, row_start, destination_rows, 0, columns});
    // Fragments are gathered right after each target is pushed, which keeps `first_fragment` in
    // step with `targets`.
    if (auto added = add_fragments(pieces, by_row, destinations.targets.back(), destinations);
        !added) {
      return std::unexpected(added.error());
    }
    // Shards tile the rows contiguously from row 0.
    row_start += destination_rows;
  }
  return destinations;
}

// A source's fragments in neighbouring destinations mostly copy as many rows: their commands
// share one metadata map, the one last made for the source.
struct SourceMetadata {
  // The copy-row count the cached `metadata` was built for; a fragment with a different count gets
  // a new map.
  std::uint32_t copy_rows = 0;
  Metadata metadata;
};

// The reblock command of each fragment, which writes a HomeAlias view of the destination's panels
// of the fragment's columns, and the reads of the sources.
class ShardCommands final : public append::ReblockCommands {
 public:
  // Only views are held, so `source`, `pieces` and `destinations` must outlive this object.
  // `metadata_` is indexed by piece, which matches source positions because `panel_pieces` keeps
  // source order.
  ShardCommands(std::span<const ReblockSource> source, std::span<const append::PanelPiece> pieces,
                const Destinations& destinations)
      : source_(source), pieces_(pieces), destinations_(destinations), metadata_(source.size()) {}

  // Rejects a source piece whose width is zero or not a whole number of panels. For example, a
  // 40-column C16 block fails here even when the matrix width is a multiple of 64.
  Result<void> check(const append::FragmentCopy& copy) override {
    const append::PanelPiece& piece = pieces_[destinations_.fragments[copy.fragment].piece];
    if (piece.columns == 0 || piece.columns % PANEL_COLUMNS != 0) {
      return graph_error(panels_message());
    }
    return {};
  }

  Result<void> emit(const append::FragmentCopy& copy, const Allocation& view,
                    append::FreshTensors& fresh, append::ReblockPass& pass) override {
    const append::ReblockFragment& fragment = destinations_.fragments[copy.fragment];
    const append::PanelPiece& piece = pieces_[fragment.piece];
    const RowShardPlacement& destination = destinations_.shards[copy.target];
    // Destination panels lie one after another, each `rows × 16 × 2` bytes. For example, with 3
    // destination rows, column 32 starts 32 × 3 × 2 = 192 bytes past the shard.
    const auto output_address =
        narrow<std::uint32_t>(std::uint64_t{destination.address} +
                                  std::uint64_t{piece.column_start} * destination.rows * 2,
                              ADDRESS);
    if (!output_address) return std::unexpected(output_address.error());
    // First word: source piece height with destination height. Second word: 0 with the fragment's
    // row offset inside the destination. Either call fails when a value reaches the packing limit.
    const auto first_word = pack_reblock_row_pair(piece.rows, destination.rows);
    if (!first_word) return std::unexpected(first_word.error());
    const auto second_word = pack_reblock_row_pair(0, fragment.destination_row_start);
    if (!second_word) return std::unexpected(second_word.error());
    const auto output = fresh();
    if (!output) return graph_error(tensor_overflow_message());

    // The copy computes in the phase right after its exchange phase. A remote source is read
    // during the exchange, a local one during the compute phase.
    const std::size_t compute_phase = copy.exchange_phase + 1;
    reads_.push_back({piece.tensor, piece.tile, copy.remote ? copy.exchange_phase : compute_phase});
    // The HomeAlias view spans the fragment's columns for the full destination height, and lives
    // only in the compute phase. For example, exchange phase 5 gives the range 6 to 7, exclusive.
    pass.allocations.push_back(Allocation{*output, destination.tile, *output_address,
                                          std::uint32_t{destination.rows} * piece.columns * 2,
                                          compute_phase, copy.exchange_phase + 2,
                                          AllocationKind::home_alias(destination.tensor)});
    // Third word: copy rows in the low 16 bits, panel count from bit 16. For example, 5 rows over
    // 64 columns gives 5 | 4 << 16 = 262149.
    const std::uint32_t panel_count = piece.columns / PANEL_COLUMNS;
    pass.commands.push_back(
        command(piece, destination, fragment, *output, view.tensor,
                {*first_word, *second_word, fragment.copy_rows | panel_count << 16}));
    return {};
  }

  // Every source read, on its tile, in the phase that reads it.
  std::span<const append::ShardRead> reads() const { return reads_; }

 private:
  KernelCommand command(const append::PanelPiece& piece, const RowShardPlacement& destination,
                        const append::ReblockFragment& fragment, TensorId output, TensorId view,
                        CommandArguments arguments) {
    // The layout comes from the source at the piece's index, since pieces and sources share
    // positions.
    const bool c16 = source_[fragment.piece].layout == ReblockSourceLayout::C16;
    KernelCommand command;
    command.tile = destination.tile;
    command.output = output;
    // Both kernel inputs are the same view tensor.
    command.inputs = {view, view};
    command.arguments = std::move(arguments);
    command.specialization.operation =
        c16 ? SharedString("reblock_f16_c16_to_a16") : SharedString("reblock_f16_a16_to_a16");
    command.specialization.shape = {piece.rows, destination.rows, fragment.copy_rows};
    command.specialization.worker_count = 1;
    command.specialization.role =
        c16 ? SharedString("C16 to A16 row reblocking") : SharedString("A16 row-shard transition");
    command.specialization.alignment = ALIGNMENT;
    // Consecutive commands of one source with equal `copy_rows` share a map. For example, copy
    // counts 4, 4, 3 build two maps, and the third command replaces the cached one.
    SourceMetadata& shared = metadata_[fragment.piece];
    if (shared.metadata.empty() || shared.copy_rows != fragment.copy_rows) {
      shared = SourceMetadata{fragment.copy_rows,
                              Metadata(REBLOCK_KEYS, {"reblock GEMM output rows", piece.row_start,
                                                      piece.column_start, fragment.copy_rows})};
    }
    command.metadata = shared.metadata;
    return command;
  }

  std::span<const ReblockSource> source_;
  std::span<const append::PanelPiece> pieces_;
  const Destinations& destinations_;
  std::vector<SourceMetadata> metadata_;
  std::vector<append::ShardRead> reads_;
};

// Checks the request and returns the matrix's row count: the end of its last source row.
Result<std::uint32_t> checked_rows(const Schedule& schedule, std::span<const ReblockSource> source,
                                   std::uint16_t columns, std::uint16_t row_block_dimension,
                                   std::span<const MemoryArena> arenas, Entry entry) {
  const std::uint16_t tile_count = schedule.tile_count;
  // Every source tile must exist in the schedule, and the width must be a positive multiple of the
  // panel width.
  if (source.empty() || columns == 0 || columns % PANEL_COLUMNS != 0 || row_block_dimension == 0 ||
      !aligned_arenas(arenas) || !std::ranges::all_of(source, [&](const ReblockSource& fragment) {
        return fragment.piece.tile < tile_count;
      })) {
    return graph_error(invalid_message(entry));
  }
  if (auto storage = require_storage_arenas(STAGING_OPERATION, arenas); !storage) {
    return std::unexpected(std::move(storage.error()));
  }
  // A matrix without rows has no row grid.
  std::uint32_t rows = 0;
  // The row count is the largest source row end. Sources need not start at row 0; gaps show up
  // later as incomplete coverage.
  for (const ReblockSource& fragment : source) rows = std::max(rows, fragment.piece.row_end());
  // A row count of 0 would make the grid computation divide by zero.
  if (rows == 0) return graph_error(invalid_message(entry));
  return rows;
}

// Drops the layout and keeps source order, so a piece index is also a source index.
std::vector<append::PanelPiece> panel_pieces(std::span<const ReblockSource> source) {
  std::vector<append::PanelPiece> pieces;
  pieces.reserve(source.size());
  for (const ReblockSource& s : source) pieces.push_back(s.piece);
  return pieces;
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

  // New passes are appended from the current end of the schedule. Destinations become live one
  // phase later.
  const std::size_t phase = schedule.phases.size();
  const std::size_t first_compute_phase = phase + 1;

  // Storage live from the first pass on: the only storage that placements, staged fragments and
  // reads can meet.
  const append::LiveAllocations live =
      append::allocations_live_after(schedule.allocations, phase, live_index);
  const std::vector<append::PanelPiece> pieces = panel_pieces(source);
  // Fresh IDs are counted from the largest live tensor and the pieces' tensors. If no ID is left,
  // this is an overflow error.
  const auto first_tensor =
      append::first_fresh_tensor(live.largest_tensor, std::span<const append::PanelPiece>(pieces));
  if (!first_tensor) return graph_error(tensor_overflow_message());
  append::FreshTensors fresh{*first_tensor};

  const MemoryArena window = bounding_window(arenas);
  // Occupancy covers only storage alive from the first compute phase on, clipped to the span the
  // arenas bound.
  std::vector<OccupancyList> occupied = occupied_intervals_by_tile(
      live.allocations, tile_count, first_compute_phase, LIVE_FOREVER, window.base, window.limit);
  auto destinations = plan_destinations(pieces, columns, row_block_dimension, *rows, tile_count,
                                        occupied, arenas, first_compute_phase, fresh);
  if (!destinations) return std::unexpected(std::move(destinations.error()));

  // Each pass moves, per destination in order, as many of its fragments as fit its window.
  const append::ReblockWork work{pieces, destinations->targets, destinations->fragments,
                                 destinations->first_fragment};
  const append::ReblockPassOptions options{
      phase,          tile_count, live.allocations, destinations->allocations, STAGING_OPERATION,
      TENSOR_OVERFLOW};
  ShardCommands commands(source, pieces, *destinations);
  // Plans the exchange and compute phases that move each fragment. `commands` collects every
  // source read as a side effect.
  auto passes = append::plan_reblock_passes(work, std::nullopt, options, fresh, commands);
  if (!passes) return std::unexpected(std::move(passes.error()));

  // Sources whose storage a caller already ended could be overwritten while they are read.
  if (append::first_read_of_ended_storage(schedule.allocations, live.allocations,
                                          commands.reads())) {
    return graph_error(invalid_message(entry));
  }
  if (auto held = require_input_storage(
          entry == Entry::A16 ? A16_ROW_SHARD : C16_BLOCK, live.allocations,
          input_storage(std::span<const append::PanelPiece>(pieces), 2), phase, phase + 1);
      !held) {
    return std::unexpected(std::move(held.error()));
  }

  // Nothing is written to the schedule before this point, so every error return above leaves it
  // unchanged.
  schedule.allocations.insert(schedule.allocations.end(), destinations->allocations.begin(),
                              destinations->allocations.end());
  append::append_reblock_passes(schedule, *passes);
  return std::move(destinations->shards);
}

}  // namespace

// Any layout other than A16 prints as C16.
std::string to_string(ReblockSourceLayout layout) {
  return layout == ReblockSourceLayout::A16 ? "A16" : "C16";
}

std::string debug_string(ReblockSourceLayout layout) { return to_string(layout); }

std::string debug_string(const ReblockSource& source) {
  const append::PanelPiece& s = source.piece;
  return text::concat("ReblockSource { tensor: ", s.tensor.value, ", tile: ", s.tile,
                      ", address: 0x", text::hex(s.address), ", row_start: ", s.row_start,
                      ", rows: ", s.rows, ", column_start: ", s.column_start,
                      ", columns: ", s.columns, ", layout: ", debug_string(source.layout), " }");
}

// Sends sources straight to the core without the 64-column width check of the C16 entry. Its
// errors carry the C16 message.
Result<std::vector<RowShardPlacement>> append_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const ReblockSource> source, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas) {
  return reblock(schedule, source, columns, row_block_dimension, arenas, Entry::C16);
}

Result<std::vector<RowShardPlacement>> append_a16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> source,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas) {
  // Checked before `front()` is read.
  if (source.empty()) return graph_error(a16_invalid_message());
  // The width is taken from the first shard, and every other shard must match it.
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
    // Bytes of one 16-column panel of this shard.
    const std::uint32_t panel_stride = std::uint32_t{shard.rows} * PANEL_ROW_BYTES;
    // Whole panels per transfer, and at least one even when a single panel exceeds the limit.
    const std::uint32_t panels =
        std::max<std::uint32_t>(append::FRAGMENT_TRANSFER_LIMIT / panel_stride, 1);
    // Capped at the full width. For example, with 3 panels allowed and a 64-column matrix, the
    // step is 48, giving fragments at columns 0..48 and 48..64.
    const std::uint32_t step =
        std::min<std::uint32_t>(panels, columns / PANEL_COLUMNS) * PANEL_COLUMNS;
    for (std::uint32_t column_start = 0; column_start < columns; column_start += step) {
      // Same panel-major offset as the destination address: `column_start × rows × 2` bytes past
      // the shard start.
      const auto address = narrow<std::uint32_t>(
          std::uint64_t{shard.address} + std::uint64_t{shard.rows} * column_start * 2, ADDRESS);
      if (!address) return std::unexpected(address.error());
      // The last fragment is narrowed to the columns that remain.
      fragments.push_back(
          ReblockSource{{shard.tensor, shard.tile, *address, shard.row_start, shard.rows,
                         static_cast<std::uint16_t>(column_start),
                         static_cast<std::uint16_t>(std::min(step, columns - column_start))},
                        ReblockSourceLayout::A16});
    }
  }
  return reblock(schedule, fragments, columns, row_block_dimension, arenas, Entry::A16);
}

// Runs without a live index.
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
  // The matrix width must be a multiple of 64-column blocks.
  if (source.empty() || columns == 0 || columns % C16_BLOCK_COLUMNS != 0 ||
      row_block_dimension == 0 || !aligned_arenas(arenas)) {
    return graph_error(c16_invalid_message());
  }
  std::vector<ReblockSource> fragments;
  fragments.reserve(source.size());
  // Each block becomes one source piece, unchanged.
  for (const BlockPlacement& block : source) {
    fragments.push_back(ReblockSource{{block.tensor, block.tile, block.address, block.row_start,
                                       block.rows, block.column_start, block.columns},
                                      ReblockSourceLayout::C16});
  }
  return reblock(schedule, fragments, columns, row_block_dimension, arenas, Entry::C16, live_index);
}

}  // namespace mirel::rowwise
