// A whole encoder layer on the full card: hidden 1024, 16 heads, feed-forward 4096, batch 1,
// sequence 512, 2048 and 4096, with FP16 GEMMs and with FP8 weights. Each iteration plans the
// layer, validates its allocations, verifies its memory and lowers its exchanges and tile
// programs (from the lowered exchanges, with one allocation index for all three); the counters
// give every stage's time (ms per iteration), the planned transfers, the time per transfer of the
// whole pipeline (ns), the estimated exchange cycles of the layer, the share of its phases that
// are exchange phases, its peak SRAM per tile and the process's peak resident memory (MiB). Peak
// memory is the process's, so run one case per process (--benchmark_filter) for a case's own
// figure. A second benchmark plans chained layers, a third a model's layers one segment at a
// time.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "mirel/back_end.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/layer.hpp"
#include "mirel/lowering.hpp"
#include "mirel/model.hpp"

namespace {

using namespace mirel;
using Clock = std::chrono::steady_clock;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The planned layer, or nothing once the benchmark is marked as failed.
std::optional<EncoderLayerPlan> plan_layer(benchmark::State& state,
                                           const EncoderLayerConfig& config) {
  auto plan = plan_encoder_layer(config);
  if (!plan) {
    state.SkipWithError(debug_string(plan.error()).c_str());
    return std::nullopt;
  }
  return std::move(*plan);
}

void run(benchmark::State& state, GemmDataType type) {
  EncoderLayerConfig config;
  config.sequence = static_cast<std::uint16_t>(state.range(0));
  config.data_type = type;
  const auto topology = exchange::Topology::vantor();
  double plan_ms = 0, validate_ms = 0, verify_ms = 0, exchanges_ms = 0, programs_ms = 0;
  std::size_t transfers = 0, exchange_phases = 0, phases = 0;
  std::uint64_t cycles = 0, peak_sram = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto plan = plan_layer(state, config);
    if (!plan) return;
    plan_ms += elapsed_ms(start);
    // The back end's stages, timed as the observer sees them start and finish.
    double* stage_ms[] = {&validate_ms, &verify_ms, &exchanges_ms, &programs_ms};
    auto stage_start = Clock::now();
    auto lowered = run_back_end(plan->schedule, topology, [&](const BackEndEvent& event) {
      if (!event.finished) {
        stage_start = Clock::now();
      } else {
        *stage_ms[static_cast<std::size_t>(event.stage)] += elapsed_ms(stage_start);
      }
    });
    if (!lowered) {
      state.SkipWithError(debug_string(lowered.error()).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    transfers = 0;
    for (const EncoderLayerStep& step : plan->layer.steps) transfers += step.transfers;
    cycles = 0;
    for (const LoweredExchangePhase& phase : lowered->exchanges)
      cycles += phase.cost.estimated_cycles;
    exchange_phases = lowered->exchanges.size();
    phases = plan->schedule.phases.size();
    peak_sram = plan->layer.peak_sram_bytes;
    benchmark::DoNotOptimize(lowered->programs);
  }
  const auto iterations = static_cast<double>(state.iterations());
  const double total_ms = plan_ms + validate_ms + verify_ms + exchanges_ms + programs_ms;
  state.counters["plan_ms"] = plan_ms / iterations;
  state.counters["validate_ms"] = validate_ms / iterations;
  state.counters["verify_ms"] = verify_ms / iterations;
  state.counters["exchanges_ms"] = exchanges_ms / iterations;
  state.counters["programs_ms"] = programs_ms / iterations;
  state.counters["transfers"] = static_cast<double>(transfers);
  state.counters["ns_per_transfer"] = total_ms * 1e6 / iterations / static_cast<double>(transfers);
  state.counters["exchange_cycles"] = static_cast<double>(cycles);
  state.counters["exchange_phase_share"] =
      static_cast<double>(exchange_phases) / static_cast<double>(phases);
  state.counters["peak_sram_per_tile"] = static_cast<double>(peak_sram);
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(transfers));
}

// Chained layers at sequence 2048, FP16: plans the first layer and appends the others, each on
// the output of the one before; the counters give the planning time of the first and of the last
// layer (ms) and their ratio, which shows how appending a layer grows with the schedule before it.
void layer_chain(benchmark::State& state) {
  EncoderLayerConfig config;
  config.sequence = 2048;
  const auto layers = static_cast<std::size_t>(state.range(0));
  double first_ms = 0, last_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto plan = plan_layer(state, config);
    if (!plan) return;
    first_ms += elapsed_ms(start);
    std::vector<rowwise::RowShardPlacement> output = plan->layer.output;
    double layer_ms = 0;
    for (std::size_t layer = 1; layer < layers; ++layer) {
      const auto appending = Clock::now();
      auto next = append_encoder_layer(plan->schedule, output, config);
      if (!next) {
        state.SkipWithError(debug_string(next.error()).c_str());
        return;
      }
      layer_ms = elapsed_ms(appending);
      output = std::move(next->output);
    }
    last_ms += layers > 1 ? layer_ms : elapsed_ms(start);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    benchmark::DoNotOptimize(plan->schedule);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["first_layer_ms"] = first_ms / iterations;
  state.counters["last_layer_ms"] = last_ms / iterations;
  state.counters["last_to_first"] = last_ms / first_ms;
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

// A model's layers at sequence 512, FP16, planned as the model pipeline plans them: each layer's
// phases are taken out and what later layers do not read is dropped. The counters give the
// planning time of the first layer, the mean and the slowest of the later ones (ms) and their
// ratios to the first, which show whether a layer's cost depends on the layers before it.
void model_planning(benchmark::State& state) {
  EncoderModelConfig config;
  config.layer.sequence = 512;
  config.layers = static_cast<std::uint32_t>(state.range(0));
  double first_ms = 0, later_ms = 0, slowest_ms = 0;
  for (auto _ : state) {
    auto planner = EncoderModelPlanner::create(config);
    if (!planner) {
      state.SkipWithError(debug_string(planner.error()).c_str());
      return;
    }
    const auto start = Clock::now();
    for (std::uint32_t layer = 0; layer < config.layers; ++layer) {
      const auto planning = Clock::now();
      auto planned = planner->plan_next_layer();
      if (!planned) {
        state.SkipWithError(debug_string(planned.error()).c_str());
        return;
      }
      const double ms = elapsed_ms(planning);
      if (layer == 0) {
        first_ms += ms;
      } else {
        later_ms += ms;
        slowest_ms = std::max(slowest_ms, ms);
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const auto iterations = static_cast<double>(state.iterations());
  const double later_mean =
      later_ms / iterations / std::max(1.0, static_cast<double>(config.layers - 1));
  state.counters["first_layer_ms"] = first_ms / iterations;
  state.counters["later_layer_ms"] = later_mean;
  state.counters["later_to_first"] = later_mean * iterations / first_ms;
  state.counters["slowest_to_first"] = slowest_ms * iterations / first_ms;
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

void layer_f16(benchmark::State& state) { run(state, GemmDataType::f16()); }
void layer_f16_f8_weights(benchmark::State& state) { run(state, GemmDataType::f16_f8_weights(-3)); }

BENCHMARK(layer_chain)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(model_planning)->Arg(24)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(layer_f16)->Arg(512)->Arg(2048)->Arg(4096)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);
BENCHMARK(layer_f16_f8_weights)
    ->Arg(512)
    ->Arg(2048)
    ->Arg(4096)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
