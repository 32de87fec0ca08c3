// GEMMs fed from distributed A16 row shards on the whole card: an R x 1024 x 4096 product whose
// left operand lies in 1472 balanced row shards, planned, placed and composed into the parent,
// in FP16 and with FP8 quantisation of the input. Reports matrix rows per second and the
// process's peak resident memory; rows grow from 1024 to 16384.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mirel/gemm.hpp"
#include "mirel/gemm_a16.hpp"
#include "mirel/memory.hpp"
#include "mirel/rowwise/row_shards.hpp"

namespace {

using namespace mirel;

constexpr std::uint16_t CARD_TILES = 1472;
constexpr std::uint16_t INNER = 1024;
constexpr std::uint16_t COLUMNS = 4096;
constexpr std::uint16_t BLOCK = 64;
constexpr std::uint16_t INNER_BLOCK = 64;
constexpr std::uint32_t DATA_BASE = 0x88000;
constexpr std::uint32_t DATA_LIMIT = 0xE8000;
// Shards live in ordinary memory below the exchange window.
constexpr std::uint32_t SHARD_BASE = 0x10000;

struct Input {
  Schedule parent;
  std::vector<rowwise::RowShardPlacement> shards;
};

// `rows` split into 1472 balanced resident shards, shard t on tile t.
Input sharded_input(std::uint16_t rows) {
  Input input;
  input.parent.tile_count = CARD_TILES;
  const std::uint16_t base = static_cast<std::uint16_t>(rows / CARD_TILES);
  const std::uint16_t larger = static_cast<std::uint16_t>(rows % CARD_TILES);
  std::uint16_t row_start = 0;
  for (std::uint16_t tile = 0; tile < CARD_TILES; ++tile) {
    const std::uint16_t shard_rows = static_cast<std::uint16_t>(base + (tile < larger ? 1 : 0));
    if (shard_rows == 0) continue;
    const TensorId tensor{input.shards.size()};
    const std::uint32_t size = std::uint32_t{shard_rows} * INNER * 2;
    input.parent.allocations.push_back(
        Allocation{tensor, tile, SHARD_BASE, size, 0, LIVE_FOREVER, AllocationKind::home()});
    input.shards.push_back({tile, row_start, shard_rows, INNER, tensor, SHARD_BASE});
    row_start = static_cast<std::uint16_t>(row_start + shard_rows);
  }
  return input;
}

std::optional<BlockedGemmConfig> card_config(std::uint16_t rows, GemmDataType type) {
  const auto row_block =
      choose_gemm_row_block_for_shape(rows, INNER, INNER_BLOCK, COLUMNS, BLOCK, CARD_TILES, type);
  if (!row_block) return std::nullopt;
  return BlockedGemmConfig{rows,       INNER,     COLUMNS,    BLOCK, INNER_BLOCK, *row_block,
                           CARD_TILES, DATA_BASE, DATA_LIMIT, type,  false};
}

double peak_resident_megabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void run(benchmark::State& state, GemmDataType type) {
  const auto rows = static_cast<std::uint16_t>(state.range(0));
  const auto config = card_config(rows, type);
  if (!config) {
    state.SkipWithError("no row block fits");
    return;
  }
  const Input input = sharded_input(rows);
  std::size_t commands = 0;
  std::size_t phases = 0;
  for (auto _ : state) {
    Schedule parent = input.parent;
    auto appended = append_blocked_gemm_f16_with_a16_input(parent, input.shards, *config);
    if (!appended) {
      state.SkipWithError(debug_string(appended.error()).c_str());
      return;
    }
    commands = 0;
    for (const Phase& phase : parent.phases) {
      if (const auto* compute = phase.compute()) commands += compute->commands.size();
    }
    phases = parent.phases.size();
    benchmark::DoNotOptimize(parent);
  }
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["phases"] = static_cast<double>(phases);
  state.counters["row_block"] = config->row_block_dimension;
  state.counters["peak_rss_mb"] = peak_resident_megabytes();
  state.SetItemsProcessed(state.iterations() * std::int64_t{rows});
}

void a16_input_gemm_f16(benchmark::State& state) { run(state, GemmDataType::f16()); }
void a16_input_gemm_f8(benchmark::State& state) { run(state, GemmDataType::f8_f143(-4, -7)); }

BENCHMARK(a16_input_gemm_f16)
    ->RangeMultiplier(2)
    ->Range(1024, 16384)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(a16_input_gemm_f8)->RangeMultiplier(2)->Range(1024, 16384)->Unit(benchmark::kMillisecond);

}  // namespace
