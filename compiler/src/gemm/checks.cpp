// Named scenario checks of the blocked GEMM: row-block choice, planning and wave schedule.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalogue.hpp"
#include "mirel/compose.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/gemm.hpp"
#include "mirel/gemm_a16.hpp"
#include "mirel/gemm_bias.hpp"
#include "mirel/gemm_f8_scales.hpp"
#include "mirel/lowering.hpp"
#include "mirel/memory.hpp"
#include "mirel/rowwise/reblock.hpp"
#include "mirel/rowwise/row_shards.hpp"
#include "mirel/tile_memory.hpp"
#include "mirel/verify.hpp"

namespace mirel::check {
namespace {

// The tile count given to the row-block choosers and used by every square configuration.
constexpr std::uint16_t CARD_TILES = 1472;
// Start of the data range. Checks expect planned output blocks to lie between this and DATA_LIMIT.
// The range spans 0x48000 bytes, or 294912.
constexpr std::uint32_t DATA_BASE = 0xA0000;
constexpr std::uint32_t DATA_LIMIT = 0xE8000;

// Passes `size` for the first three dimension fields, so every configuration built here is square.
// `profile` is passed through unchanged.
BlockedGemmConfig square_config(std::uint16_t size, std::uint16_t block, std::uint16_t inner_block,
                                std::uint16_t row_block, GemmDataType type, bool profile) {
  return BlockedGemmConfig{size,       size,      size,       block, inner_block, row_block,
                           CARD_TILES, DATA_BASE, DATA_LIMIT, type,  profile};
}

// Visits the commands of compute phases only, in phase order and then command order. Exchange
// phases are skipped.
template <typename Visit>
void for_each_command(const BlockedGemmPlan& plan, Visit visit) {
  for (const Phase& phase : plan.schedule.phases) {
    if (const auto* compute = phase.compute()) {
      for (const KernelCommand& command : compute->commands) visit(command);
    }
  }
}

// Size of the first home allocation of `tensor`. It returns 0 when there is none, so a size check
// against a nonzero expectation fails instead of reading past the list.
std::uint32_t home_size(const BlockedGemmPlan& plan, TensorId tensor) {
  for (const Allocation& allocation : plan.schedule.allocations) {
    if (allocation.tensor == tensor && allocation.kind.is_home()) return allocation.size;
  }
  return 0;
}

// The plan's allocations never overlap while live, and it lowers onto the card.
void check_lowers(const BlockedGemmPlan& plan, bool lower = true) {
  // Overlap validation always runs. Lowering is optional because the largest plans are only
  // validated.
  CHECK_OK(validate_allocations(plan.schedule));
  if (!lower) return;
  const auto topology = exchange::Topology::vantor();
  CHECK_OK(lower_exchanges(plan.schedule, topology));
  // Lowering exchanges first and then tile programs mirrors the order a composed schedule goes
  // through.
  const auto programs = CHECK_OK(lower_tile_programs(plan.schedule, topology));
  // One program per tile, so no tile is dropped or duplicated by lowering.
  CHECK_EQ(programs.size(), plan.schedule.tile_count);
}

// For 64 rows the candidates 13, 16, 22, 32 and 64 give ceil(64/r) shard counts of 5, 4, 3, 2 and
// 1. Those counts are distinct, and the smallest average shard is 64/5 = 12 rows.
MIREL_CHECK(gemm_tuning_candidates_are_feasible_and_layout_distinct) {
  CHECK_EQ(gemm_row_block_candidates(64, 32, 64, 64, CARD_TILES),
           (std::vector<std::uint16_t>{13, 16, 22, 32, 64}));
  CHECK_EQ(choose_gemm_row_block(64, 32, 64, 64, CARD_TILES), std::optional<std::uint16_t>(13));
  // A 65-sized shape gives no candidate, and the chooser mirrors that with nullopt instead of a
  // fallback.
  CHECK_TRUE(gemm_row_block_candidates(65, 32, 65, 64, CARD_TILES).empty());
  CHECK_EQ(choose_gemm_row_block(65, 32, 65, 64, CARD_TILES), std::nullopt);
  const std::map<std::uint16_t, std::uint16_t> chosen = {
      {64, 13}, {128, 13}, {256, 13}, {1024, 13}, {1920, 40}, {2048, 45}, {2304, 19}, {4096, 90}};
  for (const auto& [size, choice] : chosen) {
    const auto candidates = gemm_row_block_candidates(size, 32, size, 64, CARD_TILES);
    CHECK_TRUE(!candidates.empty());
    // No adjacent pair is greater-or-equal, which means the candidates are strictly increasing.
    CHECK_TRUE(std::ranges::adjacent_find(candidates, std::greater_equal<>{}) == candidates.end());
    CHECK_EQ(choose_gemm_row_block(size, 32, size, 64, CARD_TILES),
             std::optional<std::uint16_t>(choice));
    CHECK_TRUE(std::ranges::find(candidates, choice) != candidates.end());
    // Every candidate is feasible and gives a row-shard count of its own.
    std::set<std::size_t> shard_counts;
    for (const std::uint16_t target : candidates) {
      // Ceiling division. For size 4096 and choice 90 it gives 46 shards, averaging 4096/46 = 89
      // rows.
      const std::size_t shards = (size + target - 1u) / target;
      // Each candidate keeps at least 12 rows per shard on average.
      CHECK_TRUE(size / shards >= 12);
      // A candidate whose shard count repeats an earlier one would lay out the same rows, so
      // duplicates fail here.
      CHECK_TRUE(shard_counts.insert(shards).second);
    }
  }
}

MIREL_CHECK(gemm_row_block_choice_respects_materialized_row_limit) {
  const auto type = GemmDataType::f16();
  // Unlimited, 1458 rows take a row block of 54, which makes 27 shards.
  const auto unrestricted = choose_gemm_row_block_for(1458, 64, 3456, 64, CARD_TILES, type);
  CHECK_EQ(unrestricted, std::optional<std::uint16_t>(54));
  // With at most 35 materialized rows, 54 is too large. The choice falls to 27, which makes 54
  // shards of 27 rows.
  const auto limited = choose_gemm_row_block_for_max_rows(1458, 64, 3456, 64, CARD_TILES, type, 35);
  CHECK_EQ(limited, std::optional<std::uint16_t>(27));
  const auto candidates = gemm_row_block_candidates_for(1458, 64, 3456, 64, CARD_TILES, type);
  // The limited choice is still one of the ordinary candidates, not a value invented for the
  // limit.
  CHECK_TRUE(std::ranges::find(candidates, 27) != candidates.end());
}

MIREL_CHECK(shape_aware_gemm_blocking_amortizes_deeper_inner_dimensions) {
  const auto type = GemmDataType::f16_f8_weights(0);
  // The only difference from the next call is the second and third arguments: 1152 and 64 here,
  // 4352 and 128 there.
  const auto shallow = choose_gemm_row_block_for_shape(729, 1152, 64, 1152, 64, CARD_TILES, type);
  const auto deep = choose_gemm_row_block_for_shape(729, 4352, 128, 1152, 64, CARD_TILES, type);
  CHECK_EQ(shallow, std::optional<std::uint16_t>(13));
  CHECK_EQ(deep, std::optional<std::uint16_t>(19));
  // The deeper shape picks a row block at least as large, 19 against 13.
  CHECK_TRUE(*deep >= *shallow);
  // A shape of 1000 in that position has no valid row block.
  CHECK_EQ(choose_gemm_row_block_for_shape(729, 1000, 64, 1152, 64, CARD_TILES, type),
           std::nullopt);
}

MIREL_CHECK(blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies) {
  // 128-square FP32 with 64-column blocks, inner blocks of 32 and row blocks of 64.
  const auto config = square_config(128, 64, 32, 64, GemmDataType::f32(), true);
  const auto plan = CHECK_OK(plan_blocked_gemm(config));
  CHECK_TRUE(!plan.left.empty() && !plan.right.empty() && !plan.output.empty());
  for (const BlockPlacement& out : plan.output) {
    CHECK_TRUE(out.address >= DATA_BASE && out.address < DATA_LIMIT);
    // The output must not be placed at the interleaved memory base, even though that base may fall
    // inside the data range.
    CHECK_TRUE(out.address != MIREL21_INTERLEAVED_MEMORY_BASE);
  }
  const auto& phases = plan.schedule.phases;
  // Phases come in exchange-then-compute pairs. An even, nonzero count means no pair is left
  // incomplete.
  CHECK_TRUE(phases.size() >= 2 && phases.size() % 2 == 0);
  for (std::size_t p = 0; p < phases.size(); ++p) {
    // Even-indexed phases are exchanges and odd-indexed ones are computes.
    CHECK_EQ(phases[p].is_exchange(), p % 2 == 0);
    if (const auto* exchange = phases[p].exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        // Every transfer is capped at 16592 bytes.
        CHECK_TRUE(transfer.bytes <= 16592);
        // Transfers never loop back to their own tile.
        CHECK_TRUE(transfer.source_tile != transfer.destination_tile);
      }
    } else {
      // Each compute phase's op id equals its phase index.
      CHECK_EQ(phases[p].compute()->op.value, p);
    }
  }
  // The plan ends on a compute phase fed by the exchange just before it.
  CHECK_TRUE(phases[phases.size() - 2].is_exchange() && phases.back().is_compute());
  for_each_command(plan, [&](const KernelCommand& command) {
    CHECK_EQ(command.inputs.size(), 2u);
    for (const char* key : {"label", "wave", "output_block_row", "output_block_column"}) {
      CHECK_TRUE(command.metadata.contains(key));
    }
    const SpecializationKey& key = command.specialization;
    // Copy commands describe a single unit count. Their arguments are that count, its quotient by
    // six and its remainder: 100 units give {100, 16, 4}.
    if (key.operation == "copy_u64") {
      CHECK_EQ(key.shape.size(), 1u);
      const auto units = static_cast<std::uint32_t>(key.shape[0]);
      CHECK_EQ(command.arguments, (std::vector<std::uint32_t>{units, units / 6, units % 6}));
    } else {
      CHECK_TRUE(key.operation.starts_with("gemm_f32_"));
      // GEMM kernels take everything from their specialization and carry no arguments.
      CHECK_TRUE(command.arguments.empty());
    }
  });
  // Every operand is stored on a tile that multiplies it.
  std::set<std::pair<std::uint16_t, std::uint16_t>> row_tiles, column_tiles;
  // The checks assume output block i runs on tile i modulo the tile count. They collect which
  // block rows and block columns each tile multiplies.
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    const auto tile = static_cast<std::uint16_t>(i % config.tile_count);
    row_tiles.insert({plan.output[i].block_row, tile});
    column_tiles.insert({plan.output[i].block_column, tile});
  }
  // A left block stored on a tile that never multiplies its block row would need an extra
  // transfer, so each must match a recorded pair.
  for (const BlockPlacement& left : plan.left) {
    CHECK_TRUE(row_tiles.contains({left.block_row, left.tile}));
  }
  for (const BlockPlacement& right : plan.right) {
    CHECK_TRUE(column_tiles.contains({right.block_column, right.tile}));
  }
  // Planning the same configuration twice gives an identical plan, so the planner is
  // deterministic.
  CHECK_EQ(plan, CHECK_OK(plan_blocked_gemm(config)));
  check_lowers(plan);
}

