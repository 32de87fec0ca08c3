// Affine layer norm on the full card: 1024 columns, row shards of ceil(rows / 1472) rows, one
// per tile, data window 0xA0000 to 0xE8000. Items are matrix rows.

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "mirel/memory.hpp"
#include "mirel/rowwise/layer_norm.hpp"

namespace {

constexpr std::uint16_t TILES = 1472;
constexpr std::uint16_t COLUMNS = 1024;
constexpr std::uint32_t DATA_BASE = 0xA0000;
constexpr std::uint32_t DATA_LIMIT = 0xE8000;
// The config takes epsilon as the raw bit pattern of the float 1e-6f rather than as a float.
const std::uint32_t EPSILON = std::bit_cast<std::uint32_t>(1e-6f);

// Ceiling division, done in int after promotion so the sum cannot wrap: 1024 rows give 1 row per
// shard, 4096 give 3, and 16384 give 12 (11 × 1472 = 16192 falls short).
std::uint16_t row_block(std::uint16_t rows) {
  return static_cast<std::uint16_t>((rows + TILES - 1) / TILES);
}

void BM_PlanAffineLayerNorm(benchmark::State& state) {
  const auto rows = static_cast<std::uint16_t>(state.range(0));
  const mirel::rowwise::AffineLayerNormConfig config{.rows = rows,
                                                     .columns = COLUMNS,
                                                     .row_block_dimension = row_block(rows),
                                                     .tile_count = TILES,
                                                     .data_base = DATA_BASE,
                                                     .data_limit = DATA_LIMIT,
                                                     .epsilon_bits = EPSILON};
  for (auto _ : state) {
    // Planning runs inside the timed loop, so each iteration measures one full plan from the same
    // config.
    auto plan = mirel::rowwise::plan_affine_layer_norm_f16(config);
    if (!plan) {
      state.SkipWithError("planning failed");
      return;
    }
    benchmark::DoNotOptimize(plan);
  }
  // One item is one matrix row, so the reported rate is rows planned per second.
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_PlanAffineLayerNorm)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(16384)
    ->MinWarmUpTime(0.5)
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);

// The residual and the right operand as resident row shards, one pair per tile, back to back.
struct ResidualInputs {
  mirel::Schedule schedule;
  std::vector<mirel::rowwise::RowShardPlacement> residual;
  std::vector<mirel::rowwise::RowShardPlacement> right;
};

// Builds the inputs with no planner, as one pair of shards per tile.
ResidualInputs residual_inputs(std::uint16_t rows) {
  ResidualInputs inputs;
  inputs.schedule.tile_count = TILES;
  const std::uint16_t block = row_block(rows);
  std::size_t tensor = 0;
  // Each shard goes to the next tile. For 4096 rows with blocks of 3, the shards fill tiles 0 to
  // 1365, and the last one holds a single row.
  for (std::uint32_t row_start = 0, tile = 0; row_start < rows; row_start += block, ++tile) {
    const auto shard_rows =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(block, rows - row_start));
    // The shard's size at two bytes per element: a 3-row shard is 3 × 1024 × 2 = 6144 bytes.
    const std::uint32_t bytes = std::uint32_t{shard_rows} * COLUMNS * 2;
    for (std::uint32_t operand = 0; operand < 2; ++operand) {
      // Tensor numbers alternate, even for the residual and odd for the right operand. The right
      // shard sits directly after the residual on the same tile.
      const mirel::rowwise::RowShardPlacement shard{static_cast<std::uint16_t>(tile),
                                                    static_cast<std::uint16_t>(row_start),
                                                    shard_rows,
                                                    COLUMNS,
                                                    mirel::TensorId{tensor++},
                                                    DATA_BASE + operand * bytes};
      (operand == 0 ? inputs.residual : inputs.right).push_back(shard);
      // Each shard is live from phase 0 onward, so it stays resident through everything the
      // planner appends.
      inputs.schedule.allocations.push_back(
          mirel::Allocation{shard.tensor, shard.tile, shard.address, bytes, 0, mirel::LIVE_FOREVER,
                            mirel::AllocationKind::home()});
    }
  }
  return inputs;
}

void BM_AppendFusedResidualLayerNorm(benchmark::State& state) {
  const auto rows = static_cast<std::uint16_t>(state.range(0));
  // The inputs are built once, outside the timing. Only the append is measured.
  const ResidualInputs inputs = residual_inputs(rows);
  const mirel::MemoryPolicy memory = mirel::MemoryPolicy::contiguous(DATA_BASE, DATA_LIMIT);
  const mirel::rowwise::AppendAffineLayerNormConfig config{DATA_BASE, DATA_LIMIT, EPSILON};
  for (auto _ : state) {
    state.PauseTiming();
    // The append changes the schedule it is given, so each iteration starts from an untimed copy
    // of the input schedule.
    mirel::Schedule schedule = inputs.schedule;
    state.ResumeTiming();
    auto norm = mirel::rowwise::append_add_affine_layer_norm_f16_with_memory_policy(
        schedule, inputs.residual, inputs.right, config, memory);
    if (!norm) {
      state.SkipWithError("planning failed");
      return;
    }
    benchmark::DoNotOptimize(norm);
    benchmark::DoNotOptimize(schedule);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_AppendFusedResidualLayerNorm)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(16384)
    ->MinWarmUpTime(0.5)
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
