// Checks shared by the attention composition operations.

#include "composed_support.hpp"

#include <cstdint>
#include <vector>

#include "mirel/tensor_tile_table.hpp"
#include "mirel/text.hpp"

namespace mirel::attention::detail {
namespace {

std::string panel_storage_message(const rowwise::RowShardPlacement& shard, std::uint64_t bytes) {
  return text::concat("row shard of tensor ", shard.tensor.value, " on tile ", shard.tile,
                      " has no live storage for its ", bytes, " bytes of A16 panels at 0x",
                      text::hex(shard.address));
}

// Whole 16-column panels of the shard, 32 bytes per row each.
std::uint64_t panel_bytes(const rowwise::RowShardPlacement& shard) {
  return std::uint64_t{shard.rows} * ((std::uint64_t{shard.columns} + 15) / 16) * 32;
}

}  // namespace

std::string tile_count_mismatch_message() {
  return "composed schedules have different tile counts";
}

Result<void> require_panel_storage(const Schedule& schedule,
                                   std::span<const rowwise::RowShardPlacement> shards,
                                   std::size_t live_from, std::size_t live_until) {
  return require_panel_storage(schedule.allocations, shards, live_from, live_until);
}

Result<void> require_panel_storage(std::span<const Allocation> allocations,
                                   std::span<const rowwise::RowShardPlacement> shards,
                                   std::size_t live_from, std::size_t live_until) {
  if (shards.empty()) return {};
  // The shards of each (tensor, tile), then one pass over the allocations.
  TensorTileTable<std::vector<std::size_t>> by_location;
  by_location.reserve(shards.size());
  for (std::size_t index = 0; index < shards.size(); ++index) {
    by_location.try_emplace(TensorTile{shards[index].tensor, shards[index].tile})
        .first->push_back(index);
  }
  std::vector<bool> stored(shards.size(), false);
  for (const Allocation& allocation : allocations) {
    if (!allocation.kind.has_home_address() || allocation.live_from > live_from ||
        allocation.live_until < live_until) {
      continue;
    }
    const std::vector<std::size_t>* found =
        by_location.find(TensorTile{allocation.tensor, allocation.tile});
    if (found == nullptr) continue;
    const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
    for (const std::size_t index : *found) {
      const auto& shard = shards[index];
      if (allocation.address <= shard.address && shard.address + panel_bytes(shard) <= end) {
        stored[index] = true;
      }
    }
  }
  for (std::size_t index = 0; index < shards.size(); ++index) {
    if (!stored[index]) {
      return graph_error(panel_storage_message(shards[index], panel_bytes(shards[index])));
    }
  }
  return {};
}

}  // namespace mirel::attention::detail
