#pragma once

// Forms of the A16-fed GEMMs that read the parent's live storage from an index the caller keeps,
// for a caller that appends many planners' work to one schedule.

#include <span>

#include "mirel/append/live.hpp"
#include "mirel/compose.hpp"
#include "mirel/error.hpp"
#include "mirel/gemm.hpp"
#include "mirel/memory.hpp"
#include "mirel/rowwise/row_shards.hpp"
#include "mirel/schedule.hpp"

namespace mirel::gemm_detail {

// The A16 GEMMs, reading the parent's live storage from `live_index` (the whole list when null).
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& parent, std::span<const rowwise::RowShardPlacement> input,
    const BlockedGemmConfig& config, const MemoryPolicy& memory,
    const append::LiveIndex* live_index);
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& parent, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory, const append::LiveIndex* live_index);

}  // namespace mirel::gemm_detail