MIREL_CHECK(blocked_f16_gemm_uses_half_sized_storage_and_f16_kernels) {
  const auto f16 =
      CHECK_OK(plan_blocked_gemm(square_config(128, 64, 64, 64, GemmDataType::f16(), true)));
  const auto f32 =
      CHECK_OK(plan_blocked_gemm(square_config(128, 64, 64, 64, GemmDataType::f32(), true)));
  // FP16 and FP32 plans share the same allocation list, entry by entry. Only the sizes differ, by
  // exactly half, because elements shrink from four bytes to two.
  CHECK_EQ(f16.schedule.allocations.size(), f32.schedule.allocations.size());
  for (std::size_t a = 0; a < f16.schedule.allocations.size(); ++a) {
    const Allocation& half = f16.schedule.allocations[a];
    const Allocation& full = f32.schedule.allocations[a];
    CHECK_EQ(half.tensor, full.tensor);
    CHECK_EQ(half.tile, full.tile);
    CHECK_EQ(half.size * 2, full.size);
  }
  check_lowers(f16);
  check_lowers(f32);
  for_each_command(f16, [](const KernelCommand& command) {
    const auto& operation = command.specialization.operation;
    CHECK_TRUE(operation.starts_with("gemm_f16_") || operation == "copy_u64");
  });
}

