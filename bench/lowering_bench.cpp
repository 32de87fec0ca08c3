// Exchange lowering throughput on the card topology: an all-tile matching, a ring and an
// all-to-all fan-out, and seeded random transfer graphs at a fixed per-tile degree and at a
// growing transfer count. Each benchmark reports transfers per second, the slots of the epoch,
// the largest per-tile degree (a lower bound on the slots) and the sum over tiles of the squared
// degree (the size of the conflict adjacency the colouring walks).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "../compiler/src/lowering/sample_schedule.hpp"
#include "../compiler/src/lowering/send_groups.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/lowering.hpp"

namespace {

using mirel::TensorId;
using mirel::Transfer;

constexpr std::uint16_t kCardTiles = 1472;

Transfer transfer(std::size_t source, std::size_t destination, std::size_t tensor,
                  std::uint32_t bytes) {
  return Transfer{static_cast<std::uint16_t>(source), static_cast<std::uint16_t>(destination),
                  TensorId{tensor}, bytes, std::nullopt};
}

// Seeded random transfers among the first `tiles` tiles, each of its own tensor.
std::vector<Transfer> random_transfers(std::size_t tiles, std::size_t count, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::uniform_int_distribution<std::size_t> tile(0, tiles - 1);
  std::uniform_int_distribution<std::uint32_t> words(1, 64);
  std::vector<Transfer> transfers;
  transfers.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t source = tile(generator);
    std::size_t destination = tile(generator);
    if (destination == source) destination = (destination + 1) % tiles;
    transfers.push_back(transfer(source, destination, k, 4 * words(generator)));
  }
  return transfers;
}

// Best of the repetitions: the figure least disturbed by other work on the machine.
double minimum(const std::vector<double>& values) { return std::ranges::min(values); }

void run(benchmark::State& state, const std::vector<Transfer>& transfers) {
  const mirel::exchange::Topology topology = mirel::exchange::Topology::vantor();
  const mirel::Schedule schedule = mirel::lowering::sample_exchange_schedule(transfers);

  // Shape of the conflict graph, measured outside the timed loop.
  const auto send_groups = mirel::lowering::build_send_groups(transfers);
  const auto& groups = send_groups.groups;
  std::vector<std::uint64_t> degree(kCardTiles, 0);
  for (const auto& group : groups) {
    ++degree[group.source];
    for (const auto& destination : group.destinations) ++degree[destination.tile];
  }
  std::uint64_t squared = 0;
  for (const std::uint64_t d : degree) squared += d * d;
  const auto slots = mirel::lowering::colour_send_groups(groups, kCardTiles);
  if (!slots) {
    state.SkipWithError("colouring failed");
    return;
  }

  for (auto _ : state) {
    auto lowered = mirel::lower_exchanges(schedule, topology);
    if (!lowered) {
      state.SkipWithError(mirel::to_string(lowered.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(lowered);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(transfers.size()));
  state.counters["transfers"] = static_cast<double>(transfers.size());
  state.counters["groups"] = static_cast<double>(groups.size());
  state.counters["slots"] = static_cast<double>(slots->size());
  state.counters["max_degree"] = static_cast<double>(std::ranges::max(degree));
  state.counters["sum_sq_degree"] = static_cast<double>(squared);
}

// (a) 736 disjoint pairs covering every tile of the card.
void BM_AllTileMatching(benchmark::State& state) {
  std::vector<Transfer> transfers;
  for (std::size_t a = 0; a < kCardTiles / 2; ++a)
    transfers.push_back(transfer(2 * a, 2 * a + 1, a, 64));
  run(state, transfers);
}
BENCHMARK(BM_AllTileMatching)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

// (b) A ring over every tile of the card.
void BM_Ring(benchmark::State& state) {
  std::vector<Transfer> transfers;
  for (std::size_t a = 0; a < kCardTiles; ++a)
    transfers.push_back(transfer(a, (a + 1) % kCardTiles, a, 64));
  run(state, transfers);
}
BENCHMARK(BM_Ring)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

// (b) Every one of `range(0)` tiles sends its own tensor to all the others.
void BM_AllToAllFanout(benchmark::State& state) {
  const auto tiles = static_cast<std::size_t>(state.range(0));
  std::vector<Transfer> transfers;
  for (std::size_t a = 0; a < tiles; ++a) {
    for (std::size_t b = 0; b < tiles; ++b) {
      if (a != b) transfers.push_back(transfer(a, b, a, 64));
    }
  }
  run(state, transfers);
}
BENCHMARK(BM_AllToAllFanout)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", minimum);

// (c) About 8 transfers per tile over a growing number of tiles.
void BM_RandomFixedDegree(benchmark::State& state) {
  const auto tiles = static_cast<std::size_t>(state.range(0));
  run(state, random_transfers(tiles, 8 * tiles, 0x5EED0000 + tiles));
}
BENCHMARK(BM_RandomFixedDegree)
    ->Arg(92)
    ->Arg(368)
    ->Arg(1472)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", minimum);

// (d) A growing number of transfers over the whole card.
void BM_RandomTransferCount(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  run(state, random_transfers(kCardTiles, count, 0xC0FFEE00 + count));
}
BENCHMARK(BM_RandomTransferCount)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", minimum);

}  // namespace
