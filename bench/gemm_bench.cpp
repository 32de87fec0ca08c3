// Planning and lowering cost of blocked FP16 GEMMs on the whole card.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>

#include "mirel/exchange/topology.hpp"
#include "mirel/gemm.hpp"
#include "mirel/lowering.hpp"

namespace {

using namespace mirel;

constexpr std::uint16_t CARD_TILES = 1472;

// Chooses a row block for the shape and falls back to 0 when none is found. The configuration is
// then built from the chosen block.
BlockedGemmConfig card_config(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns) {
  const auto type = GemmDataType::f16();
  const std::optional<std::uint16_t> row_block =
      choose_gemm_row_block_for_shape(rows, inner, 64, columns, 128, CARD_TILES, type);
  return BlockedGemmConfig{rows,       inner,   columns, 128,  64,   row_block.value_or(0),
                           CARD_TILES, 0xA0000, 0xE8000, type, false};
}

// Counts only compute commands whose specialization role is "blocked-gemm", so other commands in
// the schedule are left out of the product count.
std::size_t gemm_command_count(const Schedule& schedule) {
  std::size_t commands = 0;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) {
      for (const KernelCommand& command : compute->commands) {
        if (command.specialization.role == "blocked-gemm") ++commands;
      }
    }
  }
  return commands;
}

// Total exchange transfers over all phases of the schedule.
std::size_t transfer_count(const Schedule& schedule) {
  std::size_t transfers = 0;
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) transfers += exchange->transfers.size();
  }
  return transfers;
}

// The three arguments are rows, inner size and columns, named by ArgNames below.
void plan_gemm(benchmark::State& state) {
  const auto config = card_config(static_cast<std::uint16_t>(state.range(0)),
                                  static_cast<std::uint16_t>(state.range(1)),
                                  static_cast<std::uint16_t>(state.range(2)));
  std::size_t blocks = 0;
  std::size_t transfers = 0;
  std::size_t products = 0;
  for (auto _ : state) {
    auto plan = plan_blocked_gemm(config);
    if (!plan) {
      state.SkipWithError(debug_string(plan.error()).c_str());
      return;
    }
    // The three counts are recomputed inside the timed loop, so their walks over the schedule are
    // part of the measured time.
    blocks = plan->left.size() + plan->right.size() + plan->output.size();
    transfers = transfer_count(plan->schedule);
    products = gemm_command_count(plan->schedule);
    benchmark::DoNotOptimize(plan);
  }
  state.counters["row_block"] = config.row_block_dimension;
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["transfers"] = static_cast<double>(transfers);
  // One GEMM command multiplies one left block by one right block into an output block.
  state.counters["block_products_per_second"] = benchmark::Counter(
      static_cast<double>(products), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["blocks_per_second"] = benchmark::Counter(
      static_cast<double>(blocks), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["transfers_per_second"] = benchmark::Counter(
      static_cast<double>(transfers), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(plan_gemm)
    ->Args({1024, 1024, 1024})
    ->Args({4096, 1024, 4096})
    ->Args({4096, 4096, 4096})
    ->ArgNames({"rows", "inner", "columns"})
    ->Unit(benchmark::kMillisecond);

// Plans the 4096 x 4096 x 4096 GEMM once, then times allocation validation, exchange lowering and
// tile program lowering together.
void lower_gemm(benchmark::State& state) {
  const auto config = card_config(4096, 4096, 4096);
  const auto plan = plan_blocked_gemm(config);
  if (!plan) {
    state.SkipWithError(debug_string(plan.error()).c_str());
    return;
  }
  const auto topology = exchange::Topology::vantor();
  const std::size_t transfers = transfer_count(plan->schedule);
  for (auto _ : state) {
    auto valid = validate_allocations(plan->schedule);
    auto exchanges = lower_exchanges(plan->schedule, topology);
    // Tile programs are lowered from the schedule directly, so the exchange lowering above is not
    // reused here.
    auto programs = lower_tile_programs(plan->schedule, topology);
    // A failure in any of the three stages stops the case.
    if (!valid || !exchanges || !programs) {
      state.SkipWithError("lowering the 4096 x 4096 x 4096 plan failed");
      return;
    }
    benchmark::DoNotOptimize(exchanges);
    benchmark::DoNotOptimize(programs);
  }
  state.counters["transfers_per_second"] = benchmark::Counter(
      static_cast<double>(transfers), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(lower_gemm)->Unit(benchmark::kMillisecond);

}  // namespace
