#pragma once

// Blocked GeLU between two GEMMs: every C16 output block of the first GEMM goes through GeLU on
// the tile that holds it and comes out in the A16 form the next GEMM takes as input, in one
// compute phase and without any exchange. Each block gets a fresh output block of the same
// shape on the same tile, placed in free SRAM by lifetime; the source block is left untouched.

#include <cstdint>
#include <span>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/gemm.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel::rowwise {

// Appends one compute phase with one "gelu_f16_c16_to_a16" command per source block (in order)
// and returns the output blocks: one per source block, same order, with the source block's
// tile, grid position, rows and columns, a fresh tensor and its address. Each output has a Home
// allocation live from the compute phase with an open end, placed in the arenas (alignment 8)
// around every allocation live at that phase or later. Fresh tensor numbers continue above
// every tensor of the schedule and of the source blocks. Nothing is appended on failure:
//   - Graph "blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned SRAM": no
//     blocks or no arenas, an arena whose base is not 8-aligned or not below its limit, a block
//     whose columns are zero or not a multiple of 16, a block on a tile outside the schedule,
//     or a block whose tensor has home storage on its tile but none of it live in the phase;
//   - `require_storage_arenas`'s Graph errors for an arena past the data limit or meeting the
//     exchange window;
//   - Memory "blocked GeLU block size overflow" for a block of more than 32 bits of bytes;
//   - `require_input_storage`'s Graph error for a block no live home of its tensor covers;
//   - Graph "blocked GeLU tensor ID overflow" when fresh tensor numbers run out;
//   - the allocators' Memory errors when SRAM is exhausted.
Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source,
    std::span<const MemoryArena> arenas);

// With the single Low arena [data_base, data_limit).
Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base,
    std::uint32_t data_limit);

}  // namespace mirel::rowwise
