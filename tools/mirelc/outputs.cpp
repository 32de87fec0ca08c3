/*
 * Opens a compiling command's output directory and writes a lowered schedule's files into it.
 * open_outputs comes first and gives the OutputSet. write_schedule_outputs then writes the image
 * files, adds the JSON dumps and views when asked, and commits the set in one step.
 */
#include "mirelc/outputs.hpp"

#include <ostream>

#include "json/codec.hpp"
#include "json/errors.hpp"
#include "json/lowered.hpp"
#include "mirelc/image_output.hpp"
#include "view/views.hpp"

namespace mirelc {

std::optional<OutputSet> open_outputs(const OutputOptions& options) {
  // No directory means no set, so callers skip writing altogether.
  if (options.directory.empty()) return std::nullopt;
  // The member list matches a model image's, so either command clears what the other left under
  // these names.
  return std::optional<OutputSet>(
      std::in_place, options.directory,
      std::vector<std::string>{"program.mimg", "summary.json", "schedule.json", "exchanges.json",
                               "programs.json", "timeline.json", "memory.svg"});
}

void write_schedule_outputs(OutputSet& set, const OutputOptions& options,
                            std::span<const mirel::ImageConfigEntry> configuration,
                            const mirel::Schedule& schedule,
                            std::span<const mirel::LoweredExchangePhase> exchanges,
                            std::span<const mirel::LoweredTileProgram> programs,
                            std::ostream& report, std::span<const mirel::view::PhaseMark> marks) {
  write_image_outputs(set, configuration, schedule, exchanges, programs);
  if (options.json) {
    set.add("schedule.json").write(mirel::json::to_json(schedule));
    set.add("exchanges.json").write(mirel::json::to_json(exchanges));
    set.add("programs.json").write(mirel::json::to_json(programs));
  }
  if (options.views) {
    set.add("timeline.json").write(mirel::view::timeline_json(schedule, exchanges));
    set.add("memory.svg")
        .write(mirel::view::memory_svg(schedule, mirel::view::busiest_tile(schedule), marks));
  }
  // Members not written this time are removed by the commit: a run without views deletes an
  // earlier memory.svg.
  set.commit(report);
}

}  // namespace mirelc
