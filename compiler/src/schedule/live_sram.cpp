#include "mirel/live_sram.hpp"

#include <algorithm>

namespace mirel {

bool takes_own_sram(const Allocation& allocation) {
  return !allocation.kind.is_home_alias() && !allocation.is_empty();
}

LiveSram live_sram(const Schedule& schedule) {
  return live_sram(schedule, 0, schedule.phases.size(), {}, 0);
}

LiveSram live_sram(const Schedule& schedule, std::size_t first_phase, std::size_t end_phase,
                   std::span<const std::size_t> candidates, std::size_t appended_from) {
  LiveSram live;
  live.first_phase = first_phase;
  live.phase_count = end_phase > first_phase ? end_phase - first_phase : 0;
  live.tile_count = schedule.tile_count;
  const std::size_t tiles = live.tile_count;
  // A size enters at the first live phase and leaves after the last; running sums along the
  // phases then give the live bytes. The arithmetic is modulo 2^64: a phase's difference may
  // wrap below zero, but every running sum is a true byte count, which fits.
  live.bytes.assign((live.phase_count + 1) * tiles, 0);
  const auto add = [&](const Allocation& allocation) {
    if (!takes_own_sram(allocation) || allocation.tile >= tiles) return;
    const std::size_t from = std::max(allocation.live_from, first_phase);
    const std::size_t until = std::min(allocation.live_until, end_phase);
    if (from >= until) return;
    live.bytes[(from - first_phase) * tiles + allocation.tile] += allocation.size;
    live.bytes[(until - first_phase) * tiles + allocation.tile] -= allocation.size;
  };
  const std::span<const Allocation> allocations = schedule.allocations;
  const std::size_t appended = std::min(appended_from, allocations.size());
  for (const std::size_t position : candidates) {
    if (position < appended) add(allocations[position]);
  }
  for (const Allocation& allocation : allocations.subspan(appended)) add(allocation);
  for (std::size_t row = 1; row < live.phase_count; ++row) {
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      live.bytes[row * tiles + tile] += live.bytes[(row - 1) * tiles + tile];
    }
  }
  live.bytes.resize(live.phase_count * tiles);
  return live;
}

}  // namespace mirel