MIREL_CHECK(blocked_f16_gemm_supports_rectangular_output_blocks) {
  // Row blocks of 24 with 32-column blocks and 64-deep inner blocks on a 128-square shape. Rows
  // are then cut to 96.
  BlockedGemmConfig config = square_config(128, 32, 64, 24, GemmDataType::f16(), true);
  config.rows = 96;
  const auto plan = CHECK_OK(plan_blocked_gemm(config));
  // 96/24 = 4 block rows times 128/32 = 4 column blocks gives 16 output blocks.
  CHECK_EQ(plan.output.size(), 16u);
  for (const BlockPlacement& out : plan.output) {
    CHECK_EQ(out.rows, 24);
    CHECK_EQ(out.columns, 32);
  }
  for_each_command(plan, [](const KernelCommand& command) {
    if (command.specialization.operation.starts_with("gemm_f16_")) {
      // The shape is rows, inner depth and columns of one block product: 24, 64 and 32.
      CHECK_EQ(command.specialization.shape, (std::vector<std::size_t>{24, 64, 32}));
    } else {
      CHECK_EQ(command.specialization.operation, "copy_u64");
    }
  });
  check_lowers(plan);
}

MIREL_CHECK(blocked_gemm_balances_rows_without_gaps_or_tile_overcommitment) {
  // Every size from the candidate check, planned with its own chosen row block.
  for (const std::uint16_t size :
       std::vector<std::uint16_t>{64, 128, 256, 1024, 1920, 2048, 2304, 4096}) {
    const auto row_block = choose_gemm_row_block(size, 32, size, 64, CARD_TILES);
    CHECK_TRUE(row_block.has_value());
    const auto plan = CHECK_OK(
        plan_blocked_gemm(square_config(size, 64, 32, *row_block, GemmDataType::f32(), false)));
    // Plans above 1024 are only validated, not lowered.
    check_lowers(plan, size <= 1024);
    std::uint32_t next_row = 0;
    std::uint16_t least = size;
    std::uint16_t most = 0;
    for (const BlockPlacement& out : plan.output) {
      // Walks the output blocks of column block 0, which must tile the rows in order without gaps
      // or overlap.
      if (out.block_column != 0) continue;
      CHECK_EQ(out.row_start, next_row);
      next_row += out.rows;
      least = std::min(least, out.rows);
      most = std::max(most, out.rows);
    }
    CHECK_EQ(next_row, size);
    // Balanced rows: block heights differ by at most one.
    CHECK_TRUE(most - least <= 1);
    // Operand slots of one batch: one left and one right block each, in the 32 KiB window.
    const std::uint32_t slot = (most * 32u * 4 + 32u * 64 * 4 + 31) / 32 * 32;
    // A 9856-byte slot fits three times into 32768. For size 64 the inner dimension only has 64/32
    // = 2 blocks, so the batch is 2.
    const std::size_t batch = std::min<std::size_t>(32768 / slot, size / 32u);
    for (const Phase& phase : plan.schedule.phases) {
      const auto* compute = phase.compute();
      if (compute == nullptr) continue;
      std::map<std::uint16_t, std::size_t> gemms_per_tile;
      for (const KernelCommand& command : compute->commands) {
        if (command.specialization.operation == "copy_u64") continue;
        // No tile runs more GEMMs in one compute phase than its window has slots for.
        CHECK_TRUE(++gemms_per_tile[command.tile] <= batch);
      }
    }
  }
}

MIREL_CHECK(native_fp8_gemm_keeps_fp8_operands_and_fp16_outputs) {
  // Native FP8 with two scale values. Only the element sizes and kernel names are checked, not the
  // scales' meaning.
  const auto plan = CHECK_OK(
      plan_blocked_gemm(square_config(128, 64, 64, 64, GemmDataType::f8_f143(-6, -9), true)));
  for (const BlockPlacement& block : plan.left) {
    // FP8 left and right operands are stored at one byte per element.
    CHECK_EQ(home_size(plan, block.tensor), std::uint32_t{block.rows} * block.columns);
  }
  for (const BlockPlacement& block : plan.right) {
    CHECK_EQ(home_size(plan, block.tensor), std::uint32_t{block.rows} * block.columns);
  }
  for (const BlockPlacement& block : plan.output) {
    // Outputs stay FP16, at two bytes per element.
    CHECK_EQ(home_size(plan, block.tensor), std::uint32_t{block.rows} * block.columns * 2);
  }
  for_each_command(plan, [](const KernelCommand& command) {
    const auto& operation = command.specialization.operation;
    if (operation == "copy_u64") return;
    CHECK_TRUE(operation.starts_with("gemm_f8_"));
    // Every FP8 GEMM command of this data type carries the single argument 49.
    CHECK_EQ(command.arguments, std::vector<std::uint32_t>{49});
  });
  check_lowers(plan);
}

MIREL_CHECK(fp8_weight_expansion_batches_independent_inner_blocks) {
  // A 64-row, 256-deep, 128-column GEMM with 64-sized blocks on 64 tiles, using FP8 weights with
  // scale 0.
  const BlockedGemmConfig config{
      64, 256, 128, 128, 64, 64, 64, DATA_BASE, DATA_LIMIT, GemmDataType::f16_f8_weights(0), true};
  const auto plan = CHECK_OK(plan_blocked_gemm(config));
  std::size_t expansion_batches = 0;
  std::size_t largest = 0;
  for (const Phase& phase : plan.schedule.phases) {
    const auto* compute = phase.compute();
    if (compute == nullptr) continue;
    const auto& list = compute->commands;
    const auto expansions =
        static_cast<std::size_t>(std::ranges::count_if(list, [](const KernelCommand& command) {
          return command.specialization.operation == "expand_f8_f143_to_f16";
        }));
    if (expansions == 0) continue;
    ++expansion_batches;
    largest = std::max(largest, expansions);
    // In every phase that expands weights, commands come in pairs.
    CHECK_EQ(list.size() % 2, 0u);
    for (std::size_t c = 0; c < list.size(); c += 2) {
      // Each expansion is directly followed, on the same tile, by the FP16 GEMM that reads its
      // output as the second input.
      CHECK_EQ(list[c].specialization.operation, "expand_f8_f143_to_f16");
      CHECK_TRUE(list[c + 1].specialization.operation.starts_with("gemm_f16_f8w_"));
      CHECK_EQ(list[c].tile, list[c + 1].tile);
      CHECK_EQ(list[c].output, list[c + 1].inputs[1]);
    }
  }
  // Fewer expansion phases than right blocks, and at least one phase with several expansions.
  // Together these show that independent inner blocks share a phase.
  CHECK_TRUE(expansion_batches < plan.right.size());
  CHECK_TRUE(largest > 1);
  check_lowers(plan);
}

