// C16 bias add on the output of an FP16 GEMM of rows x 1024 x 4096 on the whole card (all blocks
// 64, data window 0xA0000 to 0xE8000). Items are output blocks; the GEMM is planned once per case
// and its schedule copied outside the timed region.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "mirel/gemm.hpp"
#include "mirel/gemm_bias.hpp"

namespace {

using namespace mirel;

constexpr std::uint16_t TILES = 1472;
constexpr std::uint16_t INNER = 1024;
constexpr std::uint16_t COLUMNS = 4096;
constexpr std::uint16_t BLOCK = 64;
// A fixed row block keeps the output block count proportional to the rows.
constexpr std::uint16_t ROW_BLOCK = 64;
constexpr std::uint32_t DATA_BASE = 0xA0000;
constexpr std::uint32_t DATA_LIMIT = 0xE8000;

std::optional<BlockedGemmPlan> gemm(std::uint16_t rows) {
  const BlockedGemmConfig config{rows,      INNER, COLUMNS,   BLOCK,      BLOCK,
                                 ROW_BLOCK, TILES, DATA_BASE, DATA_LIMIT, GemmDataType::f16(),
                                 false};
  auto plan = plan_blocked_gemm(config);
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

void BM_AppendBiasF16C16(benchmark::State& state) {
  const auto rows = static_cast<std::uint16_t>(state.range(0));
  const std::optional<BlockedGemmPlan> plan = gemm(rows);
  if (!plan) {
    state.SkipWithError("GEMM planning failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    Schedule schedule = plan->schedule;
    // A copy has no spare capacity; a schedule grown by appending has, amortised. Without the
    // headroom the timed region would mostly measure moving the GEMM's allocation list.
    schedule.allocations.reserve(schedule.allocations.size() + 4096);
    schedule.phases.reserve(schedule.phases.size() + 2);
    state.ResumeTiming();
    auto bias = append_bias_f16_c16(schedule, plan->output, DATA_BASE, DATA_LIMIT);
    if (!bias) {
      state.SkipWithError(debug_string(bias.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(bias);
    state.PauseTiming();
    schedule = Schedule{};
    state.ResumeTiming();
  }
  state.counters["blocks"] = static_cast<double>(plan->output.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(plan->output.size()));
}
BENCHMARK(BM_AppendBiasF16C16)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace
