// Self-checks of the row-wise operations.

#include <cstdint>
#include <optional>
#include <vector>

#include "catalogue.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/lowering.hpp"
#include "mirel/memory.hpp"
#include "mirel/rowwise/row_shards.hpp"

namespace mirel::check {
namespace {

using rowwise::RowShardPlacement;

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from, std::size_t live_until) {
  return Allocation{TensorId{tensor},      tile, address, size, live_from, live_until,
                    AllocationKind::home()};
}

// A schedule of `tile_count` tiles with one compute phase (no commands) and the allocations.
Schedule one_compute_phase(std::uint16_t tile_count, std::vector<Allocation> allocations) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  schedule.phases.push_back(Phase{Phase::Compute{OpId{0}, {}}});
  schedule.allocations = std::move(allocations);
  return schedule;
}

// The schedule keeps the storage rules and lowers onto the card.
void validates_and_lowers(const Schedule& schedule) {
  CHECK_OK(validate_allocations(schedule));
  const auto topology = exchange::Topology::vantor();
  const auto exchanges = CHECK_OK(lower_exchanges(schedule, topology));
  CHECK_EQ(exchanges.size(), static_cast<std::size_t>(std::ranges::count_if(
                                 schedule.phases, [](const Phase& p) { return p.is_exchange(); })));
  const auto programs = CHECK_OK(lower_tile_programs(schedule, topology));
  CHECK_EQ(programs.size(), std::size_t{schedule.tile_count});
}

MIREL_CHECK(resident_tensors_cover_the_full_execution_lifetime) {
  Schedule schedule = one_compute_phase(1, {home(4, 0, 0x80000, 128, 1, 2)});
  CHECK_OK(rowwise::make_tensors_resident(schedule, {TensorId{4}}));
  CHECK_EQ(schedule.allocations.size(), std::size_t{1});
  CHECK_EQ(schedule.allocations[0], home(4, 0, 0x80000, 128, 0, LIVE_FOREVER));
  // Work appended later finds the bytes taken, from the first phase to any later one.
  const MemoryArena arena = MemoryArena::low(0x80000, 0x80100);
  for (const std::size_t from : {std::size_t{0}, std::size_t{2}, std::size_t{1000}}) {
    const std::uint32_t address = CHECK_OK(find_free_region_in_arenas(
        schedule.allocations, 0, 128, from, LIVE_FOREVER, std::span(&arena, 1), 8));
    CHECK_EQ(address, 0x80080u);
  }
  validates_and_lowers(schedule);
}

MIREL_CHECK(row_shard_choice_accounts_for_simultaneously_live_copies) {
  Schedule schedule;
  schedule.tile_count = 2;
  const std::vector<MemoryArena> arenas = {MemoryArena::low(4096, 4480)};
  // Two copies of two 6-row shards fill the 384-byte arena of both tiles.
  CHECK_EQ(rowwise::choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 2, arenas),
           std::optional<std::uint16_t>(6));
  // One copy of the whole matrix fits a single tile.
  CHECK_EQ(rowwise::choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 1, arenas),
           std::optional<std::uint16_t>(12));
  // Three copies fit neither one 12-row shard nor two 6-row shards, and three shards need
  // more tiles than there are.
  CHECK_EQ(rowwise::choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 3, arenas),
           std::nullopt);
  // Storage live after the schedule's end counts against every copy.
  schedule.allocations.push_back(home(0, 1, 4096, 8, 0, LIVE_FOREVER));
  CHECK_EQ(rowwise::choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 2, arenas),
           std::nullopt);
  // Storage that ended does not.
  schedule.allocations.back().live_until = 1;
  CHECK_EQ(rowwise::choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 2, arenas),
           std::optional<std::uint16_t>(6));
}

}  // namespace

Catalogue rowwise_checks() {
  return {
      MIREL_CHECK_ENTRY("rowwise::tests::", resident_tensors_cover_the_full_execution_lifetime),
      MIREL_CHECK_ENTRY("rowwise::tests::",
                        row_shard_choice_accounts_for_simultaneously_live_copies),
  };
}

}  // namespace mirel::check