// A home allocation with the given lifetime. It keeps the scenario tables below short.
Allocation check_home(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                      std::uint32_t size, std::size_t from, std::size_t until) {
  return Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::home()};
}

MIREL_CHECK(composing_a_schedule_offsets_every_finite_lifetime) {
  Schedule parent;
  parent.tile_count = 1;
  parent.phases = {Phase{Phase::Exchange{}}};
  Schedule child;
  child.tile_count = 1;
  child.phases = {Phase{Phase::Exchange{}}};
  // One permanent home, one home live in phase 0 only, and a staging allocation tied to exchange
  // phase 0.
  child.allocations = {
      check_home(0, 0, 0xA0000, 64, 0, LIVE_FOREVER),
      check_home(1, 0, 0xA0040, 64, 0, 1),
      Allocation{TensorId{2}, 0, 0x50000, 64, 0, 1, AllocationKind::exchange_staging(0)},
  };
  // The parent already has one phase, so every finite lifetime of the child moves by one.
  CHECK_OK(append_child_schedule(parent, child));
  CHECK_EQ(parent.phases.size(), 2u);
  const auto& a = parent.allocations;
  CHECK_EQ(a.size(), 3u);
  // A permanent allocation keeps its start of 0 and stays permanent; it is not offset.
  CHECK_TRUE(a[0].live_from == 0 && a[0].live_until == LIVE_FOREVER);
  CHECK_TRUE(a[1].live_from == 1 && a[1].live_until == 2);
  CHECK_TRUE(a[2].live_from == 1 && a[2].live_until == 2);
  // The exchange phase named inside the staging kind is offset along with the lifetimes.
  CHECK_EQ(a[2].kind, AllocationKind::exchange_staging(1));

  Schedule wider;
  wider.tile_count = 2;
  const Schedule before = parent;
  // A tile count mismatch is rejected with the shared message, and the parent is left exactly as
  // it was before the call.
  const CompileError error = CHECK_ERR(append_child_schedule(parent, wider));
  CHECK_EQ(error, CompileError::graph("composed schedules have different tile counts"));
  CHECK_EQ(parent, before);
}

MIREL_CHECK(appended_gemm_rotation_avoids_resident_tile_pressure) {
  // The chooser: 128 resident bytes on tile 0 of four; two 64-byte child blocks on tiles 0 and 1.
  const MemoryPolicy memory = MemoryPolicy::contiguous(DATA_BASE, DATA_LIMIT);
  Schedule parent;
  parent.tile_count = 4;
  parent.phases = {Phase{Phase::Exchange{}}, Phase{Phase::Compute{OpId{1}, {}}}};
  parent.allocations = {check_home(0, 0, DATA_LIMIT - 128, 128, 0, LIVE_FOREVER)};
  const std::vector<BlockPlacement> blocks = {
      BlockPlacement{TensorId{0}, 0, 0, 0, 0, 0, 1, 0, 32},
      BlockPlacement{TensorId{1}, 1, 0, 0, 0, 0, 1, 0, 32},
  };
  // Rotations 1 and 2 give [128, 64, 64, 0] and [128, 0, 64, 64]. They tie on peak and on squared
  // sum, and the chooser keeps the first strict improvement, which is 1. Rotation 3 peaks at 192
  // again.
  const std::uint16_t rotation =
      CHECK_OK(choose_resident_tile_rotation_in_arenas(parent, blocks, 2, memory));
  CHECK_EQ(rotation, 1);

  // An appended GEMM whose only weight block would land on a loaded tile moves off it, and the
  // composed schedule stays valid and lowers.
  parent.allocations.push_back(check_home(1, 1, DATA_LIMIT - 0x10000, 0x10000, 0, LIVE_FOREVER));
  // Tile 0 now holds 0x8000 resident bytes and tile 1 holds 0x10000, both at the top of the data
  // range. The appended GEMM must therefore favour tiles 2 and 3.
  parent.allocations[0].size = 0x8000;
  parent.allocations[0].address = DATA_LIMIT - 0x8000;
  const BlockedGemmConfig config{
      24, 64, 64, 64, 64, 24, 4, DATA_BASE, DATA_LIMIT, GemmDataType::f16(), true};
  BlockedGemmPlan plan =
      CHECK_OK(plan_appended_blocked_gemm_with_memory_policy(parent, config, memory));
  CHECK_EQ(plan.right.size(), 1u);
  CHECK_TRUE(plan.right[0].tile != 0 && plan.right[0].tile != 1);
  // First unused tensor number of the parent. The child's tensors are renumbered from here so they
  // cannot collide with the parent's.
  std::size_t next_tensor = 0;
  for (const Allocation& allocation : parent.allocations) {
    next_tensor = std::max(next_tensor, allocation.tensor.value + 1);
  }
  CHECK_OK(remap_gemm_tensors(plan, next_tensor));
  // The order matters: renumber, adjust lifetimes, record the left tensors, append, and then start
  // the left storage at the phase where the child begins.
  prepare_appended_gemm_lifetimes(plan);
  const std::size_t start = parent.phases.size();
  std::unordered_set<TensorId> left;
  for (const BlockPlacement& block : plan.left) left.insert(block.tensor);
  CHECK_OK(append_child_schedule(parent, plan.schedule));
  set_appended_gemm_left_start(parent.allocations, left, start);
  Schedule composed = std::move(parent);
  CHECK_OK(validate_allocations(composed));
  const auto topology = exchange::Topology::vantor();
  CHECK_OK(lower_exchanges(composed, topology));
  // The composed schedule still lowers to one program for each of the four tiles.
  CHECK_EQ(CHECK_OK(lower_tile_programs(composed, topology)).size(), 4u);
}

