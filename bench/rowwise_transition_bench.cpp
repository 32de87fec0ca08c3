// Transitions after a blocked FP16 GEMM on the whole card: GeLU of every C16 output block into
// A16, and reblocking of the C16 output into balanced A16 row shards (one per tile). The GEMM
// (rows x 1024 x 4096, 64-column blocks of at most 128 rows, so that
// every C16 fragment fits one exchange transfer) is planned once outside the timed loop. Items are
// output blocks.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>

#include "mirel/gemm.hpp"
#include "mirel/memory.hpp"
#include "mirel/rowwise/gelu.hpp"
#include "mirel/rowwise/reblock.hpp"

namespace {

using namespace mirel;

constexpr std::uint16_t CARD_TILES = 1472;
constexpr std::uint16_t INNER = 1024;
constexpr std::uint16_t COLUMNS = 4096;
constexpr std::uint16_t BLOCK = 64;
// A remote 64-column C16 fragment of r rows spans 4 x r x 32 bytes at most: one transfer holds
// 129 rows.
constexpr std::uint16_t MAXIMUM_BLOCK_ROWS = 128;
constexpr std::uint32_t DATA_BASE = 0xA0000;
constexpr std::uint32_t DATA_LIMIT = 0xE8000;

std::optional<BlockedGemmPlan> gemm(std::uint16_t rows) {
  const auto type = GemmDataType::f16();
  const std::optional<std::uint16_t> row_block = choose_gemm_row_block_for_shape_max_rows(
      rows, INNER, 64, COLUMNS, BLOCK, CARD_TILES, type, MAXIMUM_BLOCK_ROWS);
  if (!row_block) return std::nullopt;
  auto plan = plan_blocked_gemm(BlockedGemmConfig{rows, INNER, COLUMNS, BLOCK, 64, *row_block,
                                                  CARD_TILES, DATA_BASE, DATA_LIMIT, type, false});
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

void BM_BlockedGeluAfterGemm(benchmark::State& state) {
  const auto rows = static_cast<std::uint16_t>(state.range(0));
  const std::optional<BlockedGemmPlan> plan = gemm(rows);
  if (!plan) {
    state.SkipWithError("planning the GEMM failed");
    return;
  }
  const MemoryArena arena = MemoryArena::low(0x88000, DATA_LIMIT);
  Schedule schedule;
  for (auto _ : state) {
    // Copying the GEMM's schedule and dropping the previous one are not part of the work.
    state.PauseTiming();
    schedule = plan->schedule;
    state.ResumeTiming();
    auto output = rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, plan->output,
                                                                       std::span(&arena, 1));
    if (!output) {
      state.SkipWithError("planning the GeLU failed");
      return;
    }
    benchmark::DoNotOptimize(output);
    benchmark::DoNotOptimize(schedule);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(plan->output.size()));
  state.counters["blocks"] = static_cast<double>(plan->output.size());
}
BENCHMARK(BM_BlockedGeluAfterGemm)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(16384)
    ->MinWarmUpTime(0.2)
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

void BM_ReblockGemmOutputToRowShards(benchmark::State& state) {
  const auto rows = static_cast<std::uint16_t>(state.range(0));
  const std::optional<BlockedGemmPlan> plan = gemm(rows);
  if (!plan) {
    state.SkipWithError("planning the GEMM failed");
    return;
  }
  const MemoryArena arena = MemoryArena::low(0x88000, DATA_LIMIT);
  const auto row_block = static_cast<std::uint16_t>((rows + CARD_TILES - 1) / CARD_TILES);
  Schedule schedule;
  for (auto _ : state) {
    // Copying the GEMM's schedule and dropping the previous one are not part of the work.
    state.PauseTiming();
    schedule = plan->schedule;
    state.ResumeTiming();
    auto shards = rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(
        schedule, plan->output, COLUMNS, row_block, std::span(&arena, 1));
    if (!shards) {
      state.SkipWithError(debug_string(shards.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(shards);
    benchmark::DoNotOptimize(schedule);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(plan->output.size()));
  state.counters["blocks"] = static_cast<double>(plan->output.size());
}
BENCHMARK(BM_ReblockGemmOutputToRowShards)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(16384)
    ->MinWarmUpTime(0.2)
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
