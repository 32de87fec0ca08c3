#pragma once

// Bias add on blocked GEMM output: one FP16 bias value per output column, stored once per output
// column block and added in place to every C16 output block of that column.

#include <cstdint>
#include <span>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/gemm.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel {

// `append_bias_f16_c16_in_arenas` with the single arena [data_base, data_limit) filled from the
// bottom.
Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule,
                                                        std::span<const BlockPlacement> output,
                                                        std::uint32_t data_base,
                                                        std::uint32_t data_limit);

// Stores one bias segment per output column block (columns x 2 bytes, resident, 8-byte aligned,
// in free space of the arenas that no allocation of the schedule ever uses) on the tile of the
// column block's first output block, and appends two phases: an exchange that sends each segment
// once to every other tile holding an output block of its column (staged back to back from the
// exchange window base, each end rounded up to 32 bytes), and a compute phase with one
// "add_bias_f16_c16" command per output block, in list order. Returns the bias segments in column
// block order; their tensor numbers follow every tensor of the schedule and of `output`.
//
// Nothing is changed on failure:
//   - Graph "C16 bias add requires 16-column-aligned output blocks and aligned SRAM": no output
//     blocks; a data base (least arena base) not a multiple of 8 or not below the data limit
//     (greatest arena limit); a block with no columns, columns not a multiple of 16, or on a tile
//     outside the schedule; a block whose column range differs from the first block of its
//     column block; a block whose tensor has home storage on its tile but none live in the
//     compute phase;
//   - `require_storage_arenas`'s Graph errors for an arena past the data limit or meeting the
//     exchange window (staged segments land there);
//   - Graph "C16 output has a missing column block";
//   - Graph "C16 bias tensor ID overflow";
//   - `require_input_storage`'s Graph error for a block that no home of its tensor on its tile
//     covers in the exchange phase;
//   - the allocator's Memory error when a segment does not fit its tile;
//   - Memory "C16 bias staging exhausts tile {} exchange window": a segment larger than one
//     exchange transfer, or the segments staged on the tile overflow its window;
//   - Memory "C16 bias staging address overflow";
//   - Memory "C16 bias staging 0x{}..0x{} on tile {} overlaps live tensor {} at 0x{}..0x{}": a
//     staged segment lands on storage live in the exchange phase or the compute phase.
Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> output,
    std::span<const MemoryArena> arenas);

}  // namespace mirel
