#pragma once

// Allocation and schedule builders shared by the compiler tests.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mirel/schedule.hpp"

namespace mirel::test {

// Home storage of `tensor` on `tile`, resident unless given a live range.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from = 0, std::size_t live_until = LIVE_FOREVER);

// A view of `source`'s home storage, named `tensor`.
Allocation alias(std::size_t tensor, std::size_t source, std::uint16_t tile, std::uint32_t address,
                 std::uint32_t size, std::size_t live_from, std::size_t live_until);

// The staging buffer that receives `tensor` in exchange phase `phase`, live for that phase only
// unless given a live range.
Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                   std::uint32_t size, std::size_t phase);
Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                   std::uint32_t size, std::size_t phase, std::size_t live_from,
                   std::size_t live_until);

// An empty compute phase of operation `op`.
Phase compute_phase(std::size_t op);

// `tile_count` tiles, `compute_phases` empty compute phases and the allocations.
Schedule schedule_of(std::uint16_t tile_count, std::size_t compute_phases,
                     std::vector<Allocation> allocations);

}  // namespace mirel::test