MIREL_CHECK(c16_bias_is_stored_once_per_column_block_and_shared_across_rows) {
  // Two block rows by two column blocks of 12 x 64 on four tiles: each column's segment lives
  // with its first block and travels once to the other row's tile.
  const BlockedGemmConfig config{
      24, 64, 128, 64, 64, 12, 4, DATA_BASE, DATA_LIMIT, GemmDataType::f16(), true};
  const auto plan = CHECK_OK(plan_blocked_gemm(config));
  CHECK_EQ(plan.output.size(), 4u);
  Schedule schedule = plan.schedule;
  const std::size_t start = schedule.phases.size();
  const auto bias = CHECK_OK(append_bias_f16_c16(schedule, plan.output, DATA_BASE, DATA_LIMIT));
  CHECK_EQ(bias.size(), 2u);
  CHECK_EQ(schedule.phases.size(), start + 2);
  const auto& transfers = schedule.phases[start].exchange()->transfers;
  CHECK_EQ(transfers.size(), 2u);
  // The checks assume outputs 0 and 1 are the first block row. Each segment sits on its column's
  // first block and goes to the tile of output 2 + c.
  for (std::size_t c = 0; c < bias.size(); ++c) {
    CHECK_EQ(bias[c].tile, plan.output[c].tile);
    CHECK_EQ(transfers[c].tensor, bias[c].tensor);
    CHECK_EQ(transfers[c].source_tile, bias[c].tile);
    CHECK_EQ(transfers[c].destination_tile, plan.output[2 + c].tile);
    // A segment is 64 FP16 columns, 64 × 2 = 128 bytes.
    CHECK_EQ(transfers[c].bytes, 128u);
  }
  const auto& commands = schedule.phases[start + 1].compute()->commands;
  CHECK_EQ(commands.size(), 4u);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    CHECK_EQ(commands[i].output, plan.output[i].tensor);
    // Blocks alternate column blocks, so output i adds segment i modulo 2.
    CHECK_EQ(commands[i].inputs[1], bias[i % 2].tensor);
  }
  CHECK_OK(validate_allocations(schedule));
  const auto topology = exchange::Topology::vantor();
  CHECK_OK(lower_exchanges(schedule, topology));
  CHECK_EQ(CHECK_OK(lower_tile_programs(schedule, topology)).size(), 4u);

  // Several blocks of one column on one tile share one staged copy.
  const BlockedGemmConfig tall{
      48, 64, 64, 64, 64, 12, 2, DATA_BASE, DATA_LIMIT, GemmDataType::f16(), true};
  const auto tall_plan = CHECK_OK(plan_blocked_gemm(tall));
  Schedule shared = tall_plan.schedule;
  const auto segment =
      CHECK_OK(append_bias_f16_c16(shared, tall_plan.output, DATA_BASE, DATA_LIMIT));
  CHECK_EQ(segment.size(), 1u);
  // Two blocks on the remote tile still need only one transfer, because the staged copy is reused.
  CHECK_EQ(shared.phases[shared.phases.size() - 2].exchange()->transfers.size(), 1u);
  // Every output block still gets its own add command.
  CHECK_EQ(shared.phases.back().compute()->commands.size(), 4u);
  CHECK_OK(validate_allocations(shared));
  CHECK_OK(lower_exchanges(shared, topology));
  CHECK_EQ(CHECK_OK(lower_tile_programs(shared, topology)).size(), 2u);
}

MIREL_CHECK(fp8_weight_storage_expands_transiently_before_fp16_gemm) {
  const BlockedGemmConfig config{
      320, 64, 64, 64, 64, 64, 4, DATA_BASE, DATA_LIMIT, GemmDataType::f16_f8_weights(0), true};
  auto plan = CHECK_OK(plan_blocked_gemm(config));
  // Expanded weights are transient FP16 copies inside interleaved memory.
  std::unordered_set<TensorId> expanded;
  for_each_command(plan, [&](const KernelCommand& command) {
    if (command.specialization.operation == "expand_f8_f143_to_f16") {
      expanded.insert(command.output);
    }
  });
  CHECK_TRUE(!expanded.empty());
  const BlockPlacement& right = plan.right[0];
  for (const Allocation& allocation : plan.schedule.allocations) {
    if (!expanded.contains(allocation.tensor)) continue;
    // An expanded copy is the right block's shape at two bytes per element.
    CHECK_EQ(allocation.size, std::uint32_t{right.rows} * right.columns * 2);
    CHECK_TRUE(allocation.address >= MIREL21_INTERLEAVED_MEMORY_BASE);
    CHECK_TRUE(allocation.address + allocation.size <= MIREL21_INTERLEAVED_MEMORY_LIMIT);
    // Expanded weights are transient; a permanent one would hold interleaved memory for good.
    CHECK_TRUE(allocation.live_until != LIVE_FOREVER);
  }
  bool f16_gemm = false;
  for_each_command(plan, [&](const KernelCommand& command) {
    f16_gemm = f16_gemm || command.specialization.operation.starts_with("gemm_f16_f8w_");
  });
  CHECK_TRUE(f16_gemm);

  // Per-block scales reach every expansion; nothing else changes.
  const BlockedGemmPlan unpatched = plan;
  const std::vector<std::int8_t> scales(plan.right.size(), -7);
  CHECK_OK(set_f8_weight_block_scales(plan.schedule, plan.right, scales));
  std::size_t expansions = 0;
  for (std::size_t p = 0; p < plan.schedule.phases.size(); ++p) {
    const auto* compute = plan.schedule.phases[p].compute();
    if (compute == nullptr) {
      // Exchange phases are untouched by scale patching.
      CHECK_EQ(plan.schedule.phases[p], unpatched.schedule.phases[p]);
      continue;
    }
    const auto& before = unpatched.schedule.phases[p].compute()->commands;
    for (std::size_t c = 0; c < compute->commands.size(); ++c) {
      const KernelCommand& command = compute->commands[c];
      if (command.specialization.operation != "expand_f8_f143_to_f16") {
        CHECK_EQ(command, before[c]);
        continue;
      }
      ++expansions;
      // With scale -7, an expansion's second argument is 249.
      CHECK_EQ(command.arguments[1], 249u);
      CHECK_EQ(command.metadata.at("f143_scale"), "-7");
    }
  }
  CHECK_TRUE(expansions > 0);
  // Scale patching changes commands only, never storage.
  CHECK_EQ(plan.schedule.allocations, unpatched.schedule.allocations);
  check_lowers(plan);

  // Planned directly with the scale, the expansions carry the same argument.
  BlockedGemmConfig scaled = config;
  // Planning with -7 up front must agree with patching -7 in afterwards.
  scaled.data_type = GemmDataType::f16_f8_weights(-7);
  const auto direct = CHECK_OK(plan_blocked_gemm(scaled));
  for_each_command(direct, [](const KernelCommand& command) {
    if (command.specialization.operation == "expand_f8_f143_to_f16") {
      CHECK_EQ(command.arguments[1], 249u);
    }
  });
}

