// Exchange plan building and per-tile program assembly over the whole vantor card.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "mirel/exchange/exchange.hpp"

namespace {

// Counts heap allocations of this program, so the benchmarks can show that building a
// point-to-point plan allocates nothing.
std::atomic<std::uint64_t> allocations{0};

}  // namespace

// The replacements pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace mirel::exchange;

constexpr std::uint32_t COUNT = 100;

std::size_t iterations(const benchmark::State& state) {
  return static_cast<std::size_t>(state.iterations());
}

std::uint16_t tile(std::size_t logical) { return static_cast<std::uint16_t>(logical); }

// One point-to-point plan from every logical tile to the next, finalised and addressed.
void BM_PointToPointPlans(benchmark::State& state) {
  const Topology card = Topology::vantor();
  const std::size_t tiles = card.tile_count();
  std::uint64_t allocated = 0;
  for (auto _ : state) {
    const std::uint64_t before = allocations.load(std::memory_order_relaxed);
    for (std::size_t l = 0; l < tiles; ++l) {
      auto plan = card.point_to_point(tile(l), tile((l + 1) % tiles), COUNT);
      auto receiver = finalize_point_receiver(plan->receiver, card.logical_to_physical[l]);
      (void)patch_sender_address(plan->sender, 0x1000);
      (void)patch_receiver_address(*receiver, 0x50000);
      benchmark::DoNotOptimize(plan);
      benchmark::DoNotOptimize(receiver);
    }
    allocated += allocations.load(std::memory_order_relaxed) - before;
  }
  const auto plans = static_cast<double>(iterations(state) * tiles);
  state.SetItemsProcessed(static_cast<std::int64_t>(iterations(state) * tiles));
  state.counters["plans_per_second"] = benchmark::Counter(plans, benchmark::Counter::kIsRate);
  state.counters["allocations_per_plan"] = static_cast<double>(allocated) / plans;
}
BENCHMARK(BM_PointToPointPlans);

// One multicast plan from every logical tile to the next four, addressed.
void BM_MulticastPlans(benchmark::State& state) {
  const Topology card = Topology::vantor();
  const std::size_t tiles = card.tile_count();
  for (auto _ : state) {
    for (std::size_t l = 0; l < tiles; ++l) {
      const std::uint16_t receivers[] = {tile((l + 1) % tiles), tile((l + 2) % tiles),
                                         tile((l + 3) % tiles), tile((l + 4) % tiles)};
      auto plan = card.multicast(tile(l), receivers, COUNT, 0);
      (void)patch_sender_address(plan->sender, 0x1000);
      for (ExchangeRow& row : plan->receivers) (void)patch_receiver_address(row, 0x50000);
      benchmark::DoNotOptimize(plan);
    }
  }
  const auto plans = static_cast<double>(iterations(state) * tiles);
  state.SetItemsProcessed(static_cast<std::int64_t>(iterations(state) * tiles));
  state.counters["plans_per_second"] = benchmark::Counter(plans, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MulticastPlans);

// Two slots over the card: in the first every even tile sends to the next odd tile by
// point-to-point; in the second, offset past the first, every tile 4k + 1 multicasts to its even
// neighbours on both sides, so every even tile receives once. Each tile gets one program holding
// all of its rows, finished at the common horizon.
void BM_TilePrograms(benchmark::State& state) {
  const Topology card = Topology::vantor();
  const std::size_t tiles = card.tile_count();
  std::size_t plans_per_iteration = 0;
  for (auto _ : state) {
    std::vector<std::vector<ExchangeRow>> rows(tiles);
    plans_per_iteration = 0;
    std::uint32_t first_horizon = 0;
    for (std::size_t l = 0; l + 1 < tiles; l += 2) {
      auto plan = card.point_to_point(tile(l), tile(l + 1), COUNT);
      auto receiver = finalize_point_receiver(plan->receiver, card.logical_to_physical[l]);
      (void)patch_sender_address(plan->sender, 0x1000);
      (void)patch_receiver_address(*receiver, 0x50000);
      first_horizon = std::max({first_horizon, plan_event_cycles(plan->sender).value(),
                                plan_event_cycles(*receiver).value()});
      rows[l].push_back(plan->sender);
      rows[l + 1].push_back(*receiver);
      ++plans_per_iteration;
    }
    // A delay must take at least one cycle, so the second slot starts one cycle after the first
    // slot's horizon.
    const std::uint32_t second_start = first_horizon + 1;
    std::uint32_t horizon = second_start;
    for (std::size_t l = 1; l + 1 < tiles; l += 4) {
      const std::uint16_t receivers[] = {tile(l - 1), tile(l + 1)};
      auto plan = card.multicast(tile(l), receivers, COUNT, 0);
      (void)offset_plan(plan->sender, second_start);
      (void)patch_sender_address(plan->sender, 0x2000);
      horizon = std::max(horizon, plan_event_cycles(plan->sender).value());
      rows[l].push_back(plan->sender);
      for (std::size_t i = 0; i < 2; ++i) {
        ExchangeRow& row = plan->receivers[i];
        (void)offset_plan(row, second_start);
        (void)patch_receiver_address(row, 0x54000);
        horizon = std::max(horizon, plan_event_cycles(row).value());
        rows[receivers[i]].push_back(row);
      }
      ++plans_per_iteration;
    }
    std::size_t words = 0;
    for (std::size_t l = 0; l < tiles; ++l) {
      PlanProgramBuilder builder;
      for (const ExchangeRow& row : rows[l]) {
        if (!builder.append_scheduled_row(row)) state.SkipWithError("overlapping rows");
      }
      auto program = std::move(builder).finish(horizon);
      if (!program) state.SkipWithError("horizon");
      words += program->size();
    }
    benchmark::DoNotOptimize(words);
  }
  const auto plans = static_cast<double>(iterations(state) * plans_per_iteration);
  state.SetItemsProcessed(static_cast<std::int64_t>(iterations(state) * tiles));
  state.counters["plans_per_second"] = benchmark::Counter(plans, benchmark::Counter::kIsRate);
  state.counters["programs_per_second"] = benchmark::Counter(
      static_cast<double>(iterations(state) * tiles), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TilePrograms);

}  // namespace
