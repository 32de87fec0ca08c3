// Row-sharded Q/K/V -> flash attention -> gather to row shards on the full card: hidden 1024,
// 16 heads, batch 1, automatic blocking, Q, K and V as resident shards of ceil(rows / 1472)
// rows on tiles 0, 1, ..., attention and gather in the window 0xA0000 to 0xE8000. Items are
// planned transfers, so items per second is the inverse of the time per planned transfer;
// `peak_rss_mib` is the process's peak resident memory after the runs.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "mirel/attention/composed.hpp"

namespace {

// Used both as the schedule's tile count and as the divisor that sets how many rows each shard
// holds.
constexpr std::uint16_t TILES = 1472;
constexpr std::uint16_t HIDDEN = 1024;
constexpr std::uint16_t HEADS = 16;
constexpr std::uint32_t DATA_BASE = 0xA0000;
constexpr std::uint32_t DATA_LIMIT = 0xE8000;
// Q, K and V shards, one after another below the interleaved region.
constexpr std::uint32_t SHARD_BASE = 0x58000;

// One parent schedule together with the Q, K and V shard lists that describe the allocations it
// holds.
struct Inputs {
  mirel::Schedule schedule;
  std::vector<mirel::rowwise::RowShardPlacement> query, key, value;
};

// Shards `rows` rows over consecutive tiles, block rows per tile. For example, 8192 rows gives a
// block of (8192 + 1471) / 1472 = 6, so 1366 tiles are used and the last one holds 8192 - 1365 * 6
// = 2 rows. Tiles past the last shard get no allocation.
Inputs inputs(std::uint16_t rows) {
  Inputs out;
  out.schedule.tile_count = TILES;
  out.schedule.phases.push_back(mirel::Phase{mirel::Phase::Compute{mirel::OpId{0}, {}}});
  const std::uint32_t block = (rows + TILES - 1u) / TILES;
  // Bytes of one full shard at two bytes per element. Operand slots are spaced by this full size
  // even when the last shard is shorter, so the three shards on a tile cannot overlap.
  const std::uint32_t block_bytes = block * HIDDEN * 2;
  std::size_t tensor = 0;
  for (std::uint32_t row_start = 0, tile = 0; row_start < rows; row_start += block, ++tile) {
    const auto shard_rows =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(block, rows - row_start));
    // Q, K and V of a tile sit back to back at SHARD_BASE, + block_bytes and + 2 * block_bytes.
    // Tensor ids run on across operands, so tile t holds ids 3t, 3t + 1 and 3t + 2.
    for (std::uint32_t operand = 0; operand < 3; ++operand) {
      const mirel::rowwise::RowShardPlacement shard{static_cast<std::uint16_t>(tile),
                                                    static_cast<std::uint16_t>(row_start),
                                                    shard_rows,
                                                    HIDDEN,
                                                    mirel::TensorId{tensor++},
                                                    SHARD_BASE + operand * block_bytes};
      (operand == 0 ? out.query : operand == 1 ? out.key : out.value).push_back(shard);
      // The allocation is sized to the real shard rows, not the full block, and lives forever.
      out.schedule.allocations.push_back(mirel::Allocation{
          shard.tensor, shard.tile, shard.address, std::uint32_t{shard_rows} * HIDDEN * 2, 0,
          mirel::LIVE_FOREVER, mirel::AllocationKind::home()});
    }
  }
  return out;
}

std::size_t transfers(const mirel::Schedule& schedule) {
  std::size_t count = 0;
  for (const auto& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) count += exchange->transfers.size();
  }
  return count;
}

// ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MiB. It is the peak over the whole
// process, so a later case also reports the peak left by earlier ones.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ComposedAttentionWithGather(benchmark::State& state) {
  const auto rows = static_cast<std::uint16_t>(state.range(0));
  // Inputs are built once per case. Each iteration then starts from a copy of this base.
  const Inputs base = inputs(rows);
  const mirel::attention::FlashAttentionConfig config{.batch_size = 1,
                                                      .query_sequence_length = 0,
                                                      .sequence_length = rows,
                                                      .hidden_size = HIDDEN,
                                                      .attention_heads = HEADS,
                                                      .query_block_rows = 0,
                                                      .key_block_rows = 0,
                                                      .tile_count = TILES,
                                                      .data_base = DATA_BASE,
                                                      .data_limit = DATA_LIMIT};
  std::size_t planned = 0;
  for (auto _ : state) {
    // The copy of the base schedule is not timed, so only the two append calls are measured.
    state.PauseTiming();
    mirel::Schedule schedule = base.schedule;
    state.ResumeTiming();
    const auto plan = mirel::attention::append_flash_attention_from_a16_qkv(
        schedule, base.query, base.key, base.value, config);
    if (!plan) {
      state.SkipWithError(mirel::debug_string(plan.error()).c_str());
      return;
    }
    // The gather reads the attention plan just appended and writes into the same schedule, so it
    // must run after it.
    const auto gathered = mirel::attention::append_flash_attention_to_a16_row_shards(
        schedule, *plan, DATA_BASE, DATA_LIMIT);
    if (!gathered) {
      state.SkipWithError(mirel::debug_string(gathered.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(gathered);
    // Counting the transfers and freeing the grown schedule are kept outside the timed region.
    state.PauseTiming();
    planned = transfers(schedule);
    schedule = mirel::Schedule{};
    state.ResumeTiming();
  }
  // Items are iterations times the transfers of the last iteration's schedule.
  state.SetItemsProcessed(state.iterations() * static_cast<benchmark::IterationCount>(planned));
  state.counters["transfers"] = static_cast<double>(planned);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_ComposedAttentionWithGather)
    ->Arg(2048)
    ->Arg(8192)
    ->MinWarmUpTime(0.5)
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
