// Named scenario checks of the blocked MLP planner.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/gemm.hpp"
#include "mirel/lowering.hpp"
#include "mirel/mlp/mlp.hpp"
#include "mirel/tile_memory.hpp"
#include "mirel/verify.hpp"

namespace mirel::check {
namespace {

// The scenario's sizes: 1472 tiles, and a data range running from DATA_BASE up to DATA_LIMIT.
constexpr std::uint16_t CARD_TILES = 1472;
constexpr std::uint32_t DATA_BASE = 0xA0000;
constexpr std::uint32_t DATA_LIMIT = 0xE8000;

// Plans an 8-layer MLP with batch 512 and width 2048 across the card. It checks the plan's shape,
// one GeLU phase per layer, home storage for every kernel output, and that the schedule lowers and
// verifies.
MIREL_CHECK(composed_mlp_has_one_weight_layout_per_layer_and_fused_boundaries) {
  constexpr std::uint16_t layers = 8;
  constexpr std::uint16_t batch = 512;
  constexpr std::uint16_t width = 2048;
  // The row block comes from the GEMM chooser for one layer's shape; if no choice fits, the check
  // fails.
  const auto row_block =
      choose_gemm_row_block_for_shape(batch, width, 64, width, 64, CARD_TILES, GemmDataType::f32());
  CHECK_TRUE(row_block.has_value());
  const mlp::BlockedMlpConfig config{
      batch,      width,      layers,    64,         64,
      *row_block, CARD_TILES, DATA_BASE, DATA_LIMIT, GemmDataType::f32()};
  const mlp::BlockedMlpPlan plan = CHECK_OK(mlp::plan_blocked_mlp(config));
  const Schedule& schedule = plan.schedule;

  CHECK_EQ(plan.weights.size(), std::size_t{layers});
  CHECK_EQ(plan.input.size(), plan.output.size());
  // Input and output blocks must cover the same rows and columns, in the same order.
  for (std::size_t b = 0; b < plan.input.size(); ++b) {
    CHECK_EQ(plan.input[b].row_start, plan.output[b].row_start);
    CHECK_EQ(plan.input[b].rows, plan.output[b].rows);
    CHECK_EQ(plan.input[b].column_start, plan.output[b].column_start);
    CHECK_EQ(plan.input[b].columns, plan.output[b].columns);
  }

  // One GeLU phase per layer and a single output copy: the boundaries between layers are fused.
  std::size_t gelu_phases = 0;
  std::size_t copy_phases = 0;
  // Holds the (tensor, tile) pairs that have home storage; every kernel command's output is
  // checked against it.
  std::set<std::pair<std::size_t, std::uint16_t>> homes;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.has_home_address())
      homes.insert({allocation.tensor.value, allocation.tile});
    // Each allocation must either start below the data range or end at or before DATA_LIMIT.
    CHECK_TRUE(allocation.address < DATA_BASE ||
               allocation.address + allocation.size <= DATA_LIMIT);
  }
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* compute = schedule.phases[p].compute();
    if (compute == nullptr) continue;
    // Each compute phase's op id must equal its index in the schedule.
    CHECK_EQ(compute->op.value, p);
    if (compute->commands.empty()) continue;
    // A phase is classified only by the operation of its first command.
    const std::string_view first = compute->commands.front().specialization.operation;
    gelu_phases += first == "gelu_c16_to_a8" ? 1u : 0u;
    copy_phases += first == "copy_u64" ? 1u : 0u;
    for (const KernelCommand& command : compute->commands) {
      CHECK_TRUE(homes.contains({command.output.value, command.tile}));
    }
  }
  CHECK_EQ(gelu_phases, std::size_t{layers});
  CHECK_EQ(copy_phases, 1u);

  // Lastly, the schedule must pass allocation validation, exchange lowering, per-tile lowering
  // (one program per tile) and memory verification.
  CHECK_OK(validate_allocations(schedule));
  const auto topology = exchange::Topology::vantor();
  CHECK_OK(lower_exchanges(schedule, topology));
  CHECK_EQ(CHECK_OK(lower_tile_programs(schedule, topology)).size(), std::size_t{CARD_TILES});
  CHECK_OK(verify_memory(schedule));
}

}  // namespace

// Registers the scenario under the "mlp::tests::" prefix.
Catalogue mlp_checks() {
  return {
      MIREL_CHECK_ENTRY("mlp::tests::",
                        composed_mlp_has_one_weight_layout_per_layer_and_fused_boundaries),
  };
}

}  // namespace mirel::check
