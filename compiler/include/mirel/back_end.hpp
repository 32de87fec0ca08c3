#pragma once

// The back end of a finished schedule in one call: allocation validation, memory verification,
// exchange lowering and tile-program lowering, in that order, sharing one allocation index.
// Every caller that takes a schedule to the card goes through it, so the stages cannot drift
// apart or run in another order.

#include <functional>
#include <string>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/lowering.hpp"
#include "mirel/schedule.hpp"
#include "mirel/verify.hpp"

namespace mirel {

// The stages in the order they run.
enum class BackEndStage { Validate, Verify, LowerExchanges, LowerTilePrograms };

// "validating", "verifying", "lowering exchanges", "lowering tile programs".
std::string to_string(BackEndStage stage);
std::string debug_string(BackEndStage stage);

// What the back end tells its observer: a stage starts, or the stage that started last ends
// (successfully or not). The library keeps no clock; a caller that times stages reads its own.
struct BackEndEvent {
  BackEndStage stage = BackEndStage::Validate;
  bool finished = false;

  bool operator==(const BackEndEvent&) const = default;
};

using BackEndObserver = std::function<void(const BackEndEvent&)>;

// Everything the back end produces for one schedule.
struct LoweredSchedule {
  MemoryReport memory;
  std::vector<LoweredExchangePhase> exchanges;
  std::vector<LoweredTileProgram> programs;

  bool operator==(const LoweredSchedule&) const = default;
};

// Validates, verifies and lowers the schedule on the topology. The first failing stage's error is
// returned as it is; the observer, when set, sees each stage that runs start and finish.
Result<LoweredSchedule> run_back_end(const Schedule& schedule, const exchange::Topology& topology,
                                     const BackEndObserver& observer = {});

}  // namespace mirel
