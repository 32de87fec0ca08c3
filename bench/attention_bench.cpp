// Flash attention planning on the full card: hidden size 1024, 16 heads, batch 1, data window
// 0xA0000 to 0xE8000, automatic blocking. Items are planned transfers.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "mirel/attention/attention.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/lowering.hpp"

namespace {

// Builds the planner configuration for one sequence length. The zero query and key block rows are
// what the header calls automatic blocking. The state argument is narrowed to 16 bits, which holds
// the 512, 2048 and 8192 registered below.
mirel::attention::FlashAttentionConfig card_config(std::uint16_t sequence_length) {
  return mirel::attention::FlashAttentionConfig{.batch_size = 1,
                                                .query_sequence_length = 0,
                                                .sequence_length = sequence_length,
                                                .hidden_size = 1024,
                                                .attention_heads = 16,
                                                .query_block_rows = 0,
                                                .key_block_rows = 0,
                                                .tile_count = 1472,
                                                .data_base = 0xA0000,
                                                .data_limit = 0xE8000};
}

// Transfer and command totals of one schedule, used for the counters and the item count.
struct PlanSize {
  std::size_t transfers = 0;
  std::size_t commands = 0;
};

// Sums exchange transfers and compute commands over every phase. Each phase accessor yields a
// pointer that is tested before use, so a phase of the other kind adds nothing to that total.
PlanSize size_of(const mirel::Schedule& schedule) {
  PlanSize size;
  for (const auto& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) size.transfers += exchange->transfers.size();
    if (const auto* compute = phase.compute()) size.commands += compute->commands.size();
  }
  return size;
}

void BM_PlanFlashAttention(benchmark::State& state) {
  const auto config = card_config(static_cast<std::uint16_t>(state.range(0)));
  PlanSize size;
  for (auto _ : state) {
    // Each iteration plans from the same configuration, so the whole planning cost is timed.
    auto plan = mirel::attention::plan_flash_attention(config);
    if (!plan) {
      state.SkipWithError("planning failed");
      return;
    }
    // Counting runs inside the timed loop, so its walk over the phases is part of the measured
    // time.
    size = size_of(plan->schedule);
    benchmark::DoNotOptimize(plan);
  }
  // Items are iterations times the transfer count of the last plan, so items per second is planned
  // transfers per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(size.transfers));
  state.counters["transfers"] = static_cast<double>(size.transfers);
  state.counters["commands"] = static_cast<double>(size.commands);
}
BENCHMARK(BM_PlanFlashAttention)
    ->Arg(512)
    ->Arg(2048)
    ->Arg(8192)
    // Warm the allocator first: a cold run measures the kernel zeroing fresh pages.
    ->MinWarmUpTime(1.0)
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

// Exchange lowering and per-tile programs of the planned 2048-row attention; items are the
// schedule's transfers.
void BM_LowerFlashAttention(benchmark::State& state) {
  // Planning runs once before the loop, so only lowering is timed.
  const auto plan = mirel::attention::plan_flash_attention(
      card_config(static_cast<std::uint16_t>(state.range(0))));
  if (!plan) {
    state.SkipWithError("planning failed");
    return;
  }
  // The topology is also built once and then reused by every lowering call.
  const auto topology = mirel::exchange::Topology::vantor();
  const PlanSize size = size_of(plan->schedule);
  for (auto _ : state) {
    // Each iteration lowers the same unchanged schedule from scratch.
    auto programs = mirel::lower_tile_programs(plan->schedule, topology);
    if (!programs) {
      state.SkipWithError("lowering failed");
      return;
    }
    benchmark::DoNotOptimize(programs);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(size.transfers));
  state.counters["transfers"] = static_cast<double>(size.transfers);
  state.counters["commands"] = static_cast<double>(size.commands);
}
BENCHMARK(BM_LowerFlashAttention)->Arg(2048)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace
