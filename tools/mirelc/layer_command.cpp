#include "mirelc/layer_command.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json/errors.hpp"
#include "json/reader.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/layer.hpp"
#include "mirel/lowering.hpp"
#include "mirel/model.hpp"
#include "mirel/text.hpp"
#include "mirel/tile_memory.hpp"
#include "mirel/verify.hpp"
#include "mirelc/back_end.hpp"
#include "mirelc/layer_report.hpp"
#include "mirelc/model_run.hpp"
#include "mirelc/outputs.hpp"
#include "mirelc/progress.hpp"

namespace mirelc {
namespace {

// Plans `layers` chained layers of `config` as a model, keeping only what later layers read.
mirel::Result<void> plan_layers(const mirel::EncoderLayerConfig& config, std::uint32_t layers) {
  auto planner = mirel::EncoderModelPlanner::create(mirel::EncoderModelConfig{config, layers});
  if (!planner) return std::unexpected(planner.error());
  while (!planner->finished()) {
    if (auto planned = planner->plan_next_layer(); !planned) {
      return std::unexpected(planned.error());
    }
  }
  return {};
}

// The longest sequence tried when looking for the shortest that plans: a configuration that
// plans none up to it is reported as such rather than tried at every length.
constexpr std::size_t SHORTEST_SEQUENCE_SEARCH = 1024;

}  // namespace

// The largest sequence for which `layers` layers of `config` plan, by bisection between the
// smallest sequence that plans and the largest the row count allows (planning is assumed to
// succeed for every sequence between the two once it fails for none in between), and the
// error of the sequence after it.
int run_max_sequence(const Context& context, mirel::EncoderLayerConfig config, std::size_t layers) {
  const std::size_t ceiling = std::size_t{UINT16_MAX} / config.batch;
  std::optional<mirel::CompileError> error;
  const auto plans = [&](std::size_t sequence) {
    config.sequence = static_cast<std::uint16_t>(sequence);
    auto planned = staged(context, "planning sequence " + std::to_string(sequence),
                          [&] { return plan_layers(config, static_cast<std::uint32_t>(layers)); });
    if (!planned) error = planned.error();
    return planned.has_value();
  };
  std::size_t low = 1;
  while (low <= ceiling && low <= SHORTEST_SEQUENCE_SEARCH && !plans(low)) ++low;
  if (low > ceiling || low > SHORTEST_SEQUENCE_SEARCH) {
    std::cout << "no sequence up to " << std::min<std::size_t>(low, ceiling)
              << " plans; the last failed with: " << mirel::to_string(*error) << '\n';
    return 1;
  }
  // plans(low) holds; find the largest `low` with plans(low) and !plans(low + 1).
  std::size_t high = ceiling + 1;
  std::optional<mirel::CompileError> next_error;
  while (high - low > 1) {
    const std::size_t middle = low + (high - low) / 2;
    if (plans(middle)) {
      low = middle;
    } else {
      high = middle;
      next_error = error;
    }
  }
  std::cout << "largest sequence: " << low << '\n';
  if (next_error) {
    std::cout << "sequence " << high << ": " << mirel::to_string(*next_error) << '\n';
  } else {
    std::cout << "sequence " << high << ": more than " << UINT16_MAX << " rows\n";
  }
  return 0;
}

namespace {

// The image's configuration entries of a layer run.
std::vector<mirel::ImageConfigEntry> layer_configuration(const LayerOptions& options) {
  return {{"command", "layer"},
          {"batch", std::to_string(options.batch)},
          {"sequence", std::to_string(options.sequence)},
          {"hidden", std::to_string(options.hidden)},
          {"heads", std::to_string(options.heads)},
          {"feed-forward", std::to_string(options.feed_forward)},
          {"tiles", std::to_string(options.tiles)},
          {"data-type", options.data_type},
          {"layers", std::to_string(options.layers)}};
}

// With --json or --views, which show the whole schedule: the layers planned into one schedule,
// checked and lowered as a whole.
int run_whole_layers(const Context& context, const LayerOptions& options,
                     const mirel::EncoderLayerConfig& config) {
  const auto topology = mirel::exchange::Topology::vantor();
  const OutputOptions output{options.out, options.json, options.views};
  auto outputs = open_outputs(output);
  double plan_ms = 0;
  const auto layers_total = static_cast<std::uint32_t>(options.layers);
  mirel::Schedule schedule;
  std::vector<mirel::AppendedEncoderLayer> layers;
  while (layers.size() < options.layers) {
    const auto layer = static_cast<std::uint32_t>(layers.size());
    auto next = timed(
        context,
        "planning layer " + std::to_string(layer + 1) + " of " + std::to_string(options.layers),
        plan_ms, [&]() -> mirel::Result<mirel::AppendedEncoderLayer> {
          if (layer > 0) {
            return mirel::append_encoder_layer(schedule, layers.back().output, config);
          }
          auto plan = mirel::plan_encoder_layer(config);
          if (!plan) return std::unexpected(plan.error());
          schedule = std::move(plan->schedule);
          return std::move(plan->layer);
        });
    if (!next) return reject(context, mirel::model_layer_error(layer, layers_total, next.error()));
    layers.push_back(std::move(*next));
  }
  StageTimes stages;
  auto run = run_back_end_shown(context, schedule, topology, stages);
  if (!run.lowered) return reject_back_end(context, run);
  const auto& exchanges = run.lowered->exchanges;

  LayerTotals totals;
  totals.phases = schedule.phases.size();
  totals.exchange_phases = exchanges.size();
  for (std::size_t index = 0; index < layers.size(); ++index) {
    const auto& layer = layers[index];
    const mirel::PhaseRange range{layer.steps.front().phases.begin, layer.steps.back().phases.end};
    print_layer(index, layer, range, exchanges);
    print_step_heading();
    for (const auto& step : layer.steps) {
      print_step(step, exchanges);
      totals.transfers += step.transfers;
      totals.commands += step.commands;
    }
    totals.peak_sram_bytes = std::max(totals.peak_sram_bytes, layer.peak_sram_bytes);
  }
  for (const auto& phase : exchanges) totals.cycles += phase.cost.estimated_cycles;
  std::ostringstream written;
  double write_ms = 0;
  if (outputs) {
    // The memory map's phase axis names each step where it begins.
    std::vector<mirel::view::PhaseMark> marks;
    for (std::size_t index = 0; index < layers.size(); ++index) {
      for (const auto& step : layers[index].steps) {
        mirel::view::PhaseMark mark{step.name, step.phases.begin};
        if (layers.size() > 1) mark.name = mirel::text::concat("L", index + 1, " ", step.name);
        marks.push_back(std::move(mark));
      }
    }
    const auto configuration = layer_configuration(options);
    timed(context, "writing files", write_ms, [&] {
      write_schedule_outputs(*outputs, output, configuration, schedule, exchanges,
                             run.lowered->programs, written, marks);
      return 0;
    });
  }
  print_totals(totals);
  print_times(plan_ms, stages, outputs ? std::optional<double>(write_ms) : std::nullopt);
  print_files(options.out, outputs ? std::optional<std::string>(written.str()) : std::nullopt);
  return 0;
}

}  // namespace

int run_layer(const Context& context, const LayerOptions& options) {
  if (options.layers == 0) throw mirel::json::UsageError("--layers must be at least 1");
  if (options.layers > UINT32_MAX)
    throw mirel::json::UsageError("--layers must be at most 4294967295");
  mirel::EncoderLayerConfig config;
  config.batch = options.batch;
  config.sequence = options.sequence;
  config.hidden = options.hidden;
  config.heads = options.heads;
  config.feed_forward = options.feed_forward;
  config.tile_count = options.tiles;
  config.data_type = data_type_named(options.data_type);

  // A configuration the library rejects is reported by its own message: it names the field.
  if (auto valid = mirel::validate(config); !valid) return reject_as(context, valid.error(), "");
  if (options.max_sequence) return run_max_sequence(context, config, options.layers);
  std::cout << "layer: batch " << options.batch << ", sequence " << options.sequence << ", hidden "
            << options.hidden << ", heads " << options.heads << ", feed-forward "
            << options.feed_forward << ", tiles " << options.tiles << ", data type "
            << mirel::to_string(config.data_type) << ", layers " << options.layers << '\n'
            << "phases a..b run from phase a up to but not including b; tile: the tile where "
               "the step's peak SRAM occurs\n";
  if (options.json || options.views) return run_whole_layers(context, options, config);
  ModelRunOptions run;
  run.out = options.out;
  run.threads = options.threads;
  run.steps = true;
  run.configuration = layer_configuration(options);
  run.data_type = options.data_type;
  return run_model_layers(
      context, mirel::EncoderModelConfig{config, static_cast<std::uint32_t>(options.layers)}, run);
}

}  // namespace mirelc
