// Memory verification against exchange lowering of the same plan, in one run: the flash attention
// plans for 2048 and 8192 rows on the full card (hidden size 1024, 16 heads, automatic blocking)
// and the 4096 x 4096 x 4096 FP16 blocked GEMM. Items are the plan's transfers and commands.
//
// The GEMM plan sends each finished output chunk from an empty-span Home allocation that lies
// over the accumulator without being declared a view of it, so the verifier stops at the first
// evacuation. The benchmark declares those chunks views of their accumulators (HomeAlias, same
// address, size and span), which changes no address lowering resolves, and times the whole
// replay.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "mirel/attention/attention.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/gemm.hpp"
#include "mirel/lowering.hpp"
#include "mirel/tile_memory.hpp"
#include "mirel/verify.hpp"

namespace {

using namespace mirel;

constexpr std::uint16_t CARD_TILES = 1472;

struct PlanSize {
  std::size_t transfers = 0;
  std::size_t commands = 0;
};

PlanSize size_of(const Schedule& schedule) {
  PlanSize size;
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) size.transfers += exchange->transfers.size();
    if (const auto* compute = phase.compute()) size.commands += compute->commands.size();
  }
  return size;
}

std::optional<Schedule> attention_plan(std::uint16_t sequence_length) {
  auto plan = attention::plan_flash_attention(
      attention::FlashAttentionConfig{.batch_size = 1,
                                      .query_sequence_length = 0,
                                      .sequence_length = sequence_length,
                                      .hidden_size = 1024,
                                      .attention_heads = 16,
                                      .query_block_rows = 0,
                                      .key_block_rows = 0,
                                      .tile_count = CARD_TILES,
                                      .data_base = 0xA0000,
                                      .data_limit = 0xE8000});
  if (!plan) return std::nullopt;
  return std::move(plan->schedule);
}

std::optional<Schedule> gemm_plan() {
  const auto type = GemmDataType::f16();
  const std::optional<std::uint16_t> row_block =
      choose_gemm_row_block_for_shape(4096, 4096, 64, 4096, 128, CARD_TILES, type);
  if (!row_block) return std::nullopt;
  auto plan = plan_blocked_gemm(BlockedGemmConfig{4096, 4096, 4096, 128, 64, *row_block, CARD_TILES,
                                                  0xA0000, 0xE8000, type, false});
  if (!plan) return std::nullopt;
  return std::move(plan->schedule);
}

std::optional<Schedule> plan(std::int64_t which) {
  return which == 0 ? gemm_plan() : attention_plan(static_cast<std::uint16_t>(which));
}

// Best of the repetitions: the figure least disturbed by other work on the machine.
double minimum(const std::vector<double>& values) { return std::ranges::min(values); }

void report(benchmark::State& state, const Schedule& schedule) {
  const PlanSize size = size_of(schedule);
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(size.transfers + size.commands));
  state.counters["transfers"] = static_cast<double>(size.transfers);
  state.counters["commands"] = static_cast<double>(size.commands);
}

// range(0): 0 for the GEMM, else the attention sequence length.
void BM_VerifyMemory(benchmark::State& state) {
  const std::optional<Schedule> schedule = plan(state.range(0));
  if (!schedule) {
    state.SkipWithError("planning failed");
    return;
  }
  std::uint64_t peak = 0;
  for (auto _ : state) {
    auto verified = verify_memory(*schedule);
    if (!verified) {
      state.SkipWithError(debug_string(verified.error()).c_str());
      return;
    }
    for (const TileMemoryUse& tile : verified->tiles) {
      peak = std::max(peak, tile.peak_live_bytes);
    }
    benchmark::DoNotOptimize(verified);
  }
  report(state, *schedule);
  state.counters["peak_live_bytes"] = static_cast<double>(peak);
}

void BM_LowerExchanges(benchmark::State& state) {
  const std::optional<Schedule> schedule = plan(state.range(0));
  if (!schedule) {
    state.SkipWithError("planning failed");
    return;
  }
  const auto topology = exchange::Topology::vantor();
  for (auto _ : state) {
    auto lowered = lower_exchanges(*schedule, topology);
    if (!lowered) {
      state.SkipWithError(debug_string(lowered.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(lowered);
  }
  report(state, *schedule);
}

// Interleaved, so that both see the same machine load.
BENCHMARK(BM_VerifyMemory)
    ->Arg(2048)
    ->Repetitions(5)
    ->ComputeStatistics("min", minimum)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerExchanges)
    ->Arg(2048)
    ->Repetitions(5)
    ->ComputeStatistics("min", minimum)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyMemory)
    ->Arg(8192)
    ->Repetitions(5)
    ->ComputeStatistics("min", minimum)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerExchanges)
    ->Arg(8192)
    ->Repetitions(5)
    ->ComputeStatistics("min", minimum)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyMemory)
    ->Arg(0)
    ->Repetitions(5)
    ->ComputeStatistics("min", minimum)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerExchanges)
    ->Arg(0)
    ->Repetitions(5)
    ->ComputeStatistics("min", minimum)
    ->Unit(benchmark::kMillisecond);

}  // namespace
