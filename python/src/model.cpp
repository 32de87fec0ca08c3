// A whole encoder model from Python: the configuration a model repository ships, planned, checked
// and lowered layer by layer by the library's streaming pipeline with the interpreter lock
// released, and written as a program image on request. Only summaries come back to Python; each
// layer's schedule and lowered values are dropped once summarised (and written).

#include "mirel/model.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "image_codec/zstd_codec.hpp"
#include "image_file.hpp"
#include "json/model_config.hpp"
#include "json/reader.hpp"
#include "lowered.hpp"
#include "mirel/image.hpp"

namespace mirel::python {

namespace {

// What one layer of a model came to.
struct ModelLayerSummary {
  // The zero-based position of the layer; its image segment is named from layer + 1.
  std::uint32_t layer = 0;
  PhaseRange phases;
  std::size_t exchange_phase_count = 0;
  std::size_t transfers = 0;
  std::size_t commands = 0;
  // peak_sram_bytes and peak_step come straight from the layer's plan, and peak_step indexes
  // steps.
  std::uint64_t peak_sram_bytes = 0;
  std::size_t peak_step = 0;
  // The sum of estimated_cycles over the layer's lowered exchange phases.
  std::uint64_t estimated_exchange_cycles = 0;
  std::vector<EncoderLayerStep> steps;

  bool operator==(const ModelLayerSummary&) const = default;
};

struct ModelResult {
  EncoderModelConfig config;
  std::vector<ModelLayerSummary> layers;
  std::size_t phase_count = 0;
  // Set only once the whole model has compiled, or by the pickle restore below.
  std::shared_ptr<const MemoryReport> memory;
  // The program image's size, when one was written.
  std::optional<std::uint64_t> image_bytes;
};

// Copies the plan's steps and its peak, then derives the totals: two steps with 3 and 5 transfers
// give transfers 8.
ModelLayerSummary summarize(const ModelLayerResult& result) {
  const LoweredSegment& lowered = result.lowered;
  ModelLayerSummary summary{.layer = result.layer,
                            .phases = lowered.phases,
                            .exchange_phase_count = lowered.exchanges.size(),
                            .peak_sram_bytes = result.plan.peak_sram_bytes,
                            .peak_step = result.plan.peak_step,
                            .steps = result.plan.steps};
  for (const auto& step : result.plan.steps) {
    summary.transfers += step.transfers;
    summary.commands += step.commands;
  }
  for (const auto& phase : lowered.exchanges) {
    summary.estimated_exchange_cycles += phase.cost.estimated_cycles;
  }
  return summary;
}

// The program image of a model, written segment by segment ("layer N", from 1) as the layers are
// lowered. A failed write is kept rather than thrown through the library's calls: later writes
// are skipped and `failure()` reports it.
class ModelImage {
 public:
  // The writer's sink calls write() on this object, so file_ and failure_ are declared before
  // writer_ and exist before the writer can call back. The captured this pointer ties the writer
  // to this object, which cannot be copied or moved because OutputFile cannot be.
  explicit ModelImage(std::string path)
      : file_(std::move(path)),
        writer_([this](std::span<const std::byte> piece) { write(piece); },
                image_codec::zstd_codec()) {}

  Result<void> add(const ModelLayerResult& result) {
    const LoweredSegment& lowered = result.lowered;
    // Example: phases [40, 80) of layer 2 become segment "layer 3", starting at phase 40 with 40
    // phases.
    return writer_.add_segment("layer " + std::to_string(result.layer + 1), lowered.phases.begin,
                               lowered.phases.end - lowered.phases.begin, lowered.exchanges,
                               lowered.programs);
  }

  // Writes the manifest and puts the file in place; its size.
  std::uint64_t finish(std::span<const ImageConfigEntry> configuration) {
    // finish may still emit bytes through write(), so the stored file error is checked after it
    // and raised ahead of the writer's own result.
    auto finished = writer_.finish(configuration);
    if (failure_) throw *failure_;
    unwrap(std::move(finished));
    // This point is reached only when every write and finish succeeded. If anything threw earlier,
    // OutputFile's destructor deletes the temporary file.
    file_.commit();
    return file_.size();
  }

