#pragma once

// Per-step figures of an encoder layer.

#include <cstddef>
#include <span>
#include <string>

#include "mirel/layer.hpp"

namespace mirel::layer_detail {

// The step named `name` made of the phases from `begin` to the schedule's end, with its
// transfer and command counts; no peak yet.
EncoderLayerStep count_step(const Schedule& schedule, std::string name, std::size_t begin);

// Sets every step's peak: the most live SRAM (mirel/live_sram.hpp) of one tile in one of its
// phases, and the first tile (in phase, then tile order) to reach it. The steps are consecutive
// and appended the allocations from position `appended_from` on; of the allocations before, only
// those at the positions `live_before` (those live after the first step's first phase when it
// began) can be live during the steps.
void measure_step_peaks(const Schedule& schedule, std::span<EncoderLayerStep> steps,
                        std::span<const std::size_t> live_before, std::size_t appended_from);

}  // namespace mirel::layer_detail
