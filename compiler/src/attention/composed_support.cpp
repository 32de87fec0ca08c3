// Checks shared by the attention composition operations.

#include "composed_support.hpp"

#include <cstdint>
#include <vector>

#include "mirel/storage_checks.hpp"

namespace mirel::attention::detail {
namespace {

// Whole 16-column panels of the shard, 32 bytes per row each.
std::uint64_t panel_bytes(const rowwise::RowShardPlacement& shard) {
  // Widened to 64 bits before multiplying. For example, 10 rows by 40 columns is ceil(40/16) = 3
  // panels, and 10 × 3 × 32 = 960 bytes.
  return std::uint64_t{shard.rows} * ((std::uint64_t{shard.columns} + 15) / 16) * 32;
}

}  // namespace

std::string tile_count_mismatch_message() {
  return "composed schedules have different tile counts";
}

Result<void> require_panel_storage(const Schedule& schedule,
                                   std::span<const rowwise::RowShardPlacement> shards,
                                   std::size_t live_from, std::size_t live_until) {
  // Checks against every allocation of the schedule.
  return require_panel_storage(schedule.allocations, shards, live_from, live_until);
}

Result<void> require_panel_storage(std::span<const Allocation> allocations,
                                   std::span<const rowwise::RowShardPlacement> shards,
                                   std::size_t live_from, std::size_t live_until) {
  std::vector<InputStorage> storage;
  storage.reserve(shards.size());
  // Each shard becomes one storage requirement: its tensor must have storage on its tile starting
  // at its address and spanning its whole panels. require_input_storage then checks all of them
  // against the lifetime window.
  for (const rowwise::RowShardPlacement& shard : shards) {
    storage.push_back({shard.tensor, shard.tile, shard.address, panel_bytes(shard)});
  }
  return require_input_storage(A16_ROW_SHARD, allocations, storage, live_from, live_until);
}

}  // namespace mirel::attention::detail
