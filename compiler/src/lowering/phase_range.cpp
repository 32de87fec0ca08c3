/*
 * Accepts a phase range only when it lies within the schedule's phases, otherwise returns a graph
 * error naming both ends and the phase count.
 */
#include "mirel/lowering.hpp"
#include "mirel/text.hpp"

namespace mirel {

Result<void> require_phase_range(const Schedule& schedule, PhaseRange range) {
  // An empty range (begin equal to end) passes, even when both equal the phase count.
  if (range.begin <= range.end && range.end <= schedule.phases.size()) return {};
  return graph_error(text::concat("phases ", range.begin, "..", range.end,
                                  " do not lie within the schedule's ", schedule.phases.size(),
                                  " phases"));
}

}  // namespace mirel