// Distributed A16 inputs. A parent holding resident A16 pieces at 0x60000 upward on each tile,
// outside the GEMM's data range; piece i is tensor i.
struct A16Piece {
  // The tile holding the piece. The remaining fields give its span of rows and columns within the
  // full input matrix.
  std::uint16_t tile = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;
};

// Stacks each tile's pieces upward from 0x60000 in list order, at two bytes per element. Two 12×64
// pieces on one tile land at 0x60000 and 0x60600. Addresses are appended, so the caller passes an
// empty vector to keep index i matched to piece i.
Schedule a16_parent(std::uint16_t tiles, const std::vector<A16Piece>& pieces,
                    std::vector<std::uint32_t>& addresses) {
  Schedule parent;
  parent.tile_count = tiles;
  std::vector<std::uint32_t> cursor(tiles, 0x60000);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const A16Piece& piece = pieces[i];
    const std::uint32_t size = std::uint32_t{piece.rows} * piece.columns * 2;
    addresses.push_back(cursor[piece.tile]);
    parent.allocations.push_back(
        check_home(i, piece.tile, cursor[piece.tile], size, 0, LIVE_FOREVER));
    cursor[piece.tile] += size;
  }
  return parent;
}

// Row shards carry no column start, only a column count.
std::vector<rowwise::RowShardPlacement> a16_shards(const std::vector<A16Piece>& pieces,
                                                   const std::vector<std::uint32_t>& addresses) {
  std::vector<rowwise::RowShardPlacement> shards;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    shards.push_back({pieces[i].tile, pieces[i].row_start, pieces[i].rows, pieces[i].columns,
                      TensorId{i}, addresses[i]});
  }
  return shards;
}

// Block row and block column are left at 0; only the row and column spans describe each piece.
std::vector<BlockPlacement> a16_blocks(const std::vector<A16Piece>& pieces,
                                       const std::vector<std::uint32_t>& addresses) {
  std::vector<BlockPlacement> blocks;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    blocks.push_back({TensorId{i}, pieces[i].tile, addresses[i], 0, 0, pieces[i].row_start,
                      pieces[i].rows, pieces[i].column_start, pieces[i].columns});
  }
  return blocks;
}

// The commands of the compute phases in [first, last).
std::vector<KernelCommand> commands_between(const Schedule& schedule, std::size_t first,
                                            std::size_t last) {
  std::vector<KernelCommand> commands;
  // `last` is clamped to the phase count, so callers may pass the full size.
  for (std::size_t p = first; p < last && p < schedule.phases.size(); ++p) {
    if (const auto* compute = schedule.phases[p].compute()) {
      commands.insert(commands.end(), compute->commands.begin(), compute->commands.end());
    }
  }
  return commands;
}

// The number of placement phases: (exchange, compute) pairs up to the first GEMM command.
std::size_t placement_phase_count(const Schedule& schedule) {
  // Finds the first compute phase holding any GEMM command and returns the index of the exchange
  // before it. That index is how many phases the input placement took. Without a GEMM, every phase
  // counts.
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (const auto* compute = schedule.phases[p].compute()) {
      for (const KernelCommand& command : compute->commands) {
        if (command.specialization.operation.view().starts_with("gemm_")) return p - 1;
      }
    }
  }
  return schedule.phases.size();
}

void check_composed_lowers(const Schedule& schedule) {
  CHECK_OK(validate_allocations(schedule));
  // Unlike `check_lowers`, composed schedules are also checked with `verify_memory`.
  CHECK_OK(verify_memory(schedule));
  const auto topology = exchange::Topology::vantor();
  CHECK_OK(lower_exchanges(schedule, topology));
  CHECK_EQ(CHECK_OK(lower_tile_programs(schedule, topology)).size(), schedule.tile_count);
}

MIREL_CHECK(distributed_a16_blocks_feed_gemm_without_a_full_row_shard) {
  std::vector<std::uint32_t> addresses;
  // A single 12×64 piece on tile 1 of 2 feeds a 12-row GEMM, so there is exactly one left block.
  const std::vector<A16Piece> pieces = {{1, 0, 12, 0, 64}};
  Schedule parent = a16_parent(2, pieces, addresses);
  const BlockedGemmConfig config{
      12, 64, 64, 64, 64, 12, 2, DATA_BASE, DATA_LIMIT, GemmDataType::f16(), true};
  const auto blocks = a16_blocks(pieces, addresses);
  const AppendedBlockedGemm gemm =
      CHECK_OK(append_blocked_gemm_f16_with_a16_blocks(parent, blocks, config));
  CHECK_EQ(gemm.output.size(), 1u);
  CHECK_TRUE(parent.phases.size() > 2);
  CHECK_TRUE(parent.phases[0].is_exchange());
  CHECK_TRUE(parent.phases[1].is_compute());
  // Phase 0 is the exchange and phase 1 holds the single placement command.
  CHECK_EQ(parent.phases[1].compute()->commands.size(), 1u);
  const KernelCommand& placement = parent.phases[1].compute()->commands[0];
  CHECK_EQ(placement.specialization.role, SharedString("distributed A16 GEMM input placement"));
  CHECK_EQ(placement.metadata.at("label"), "place distributed GEMM input");
  // The left block is filled by the placement, so its storage starts there and ends with the
  // GEMM: nothing of the placed input stays resident.
  bool found_left = false;
  for (const Allocation& allocation : parent.allocations) {
    if (allocation.tensor != placement.output || !allocation.kind.is_home()) continue;
    found_left = true;
    // The left block becomes live only after the parent's first phase and ends with the GEMM.
    CHECK_TRUE(allocation.live_from > 0);
    CHECK_TRUE(allocation.live_until != LIVE_FOREVER);
  }
  CHECK_TRUE(found_left);
  check_composed_lowers(parent);
}

