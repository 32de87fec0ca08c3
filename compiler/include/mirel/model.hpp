#pragma once

// A whole encoder model (layers of one configuration, each taking the previous layer's output)
// taken to the card one layer at a time: each layer is planned, its phases taken out as a
// segment, checked and lowered with the state the earlier layers left, handed to a sink and
// dropped, so that memory and each layer's cost stay flat in the number of layers.
//
//   EncoderModelPlanner  plans layer after layer into one schedule that keeps only what later
//                        layers read, and hands out each layer's segment
//   SegmentedBackEnd     validates, verifies and lowers the segments in order (mirel/segments.hpp)
//   compile_model        both, one layer after the other, results to the caller's sink
//
// A caller that overlaps the two (planning layer k + 1 while layer k is checked) runs the planner
// and the back end on threads of its own: each object is used by one thread at a time, and the
// results are those of compile_model.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "mirel/back_end.hpp"
#include "mirel/error.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/layer.hpp"
#include "mirel/schedule.hpp"
#include "mirel/segments.hpp"

namespace mirel {

struct EncoderModelConfig {
  EncoderLayerConfig layer;
  std::uint32_t layers = 12;

  bool operator==(const EncoderModelConfig&) const = default;
};

// One planned layer: its steps and placements, and its phases taken out of the model's schedule.
struct PlannedModelLayer {
  std::uint32_t layer = 0;
  AppendedEncoderLayer plan;
  ScheduleSegment segment;

  bool operator==(const PlannedModelLayer&) const = default;
};

// Plans a model layer after layer.
class EncoderModelPlanner {
 public:
  // Graph "encoder model: layers must be at least 1" for no layers; the layer configuration's
  // own errors (`validate(EncoderLayerConfig)`).
  static Result<EncoderModelPlanner> create(const EncoderModelConfig& config);

  // Plans the next layer (the first takes fresh input row shards, each later one the previous
  // layer's output), takes its phases out and drops what later layers do not read. A failing
  // layer's error names it in front of the layer's message ("encoder model layer 3 of 24: encoder
  // layer step \"ffn1\": ...", as model_layer_error words it); the planner must not be used
  // after.
  Result<PlannedModelLayer> plan_next_layer();

  bool finished() const { return next_layer_ == config_.layers; }
  const EncoderModelConfig& config() const { return config_; }

 private:
  explicit EncoderModelPlanner(const EncoderModelConfig& config) : config_(config) {}

  EncoderModelConfig config_;
  Schedule schedule_;
  std::vector<rowwise::RowShardPlacement> output_;
  std::uint32_t next_layer_ = 0;
};

// What one layer hands the sink.
struct ModelLayerResult {
  std::uint32_t layer = 0;
  AppendedEncoderLayer plan;
  LoweredSegment lowered;

  bool operator==(const ModelLayerResult&) const = default;
};

// Receives each layer's results as soon as they exist; an error stops the model and is returned
// as it is.
using ModelSink = std::function<Result<void>(ModelLayerResult&&)>;

// What the caller is told as the model goes: a layer's planning starts or finishes, then each of
// its back-end stages.
struct ModelEvent {
  std::uint32_t layer = 0;
  // Planning when empty.
  std::optional<BackEndStage> stage;
  bool finished = false;

  bool operator==(const ModelEvent&) const = default;
};
using ModelObserver = std::function<void(const ModelEvent&)>;

struct ModelSummary {
  std::uint32_t layers = 0;
  std::size_t phases = 0;
  // What the tiles' SRAM saw over the whole model.
  MemoryReport memory;

  bool operator==(const ModelSummary&) const = default;
};

// Plans, checks and lowers the model layer by layer on the topology, handing each layer's results
// to the sink. Errors are those of the planner, the back end (with the layer in front, as the
// planner words it) and the sink; the results handed over before an error stay valid.
Result<ModelSummary> compile_model(const EncoderModelConfig& config,
                                   const exchange::Topology& topology, const ModelSink& sink,
                                   const ModelObserver& observer = {});

// `error` with "encoder model layer {layer + 1} of {layers}: " in front of its message, in its
// variant; an exchange error, and any error of a one-layer model, as it is.
CompileError model_layer_error(std::uint32_t layer, std::uint32_t layers,
                               const CompileError& error);

}  // namespace mirel
