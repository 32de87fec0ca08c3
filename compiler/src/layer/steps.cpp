// Per-step figures of an encoder layer: phases, transfers, commands and peak SRAM per tile.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "layer_steps.hpp"

namespace mirel::layer_detail {

EncoderLayerStep count_step(const Schedule& schedule, std::string name, std::size_t begin) {
  EncoderLayerStep step;
  step.name = std::move(name);
  step.phases = PhaseRange{begin, schedule.phases.size()};
  for (std::size_t index = begin; index < schedule.phases.size(); ++index) {
    const Phase& phase = schedule.phases[index];
    if (const auto* exchange = phase.exchange()) step.transfers += exchange->transfers.size();
    if (const auto* compute = phase.compute()) step.commands += compute->commands.size();
  }
  return step;
}

void measure_step_peaks(const Schedule& schedule, std::span<EncoderLayerStep> steps,
                        std::span<const std::size_t> live_before, std::size_t appended_from) {
  if (steps.empty()) return;
  const std::size_t first = steps.front().phases.begin;
  const std::size_t last = steps.back().phases.end;
  const std::size_t tiles = schedule.tile_count;
  if (last <= first || tiles == 0) return;
  const std::size_t span = last - first;
  // Live bytes per (phase, tile) as differences along the phases, then running sums.
  std::vector<std::int64_t> live((span + 1) * tiles, 0);
  const auto add = [&](const Allocation& allocation) {
    if (allocation.kind.is_home_alias() || allocation.is_empty()) return;
    if (allocation.tile >= tiles) return;
    const std::size_t from = std::max(allocation.live_from, first);
    const std::size_t until = std::min(allocation.live_until, last);
    if (from >= until) return;
    const auto size = static_cast<std::int64_t>(allocation.size);
    live[(from - first) * tiles + allocation.tile] += size;
    live[(until - first) * tiles + allocation.tile] -= size;
  };
  const std::span<const Allocation> allocations = schedule.allocations;
  for (const std::size_t position : live_before) add(allocations[position]);
  for (const Allocation& allocation : allocations.subspan(appended_from)) add(allocation);
  for (std::size_t phase = 1; phase < span; ++phase) {
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      live[phase * tiles + tile] += live[(phase - 1) * tiles + tile];
    }
  }
  for (EncoderLayerStep& step : steps) {
    for (std::size_t phase = step.phases.begin; phase < step.phases.end; ++phase) {
      const std::int64_t* row = live.data() + (phase - first) * tiles;
      for (std::size_t tile = 0; tile < tiles; ++tile) {
        const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(row[tile], 0));
        if (bytes > step.peak_sram_bytes) {
          step.peak_sram_bytes = bytes;
          step.peak_tile = static_cast<std::uint16_t>(tile);
        }
      }
    }
  }
}

}  // namespace mirel::layer_detail
