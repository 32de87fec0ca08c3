#pragma once

// Row reblocking: turns distributed FP16 pieces of a matrix (A16 row shards or C16 GEMM output
// blocks) into a balanced grid of complete A16 row shards, one per tile on tiles 0, 1, 2, ...
// Each pass of (exchange, compute) phases moves as many source fragments as fit into every
// destination tile's exchange window; one reblock command per fragment copies its rows into the
// right rows and panels of the destination shard.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mirel/append/reblock.hpp"
#include "mirel/error.hpp"
#include "mirel/gemm.hpp"
#include "mirel/ids.hpp"
#include "mirel/rowwise/row_shards.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel::rowwise {

// The largest row count or row offset a reblock argument word can hold, exclusive.
inline constexpr std::uint32_t REBLOCK_ROW_LIMIT = 1024;

// Packs two row values into one kernel argument word: first + second x 1024. Fails with Graph
// "row reblocking supports per-shard dimensions and offsets below 1024" when either value is
// 1024 or more.
Result<std::uint32_t> pack_reblock_row_pair(std::uint32_t first, std::uint32_t second);

// How a source fragment stores its panels: as a row shard of the row-wise operators (A16) or as
// a GEMM output block (C16). Both keep 16-column panels of rows x 32 bytes each.
enum class ReblockSourceLayout { A16, C16 };

std::string to_string(ReblockSourceLayout layout);
std::string debug_string(ReblockSourceLayout layout);

// One source fragment: a piece of the matrix (its rows and columns, its first panel at an
// address on a tile) and how it stores its panels.
struct ReblockSource {
  append::PanelPiece piece;
  ReblockSourceLayout layout = ReblockSourceLayout::A16;

  bool operator==(const ReblockSource&) const = default;
};

std::string debug_string(const ReblockSource& source);

// The core. The matrix has as many rows as the largest fragment end; it is cut into
// ceil(rows / row_block_dimension) balanced shards (sizes differ by at most one, larger ones
// first), shard i on tile i, `columns` wide, each a fresh tensor with a Home allocation live from
// the first pass's compute phase with an open end, placed in the arenas (alignment 8) around
// everything live from then on. Every destination must be covered exactly once by the fragments
// that overlap its rows, all of them inside [0, columns). Then (exchange, compute) passes: each
// moves, per destination in order, as many of its remaining fragments as fit its exchange window
// (local fragments need no staging) and runs one reblock command per fragment on the
// destination tile, reading a HomeAlias view of the source and writing a HomeAlias view of the
// destination's panels of the fragment's columns, both live for the pass only. Fresh tensor
// numbers continue above every tensor of the schedule and of the sources. Returns the
// destination shards in ascending row order. Nothing is appended on failure:
//   - Graph "C16 row reblocking requires 64-column blocks, a row block size, and aligned
//     SRAM": no fragments, a matrix without rows, columns zero or not a multiple of 16, a zero
//     row block size, no arenas or an arena whose base is not 8-aligned or not below its limit,
//     a fragment on a tile outside the schedule, or a fragment whose tensor has home storage on
//     its tile but none of it live when the fragment is read;
//   - `require_storage_arenas`'s Graph errors ("row reblocking arena ...") for an arena past
//     the data limit or meeting the exchange window;
//   - Graph "C16 row reblocking needs more destination tiles";
//   - Graph "C16 row shard {}..{} has incomplete source coverage" (rows of the destination):
//     a gap, two overlapping fragments, or a fragment reaching beyond `columns`;
//   - Graph "C16 reblocking requires source blocks divisible into 16-column panels";
//   - Memory "row-shard fragment requires {} exchange bytes" for a remote fragment larger than
//     one exchange transfer;
//   - Memory "row reblocking staging 0x{}..0x{} on tile {} overlaps live tensor {} at 0x{}..0x{}"
//     when a staged fragment meets storage live in its exchange or compute phase;
//   - Graph "row reblocking supports per-shard dimensions and offsets below 1024";
//   - Memory "row reblocking {} overflow" for a size, address or row that exceeds its type;
//   - `require_input_storage`'s Graph error for a fragment no live home of its tensor covers;
//   - the allocators' Memory errors when SRAM is exhausted.
Result<std::vector<RowShardPlacement>> append_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const ReblockSource> source, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas);

// From A16 row shards of one width: each shard is cut into column fragments of whole panels that
// fit one exchange transfer (at least one panel each), then the core. Fails with Graph "A16 row
// reblocking requires consistent 16-column panels, a row block size, and aligned SRAM" (no
// shards, a width zero, not a multiple of 16 or differing between shards, a shard without rows
// or on a tile outside the schedule, a zero row block size, no arenas or a misaligned or empty
// arena, or a shard whose storage was ended before it is read), or as the core does.
Result<std::vector<RowShardPlacement>> append_a16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> source,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas);

// From C16 GEMM output blocks of a matrix `columns` wide: each block is one fragment. Fails with
// Graph "C16 row reblocking requires 64-column blocks, a row block size, and aligned SRAM" (no
// blocks, `columns` zero or not a multiple of 64, a zero row block size, no arenas or a
// misaligned or empty arena), or as the core does.
Result<std::vector<RowShardPlacement>> append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas);

}  // namespace mirel::rowwise
