#pragma once

// Checks shared by the attention composition operations (internal).

#include <cstddef>
#include <span>
#include <string>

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

}  // namespace mirel::attention::detail
