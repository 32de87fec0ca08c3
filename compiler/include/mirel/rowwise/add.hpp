#pragma once

// Row-sharded residual add: destination += source for two FP16 row-sharded matrices, written
// into the destination shards' own storage in one compute phase. Source shards on another tile
// are first copied into the destination tile's exchange window in one exchange phase; sources
// already on the destination tile are read in place.

#include <span>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/rowwise/row_shards.hpp"
#include "mirel/schedule.hpp"

namespace mirel::rowwise {

// Appends the exchange phase and the compute phase (one "add_f16" command per destination
// shard, in order) and returns the destination shards unchanged. A destination's source is the
// first source shard with the same first row and rows. Remote sources of one tile are staged
// back to back from the window base (each end rounded up to 32 bytes); a source needed by
// several destinations of one tile is staged once. No allocation is added. Nothing is appended
// on failure, all Graph errors but the last two:
//   - "row-sharded add requires matching non-empty inputs": no destination shards, a source
//     list of another length, a shard with no rows or columns or on a tile outside the
//     schedule, or a shard whose tensor has home storage on its tile but none of it live when
//     the shard is read;
//   - "row-sharded add source is missing";
//   - "row-sharded add inputs have incompatible columns" (different or odd widths);
//   - "row-sharded add source exceeds the exchange window": a remote source larger than one
//     exchange transfer, or remote sources that together overflow the tile's window;
//   - "row-sharded add cannot stage tensor {} on tile {} where another piece of it is read":
//     the staged copy would shadow another piece of the same tensor read on that tile;
//   - Memory "row-sharded add shard size overflow": more than 32 bits of bytes;
//   - `require_input_storage`'s Graph error for a shard that no home of its tensor on its tile
//     covers in the exchange phase;
//   - Memory "row-sharded add staging 0x{}..0x{} on tile {} overlaps live tensor {} at
//     0x{}..0x{}": a staged source lands on storage live in the exchange or compute phase.
Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source);

}  // namespace mirel::rowwise
