// Per-step figures of an encoder layer: phases, transfers, commands and peak SRAM per tile.

#include <cstddef>
#include <cstdint>

#include "layer_steps.hpp"
#include "mirel/live_sram.hpp"

namespace mirel::layer_detail {

// Counts transfers and commands over every phase from `begin` to the schedule's current end, so a
// step must be counted right after its phases are appended: the range's end is the phase count at
// call time. Phases that are neither exchange nor compute add nothing to either count.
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

// Live SRAM is computed once, from the first step's begin to the last step's end, then each step
// keeps its highest per-tile figure. Only a strictly larger value replaces the peak, so a tie
// keeps the earlier phase and the lower tile. Empty `steps` returns before any work.
void measure_step_peaks(const Schedule& schedule, std::span<EncoderLayerStep> steps,
                        std::span<const std::size_t> live_before, std::size_t appended_from) {
  if (steps.empty()) return;
  const LiveSram live = live_sram(schedule, steps.front().phases.begin, steps.back().phases.end,
                                  live_before, appended_from);
  for (EncoderLayerStep& step : steps) {
    for (std::size_t phase = step.phases.begin; phase < step.phases.end; ++phase) {
      for (std::uint16_t tile = 0; tile < live.tile_count; ++tile) {
        const std::uint64_t bytes = live.at(phase, tile);
        if (bytes > step.peak_sram_bytes) {
          step.peak_sram_bytes = bytes;
          step.peak_tile = tile;
        }
      }
    }
  }
}

}  // namespace mirel::layer_detail