MIREL_CHECK(distributed_native_fp8_input_reblocks_mismatched_row_fragments) {
  // Sources of 16 rows against left blocks of 12: no left block is one exact source.
  std::vector<std::uint32_t> addresses;
  // Three 16-row pieces on tiles 5 to 7 of 8. The 48 rows are cut into 12-row left blocks, so
  // source and block boundaries mismatch.
  const std::vector<A16Piece> pieces = {{5, 0, 16, 0, 64}, {6, 16, 16, 0, 64}, {7, 32, 16, 0, 64}};
  Schedule parent = a16_parent(8, pieces, addresses);
  const BlockedGemmConfig config{
      48, 64, 64, 64, 64, 12, 8, DATA_BASE, DATA_LIMIT, GemmDataType::f8_f143(-4, -7), true};
  const auto blocks = a16_blocks(pieces, addresses);
  CHECK_OK(append_blocked_gemm_f16_with_a16_blocks(parent, blocks, config));
  const auto commands = commands_between(parent, 0, placement_phase_count(parent));
  CHECK_TRUE(commands.size() > 4);
  for (const KernelCommand& command : commands) {
    CHECK_EQ(command.specialization.operation, SharedString("quantize_reblock_a16_to_a32_f143"));
    CHECK_EQ(command.specialization.role,
             SharedString("distributed A16 to native FP8 GEMM input placement"));
    CHECK_TRUE(command.metadata.contains("copy_rows"));
    CHECK_EQ(command.arguments.size(), 3u);
    // The input scale -4 rides in bits 10..15 of the count word.
    CHECK_EQ((command.arguments[2] >> 10) & 0x3Fu, 0x3Cu);
  }
  check_composed_lowers(parent);
}

MIREL_CHECK(distributed_a16_gemm_reblocks_mismatched_row_shards) {
  std::vector<std::uint32_t> addresses;
  // Three 10-row shards feeding 16-row blocks, so some left blocks draw on two shards.
  const std::vector<A16Piece> pieces = {{0, 0, 10, 0, 64}, {1, 10, 10, 0, 64}, {2, 20, 10, 0, 64}};
  Schedule parent = a16_parent(4, pieces, addresses);
  const BlockedGemmConfig config{
      30, 64, 64, 64, 64, 16, 4, DATA_BASE, DATA_LIMIT, GemmDataType::f16(), true};
  const auto shards = a16_shards(pieces, addresses);
  CHECK_OK(append_blocked_gemm_f16_with_a16_input(parent, shards, config));
  const auto commands = commands_between(parent, 0, placement_phase_count(parent));
  std::size_t reblocks = 0;
  std::size_t copied_rows = 0;
  for (const KernelCommand& command : commands) {
    CHECK_EQ(command.specialization.operation, SharedString("reblock_f16_a16_to_a16"));
    CHECK_EQ(command.arguments.size(), 3u);
    CHECK_TRUE(command.metadata.contains("copy_rows"));
    // The low ten bits of the count word are the copy count. Summing them over all reblocks counts
    // copied rows.
    copied_rows += command.arguments[2] & 0x3FFu;
    ++reblocks;
  }
  CHECK_TRUE(reblocks > 0);
  // Every matrix row is copied once.
  CHECK_EQ(copied_rows, 30u);
  check_composed_lowers(parent);
}

MIREL_CHECK(distributed_a16_gemm_partitions_input_placement_across_exchange_windows) {
  // Four 64-row shards on tile 0; the left blocks of two block rows live on tile 1 and need
  // four remote fragments of 16384 bytes, two exchange windows' worth.
  std::vector<std::uint32_t> addresses;
  // Four 64×256 shards, all on tile 0 of 2.
  const std::vector<A16Piece> pieces = {
      {0, 0, 64, 0, 256}, {0, 64, 64, 0, 256}, {0, 128, 64, 0, 256}, {0, 192, 64, 0, 256}};
  Schedule parent = a16_parent(2, pieces, addresses);
  const BlockedGemmConfig config{
      256, 256, 64, 64, 128, 64, 2, DATA_BASE, DATA_LIMIT, GemmDataType::f16(), true};
  const auto shards = a16_shards(pieces, addresses);
  CHECK_OK(append_blocked_gemm_f16_with_a16_input(parent, shards, config));
  const std::size_t placement = placement_phase_count(parent);
  // At least two exchange and compute pairs of placement, because one window cannot take all four
  // fragments.
  CHECK_TRUE(placement >= 4);
  CHECK_EQ(placement % 2, 0u);
  for (std::size_t p = 0; p < placement; ++p) {
    CHECK_EQ(parent.phases[p].is_exchange(), p % 2 == 0);
    if (const auto* exchange = parent.phases[p].exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        CHECK_TRUE(transfer.staging_address.has_value());
        CHECK_TRUE(*transfer.staging_address >= EXCHANGE_WINDOW_BASE);
        // Every staged transfer lies wholly inside the exchange window.
        CHECK_TRUE(*transfer.staging_address + transfer.bytes <=
                   EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES);
      }
    }
  }
  const auto gemm = commands_between(parent, placement, parent.phases.size());
  CHECK_TRUE(std::ranges::any_of(gemm, [](const KernelCommand& command) {
    return command.specialization.operation.view().starts_with("gemm_f16_");
  }));
  // After placement, every GEMM kernel is an FP16 one.
  CHECK_TRUE(std::ranges::none_of(gemm, [](const KernelCommand& command) {
    const auto operation = command.specialization.operation.view();
    return operation.starts_with("gemm_") && !operation.starts_with("gemm_f16_");
  }));
  check_composed_lowers(parent);
}

