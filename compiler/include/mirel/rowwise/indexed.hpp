#pragma once

// Forms of the row-wise planners that read the live allocations from an index the caller keeps,
// for a caller that appends many planners' work to one schedule. A null index reads the whole
// allocation list, as the other forms do.

#include <span>
#include <vector>

#include "mirel/append/live.hpp"
#include "mirel/error.hpp"
#include "mirel/ids.hpp"
#include "mirel/memory.hpp"
#include "mirel/rowwise/add.hpp"
#include "mirel/rowwise/gelu.hpp"
#include "mirel/rowwise/layer_norm.hpp"
#include "mirel/rowwise/reblock.hpp"
#include "mirel/schedule.hpp"

namespace mirel::rowwise::detail {

// The index these forms read.
using append::LiveIndex;

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory,
    const LiveIndex* live_index);

Result<AppendedAffineLayerNorm> append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> residual,
    std::span<const RowShardPlacement> right, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory, const LiveIndex* live_index);

Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source, const LiveIndex* live_index);

Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::span<const MemoryArena> arenas,
    const LiveIndex* live_index);

Result<std::vector<RowShardPlacement>> append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint16_t columns,
    std::uint16_t row_block_dimension, std::span<const MemoryArena> arenas,
    const LiveIndex* live_index);

// The same as `end_tensor_lifetimes`, reading only the resident storage among the live storage
// `live` lists when every tensor has some; `live` is brought up to date first.
Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors,
                                  LiveIndex& live);

}  // namespace mirel::rowwise::detail
