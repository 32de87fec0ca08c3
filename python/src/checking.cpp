// Checking and lowering from Python: allocation validation, memory verification, the two
// lowerings and the back end that runs them all. Every call runs with the interpreter lock
// released; lowered results are held by C++ and read as NumPy arrays.

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "lowered.hpp"
#include "mirel/back_end.hpp"
#include "mirel/layer.hpp"
#include "mirel/lowering.hpp"
#include "mirel/verify.hpp"
#include "planning.hpp"

namespace mirel::python {

// Built on first use and shared by every lowering call; C++ runs the initialisation of a
// function-local static only once, even across threads.
const exchange::Topology& vantor() {
  static const exchange::Topology topology = exchange::Topology::vantor();
  return topology;
}

namespace {

// Holds the lowered schedule in a shared_ptr so that each property can return arrays or wrappers
// that share ownership of it.
struct BackEndResult {
  std::shared_ptr<const LoweredSchedule> lowered;
};

std::uint64_t estimated_cycles(const ExchangePhases& phases) {
  std::uint64_t cycles = 0;
  for (const auto& phase : phases) cycles += phase.cost.estimated_cycles;
  return cycles;
}

std::size_t step_count(const TilePrograms& programs) {
  std::size_t steps = 0;
  for (const auto& program : programs) steps += program.steps.size();
  return steps;
}

// Runs `work(schedule)` with the interpreter lock released and the schedule's lock shared.
template <typename Work>
auto reading(const ScheduleHandle& handle, Work&& work) {
  py::gil_scoped_release release;
  const std::shared_lock lock(handle.lock);
  return work(handle.schedule);
}

py::array exchange_program(const LoweredExchanges& self, const py::handle& phase_value,
                           const py::handle& tile_value) {
  const auto phase = checked_int<std::size_t>(phase_value, "phase");
  const auto tile = checked_int<std::uint16_t>(tile_value, "tile");
  const ExchangePhases& phases = *self.phases;
  // lower_bound needs phases sorted by schedule position; with lowered phases at positions 1 and
  // 4, asking for 2 finds 4, which does not match and raises ValueError.
  const auto found =
      std::lower_bound(phases.begin(), phases.end(), phase,
                       [](const LoweredExchangePhase& lowered, std::size_t position) {
                         return lowered.phase < position;
                       });
  if (found == phases.end() || found->phase != phase) {
    throw py::value_error("phase " + std::to_string(phase) + " is not an exchange phase");
  }
  const auto words = py::dtype::of<std::uint32_t>();
  if (!found->epochs.empty()) {
    // Only the first epoch's rows are searched for the tile.
    const auto& rows = found->epochs.front().tile_rows;
    if (const auto row = rows.find(tile); row != rows.end()) {
      // Passing self.phases as the owner keeps every lowered phase alive while the view exists.
      return read_only_view(words, row->second.size(), sizeof(std::uint32_t), row->second.data(),
                            self.phases);
    }
  }
  // The inactive row needs no owner, so a null owner is passed.
  return read_only_view(words, INACTIVE_EXCHANGE_ROW.size(), sizeof(std::uint32_t),
                        INACTIVE_EXCHANGE_ROW.data(), nullptr);
}

void bind_lowered(py::module_& module) {
  py::class_<LoweredExchanges>(module, "LoweredExchanges",
                               "The exchange phases of a schedule, lowered on the vantor card.")
      .def_property_readonly(
          "phase_count", [](const LoweredExchanges& self) { return self.phases->size(); },
          "Lowered exchange phases.")
      .def_property_readonly(
          "estimated_cycles",
          [](const LoweredExchanges& self) { return estimated_cycles(*self.phases); },
          "The phases' estimated exchange cycles, summed.")
      .def(
          "costs", [](const LoweredExchanges& self) { return exchange_costs_array(*self.phases); },
          "One row per exchange phase: its position, launches, estimated cycles, payload words "
          "and send groups.")
      .def(
          "groups",
          [](const LoweredExchanges& self) { return exchange_groups_array(*self.phases); },
          "Every send group in lowering order.")
      .def("program", &exchange_program, py::arg("phase"), py::arg("tile"),
           "The exchange program (instruction words) of `tile` in the exchange phase at schedule "
           "position `phase`: a read-only view, or the inactive row when the tile takes no "
           "part.");
  py::class_<LoweredPrograms>(module, "TilePrograms", "One step program per tile.")
      .def_property_readonly(
          "tile_count", [](const LoweredPrograms& self) { return self.programs->size(); },
          "Programs (one per tile).")
      .def_property_readonly(
          "step_count", [](const LoweredPrograms& self) { return step_count(*self.programs); },
          "Steps of every program.")
      .def(
          "steps", [](const LoweredPrograms& self) { return program_steps_array(*self.programs); },
          "Every program's steps, tile by tile in execution order (kind: 0 Exchange, 1 Compute, "
          "2 IdleCompute; op, epoch and output are NONE where the kind has none).");
  py::class_<BackEndResult>(module, "LoweredSchedule",
                            "Everything the back end produces for one schedule.")
      .def_property_readonly(
          "memory",
          [](const BackEndResult& self) {
            // The shared_ptr aliasing constructor points at the memory member but shares ownership
            // of the whole lowered schedule.
            return tile_memory_array({self.lowered, &self.lowered->memory});
          },
          "The memory verifier's report, one row per tile (a read-only view).")
      .def_property_readonly(
          "exchanges",
          [](const BackEndResult& self) {
            return LoweredExchanges{{self.lowered, &self.lowered->exchanges}};
          },
          "The lowered exchange phases.")
      .def_property_readonly(
          "programs",
          [](const BackEndResult& self) {
            return LoweredPrograms{{self.lowered, &self.lowered->programs}};
          },
          "The tile programs.");
}

// Calls a Python observer with the interpreter lock held.
BackEndObserver observer_calling(const py::object& observer) {
  // None gives an empty observer, so no callback is made.
  if (observer.is_none()) return {};
  // The callback captures observer by reference, so it may only be used while the caller's
  // observer is alive, as it is during run_back_end.
  return [&observer](const BackEndEvent& event) {
    // The back end runs inside reading with the interpreter lock released, so the lock must be
    // taken back before Python is called.
    const py::gil_scoped_acquire acquire;
    observer(to_string(event.stage), event.finished);
  };
}

void bind_calls(py::module_& module) {
  module.def(
      "validate",
      [](const SharedSchedule& schedule) {
        // Takes the schedule lock shared, so validation can run alongside other reads but not
        // during an append.
        reading(*schedule, [](const Schedule& s) { unwrap(validate_allocations(s)); });
      },
      py::arg("schedule"),
      "Checks the schedule's storage rules; raises CompileError (Memory) on the first "
      "violation.");
  module.def(
      "validate",
      [](EncoderLayerConfig config) {
        // Only a config is read, so the interpreter lock is released and no schedule lock is
        // needed.
        py::gil_scoped_release release;
        unwrap(validate(config));
      },
      py::arg("config"), "Checks a layer configuration; raises CompileError when it is invalid.");
  module.def(
      "verify_memory",
      [](const SharedSchedule& schedule) {
        // The report moves into a shared_ptr that becomes the view's owner.
        return tile_memory_array(std::make_shared<const MemoryReport>(
            reading(*schedule, [](const Schedule& s) { return unwrap(verify_memory(s)); })));
      },
      py::arg("schedule"),
      "Replays every read and write of the schedule on a shadow of each tile's SRAM; returns "
      "one row per tile (bytes read, written, peak live bytes; a read-only view).");
  module.def(
      "lower_exchanges",
      [](const SharedSchedule& schedule) {
        return LoweredExchanges{std::make_shared<const ExchangePhases>(reading(
            *schedule, [](const Schedule& s) { return unwrap(lower_exchanges(s, vantor())); }))};
      },
      py::arg("schedule"), "Lowers every exchange phase on the vantor card.");
  module.def(
      "lower_tile_programs",
      [](const SharedSchedule& schedule) {
        return LoweredPrograms{
            std::make_shared<const TilePrograms>(reading(*schedule, [](const Schedule& s) {
              return unwrap(lower_tile_programs(s, vantor()));
            }))};
      },
      py::arg("schedule"), "Lowers one step program per tile on the vantor card.");
  module.def(
      "run_back_end",
      [](const SharedSchedule& schedule, const py::object& observer) {
        // Built while the interpreter lock is still held, because it inspects the Python observer.
        const BackEndObserver callback = observer_calling(observer);
        return BackEndResult{
            std::make_shared<const LoweredSchedule>(reading(*schedule, [&](const Schedule& s) {
              return unwrap(run_back_end(s, vantor(), callback));
            }))};
      },
      py::arg("schedule"), py::arg("observer") = py::none(),
      "Validates, verifies and lowers the schedule on the vantor card with one allocation "
      "index; `observer(stage, finished)` is called as each stage starts and ends.");
}

}  // namespace

// The classes are registered before the functions that return them, so those functions' signatures
// name the Python classes.
void bind_checking(py::module_& module) {
  bind_lowered(module);
  bind_calls(module);
}

}  // namespace mirel::python