MIREL_CHECK(distributed_a16_prelude_assigns_disjoint_staging_ranges) {
  // Shards of 8 rows on the last tile feeding 16-row left blocks: several remote fragments per
  // receiving tile within one pass.
  std::vector<std::uint32_t> addresses;
  std::vector<A16Piece> pieces;
  // Eight 8-row, 128-column shards on tile 3 of 4.
  for (std::uint16_t row = 0; row < 64; row += 8) pieces.push_back({3, row, 8, 0, 128});
  Schedule parent = a16_parent(4, pieces, addresses);
  const BlockedGemmConfig config{
      64, 128, 64, 64, 64, 16, 4, DATA_BASE, DATA_LIMIT, GemmDataType::f16(), true};
  const auto shards = a16_shards(pieces, addresses);
  CHECK_OK(append_blocked_gemm_f16_with_a16_input(parent, shards, config));
  const std::size_t placement = placement_phase_count(parent);
  std::size_t staged = 0;
  for (std::size_t p = 0; p < placement; ++p) {
    const auto* exchange = parent.phases[p].exchange();
    if (exchange == nullptr) continue;
    std::map<std::uint16_t, std::uint32_t> end_of_tile;
    for (const Transfer& transfer : exchange->transfers) {
      CHECK_TRUE(transfer.staging_address.has_value());
      const std::uint32_t start = *transfer.staging_address;
      // Tracks the end of the last staged range per destination tile, starting from the window
      // base.
      const auto [previous, first] =
          end_of_tile.try_emplace(transfer.destination_tile, EXCHANGE_WINDOW_BASE);
      // Ranges of one tile must not go backwards or overlap within one exchange, in transfer
      // order.
      CHECK_TRUE(start >= previous->second);
      previous->second = start + transfer.bytes;
      CHECK_TRUE(previous->second <= EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES);
      ++staged;
    }
  }
  CHECK_TRUE(staged > 4);
  check_composed_lowers(parent);
}

MIREL_CHECK(a16_reblock_count_encodes_full_column_span) {
  // Without a scale the group is 16: 128/16 = 8 in the top half gives 0x80000, plus 17 = 0x11, so
  // 0x80011.
  CHECK_EQ(CHECK_OK(pack_a16_reblock_count(17, 128, std::nullopt)), 0x80011u);
  // With a scale the group is 32: 4 << 16 = 0x40000, plus 0x3C << 10 = 0xF000, plus 0x11, so
  // 0x4F011.
  CHECK_EQ(CHECK_OK(pack_a16_reblock_count(17, 128, std::int8_t{-4})), 0x4F011u);
  // 80 columns are not a multiple of the 32-column FP8 group.
  CHECK_EQ(CHECK_ERR(pack_a16_reblock_count(17, 80, std::int8_t{-4})),
           CompileError::graph("A16 reblocking requires columns divisible by 32"));
  // The expected 24588 equals 24 × 1024 + 12.
  CHECK_EQ(CHECK_OK(rowwise::pack_reblock_row_pair(12, 24)), 24588u);
  // A first value of 1024 does not fit and is rejected.
  CHECK_TRUE(!rowwise::pack_reblock_row_pair(1024, 0).has_value());

  // A reblock into a 128-column left block names all eight of its panels.
  std::vector<std::uint32_t> addresses;
  // 20 rows on tile 0 and 28 rows on tile 1, both 256 columns wide, against 24-row left blocks.
  const std::vector<A16Piece> pieces = {{0, 0, 20, 0, 256}, {1, 20, 28, 0, 256}};
  Schedule parent = a16_parent(4, pieces, addresses);
  const BlockedGemmConfig config{
      48, 256, 64, 64, 128, 24, 4, DATA_BASE, DATA_LIMIT, GemmDataType::f16(), true};
  const auto shards = a16_shards(pieces, addresses);
  CHECK_OK(append_blocked_gemm_f16_with_a16_input(parent, shards, config));
  const auto commands = commands_between(parent, 0, placement_phase_count(parent));
  CHECK_TRUE(!commands.empty());
  for (const KernelCommand& command : commands) {
    CHECK_EQ(command.specialization.operation, SharedString("reblock_f16_a16_to_a16"));
    // A 128-column FP16 target in 16-column groups gives 8 in the top half of the count word.
    CHECK_EQ(command.arguments[2] >> 16, 8u);
  }
  check_composed_lowers(parent);
}

}  // namespace

Catalogue gemm_checks() {
  // Each check is registered under the "tests::" prefix, in the order the checks are defined.
  return {
      MIREL_CHECK_ENTRY("tests::", gemm_tuning_candidates_are_feasible_and_layout_distinct),
      MIREL_CHECK_ENTRY("tests::", gemm_row_block_choice_respects_materialized_row_limit),
      MIREL_CHECK_ENTRY("tests::", shape_aware_gemm_blocking_amortizes_deeper_inner_dimensions),
      MIREL_CHECK_ENTRY("tests::",
                        blocked_gemm_plan_preserves_block_ownership_and_phase_dependencies),
      MIREL_CHECK_ENTRY("tests::", blocked_f16_gemm_uses_half_sized_storage_and_f16_kernels),
      MIREL_CHECK_ENTRY("tests::", blocked_f16_gemm_supports_rectangular_output_blocks),
      MIREL_CHECK_ENTRY("tests::", blocked_gemm_balances_rows_without_gaps_or_tile_overcommitment),
      MIREL_CHECK_ENTRY("tests::", native_fp8_gemm_keeps_fp8_operands_and_fp16_outputs),
      MIREL_CHECK_ENTRY("tests::", fp8_weight_expansion_batches_independent_inner_blocks),
      MIREL_CHECK_ENTRY("tests::", composing_a_schedule_offsets_every_finite_lifetime),
      MIREL_CHECK_ENTRY("tests::", appended_gemm_rotation_avoids_resident_tile_pressure),
      MIREL_CHECK_ENTRY("tests::", c16_bias_is_stored_once_per_column_block_and_shared_across_rows),
      MIREL_CHECK_ENTRY("tests::", fp8_weight_storage_expands_transiently_before_fp16_gemm),
      MIREL_CHECK_ENTRY("tests::", distributed_a16_blocks_feed_gemm_without_a_full_row_shard),
      MIREL_CHECK_ENTRY("tests::", distributed_native_fp8_input_reblocks_mismatched_row_fragments),
      MIREL_CHECK_ENTRY("tests::", distributed_a16_gemm_reblocks_mismatched_row_shards),
      MIREL_CHECK_ENTRY("tests::",
                        distributed_a16_gemm_partitions_input_placement_across_exchange_windows),
      MIREL_CHECK_ENTRY("tests::", distributed_a16_prelude_assigns_disjoint_staging_ranges),
      MIREL_CHECK_ENTRY("tests::", a16_reblock_count_encodes_full_column_span),
  };
}

}  // namespace mirel::check
