#pragma once

// The files a compiling command writes for a lowered schedule.

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mirel/image.hpp"
#include "mirel/lowering.hpp"
#include "mirel/schedule.hpp"
#include "mirelc/safe_write.hpp"
#include "view/views.hpp"

namespace mirelc {

struct OutputOptions {
  // Empty: nothing is written.
  std::string directory;
  // Also schedule.json, exchanges.json and programs.json.
  bool json = false;
  // Also timeline.json and memory.svg (of the busiest tile).
  bool views = false;
};

// Creates the output directory and checks it writable; nothing when no directory is given.
// Throws json::UsageError when it cannot be written.
std::optional<OutputSet> open_outputs(const OutputOptions& options);

// Writes program.mimg and summary.json, and the JSON files and views asked for, into the set and
// puts them in place together; `report` gets one line per file written. The memory map's phase
// axis is labelled with `marks`. Throws json::UsageError when a file cannot be written.
void write_schedule_outputs(OutputSet& set, const OutputOptions& options,
                            std::span<const mirel::ImageConfigEntry> configuration,
                            const mirel::Schedule& schedule,
                            std::span<const mirel::LoweredExchangePhase> exchanges,
                            std::span<const mirel::LoweredTileProgram> programs,
                            std::ostream& report,
                            std::span<const mirel::view::PhaseMark> marks = {});

}  // namespace mirelc
