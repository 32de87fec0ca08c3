/*
 * Checks one exchange phase before it is scheduled. Each transfer must carry bytes between two
 * different tiles, and each tensor may reach a given destination tile at most once. Transfers that
 * already carry a staging address must be word-aligned and must not overlap other staged ranges on
 * the same tile.
 */
#include <algorithm>
#include <tuple>
#include <vector>

#include "mirel/checked.hpp"
#include "mirel/compile.hpp"
#include "mirel/tensor_tile_table.hpp"

namespace mirel {

namespace {

struct StagingRange {
  std::uint16_t tile;
  std::uint32_t start;
  std::uint32_t end;
  // Ordering by tile, then start, then end groups each tile's ranges in address order for the
  // sweep below.
  auto operator<=>(const StagingRange&) const = default;
};

}  // namespace

Result<void> validate_transfers(std::span<const Transfer> transfers) {
  std::vector<StagingRange> ranges;
  // Flat, so that checking a phase of many transfers allocates once.
  TensorTileTable<> targets;
  targets.reserve(transfers.size());
  for (const Transfer& transfer : transfers) {
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return graph_error("invalid exchange transfer");
    }
    if (transfer.staging_address) {
      const std::uint32_t address = *transfer.staging_address;
      if (address % 4 != 0) return graph_error("exchange staging address is not word aligned");
      const auto end = checked_add(address, transfer.bytes);
      if (!end) return memory_error("exchange staging address overflow");
      ranges.push_back({transfer.destination_tile, address, *end});
    }
    if (!targets.try_emplace(TensorTile{transfer.tensor, transfer.destination_tile}).second) {
      return graph_error("multiple sends target one tensor region in an epoch");
    }
  }
  std::ranges::sort(ranges);
  // Every range is non-empty and sorted by start, so any overlap on a tile also appears between
  // two neighbours, and comparing adjacent entries is enough.
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].tile == ranges[i - 1].tile && ranges[i].start < ranges[i - 1].end) {
      return memory_error("direct exchange staging regions overlap on one tile");
    }
  }
  return {};
}

}  // namespace mirel
