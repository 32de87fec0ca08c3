#pragma once

// The sample exchange schedule shared by the lowering checks and tests: one exchange phase
// holding the given transfers, a home for every sent piece on its source tile and a staging
// buffer for every piece received without its own staging address.

#include <utility>
#include <vector>

#include "mirel/lowering.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tensor_tile_table.hpp"

namespace mirel::lowering {

inline constexpr std::uint32_t SAMPLE_HOME_ADDRESS = 0x62000;
inline constexpr std::uint32_t SAMPLE_STAGING_ADDRESS = 0x52000;

inline Schedule sample_exchange_schedule(std::vector<Transfer> transfers) {
  Schedule schedule;
  schedule.tile_count = 16;
  TensorTileTable<> homes;
  TensorTileTable<> stagings;
  for (const Transfer& transfer : transfers) {
    if (homes.try_emplace(TensorTile{transfer.tensor, transfer.source_tile}).second) {
      schedule.allocations.push_back(Allocation{transfer.tensor, transfer.source_tile,
                                                SAMPLE_HOME_ADDRESS, transfer.bytes, 0, 1,
                                                AllocationKind::home()});
    }
  }
  for (const Transfer& transfer : transfers) {
    if (transfer.staging_address) continue;
    if (stagings.try_emplace(TensorTile{transfer.tensor, transfer.destination_tile}).second) {
      schedule.allocations.push_back(Allocation{transfer.tensor, transfer.destination_tile,
                                                SAMPLE_STAGING_ADDRESS, transfer.bytes, 0, 1,
                                                AllocationKind::exchange_staging(0)});
    }
  }
  schedule.phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
  return schedule;
}

}  // namespace mirel::lowering
