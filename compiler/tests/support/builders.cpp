/*
 * Builds Allocation values and minimal schedules for tests. Every public builder fills the same
 * seven Allocation fields through one private helper, and differs only in the AllocationKind it
 * passes and the live range it supplies. schedule_of adds empty, numbered compute phases, so a
 * test gets a schedule of a given size without planning anything.
 */
#include "builders.hpp"

#include <utility>

namespace mirel::test {

namespace {

Allocation allocation(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                      std::uint32_t size, std::size_t live_from, std::size_t live_until,
                      AllocationKind kind) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until, kind};
}

}  // namespace

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from, std::size_t live_until) {
  return allocation(tensor, tile, address, size, live_from, live_until, AllocationKind::home());
}

Allocation alias(std::size_t tensor, std::size_t source, std::uint16_t tile, std::uint32_t address,
                 std::uint32_t size, std::size_t live_from, std::size_t live_until) {
  return allocation(tensor, tile, address, size, live_from, live_until,
                    AllocationKind::home_alias(TensorId{source}));
}

Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                   std::uint32_t size, std::size_t phase) {
  // The short form is live in [phase, phase + 1): staging for phase 2 is live in phase 2 only.
  return staging(tensor, tile, address, size, phase, phase, phase + 1);
}

Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                   std::uint32_t size, std::size_t phase, std::size_t live_from,
                   std::size_t live_until) {
  return allocation(tensor, tile, address, size, live_from, live_until,
                    AllocationKind::exchange_staging(phase));
}

// The compute phase has no kernel commands.
Phase compute_phase(std::size_t op) { return Phase{Phase::Compute{OpId{op}, {}}}; }

Schedule schedule_of(std::uint16_t tile_count, std::size_t compute_phases,
                     std::vector<Allocation> allocations) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  for (std::size_t phase = 0; phase < compute_phases; ++phase) {
    // Phase i runs op i, so phase and op numbers match.
    schedule.phases.push_back(compute_phase(phase));
  }
  schedule.allocations = std::move(allocations);
  return schedule;
}

}  // namespace mirel::test
