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
#include "mirel/verify.hpp"
#include "mirelc/outputs.hpp"

namespace mirelc {
namespace {

using Clock = std::chrono::steady_clock;

// Runs `work` and adds its duration in milliseconds.
template <typename Work>
auto timed(double& milliseconds, Work&& work) {
  const auto start = Clock::now();
  auto result = work();
  milliseconds += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return result;
}

mirel::GemmDataType data_type_named(const std::string& name) {
  if (name == "f16") return mirel::GemmDataType::f16();
  if (name == "f16-f8-weights") return mirel::GemmDataType::f16_f8_weights(0);
  if (name == "f8-f143") return mirel::GemmDataType::f8_f143(0, 0);
  throw mirel::json::UsageError("unknown data type " + name);
}

std::string fixed(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// Estimated exchange cycles of the exchange phases in [begin, end), by phase position.
std::uint64_t cycles_in(std::span<const mirel::LoweredExchangePhase> exchanges,
                        mirel::PhaseRange range) {
  std::uint64_t cycles = 0;
  for (const auto& phase : exchanges) {
    if (phase.phase >= range.begin && phase.phase < range.end) {
      cycles += phase.cost.estimated_cycles;
    }
  }
  return cycles;
}

void print_step(const mirel::EncoderLayerStep& step,
                std::span<const mirel::LoweredExchangePhase> exchanges) {
  char line[192];
  std::snprintf(line, sizeof line, "  %-10s %6zu..%-6zu %9zu %9zu %10llu %6u %12llu\n",
                step.name.c_str(), step.phases.begin, step.phases.end, step.transfers,
                step.commands, static_cast<unsigned long long>(step.peak_sram_bytes),
                step.peak_tile, static_cast<unsigned long long>(cycles_in(exchanges, step.phases)));
  std::cout << line;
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
  double plan_ms = 0, validate_ms = 0, verify_ms = 0, exchanges_ms = 0, programs_ms = 0,
         write_ms = 0;

  auto plan = timed(plan_ms, [&] { return mirel::plan_encoder_layer(config); });
  if (!plan) return reject(context, plan.error());
  mirel::Schedule& schedule = plan->schedule;
  std::vector<mirel::AppendedEncoderLayer> layers;
  layers.push_back(mirel::AppendedEncoderLayer{plan->input, plan->weights, plan->output,
                                               plan->steps, plan->peak_sram_bytes,
                                               plan->peak_step});
  while (layers.size() < options.layers) {
    auto next = timed(plan_ms, [&] {
      return mirel::append_encoder_layer(schedule, layers.back().output, config);
    });
    if (!next) return reject(context, next.error());
    layers.push_back(std::move(*next));
  }
  auto valid = timed(validate_ms, [&] { return mirel::validate_allocations(schedule); });
  if (!valid) return reject(context, valid.error());
  // One allocation index serves verification and both lowerings; verification's time includes
  // building it.
  std::optional<mirel::AllocationIndex> index;
  auto verified = timed(verify_ms, [&] {
    index.emplace(schedule.allocations);
    return mirel::verify_memory_with_index(schedule, *index);
  });
  if (!verified) return reject(context, verified.error());
  auto exchanges = timed(
      exchanges_ms, [&] { return mirel::lower_exchanges_with_index(schedule, topology, *index); });
  if (!exchanges) return reject(context, exchanges.error());
  auto programs = timed(programs_ms, [&] {
    return mirel::lower_tile_programs_from_exchanges(schedule, *exchanges, *index);
  });
  if (!programs) return reject(context, programs.error());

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
    timed(write_ms, [&] {
      write_schedule_outputs(*outputs, output, configuration, schedule, *exchanges, *programs,
                             written);
      return 0;
    });
  }

  std::cout << "layer: batch " << options.batch << ", sequence " << options.sequence << ", hidden "
            << options.hidden << ", heads " << options.heads << ", feed-forward "
            << options.feed_forward << ", tiles " << options.tiles << ", data type "
            << mirel::to_string(config.data_type) << ", layers " << options.layers << '\n';
  for (std::size_t index = 0; index < layers.size(); ++index) {
    const auto& layer = layers[index];
    const mirel::PhaseRange range{layer.steps.front().phases.begin, layer.steps.back().phases.end};
    std::cout << "layer " << index << ": phases " << range.begin << ".." << range.end
              << ", peak SRAM " << layer.peak_sram_bytes << " bytes per tile in step "
              << layer.steps[layer.peak_step].name << ", " << cycles_in(*exchanges, range)
              << " estimated exchange cycles\n";
    std::cout << "  step       phases        transfers  commands  peak SRAM   tile  exch. cycles\n";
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
            << "time: plan " << fixed(plan_ms) << " ms, validate " << fixed(validate_ms)
            << " ms, verify " << fixed(verify_ms) << " ms, exchanges " << fixed(exchanges_ms)
            << " ms, programs " << fixed(programs_ms) << " ms"
            << (outputs ? ", write " + fixed(write_ms) + " ms" : "") << '\n'
            << written.str();
  return 0;
}

}  // namespace mirelc
