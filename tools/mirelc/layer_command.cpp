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
#include "mirel/text.hpp"
#include "mirel/tile_memory.hpp"
#include "mirel/verify.hpp"
#include "mirelc/back_end.hpp"
#include "mirelc/layer_report.hpp"
#include "mirelc/outputs.hpp"
#include "mirelc/progress.hpp"

namespace mirelc {
namespace {

// "layer 31 of 32: SRAM allocation failed", the heading of a failure in one layer of several.
std::string layer_heading(std::size_t layer, std::size_t layers, const mirel::CompileError& error) {
  std::string display = mirel::to_string(error);
  const std::string message = error.message();
  // The display's own prefix (such as "SRAM allocation failed"), without the message.
  if (display.size() > message.size() + 2 && display.ends_with(message)) {
    display.resize(display.size() - message.size() - 2);
  } else {
    display.clear();
  }
  std::string heading = "layer " + std::to_string(layer) + " of " + std::to_string(layers);
  return display.empty() ? heading : heading + ": " + display;
}

// Plans `layers` chained layers of `config` into one schedule.
mirel::Result<std::vector<mirel::AppendedEncoderLayer>> plan_layers(
    const mirel::EncoderLayerConfig& config, std::size_t layers, mirel::Schedule& schedule) {
  auto plan = mirel::plan_encoder_layer(config);
  if (!plan) return std::unexpected(plan.error());
  schedule = std::move(plan->schedule);
  std::vector<mirel::AppendedEncoderLayer> planned;
  planned.push_back(mirel::AppendedEncoderLayer{plan->input, plan->weights, plan->output,
                                                plan->steps, plan->peak_sram_bytes,
                                                plan->peak_step});
  while (planned.size() < layers) {
    auto next = mirel::append_encoder_layer(schedule, planned.back().output, config);
    if (!next) return std::unexpected(next.error());
    planned.push_back(std::move(*next));
  }
  return planned;
}

// The longest sequence tried when looking for the shortest that plans: a configuration that
// plans none up to it is reported as such rather than tried at every length.
constexpr std::size_t SHORTEST_SEQUENCE_SEARCH = 1024;

// The largest sequence for which `layers` layers of `config` plan, by bisection between the
// smallest sequence that plans and the largest the row count allows (planning is assumed to
// succeed for every sequence between the two once it fails for none in between), and the
// error of the sequence after it.
int run_max_sequence(const Context& context, mirel::EncoderLayerConfig config, std::size_t layers) {
  const std::size_t ceiling = std::size_t{UINT16_MAX} / config.batch;
  std::optional<mirel::CompileError> error;
  const auto plans = [&](std::size_t sequence) {
    config.sequence = static_cast<std::uint16_t>(sequence);
    mirel::Schedule schedule;
    auto planned = staged(context, "planning sequence " + std::to_string(sequence),
                          [&] { return plan_layers(config, layers, schedule); });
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

}  // namespace

int run_layer(const Context& context, const LayerOptions& options) {
  if (options.layers == 0) throw mirel::json::UsageError("--layers must be at least 1");
  mirel::EncoderLayerConfig config;
  config.batch = options.batch;
  config.sequence = options.sequence;
  config.hidden = options.hidden;
  config.heads = options.heads;
  config.feed_forward = options.feed_forward;
  config.tile_count = options.tiles;
  config.data_type = data_type_named(options.data_type);
  const auto topology = mirel::exchange::Topology::vantor();
  const OutputOptions output{options.out, options.json, options.views};
  auto outputs = open_outputs(output);
  double plan_ms = 0, write_ms = 0;

  // A configuration the library rejects is reported by its own message: it names the field.
  if (auto valid = mirel::validate(config); !valid) return reject_as(context, valid.error(), "");
  if (options.max_sequence) return run_max_sequence(context, config, options.layers);
  // In a run of several layers a failure names the layer it happened in.
  const auto reject_layer = [&](std::size_t layer, const mirel::CompileError& error) {
    if (options.layers == 1) return reject(context, error);
    return reject_as(context, error, layer_heading(layer, options.layers, error));
  };
  const auto planning = [&](std::size_t layer) {
    return "planning layer " + std::to_string(layer) + " of " + std::to_string(options.layers);
  };
  auto plan =
      timed(context, planning(0), plan_ms, [&] { return mirel::plan_encoder_layer(config); });
  if (!plan) return reject_layer(0, plan.error());
  mirel::Schedule& schedule = plan->schedule;
  std::vector<mirel::AppendedEncoderLayer> layers;
  layers.push_back(mirel::AppendedEncoderLayer{plan->input, plan->weights, plan->output,
                                               plan->steps, plan->peak_sram_bytes,
                                               plan->peak_step});
  while (layers.size() < options.layers) {
    auto next = timed(context, planning(layers.size()), plan_ms, [&] {
      return mirel::append_encoder_layer(schedule, layers.back().output, config);
    });
    if (!next) return reject_layer(layers.size(), next.error());
    layers.push_back(std::move(*next));
  }
  StageTimes stages;
  auto run = run_back_end_shown(context, schedule, topology, stages);
  if (!run.lowered) return reject_back_end(context, run);
  const auto* exchanges = &run.lowered->exchanges;
  const auto* programs = &run.lowered->programs;

  std::size_t exchange_phases = 0;
  std::size_t transfers = 0;
  std::size_t commands = 0;
  for (const auto& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      ++exchange_phases;
      transfers += exchange->transfers.size();
    } else {
      commands += phase.compute()->commands.size();
    }
  }
  std::uint64_t cycles = 0;
  for (const auto& phase : *exchanges) cycles += phase.cost.estimated_cycles;
  std::ostringstream written;
  if (outputs) {
    const std::vector<mirel::ImageConfigEntry> configuration = {
        {"command", "layer"},
        {"batch", std::to_string(options.batch)},
        {"sequence", std::to_string(options.sequence)},
        {"hidden", std::to_string(options.hidden)},
        {"heads", std::to_string(options.heads)},
        {"feed-forward", std::to_string(options.feed_forward)},
        {"tiles", std::to_string(options.tiles)},
        {"data-type", options.data_type},
        {"layers", std::to_string(options.layers)}};
    // The memory map's phase axis names each step where it begins.
    std::vector<mirel::view::PhaseMark> marks;
    for (std::size_t index = 0; index < layers.size(); ++index) {
      for (const auto& step : layers[index].steps) {
        mirel::view::PhaseMark mark{step.name, step.phases.begin};
        if (layers.size() > 1) mark.name = mirel::text::concat("L", index, " ", step.name);
        marks.push_back(std::move(mark));
      }
    }
    timed(context, "writing files", write_ms, [&] {
      write_schedule_outputs(*outputs, output, configuration, schedule, *exchanges, *programs,
                             written, marks);
      return 0;
    });
  }

  std::cout << "layer: batch " << options.batch << ", sequence " << options.sequence << ", hidden "
            << options.hidden << ", heads " << options.heads << ", feed-forward "
            << options.feed_forward << ", tiles " << options.tiles << ", data type "
            << mirel::to_string(config.data_type) << ", layers " << options.layers << '\n'
            << "phases a..b run from phase a up to but not including b; tile: the tile where "
               "the step's peak SRAM occurs\n";
  for (std::size_t index = 0; index < layers.size(); ++index) {
    const auto& layer = layers[index];
    const mirel::PhaseRange range{layer.steps.front().phases.begin, layer.steps.back().phases.end};
    std::cout << "layer " << index << ": phases " << range.begin << ".." << range.end
              << ", peak SRAM " << layer.peak_sram_bytes << " of " << TILE_DATA_BYTES
              << " bytes per tile in step " << layer.steps[layer.peak_step].name << ", "
              << cycles_in(*exchanges, range) << " estimated exchange cycles\n";
    print_step_heading();
    for (const auto& step : layer.steps) print_step(step, *exchanges);
  }
  std::cout << "total: " << schedule.phases.size() << " phases (" << exchange_phases
            << " exchange, "
            << fixed(100.0 * static_cast<double>(exchange_phases) /
                     static_cast<double>(schedule.phases.size()))
            << "%), " << transfers << " transfers, " << commands << " commands, "
            << schedule.allocations.size() << " allocations, " << cycles
            << " estimated exchange cycles\n"
            << "verify: passed\n"
            << "time: plan " << fixed(plan_ms) << " ms, validate "
            << fixed(stages.of(mirel::BackEndStage::Validate)) << " ms, verify "
            << fixed(stages.of(mirel::BackEndStage::Verify)) << " ms, exchanges "
            << fixed(stages.of(mirel::BackEndStage::LowerExchanges)) << " ms, programs "
            << fixed(stages.of(mirel::BackEndStage::LowerTilePrograms)) << " ms"
            << (outputs ? ", write " + fixed(write_ms) + " ms" : "") << '\n';
  if (outputs) {
    std::cout << "files: written to " << options.out << '\n' << written.str();
  } else {
    std::cout << "files: none written (--out DIR writes them)\n";
  }
  return 0;
}

}  // namespace mirelc
