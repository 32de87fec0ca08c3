#pragma once

// Live SRAM per tile and phase: the one measure of how much of a tile's memory a schedule holds
// at a time. It counts the bytes of every allocation that takes storage of its own (home storage
// and exchange staging buffers) on its tile in each phase it is live; a view (HomeAlias) lies in
// storage counted already, and an empty allocation holds nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mirel/schedule.hpp"

namespace mirel {

// Whether the allocation takes SRAM bytes of its own while it is live.
bool takes_own_sram(const Allocation& allocation);

// Live bytes per tile over a range of phases.
struct LiveSram {
  // The phases [first_phase, first_phase + phase_count) and the tiles 0 to tile_count - 1.
  std::size_t first_phase = 0;
  std::size_t phase_count = 0;
  std::uint16_t tile_count = 0;
  // Phase-major: bytes[(phase - first_phase) * tile_count + tile].
  std::vector<std::uint64_t> bytes;

  // The live bytes of `tile` in `phase`, both inside the range.
  std::uint64_t at(std::size_t phase, std::uint16_t tile) const {
    return bytes[(phase - first_phase) * tile_count + tile];
  }

  bool operator==(const LiveSram&) const = default;
};

// The live SRAM of the schedule's tiles in each of its phases. Allocations on tiles outside the
// schedule are not counted.
LiveSram live_sram(const Schedule& schedule);

// As above over the phases [first_phase, end_phase), reading only the allocations at the
// positions `candidates` (those below `appended_from`) and every allocation from position
// `appended_from` on. For a caller that knows no other allocation is live in those phases, such
// as one that appended the later allocations to a schedule whose live storage it indexed: it
// saves reading the rest of a long schedule.
LiveSram live_sram(const Schedule& schedule, std::size_t first_phase, std::size_t end_phase,
                   std::span<const std::size_t> candidates, std::size_t appended_from);

}  // namespace mirel
