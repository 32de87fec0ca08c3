/*
 * Runs a schedule through allocation validation, memory verification, exchange lowering and tile
 * program lowering, in that order, and stops at the first stage that fails. Both lowerings target
 * one shared topology. Each failure becomes a gtest failure carrying the stage's name and the
 * error's debug text.
 */
#include "sound.hpp"

#include <algorithm>
#include <cstddef>

#include "mirel/exchange/topology.hpp"
#include "mirel/lowering.hpp"
#include "mirel/verify.hpp"

namespace mirel::test {

namespace {

::testing::AssertionResult failed(const char* stage, const CompileError& error) {
  return ::testing::AssertionFailure() << stage << " failed: " << debug_string(error);
}

// Built on the first call and reused by every later check. A function-local static is initialized
// only once, and safely across threads.
const exchange::Topology& vantor() {
  static const exchange::Topology topology = exchange::Topology::vantor();
  return topology;
}

}  // namespace

::testing::AssertionResult is_sound(const Schedule& schedule) {
  if (auto valid = validate_allocations(schedule); !valid) {
    return failed("allocation validation", valid.error());
  }
  if (auto verified = verify_memory(schedule); !verified) {
    return failed("memory verification", verified.error());
  }
  const auto exchanges = lower_exchanges(schedule, vantor());
  if (!exchanges) return failed("exchange lowering", exchanges.error());
  // Only exchange phases are counted. The lowering must yield exactly one entry for each of them,
  // while compute phases add nothing.
  const auto exchange_phases = static_cast<std::size_t>(std::ranges::count_if(
      schedule.phases, [](const Phase& phase) { return phase.is_exchange(); }));
  if (exchanges->size() != exchange_phases) {
    return ::testing::AssertionFailure()
           << "exchange lowering gave " << exchanges->size() << " phases for " << exchange_phases;
  }
  const auto programs = lower_tile_programs(schedule, vantor());
  if (!programs) return failed("tile program lowering", programs.error());
  if (programs->size() != schedule.tile_count) {
    return ::testing::AssertionFailure() << "tile program lowering gave " << programs->size()
                                         << " programs for " << schedule.tile_count << " tiles";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace mirel::test
