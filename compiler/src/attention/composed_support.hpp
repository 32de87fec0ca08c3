#pragma once

// Checks shared by the attention composition operations (internal).

#include <cstddef>
#include <span>
#include <string>

#include "mirel/attention/composed.hpp"
#include "mirel/attention/indexed.hpp"
#include "mirel/error.hpp"
#include "mirel/rowwise/row_shards.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel::attention::detail {

// "composed schedules have different tile counts": the message schedule composition reports.
std::string tile_count_mismatch_message();

// Fails with a Graph error when a shard's storage is not a home allocation of its tensor on its
// tile that covers the shard's whole 16-column panels (rows x ceil(columns / 16) x 32 bytes from
// its address) and is live throughout [live_from, live_until).
Result<void> require_panel_storage(const Schedule& schedule,
                                   std::span<const rowwise::RowShardPlacement> shards,
                                   std::size_t live_from, std::size_t live_until);
// The same over `allocations`, which must hold every allocation of the schedule that lives
// until after `live_from` (such as the allocations live after it).
Result<void> require_panel_storage(std::span<const Allocation> allocations,
                                   std::span<const rowwise::RowShardPlacement> shards,
                                   std::size_t live_from, std::size_t live_until);

// `relocate_appended_attention`, with `live_parent` holding every allocation of the parent that
// lives until after its last phase (a subset of its list, such as the allocations live after it),
// and the task outputs placed as `outputs` says.
Result<void> relocate_appended_attention(const Schedule& parent,
                                         std::span<const Allocation> live_parent,
                                         FlashAttentionPlan& plan,
                                         std::span<const MemoryArena> arenas,
                                         OutputPlacement outputs = OutputPlacement::WithScratch);
// `append_attention_pack_phase`, with `live_storage` holding every home storage of the schedule
// live from the appended exchange phase through its compute phase. It is read before anything is
// appended, so it may be the schedule's own list.
Result<void> append_attention_pack_phase(Schedule& schedule,
                                         std::span<const Allocation> live_storage,
                                         std::size_t& next_tensor,
                                         std::span<const rowwise::RowShardPlacement> source,
                                         const FlashAttentionPlan& plan, AttentionPackKind kind);

}  // namespace mirel::attention::detail
