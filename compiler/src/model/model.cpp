/*
 * Plans and lowers an encoder model one layer at a time. EncoderModelPlanner keeps one running
 * schedule: layer 0 plans it fresh, and each later layer is appended to it, starting from the
 * previous layer's output. After each layer, the planner cuts that layer's new phases out as a
 * segment and retires the earlier ones. compile_model drives the planner and runs every segment
 * through one SegmentedBackEnd that is shared across layers. It hands each layer's plan and
 * lowering to the sink before planning the next layer.
 */
#include "mirel/model.hpp"

#include <utility>

#include "mirel/text.hpp"

namespace mirel {

namespace {

std::string no_layers_message() { return "encoder model: layers must be at least 1"; }

// A model-level error whose layer is known, or the error as it is.
template <typename T>
Result<T> in_layer(std::uint32_t layer, std::uint32_t layers, Result<T> result) {
  // A success passes through untouched; only failures are rewritten.
  if (result) return result;
  return std::unexpected(model_layer_error(layer, layers, result.error()));
}

}  // namespace

CompileError model_layer_error(std::uint32_t layer, std::uint32_t layers,
                               const CompileError& error) {
  // A model of one layer is that layer: its errors say nothing more.
  if (error.is_exchange() || layers == 1) return error;
  // Layers are counted from zero internally but shown from one, so layer 2 of 4 reads "encoder
  // model layer 3 of 4: ...". The widening to 64 bits keeps the +1 from wrapping.
  std::string message = text::concat("encoder model layer ", std::uint64_t{layer} + 1, " of ",
                                     layers, ": ", error.message());
  // The memory category is preserved; every other non-exchange error becomes a graph error.
  return error.is_memory() ? CompileError::memory(std::move(message))
                           : CompileError::graph(std::move(message));
}

Result<EncoderModelPlanner> EncoderModelPlanner::create(const EncoderModelConfig& config) {
  // Zero layers is rejected before the per-layer configuration is validated.
  if (config.layers == 0) return graph_error(no_layers_message());
  if (auto valid = validate(config.layer); !valid) return std::unexpected(valid.error());
  return EncoderModelPlanner(config);
}

Result<PlannedModelLayer> EncoderModelPlanner::plan_next_layer() {
  const std::uint32_t layer = next_layer_;
  // Calling again after the last layer fails rather than planning an extra layer.
  if (finished()) {
    return graph_error(text::concat("encoder model: all ", config_.layers, " layers are planned"));
  }
  // This is recorded before planning, so the segment covers only the phases this layer adds.
  const std::size_t first_phase = schedule_.phases.size();
  PlannedModelLayer planned;
  planned.layer = layer;
  if (layer == 0) {
    auto plan = in_layer(layer, config_.layers, plan_encoder_layer(config_.layer));
    if (!plan) return std::unexpected(std::move(plan.error()));
    // The first layer replaces the schedule; later layers extend it through append_encoder_layer.
    schedule_ = std::move(plan->schedule);
    planned.plan = std::move(plan->layer);
  } else {
    auto plan =
        in_layer(layer, config_.layers, append_encoder_layer(schedule_, output_, config_.layer));
    if (!plan) return std::unexpected(std::move(plan.error()));
    planned.plan = std::move(*plan);
  }
  auto segment =
      in_layer(layer, config_.layers,
               take_segment(schedule_, PhaseRange{first_phase, schedule_.phases.size()}));
  if (!segment) return std::unexpected(std::move(segment.error()));
  planned.segment = std::move(*segment);
  // Every phase up to the current end is retired, leaving only what the next append still needs.
  retire_phases_before(schedule_, schedule_.phases.size());
  // The next layer's append reads this output.
  output_ = planned.plan.output;
  ++next_layer_;
  return planned;
}

Result<ModelSummary> compile_model(const EncoderModelConfig& config,
                                   const exchange::Topology& topology, const ModelSink& sink,
                                   const ModelObserver& observer) {
  auto planner = EncoderModelPlanner::create(config);
  if (!planner) return std::unexpected(std::move(planner.error()));
  SegmentedBackEnd back_end(topology, config.layer.tile_count);
  ModelSummary summary;
  summary.layers = config.layers;
  for (std::uint32_t layer = 0; layer < config.layers; ++layer) {
    // Planning is bracketed by events with no back-end stage. The finish event is sent even when
    // planning fails, before the error returns.
    if (observer) observer(ModelEvent{layer, std::nullopt, false});
    auto planned = planner->plan_next_layer();
    if (observer) observer(ModelEvent{layer, std::nullopt, true});
    if (!planned) return std::unexpected(std::move(planned.error()));
    BackEndObserver stages;
    if (observer) {
      stages = [&](const BackEndEvent& event) {
        observer(ModelEvent{layer, event.stage, event.finished});
      };
    }
    auto lowered = in_layer(layer, config.layers, back_end.run(planned->segment, stages));
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    // This is the end of the latest segment, so after the loop it holds the phase count of the
    // whole model.
    summary.phases = planned->segment.phases.end;
    // The segment's schedule is no longer needed; free it before the sink works.
    planned->segment = {};
    auto sunk = sink(ModelLayerResult{layer, std::move(planned->plan), std::move(*lowered)});
    if (!sunk) return std::unexpected(std::move(sunk.error()));
  }
  // The report is taken once, after the back end has verified every layer.
  summary.memory = back_end.memory_report();
  return summary;
}

}  // namespace mirel
