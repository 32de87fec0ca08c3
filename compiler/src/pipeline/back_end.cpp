/*
 * Names the back-end stages for progress messages and debugging, and runs the whole back end on
 * one schedule. The four stages run in order: validation, memory verification, exchange lowering
 * and tile-program lowering. Each stage is wrapped by observer start and finish events, and the
 * run stops at the first stage that fails.
 */
#include "mirel/back_end.hpp"

#include <optional>
#include <utility>

#include "observed.hpp"

namespace mirel {

std::string to_string(BackEndStage stage) {
  switch (stage) {
    case BackEndStage::Validate:
      return "validating";
    case BackEndStage::Verify:
      return "verifying";
    case BackEndStage::LowerExchanges:
      return "lowering exchanges";
    case BackEndStage::LowerTilePrograms:
      return "lowering tile programs";
  }
  // Reached only for a value outside the four named stages.
  return "unknown stage";
}

std::string debug_string(BackEndStage stage) {
  switch (stage) {
    case BackEndStage::Validate:
      return "Validate";
    case BackEndStage::Verify:
      return "Verify";
    case BackEndStage::LowerExchanges:
      return "LowerExchanges";
    case BackEndStage::LowerTilePrograms:
      return "LowerTilePrograms";
  }
  return "Unknown";
}

using pipeline::observed;

Result<LoweredSchedule> run_back_end(const Schedule& schedule, const exchange::Topology& topology,
                                     const BackEndObserver& observer) {
  auto valid =
      observed(observer, BackEndStage::Validate, [&] { return validate_allocations(schedule); });
  if (!valid) return std::unexpected(std::move(valid.error()));
  // One index serves verification and both lowerings; building it belongs to verification.
  std::optional<AllocationIndex> index;
  auto memory = observed(observer, BackEndStage::Verify, [&] {
    index.emplace(schedule.allocations);
    return verify_memory_with_index(schedule, *index);
  });
  if (!memory) return std::unexpected(std::move(memory.error()));
  auto exchanges = observed(observer, BackEndStage::LowerExchanges,
                            [&] { return lower_exchanges_with_index(schedule, topology, *index); });
  if (!exchanges) return std::unexpected(std::move(exchanges.error()));
  auto programs = observed(observer, BackEndStage::LowerTilePrograms, [&] {
    return lower_tile_programs_from_exchanges(schedule, *exchanges, *index);
  });
  if (!programs) return std::unexpected(std::move(programs.error()));
  return LoweredSchedule{std::move(*memory), std::move(*exchanges), std::move(*programs)};
}

}  // namespace mirel