  const std::optional<FileError>& failure() const { return failure_; }

 private:
  void write(std::span<const std::byte> piece) {
    // After the first failure, later pieces are dropped because the file is already incomplete.
    // Only FileError is caught; other exceptions pass through the writer.
    if (failure_) return;
    try {
      file_.write(piece);
    } catch (const FileError& error) {
      failure_ = error;
    }
  }

  OutputFile file_;
  std::optional<FileError> failure_;
  ImageWriter writer_;
};

// Calls a Python observer with the interpreter lock held: (layer, stage, finished), the stage
// "planning" or a back-end stage.
ModelObserver model_observer(const py::object& observer) {
  // None gives an empty ModelObserver.
  if (observer.is_none()) return {};
  // Captures the py::object by reference, so the returned observer is valid only while the
  // caller's object lives. The lock is acquired because run_model calls the pipeline with the lock
  // released.
  return [&observer](const ModelEvent& event) {
    const py::gil_scoped_acquire acquire;
    observer(event.layer, event.stage ? to_string(*event.stage) : std::string("planning"),
             event.finished);
  };
}

// Reads a configuration; what it had to round is a Python warning.
EncoderModelConfig read_config(const std::string& text, const std::string& source) {
  std::vector<std::string> notes;
  EncoderModelConfig config;
  try {
    // notes collects what the reader had to round. A UsageError becomes a ValueError prefixed with
    // the source, such as "config.json: ...".
    config = json::read_model_config(text, notes);
  } catch (const json::UsageError& error) {
    throw py::value_error(source + ": " + error.what());
  }
  for (const std::string& note : notes) {
    // The warnings are issued here, while the lock is still held, before run_model releases it.
    PyErr_WarnEx(PyExc_UserWarning, (source + ": " + note).c_str(), 1);
  }
  return config;
}

ModelResult run_model(const EncoderModelConfig& config, const std::string& data_type_name,
                      const std::optional<std::string>& image_path, const py::object& observer) {
  // observe refers to observer, a parameter of this call, which outlives compile_model.
  const ModelObserver observe = model_observer(observer);
  // Created before the long work, so that an unwritable path fails at once.
  std::optional<ModelImage> image;
  // The temporary file is opened here, with the lock held, so an unwritable path raises before any
  // layer is planned.
  if (image_path) image.emplace(*image_path);
  py::gil_scoped_release release;
  ModelResult result{config, {}, 0, nullptr, std::nullopt};
  const ModelSink sink = [&](ModelLayerResult&& layer) -> Result<void> {
    // The summary is kept before the write, so a layer appears in the result even when its image
    // segment fails.
    result.layers.push_back(summarize(layer));
    if (!image) return {};
    auto added = image->add(layer);
    // The write error itself is raised once the model has stopped.
    if (added && image->failure()) return graph_error("the program image could not be written");
    return added;
  };
  auto summary = compile_model(config, vantor(), sink, observe);
  // The file error takes precedence over the pipeline's own result, which may only be the graph
  // error the sink returned.
  if (image && image->failure()) throw *image->failure();
  auto done = unwrap(std::move(summary));
  result.phase_count = done.phases;
  // The memory report is moved into shared storage. The image manifest is written last, recording
  // the configuration and data_type_name.
  result.memory = std::make_shared<const MemoryReport>(std::move(done.memory));
  if (image) {
    result.image_bytes = image->finish(json::model_image_configuration(config, data_type_name));
  }
  return result;
}

// A count over the layers.
template <typename T>
T total(const ModelResult& result, T ModelLayerSummary::*field) {
  // Sums one field over the layers; with no layers the sum is 0.
  T sum = 0;
  for (const auto& layer : result.layers) sum += layer.*field;
  return sum;
}

// steps[peak_step] names the step at which the layer peaks.
std::string layer_repr(const ModelLayerSummary& self) {
  return "<mirel.ModelLayerSummary: layer " + std::to_string(self.layer) + ", phases " +
         std::to_string(self.phases.begin) + ".." + std::to_string(self.phases.end) + ", " +
         std::to_string(self.transfers) + " transfers, peak " +
         std::to_string(self.peak_sram_bytes) + " bytes in " + self.steps[self.peak_step].name +
         ", " + std::to_string(self.estimated_exchange_cycles) + " estimated exchange cycles>";
}

// The tuple follows ModelLayerSummary's declaration order, which layer_from_state needs for
// aggregate initialisation; phases is split into its two ends.
py::tuple layer_state(const ModelLayerSummary& self) {
  return py::make_tuple(self.layer, self.phases.begin, self.phases.end, self.exchange_phase_count,
                        self.transfers, self.commands, self.peak_sram_bytes, self.peak_step,
                        self.estimated_exchange_cycles, self.steps);
}

ModelLayerSummary layer_from_state(const py::tuple& state) {
  // Aggregate initialisation fills fields in declaration order, so this must stay in step with
  // layer_state and with the struct's fields.
  return ModelLayerSummary{state[0].cast<std::uint32_t>(),
                           PhaseRange{state[1].cast<std::size_t>(), state[2].cast<std::size_t>()},
                           state[3].cast<std::size_t>(),
                           state[4].cast<std::size_t>(),
                           state[5].cast<std::size_t>(),
                           state[6].cast<std::uint64_t>(),
                           state[7].cast<std::size_t>(),
                           state[8].cast<std::uint64_t>(),
                           state[9].cast<std::vector<EncoderLayerStep>>()};
}

void bind_layer_summary(py::module_& module) {
  using S = ModelLayerSummary;
  py::class_<S>(module, "ModelLayerSummary", "What one layer of a model came to, as plain values.")
      .def_readonly("layer", &S::layer,
                    "The layer's position, from 0 (its image segment is \"layer {layer + 1}\").")
      .def_property_readonly(
          "phases",
          [](const S& self) { return py::make_tuple(self.phases.begin, self.phases.end); },
          "The layer's phases [begin, end) in the model's numbering.")
      .def_readonly("exchange_phase_count", &S::exchange_phase_count, "Lowered exchange phases.")
      .def_readonly("transfers", &S::transfers, "Transfers of the layer's steps.")
      .def_readonly("commands", &S::commands, "Kernel commands of the layer's steps.")
      .def_readonly("peak_sram_bytes", &S::peak_sram_bytes,
                    "The most bytes of storage live on one tile in any phase of the layer.")
      .def_readonly("peak_step", &S::peak_step, "The first step (an index of `steps`) at the peak.")
      .def_readonly("estimated_exchange_cycles", &S::estimated_exchange_cycles,
                    "The layer's exchange phases' estimated cycles, summed.")
      .def_readonly("steps", &S::steps, "The layer's steps in chain order.")
      .def("__eq__", [](const S& self, const S& other) { return self == other; })
      .def("__repr__", &layer_repr)
      .def(py::pickle(&layer_state, &layer_from_state));
}

// Copies the per-tile records as raw bytes, so the pickle can be read only by a build with the
// same TileMemoryUse layout.
py::bytes memory_bytes(const MemoryReport& report) {
  return {reinterpret_cast<const char*>(report.tiles.data()),
          report.tiles.size() * sizeof(TileMemoryUse)};
}

MemoryReport memory_from_bytes(const std::string& bytes) {
  MemoryReport report;
  // A trailing partial record is dropped: with 32-byte records, 70 bytes give 2 tiles and the last
  // 6 bytes are ignored.
  report.tiles.resize(bytes.size() / sizeof(TileMemoryUse));
  std::memcpy(report.tiles.data(), bytes.data(), report.tiles.size() * sizeof(TileMemoryUse));
  return report;
}

void bind_result(py::module_& module) {
  using R = ModelResult;
  py::class_<R>(module, "ModelResult",
                "A compiled model: per-layer summaries and totals (never whole schedules).")
      .def_property_readonly(
          "config", [](const R& self) { return self.config.layer; },
          "The configuration of each layer.")
      .def_property_readonly(
          "layer_count", [](const R& self) { return self.config.layers; }, "Layers.")
      .def_readonly("layers", &R::layers, "One summary per layer, in order.")
      .def_readonly("phase_count", &R::phase_count, "Phases of the whole model.")
      .def_property_readonly(
          "exchange_phase_count",
          [](const R& self) { return total(self, &ModelLayerSummary::exchange_phase_count); },
          "Lowered exchange phases of the whole model.")
      .def_property_readonly(
          "transfers", [](const R& self) { return total(self, &ModelLayerSummary::transfers); },
          "Transfers of the whole model.")
      .def_property_readonly(
          "commands", [](const R& self) { return total(self, &ModelLayerSummary::commands); },
          "Kernel commands of the whole model.")
      .def_property_readonly(
          "peak_sram_bytes",
          [](const R& self) {
            // The model's peak is the largest layer peak, not a sum; it is 0 when there are no
            // layers.
            std::uint64_t peak = 0;
            for (const auto& layer : self.layers) peak = std::max(peak, layer.peak_sram_bytes);
            return peak;
          },
          "The largest layer peak.")
      .def_property_readonly(
          "estimated_exchange_cycles",
          [](const R& self) { return total(self, &ModelLayerSummary::estimated_exchange_cycles); },
          "Estimated exchange cycles of the whole model.")
      .def_property_readonly(
          "memory", [](const R& self) { return tile_memory_array(self.memory); },
          "What the tiles' SRAM saw over the whole model, one row per tile (tile, bytes_read, "
          "bytes_written, peak_live_bytes; a read-only view).")
      .def_readonly("image_bytes", &R::image_bytes,
                    "The size of the program image written, or None when none was.")
      .def("__repr__",
           [](const R& self) {
             return "<mirel.ModelResult: " + std::to_string(self.layers.size()) + " layers, " +
                    std::to_string(self.phase_count) + " phases, " +
                    std::to_string(total(self, &ModelLayerSummary::estimated_exchange_cycles)) +
                    " estimated exchange cycles>";
           })
      .def(py::pickle(
          [](const R& self) {
            // The configuration is stored as its layer config and layer count, and the memory
            // report as raw bytes. memory is dereferenced, so it must be set, which run_model and
            // the restore below both do.
            return py::make_tuple(self.config.layer, self.config.layers, self.layers,
                                  self.phase_count, memory_bytes(*self.memory), self.image_bytes);
          },
          [](const py::tuple& state) {
            // Rebuilds EncoderModelConfig and ModelResult by aggregate initialisation, so the
            // order of elements follows their field order.
            return R{EncoderModelConfig{state[0].cast<EncoderLayerConfig>(),
                                        state[1].cast<std::uint32_t>()},
                     state[2].cast<std::vector<ModelLayerSummary>>(), state[3].cast<std::size_t>(),
                     std::make_shared<const MemoryReport>(
                         memory_from_bytes(state[4].cast<std::string>())),
                     state[5].cast<std::optional<std::uint64_t>>()};
          }));
}

void bind_compile_model(py::module_& module) {
  // The package's mirel.compile_model turns its arguments into these: the configuration's JSON
  // text and where it came from (for messages), and the data type with the name the image
  // records for it.
  module.def(
      "_compile_model",
      [](const std::string& text, const std::string& source, const py::handle& sequence,
         const py::handle& batch, const GemmDataType& data_type, const std::string& data_type_name,
         const py::handle& tiles, const std::optional<std::string>& image,
         const py::object& observer) {
        // The JSON is parsed while the lock is held. Sequence, batch, tile count and data type
        // then replace whatever the configuration file set, and the three counts are each
        // range-checked as uint16_t.
        EncoderModelConfig config = read_config(text, source);
        config.layer.sequence = checked_int<std::uint16_t>(sequence, "sequence");
        config.layer.batch = checked_int<std::uint16_t>(batch, "batch");
        config.layer.tile_count = checked_int<std::uint16_t>(tiles, "tiles");
        config.layer.data_type = data_type;
        return run_model(config, data_type_name, image, observer);
      },
      py::arg("text"), py::arg("source"), py::kw_only(), py::arg("sequence"), py::arg("batch"),
      py::arg("data_type"), py::arg("data_type_name"), py::arg("tiles"), py::arg("image"),
      py::arg("observer"), "The model pipeline behind mirel.compile_model.");
}

}  // namespace

void bind_model(py::module_& module) {
  bind_layer_summary(module);
  bind_result(module);
  bind_compile_model(module);
}

}  // namespace mirel::python
