#pragma once

// Views of a schedule for people: exchange slot timing recovered from lowered groups, a Chrome
// trace-event timeline and an SVG memory map of one tile.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mirel/lowering.hpp"
#include "mirel/schedule.hpp"

namespace mirel::view {

// Nominal duration of one kernel command on the timeline: the library has no kernel cost model,
// so compute commands are drawn with this fixed length, and each compute event says so.
inline constexpr std::uint64_t COMPUTE_COMMAND_CYCLES = 1000;

// One slot of a lowered exchange epoch: a run of groups that share no tile, in lowering order.
struct SlotTiming {
  std::size_t first_group = 0;
  std::size_t group_count = 0;
  // The slot's first cycle and the cycle at which its last group ends.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // Per group of the slot, the cycle at which it ends.
  std::vector<std::uint64_t> group_ends;
};

// The slots of an epoch. Groups arrive in slot order and, within a slot, in the order of their
// first transfer; a new slot starts where a group shares a tile with the current slot or comes
// earlier in transfer order than its predecessor.
std::vector<SlotTiming> epoch_slots(const Phase::Exchange& phase,
                                    const LoweredExchangeEpoch& epoch);

// The largest number of groups of the epoch that one tile sends or receives: a lower bound on
// the number of slots.
std::size_t largest_tile_degree(const LoweredExchangeEpoch& epoch);

// The tile with the most live SRAM (mirel/live_sram.hpp) in any phase; the lowest such tile on
// ties, 0 when the schedule has no storage.
std::uint16_t busiest_tile(const Schedule& schedule);

// A Chrome trace-event timeline: one track per tile of the schedule with its compute commands and
// exchange groups along the phases (in cycles), and a counter of its live SRAM bytes. `exchanges`
// are the schedule's lowered exchange phases.
std::string timeline_json(const Schedule& schedule,
                          std::span<const LoweredExchangePhase> exchanges);

// A named phase on the memory map's phase axis, such as the first phase of a layer's step.
struct PhaseMark {
  std::string name;
  std::size_t phase = 0;
};

// An SVG map of one tile's memory: address against phase, one rectangle per allocation of the
// tile, coloured by kind and labelled with its tensor. Address ticks fall on round (power of two)
// addresses; the exchange window and the interleaved region are shaded where they lie in the
// drawn range; `marks` label the phase axis. A tile without allocations is drawn empty.
std::string memory_svg(const Schedule& schedule, std::uint16_t tile,
                       std::span<const PhaseMark> marks = {});

}  // namespace mirel::view
