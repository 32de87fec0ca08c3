#pragma once

// The appended GEMM planner for callers that already hold the parent's live storage.

#include <span>

#include "mirel/error.hpp"
#include "mirel/gemm.hpp"
#include "mirel/memory.hpp"
#include "mirel/schedule.hpp"

namespace mirel::gemm_detail {

// `plan_appended_blocked_gemm_with_memory_policy`, with `live_parent` holding every allocation of
// the parent that lives until after its last phase (a subset of the parent's list, in its order,
// such as the allocations live after it): the space held from the append point on is taken from
// it instead of the whole list.
Result<BlockedGemmPlan> plan_appended_blocked_gemm(const Schedule& parent,
                                                   std::span<const Allocation> live_parent,
                                                   const BlockedGemmConfig& config,
                                                   const MemoryPolicy& memory);

}  // namespace mirel::gemm_detail
