#pragma once

// The appended GEMM planner for callers that already hold the parent's live storage.

#include <span>

#include "../rowwise/shard_storage.hpp"
#include "mirel/compose.hpp"
#include "mirel/gemm_a16.hpp"

namespace mirel::gemm_detail {

// `plan_appended_blocked_gemm_with_memory_policy`, with `live_parent` holding every allocation of
// the parent that lives until after its last phase (a subset of the parent's list, in its order,
// such as the allocations live after it): the space held from the append point on is taken from
// it instead of the whole list.
Result<BlockedGemmPlan> plan_appended_blocked_gemm(const Schedule& parent,
                                                   std::span<const Allocation> live_parent,
                                                   const BlockedGemmConfig& config,
                                                   const MemoryPolicy& memory);

// The A16 GEMMs, reading the parent's live storage from `live_index` (the whole list when null).
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& parent, std::span<const rowwise::RowShardPlacement> input,
    const BlockedGemmConfig& config, const MemoryPolicy& memory,
    const rowwise::detail::LiveIndex* live_index);
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& parent, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory, const rowwise::detail::LiveIndex* live_index);

}  // namespace mirel::gemm_detail
