#pragma once

// Shared by the fuzz targets: decoding bytes into values, and the promises every successful plan
// keeps. A target aborts only on a broken promise, so that libFuzzer records the input; errors
// returned as values are the library working as intended.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "mirel/exchange/topology.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/lowering.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"
#include "mirel/verify.hpp"

namespace mirel::fuzz {

// Reports a broken promise and stops.
[[noreturn]] inline void broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "broken promise: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool condition, std::string_view what, std::string_view detail = {}) {
  if (!condition) broken(what, detail);
}

// One of `values`, chosen by the input.
template <typename T>
T pick(FuzzedDataProvider& input, std::initializer_list<T> values) {
  return *(values.begin() + input.ConsumeIntegralInRange<std::size_t>(0, values.size() - 1));
}

// Mostly a value from `interesting`, sometimes any value of the type.
template <typename T>
T interesting_or_any(FuzzedDataProvider& input, std::initializer_list<T> interesting) {
  if (input.ConsumeIntegralInRange<int>(0, 7) == 0) return input.ConsumeIntegral<T>();
  return pick(input, interesting);
}

// The card every lowering promise is made for.
inline const exchange::Topology& vantor() {
  static const exchange::Topology topology = exchange::Topology::vantor();
  return topology;
}

// A successful plan keeps the storage rules, passes memory verification and lowers onto the card
// (when its tiles fit it); every lowered tile program ends on its phase's horizon.
inline void require_sound_schedule(const Schedule& schedule, std::string_view planner) {
  if (auto valid = validate_allocations(schedule); !valid) {
    broken(std::string(planner) + " plan fails allocation validation", debug_string(valid.error()));
  }
  // A tensor written in phase p holds its bytes at least through p: every command's output has
  // home storage on its tile that is live during the command's phase. Scratch that a planner
  // reserves in interleaved memory by its own sizing may instead be named by an empty span at
  // that phase.
  const AllocationIndex index(schedule.allocations);
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* compute = schedule.phases[p].compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      bool live = false;
      for (const Allocation& a : index.at(command.output, command.tile)) {
        const bool reserved_scratch =
            a.live_from == p && a.live_until == p && a.address >= MIREL21_INTERLEAVED_MEMORY_BASE &&
            std::uint64_t{a.address} + a.size <= MIREL21_INTERLEAVED_MEMORY_LIMIT;
        live = live || (a.kind.has_home_address() &&
                        ((a.live_from <= p && p < a.live_until) || reserved_scratch));
      }
      require(live, std::string(planner) + " plan writes a tensor outside its live storage",
              "phase " + std::to_string(p) + ", tensor " + std::to_string(command.output.value) +
                  ", tile " + std::to_string(command.tile));
    }
  }
  // Every read finds the data it expects.
  if (auto verified = verify_memory(schedule); !verified) {
    broken(std::string(planner) + " plan fails memory verification",
           debug_string(verified.error()));
  }
  if (schedule.tile_count > vantor().tile_count()) return;
  const auto exchanges = lower_exchanges(schedule, vantor());
  if (!exchanges) {
    broken(std::string(planner) + " plan fails exchange lowering", debug_string(exchanges.error()));
  }
  for (const LoweredExchangePhase& phase : *exchanges) {
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      for (const auto& [tile, words] : epoch.tile_rows) {
        const auto cycles = exchange::plan_event_cycles(words);
        require(cycles && *cycles == epoch.cost.estimated_cycles,
                "a lowered tile program does not end on its phase horizon");
      }
    }
  }
  const auto programs = lower_tile_programs(schedule, vantor());
  if (!programs) {
    broken(std::string(planner) + " plan fails tile-program lowering",
           debug_string(programs.error()));
  }
  require(programs->size() == schedule.tile_count, "one tile program per tile");
}

}  // namespace mirel::fuzz
