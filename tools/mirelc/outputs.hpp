#pragma once

// The files a compiling command writes for a lowered schedule.

#include <span>
#include <string>

#include "mirel/lowering.hpp"
#include "mirel/schedule.hpp"
#include "view/views.hpp"

namespace mirelc {

// Writes schedule.json, exchanges.json, programs.json, timeline.json and memory.svg (of the
// busiest tile, its phase axis labelled with `marks`) into `directory`, creating it when needed.
// Throws json::UsageError when a directory or file cannot be written.
void write_schedule_outputs(const std::string& directory, const mirel::Schedule& schedule,
                            std::span<const mirel::LoweredExchangePhase> exchanges,
                            std::span<const mirel::LoweredTileProgram> programs,
                            std::span<const mirel::view::PhaseMark> marks = {});

}  // namespace mirelc
