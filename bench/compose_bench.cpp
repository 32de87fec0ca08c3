// Appended GEMMs on the whole card: the resident-tile rotation chooser (every rotation against
// every tile) and the complete relocation of a GEMM into a parent's free memory.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <unordered_set>

#include "mirel/compose.hpp"
#include "mirel/gemm.hpp"
#include "mirel/memory.hpp"

namespace {

using namespace mirel;

// Tile count used both for the row block choice and for the configurations.
constexpr std::uint16_t CARD_TILES = 1472;

// Builds a square size-cubed FP16 configuration with 64-wide blocks. When no row block fits, the
// chooser's empty result becomes 0.
BlockedGemmConfig card_config(std::uint16_t size) {
  const auto type = GemmDataType::f16();
  const std::optional<std::uint16_t> row_block =
      choose_gemm_row_block_for_shape(size, size, 64, size, 64, CARD_TILES, type);
  return BlockedGemmConfig{size,       size,    size,    64,   64,   row_block.value_or(0),
                           CARD_TILES, 0xA0000, 0xE8000, type, false};
}

// A parent holding one appended GEMM, so that resident load differs between tiles.
Schedule loaded_parent(const MemoryPolicy& memory) {
  // If planning the 1024 GEMM fails, the parent is returned with a tile count but no work.
  // Otherwise the GEMM's tensors are remapped from 0, its lifetimes prepared, and its schedule
  // appended.
  Schedule parent;
  parent.tile_count = CARD_TILES;
  auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, card_config(1024), memory);
  if (!plan) return parent;
  (void)remap_gemm_tensors(*plan, 0);
  prepare_appended_gemm_lifetimes(*plan);
  (void)append_child_schedule(parent, plan->schedule);
  return parent;
}

// The parent and the child are built once, so only the rotation choice is timed.
void choose_rotation(benchmark::State& state) {
  const MemoryPolicy memory = MemoryPolicy::contiguous(0xA0000, 0xE8000);
  const Schedule parent = loaded_parent(memory);
  const auto child = plan_blocked_gemm(card_config(static_cast<std::uint16_t>(state.range(0))));
  if (!child) {
    state.SkipWithError(debug_string(child.error()).c_str());
    return;
  }
  for (auto _ : state) {
    auto rotation = choose_resident_tile_rotation_in_arenas(parent, child->right, 2, memory);
    benchmark::DoNotOptimize(rotation);
  }
  // Load evaluations: every rotation against every tile.
  state.SetItemsProcessed(state.iterations() * std::int64_t{CARD_TILES} * CARD_TILES);
}
BENCHMARK(choose_rotation)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

// Each iteration plans the same GEMM into the same prebuilt parent, which is shared across
// iterations.
void plan_appended_gemm(benchmark::State& state) {
  const MemoryPolicy memory = MemoryPolicy::contiguous(0xA0000, 0xE8000);
  const Schedule parent = loaded_parent(memory);
  const auto config = card_config(static_cast<std::uint16_t>(state.range(0)));
  std::size_t blocks = 0;
  for (auto _ : state) {
    auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, config, memory);
    if (!plan) {
      state.SkipWithError(debug_string(plan.error()).c_str());
      return;
    }
    // Items are left, right and output blocks of the last plan.
    blocks = plan->left.size() + plan->right.size() + plan->output.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["blocks"] = static_cast<double>(blocks);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blocks));
}
BENCHMARK(plan_appended_gemm)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
