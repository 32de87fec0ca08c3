// Blocked MLP planning on the whole card: wall time and peak resident memory. Run one case per
// process (--benchmark_filter) to read its own peak.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

#include "mirel/gemm.hpp"
#include "mirel/mlp/mlp.hpp"

namespace {

using namespace mirel;

constexpr std::uint16_t CARD_TILES = 1472;

// The smallest row block that keeps every layer's output blocks within one wave, and at most
// 64 FP32 rows so that a moved activation block fits one exchange transfer.
std::uint16_t single_wave_row_block(std::uint16_t batch, std::uint16_t width) {
  const std::size_t column_blocks = width / 64u;
  const std::size_t row_shards = CARD_TILES / column_blocks;
  const std::size_t row_block = (batch + row_shards - 1) / row_shards;
  return static_cast<std::uint16_t>(std::clamp<std::size_t>(row_block, 45, 64));
}

double peak_resident_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void plan_mlp(benchmark::State& state) {
  const auto batch = static_cast<std::uint16_t>(state.range(0));
  const auto width = static_cast<std::uint16_t>(state.range(1));
  const auto layers = static_cast<std::uint16_t>(state.range(2));
  const mlp::BlockedMlpConfig config{batch,      width,
                                     layers,     64,
                                     64,         single_wave_row_block(batch, width),
                                     CARD_TILES, 0xA0000,
                                     0xE8000,    GemmDataType::f32()};
  std::size_t commands = 0;
  for (auto _ : state) {
    auto plan = mlp::plan_blocked_mlp(config);
    if (!plan) {
      state.SkipWithError(debug_string(plan.error()).c_str());
      return;
    }
    commands = 0;
    for (const Phase& phase : plan->schedule.phases) {
      if (const auto* compute = phase.compute()) commands += compute->commands.size();
    }
    benchmark::DoNotOptimize(plan);
  }
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["peak_rss_mib"] = peak_resident_mib();
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(commands));
}
BENCHMARK(plan_mlp)
    ->Args({4096, 1024, 4})
    ->Args({1024, 256, 4})
    ->Args({16384, 256, 4})
    ->Unit(benchmark::kMillisecond);

}  // namespace
