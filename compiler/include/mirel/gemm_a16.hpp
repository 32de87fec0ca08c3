#pragma once

// Blocked GEMMs fed straight from distributed FP16 activations: the left operand already lies
// over the tiles, either as row shards of complete rows or as arbitrary A16 blocks. The GEMM is
// planned as an appended child; placement passes of (exchange, compute) phases then copy,
// reblock or quantise the activations into the GEMM's left blocks, staging remote pieces in the
// exchange window, and finally the GEMM joins the parent.

#include <cstdint>
#include <optional>
#include <span>

#include "mirel/compose.hpp"
#include "mirel/error.hpp"
#include "mirel/gemm.hpp"
#include "mirel/memory.hpp"
#include "mirel/rowwise/row_shards.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel {

// The argument word of an A16 reblock or quantising reblock: `copy_rows` in bits 0..9, the low
// six bits of the input scale's two's-complement byte (0 without a scale) in bits 10..15, and
// the number of column groups (32 columns with a scale, for an FP8 target; 16 without) in bits
// 16..31. Graph errors:
//   - "row reblocking supports copy counts below 1024";
//   - "A16 reblocking requires columns divisible by {}" (the group) for zero columns or columns
//     not a multiple of the group;
//   - "A16 reblocking input scale {} is outside the signed six-bit range" for a scale outside
//     -32..=31, which the six-bit field cannot carry.
Result<std::uint32_t> pack_a16_reblock_count(std::uint32_t copy_rows, std::uint16_t columns,
                                             std::optional<std::int8_t> input_scale);

// Row-shard inputs: every shard holds all `inner_dimension` columns of its rows in A16. The
// shards must lie on the GEMM's tiles and inside the matrix, and cover every row exactly once.
//
// The plain form uses the single arena MemoryArena::low(data_base, data_limit); the arena form
// places resident storage from the top of the given arenas and transient storage as they say,
// with balanced resident tiles. All three return where the GEMM left its weights and output.
// Errors reported before the parent changes: a non-FP16 GEMM, an invalid policy or one whose
// arenas end past the data limit or meet the exchange window (`require_storage_policy`), the
// GEMM's own planning errors, inputs off the GEMM's tiles or matrix, inputs that no live home of
// their tensor covers (`require_input_storage`), uncovered or doubly covered rows, remote fragments
// larger than one transfer and an input scale the reblock kernels cannot carry. The parent is
// extended only after every pass has been planned.
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input(
    Schedule& parent, std::span<const rowwise::RowShardPlacement> input,
    const BlockedGemmConfig& config);
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_in_arenas(
    Schedule& parent, std::span<const rowwise::RowShardPlacement> input,
    const BlockedGemmConfig& config, std::span<const MemoryArena> arenas);
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& parent, std::span<const rowwise::RowShardPlacement> input,
    const BlockedGemmConfig& config, const MemoryPolicy& memory);

// Block inputs: A16 blocks of the left matrix; a block feeds a GEMM left block with the same
// column range and overlapping rows. Same forms, rules and guarantees as the row-shard family.
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(
    Schedule& parent, std::span<const BlockPlacement> input, const BlockedGemmConfig& config);
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(
    Schedule& parent, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas);
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& parent, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory);

}  // namespace mirel
