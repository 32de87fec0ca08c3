// Planning from Python: schedules held by C++, encoder layers planned or appended, the compile
// driver's encoder example. Planning runs with the interpreter lock released.

#include "planning.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "arrays.hpp"
#include "bindings.hpp"
#include "mirel/compile.hpp"
#include "mirel/encoder.hpp"
#include "mirel/layer.hpp"

namespace mirel::python {

// The interpreter lock is released only while waiting. The shared lock is built inside the return
// expression, before `release` is destroyed, so the caller gets back both the interpreter lock and
// a held shared lock.
std::shared_lock<std::shared_mutex> read_lock(const ScheduleHandle& handle) {
  // Never wait for the schedule's lock while holding the interpreter lock: a thread that holds
  // the schedule's lock may be waiting for the interpreter lock.
  py::gil_scoped_release release;
  return std::shared_lock(handle.lock);
}

namespace {

// The plan is taken by value and its schedule moved into a new handle. The returned layer
// therefore owns that handle jointly with any Python Schedule object made from it.
EncoderLayer layer_from_plan(EncoderLayerPlan plan) {
  auto handle = std::make_shared<ScheduleHandle>();
  handle->schedule = std::move(plan.schedule);
  return EncoderLayer{std::move(handle), std::move(plan.layer)};
}

// For example, a step "ffn1" over phases 3 to 5 prints as EncoderLayerStep(name='ffn1', phases=(3,
// 5), ...). The name is inserted between quotes without escaping.
std::string step_repr(const EncoderLayerStep& step) {
  return "EncoderLayerStep(name='" + step.name + "', phases=(" + std::to_string(step.phases.begin) +
         ", " + std::to_string(step.phases.end) + "), transfers=" + std::to_string(step.transfers) +
         ", commands=" + std::to_string(step.commands) +
         ", peak_sram_bytes=" + std::to_string(step.peak_sram_bytes) +
         ", peak_tile=" + std::to_string(step.peak_tile) + ")";
}

void bind_step(py::module_& module) {
  py::class_<EncoderLayerStep>(module, "EncoderLayerStep", "What one step of a layer appended.")
      .def_readonly("name", &EncoderLayerStep::name, "The step's name, for example \"ffn1\".")
      .def_property_readonly(
          "phases",
          [](const EncoderLayerStep& self) {
            // The phase range is exposed as a plain (begin, end) tuple, not as a bound PhaseRange
            // type.
            return py::make_tuple(self.phases.begin, self.phases.end);
          },
          "The step's phases [begin, end).")
      .def_readonly("transfers", &EncoderLayerStep::transfers, "Transfers appended.")
      .def_readonly("commands", &EncoderLayerStep::commands, "Kernel commands appended.")
      .def_readonly("peak_sram_bytes", &EncoderLayerStep::peak_sram_bytes,
                    "The most bytes of storage live on one tile in any phase of the step.")
      .def_readonly("peak_tile", &EncoderLayerStep::peak_tile,
                    "The first tile that reaches the peak.")
      .def("__eq__", [](const EncoderLayerStep& self,
                        const EncoderLayerStep& other) { return self == other; })
      .def("__repr__", &step_repr)
      .def(py::pickle(
          [](const EncoderLayerStep& self) {
            // The state tuple's order must match the indices read back in the unpickling function
            // below; a new field has to be added to both.
            return py::make_tuple(self.name, self.phases.begin, self.phases.end, self.transfers,
                                  self.commands, self.peak_sram_bytes, self.peak_tile);
          },
          [](const py::tuple& state) {
            // Aggregate initialisation follows EncoderLayerStep's member order, so the state
            // indices map to members by position; a tuple item of the wrong type makes the cast
            // throw.
            return EncoderLayerStep{
                state[0].cast<std::string>(),
                PhaseRange{state[1].cast<std::size_t>(), state[2].cast<std::size_t>()},
                state[3].cast<std::size_t>(),
                state[4].cast<std::size_t>(),
                state[5].cast<std::uint64_t>(),
                state[6].cast<std::uint16_t>()};
          }));
}

// Keys are tile numbers as Python ints and values are byte counts, inserted in the order peak_sram
// iterates.
py::dict peak_sram_dict(const Schedule& schedule) {
  py::dict peaks;
  for (const auto& [tile, bytes] : schedule.peak_sram) peaks[py::int_(tile)] = bytes;
  return peaks;
}

void bind_schedule(py::module_& module) {
  // Instances are held by SharedSchedule, so a Schedule object and every EncoderLayer built on the
  // same handle share one schedule. Each accessor below reads under the shared lock, so no read
  // overlaps the exclusive lock taken in append_encoder_layer.
  py::class_<ScheduleHandle, SharedSchedule>(
      module, "Schedule",
      "A schedule held by the library; its records are read as NumPy arrays on request.")
      .def_property_readonly(
          "tile_count",
          [](const ScheduleHandle& self) {
            // The lock is bound to a named variable so that it stays held until the value has been
            // read and returned.
            const auto lock = read_lock(self);
            return self.schedule.tile_count;
          },
          "Tiles the schedule runs on.")
      .def_property_readonly(
          "phase_count",
          [](const ScheduleHandle& self) {
            const auto lock = read_lock(self);
            return self.schedule.phases.size();
          },
          "Exchange and compute phases.")
      .def_property_readonly(
          "allocation_count",
          [](const ScheduleHandle& self) {
            const auto lock = read_lock(self);
            return self.schedule.allocations.size();
          },
          "Allocations.")
      .def_property_readonly(
          "peak_sram",
          [](const ScheduleHandle& self) {
            const auto lock = read_lock(self);
            return peak_sram_dict(self.schedule);
          },
          "The planners' peak SRAM bytes by tile.")
      .def(
          "allocations",
          [](const ScheduleHandle& self) {
            const auto lock = read_lock(self);
            // The array is built while the shared lock is held, so an append running on another
            // thread cannot change the allocations partway through the build.
            return allocations_array(self.schedule);
          },
          "The allocations as a structured array (kind: 0 Home, 1 HomeAlias, 2 "
          "ExchangeStaging; alias_source and staging_phase are NONE where the kind has none).")
      .def(
          "transfers",
          [](const ScheduleHandle& self) {
            const auto lock = read_lock(self);
            return transfers_array(self.schedule);
          },
          "Every exchange phase's transfers, in phase order, as a structured array.")
      .def(
          "phases",
          [](const ScheduleHandle& self) {
            const auto lock = read_lock(self);
            return phases_array(self.schedule);
          },
          "One row per phase (kind: 0 exchange, 1 compute) with its operation and counts.")
      .def("__repr__", [](const ScheduleHandle& self) {
        // The repr reads three fields under a single lock, so its counts all come from the same
        // state of the schedule.
        const auto lock = read_lock(self);
        return "<mirel.Schedule: " + std::to_string(self.schedule.tile_count) + " tiles, " +
               std::to_string(self.schedule.phases.size()) + " phases, " +
               std::to_string(self.schedule.allocations.size()) + " allocations>";
      });
}

// Layer norm rows become row-shard arrays and the six GEMM weights become block arrays, under
// fixed key names.
py::dict weights_dict(const EncoderLayerWeights& weights) {
  py::dict result;
  result["norm1"] = row_shards_array(weights.norm1);
  result["norm2"] = row_shards_array(weights.norm2);
  result["query"] = blocks_array(weights.query);
  result["key"] = blocks_array(weights.key);
  result["value"] = blocks_array(weights.value);
  result["projection"] = blocks_array(weights.projection);
  result["feed_forward_up"] = blocks_array(weights.feed_forward_up);
  result["feed_forward_down"] = blocks_array(weights.feed_forward_down);
  return result;
}

void bind_layer(py::module_& module) {
  py::class_<EncoderLayer>(module, "EncoderLayer",
                           "One layer inside a schedule: its storage, steps and peak.")
      .def_readonly("schedule", &EncoderLayer::schedule, "The schedule holding the layer.")
      .def_property_readonly(
          "input", [](const EncoderLayer& self) { return row_shards_array(self.layer.input); },
          "The input row shards.")
      .def_property_readonly(
          "output", [](const EncoderLayer& self) { return row_shards_array(self.layer.output); },
          "The output row shards, live with an open end (the input of a next layer).")
      .def_property_readonly(
          "weights", [](const EncoderLayer& self) { return weights_dict(self.layer.weights); },
          "Layer norm parameter rows and GEMM weight blocks by name.")
      .def_property_readonly(
          "steps", [](const EncoderLayer& self) { return self.layer.steps; },
          "The steps in chain order.")
      .def_property_readonly(
          "peak_sram_bytes", [](const EncoderLayer& self) { return self.layer.peak_sram_bytes; },
          "The largest step peak.")
      .def_property_readonly(
          "peak_step", [](const EncoderLayer& self) { return self.layer.peak_step; },
          "The first step that sets the peak.")
      .def_property_readonly(
          "phases",
          [](const EncoderLayer& self) {
            // With no steps the range is (0, 0). Otherwise it runs from the first step's begin to
            // the last step's end; for example, steps [2, 5) and [5, 9) give (2, 9).
            const auto& steps = self.layer.steps;
            return steps.empty()
                       ? py::make_tuple(0, 0)
                       : py::make_tuple(steps.front().phases.begin, steps.back().phases.end);
          },
          "The layer's phases [begin, end).")
      .def("__repr__", [](const EncoderLayer& self) {
        return "<mirel.EncoderLayer: " + std::to_string(self.layer.steps.size()) + " steps, peak " +
               std::to_string(self.layer.peak_sram_bytes) + " bytes>";
      });
}

void bind_functions(py::module_& module) {
  module.def(
      "plan_encoder_layer",
      [](EncoderLayerConfig config) {
        // Planning runs without the interpreter lock. The release object is destroyed when the
        // lambda returns, so pybind11 converts the result with the lock held again.
        py::gil_scoped_release release;
        return layer_from_plan(unwrap(plan_encoder_layer(config)));
      },
      py::arg("config"),
      "Plans one encoder layer into a fresh schedule (the interpreter lock is released).");
  module.def(
      "append_encoder_layer",
      [](const SharedSchedule& schedule, const py::handle& input, EncoderLayerConfig config) {
        // The Python input is read into C++ shards before the interpreter lock is released,
        // because touching a Python object needs that lock.
        const auto shards = row_shards_from(input, "input");
        py::gil_scoped_release release;
        // The exclusive lock is waited for only after the interpreter lock is gone, following the
        // rule in read_lock. It keeps every reader out while the schedule is being extended.
        const std::unique_lock lock(schedule->lock);
        // The returned layer shares the caller's handle instead of copying it, so the Schedule
        // object passed in sees the appended records.
        return EncoderLayer{schedule,
                            unwrap(append_encoder_layer(schedule->schedule, shards, config))};
      },
      py::arg("schedule"), py::arg("input"), py::arg("config"),
      "Appends one layer to the schedule reading `input` (for example the previous layer's "
      "`output`); on error the schedule is unchanged.");
  module.def(
      "encoder_layer_row_grid",
      [](const EncoderLayerConfig& config) {
        // Builds no schedule and takes no lock, so it runs with the interpreter lock held.
        return row_shards_array(encoder_layer_row_grid(config));
      },
      py::arg("config"), "The input row shard grid of a layer.");
  module.def(
      "compile_encoder",
      [](EncoderConfig config, CompilerOptions options) {
        // Building the graph and compiling both run without the interpreter lock, and each call
        // produces a new handle that is shared with no other schedule.
        py::gil_scoped_release release;
        const Graph graph = unwrap(encoder_graph(config));
        auto handle = std::make_shared<ScheduleHandle>();
        handle->schedule = unwrap(compile(graph, options));
        return handle;
      },
      py::arg("config") = EncoderConfig{}, py::arg("options") = CompilerOptions{},
      "Compiles the one-layer encoder graph with the whole-graph compile driver.");
}

}  // namespace

void bind_planning(py::module_& module) {
  // Schedule and EncoderLayerStep are registered before the layer class and the functions that
  // return them, so pybind11 can name these types in the signatures it generates when the later
  // bindings are defined.
  bind_step(module);
  bind_schedule(module);
  bind_layer(module);
  bind_functions(module);
}

}  // namespace mirel::python
