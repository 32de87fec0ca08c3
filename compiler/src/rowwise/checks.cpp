// Self-checks of the row-wise operations.

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "catalogue.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/gemm.hpp"
#include "mirel/lowering.hpp"
#include "mirel/memory.hpp"
#include "mirel/rowwise/add.hpp"
#include "mirel/rowwise/gelu.hpp"
#include "mirel/rowwise/layer_norm.hpp"
#include "mirel/rowwise/reblock.hpp"
#include "mirel/rowwise/row_shards.hpp"

namespace mirel::check {
namespace {

using rowwise::RowShardPlacement;

// Builds a home allocation for the tensor on one tile, live from phase live_from up to live_until;
// with live_until 1, as end_tensor_lifetimes leaves it, the bytes are free again from phase 1 on.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from, std::size_t live_until) {
  return Allocation{TensorId{tensor},      tile, address, size, live_from, live_until,
                    AllocationKind::home()};
}

// A schedule of `tile_count` tiles with one compute phase (no commands) and the allocations.
Schedule one_compute_phase(std::uint16_t tile_count, std::vector<Allocation> allocations) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  // The single phase takes index 0, so anything a check appends starts at phase index 1.
  schedule.phases.push_back(Phase{Phase::Compute{OpId{0}, {}}});
  schedule.allocations = std::move(allocations);
  return schedule;
}

// The schedule keeps the storage rules and lowers onto the card.
void validates_and_lowers(const Schedule& schedule) {
  // Every schedule built by a check must pass the allocation rules and then lower against the
  // vantor topology: one lowered exchange per exchange phase and one tile program per tile, empty
  // tiles included.
  CHECK_OK(validate_allocations(schedule));
  const auto topology = exchange::Topology::vantor();
  const auto exchanges = CHECK_OK(lower_exchanges(schedule, topology));
  CHECK_EQ(exchanges.size(), static_cast<std::size_t>(std::ranges::count_if(
                                 schedule.phases, [](const Phase& p) { return p.is_exchange(); })));
  const auto programs = CHECK_OK(lower_tile_programs(schedule, topology));
  CHECK_EQ(programs.size(), std::size_t{schedule.tile_count});
}

// Residency widens the existing 1..2 interval to 0..LIVE_FOREVER in place, so the tensor keeps one
// allocation instead of gaining a second.
MIREL_CHECK(resident_tensors_cover_the_full_execution_lifetime) {
  Schedule schedule = one_compute_phase(1, {home(4, 0, 0x80000, 128, 1, 2)});
  CHECK_OK(rowwise::make_tensors_resident(schedule, {TensorId{4}}));
  CHECK_EQ(schedule.allocations.size(), std::size_t{1});
  CHECK_EQ(schedule.allocations[0], home(4, 0, 0x80000, 128, 0, LIVE_FOREVER));
  // Work appended later finds the bytes taken, from the first phase to any later one.
  const MemoryArena arena = MemoryArena::low(0x80000, 0x80100);
  // In the 256-byte arena 0x80000..0x80100, the first 128 bytes are taken at every start phase (0,
  // inside the old interval's past at 0, and far beyond at 1000), so each 128-byte, 8-aligned
  // request lands at 0x80080.
  for (const std::size_t from : {std::size_t{0}, std::size_t{2}, std::size_t{1000}}) {
    const std::uint32_t address = CHECK_OK(find_free_region_in_arenas(
        schedule.allocations, 0, 128, from, LIVE_FOREVER, std::span(&arena, 1), 8));
    CHECK_EQ(address, 0x80080u);
  }
  validates_and_lowers(schedule);
}

// A 12 x 16 f16 matrix is 384 bytes, and a 6-row shard is 6 x 16 x 2 = 192 bytes, so the 384-byte
// arena 4096..4480 holds two such copies and nothing more.
MIREL_CHECK(row_shard_choice_accounts_for_simultaneously_live_copies) {
  Schedule schedule;
  schedule.tile_count = 2;
  const std::vector<MemoryArena> arenas = {MemoryArena::low(4096, 4480)};
  // Two copies of two 6-row shards fill the 384-byte arena of both tiles.
  CHECK_EQ(rowwise::choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 2, arenas),
           std::optional<std::uint16_t>(6));
  // One copy of the whole matrix fits a single tile.
  CHECK_EQ(rowwise::choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 1, arenas),
           std::optional<std::uint16_t>(12));
  // Three copies fit neither one 12-row shard nor two 6-row shards, and three shards need
  // more tiles than there are.
  CHECK_EQ(rowwise::choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 3, arenas),
           std::nullopt);
  // Storage live after the schedule's end counts against every copy.
  schedule.allocations.push_back(home(0, 1, 4096, 8, 0, LIVE_FOREVER));
  // The 8 bytes on tile 1 leave 376 bytes there, fewer than the 384 that two 6-row copies need,
  // and a single 12-row shard with two copies needs 768, so no row count works.
  CHECK_EQ(rowwise::choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 2, arenas),
           std::nullopt);
  // Storage that ended does not.
  schedule.allocations.back().live_until = 1;
  CHECK_EQ(rowwise::choose_row_shard_rows_for_copies_in_arenas(schedule, 12, 16, 12, 2, arenas),
           std::optional<std::uint16_t>(6));
}

// The epsilon is passed to the planners as the raw IEEE bit pattern of the float, not as a float
// value.
const std::uint32_t EPSILON_1E_6 = std::bit_cast<std::uint32_t>(1e-6f);

// Counts kernel commands over the compute phases only; exchange phases carry transfers and add
// nothing.
std::size_t command_count(const Schedule& schedule) {
  std::size_t count = 0;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) count += compute->commands.size();
  }
  return count;
}

MIREL_CHECK(affine_layer_norm_balances_non_divisible_rows) {
  // 729 rows in blocks of 12 give 60 full shards (720 rows) and a 61st of 9 rows, one shard per
  // tile, well within the 1472 tiles.
  const rowwise::AffineLayerNormConfig config{.rows = 729,
                                              .columns = 1152,
                                              .row_block_dimension = 12,
                                              .tile_count = 1472,
                                              .data_base = 0xA0000,
                                              .data_limit = 0xE8000,
                                              .epsilon_bits = EPSILON_1E_6};
  const auto plan = CHECK_OK(rowwise::plan_affine_layer_norm_f16(config));
  CHECK_EQ(plan.input.size(), std::size_t{61});
  CHECK_EQ(plan.output.size(), std::size_t{61});
  CHECK_EQ(plan.affine.size(), std::size_t{2});
  std::uint32_t next_row = 0;
  for (std::size_t index = 0; index < plan.output.size(); ++index) {
    const RowShardPlacement& input = plan.input[index];
    const RowShardPlacement& output = plan.output[index];
    CHECK_EQ(input.row_start, next_row);
    CHECK_EQ(input.tile, index);
    // Only the last shard is short: 729 - 60 x 12 = 9 rows.
    CHECK_EQ(input.rows, index + 1 == plan.input.size() ? 9 : 12);
    CHECK_TRUE(output.tile == input.tile && output.row_start == input.row_start &&
               output.rows == input.rows && output.columns == 1152);
    // Outputs must be 8-byte aligned inside the 0xA0000..0xE8000 data window.
    CHECK_EQ(output.address % 8, 0u);
    next_row += input.rows;
  }
  CHECK_EQ(next_row, 729u);
  // The epsilon in Q30 fixed point: 1e-6 x 2^30 is about 1073.74, which rounds to 1074.
  CHECK_EQ(rowwise::epsilon_q30(EPSILON_1E_6), 1074u);
  // One exchange phase and one compute phase, holding 61 commands, one per shard.
  CHECK_EQ(plan.schedule.phases.size(), std::size_t{2});
  CHECK_EQ(command_count(plan.schedule), std::size_t{61});
  validates_and_lowers(plan.schedule);
  // Planning is deterministic: the same configuration yields an identical plan.
  CHECK_EQ(CHECK_OK(rowwise::plan_affine_layer_norm_f16(config)), plan);
}

MIREL_CHECK(appended_norm_reuses_storage_after_tensor_lifetime_ends) {
  // Tensor 0 held 0xA0000 until the end of the first phase.
  Schedule schedule = one_compute_phase(
      1, {home(0, 0, 0xA0000, 128, 0, LIVE_FOREVER), home(1, 0, 0xB0000, 128, 0, LIVE_FOREVER)});
  CHECK_OK(rowwise::end_tensor_lifetimes(schedule, {TensorId{0}}));
  CHECK_EQ(schedule.allocations[0].live_until, std::size_t{1});
  // A 4 x 16 f16 shard is 4 x 16 x 2 = 128 bytes on tile 0 at tensor 1's home address.
  const std::vector<RowShardPlacement> input = {{0, 0, 4, 16, TensorId{1}, 0xB0000}};
  // The 192-byte window 0xA0000..0xA00C0 only fits the 128-byte output plus two 32-byte parameter
  // rows if the ended tensor's bytes are reused.
  const auto norm = CHECK_OK(
      rowwise::append_affine_layer_norm_f16(schedule, input, {0xA0000, 0xA00C0, EPSILON_1E_6}));
  // Parameter rows are resident from phase 0 and go behind the ended tensor; the output starts
  // with the new compute phase and reuses its bytes.
  CHECK_EQ(norm.affine.size(), std::size_t{2});
  // Two 16-column f16 rows are 32 bytes each: 0xA0080..0xA00A0 and 0xA00A0..0xA00C0, which fills
  // the window exactly.
  CHECK_EQ(norm.affine[0].address, 0xA0080u);
  CHECK_EQ(norm.affine[1].address, 0xA00A0u);
  CHECK_EQ(norm.output.size(), std::size_t{1});
  CHECK_EQ(norm.output[0].address, 0xA0000u);
  // The output lives from phase 2, after the original phase 0 and the appended phase 1, so its
  // interval does not overlap the ended tensor, which stops at phase 1.
  CHECK_EQ(schedule.allocations.back(),
           home(norm.output[0].tensor.value, 0, 0xA0000, 128, 2, LIVE_FOREVER));
  validates_and_lowers(schedule);
}

// Residual and right-hand input share tile 0, so the add and the norm fuse into one command and
// nothing crosses tiles.
MIREL_CHECK(colocated_residual_layer_norm_uses_one_fused_compute_phase) {
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.allocations = {home(0, 0, 0xA0000, 1024, 0, LIVE_FOREVER),
                          home(1, 0, 0xA0400, 1024, 0, LIVE_FOREVER)};
  const std::vector<RowShardPlacement> residual = {{0, 0, 8, 64, TensorId{0}, 0xA0000}};
  const std::vector<RowShardPlacement> right = {{0, 0, 8, 64, TensorId{1}, 0xA0400}};
  MemoryPolicy memory;
  // Resident storage comes from a high arena and transient storage from a low one, as separate
  // MemoryPolicy lists.
  memory.resident = {MemoryArena::high(0xC0000, 0xE8000)};
  memory.transient = {MemoryArena::low(0xB0000, 0xC0000)};
  const auto norm = CHECK_OK(rowwise::append_add_affine_layer_norm_f16_with_memory_policy(
      schedule, residual, right, {0xB0000, 0xE8000, EPSILON_1E_6}, memory));
  CHECK_EQ(norm.output.size(), std::size_t{1});
  CHECK_EQ(schedule.phases.size(), std::size_t{2});
  CHECK_TRUE(schedule.phases[0].is_exchange());
  // The exchange phase is still appended, just with no transfers, keeping the
  // exchange-then-compute pair shape.
  CHECK_TRUE(schedule.phases[0].exchange()->transfers.empty());
  CHECK_TRUE(schedule.phases[1].is_compute());
  const auto& commands = schedule.phases[1].compute()->commands;
  CHECK_EQ(commands.size(), std::size_t{1});
  CHECK_EQ(commands[0].specialization.operation, "add_layer_norm_affine_f16");
  // The fused command reads three tensors; the first two are the residual and right-hand inputs in
  // that order.
  CHECK_EQ(commands[0].inputs.size(), std::size_t{3});
  CHECK_EQ(commands[0].inputs[0], TensorId{0});
  CHECK_EQ(commands[0].inputs[1], TensorId{1});
  validates_and_lowers(schedule);
}

// Destination tiles 0 and 1 take sources on tiles 0 and 2; only the tile-2 source has to cross to
// tile 1.
MIREL_CHECK(row_sharded_add_stages_only_remote_sources) {
  const std::vector<RowShardPlacement> destination = {{0, 0, 4, 16, TensorId{0}, 0x90000},
                                                      {1, 4, 4, 16, TensorId{1}, 0x90000}};
  // The local source on tile 0 sits at 0x90080, just after the 128-byte destination at 0x90000 on
  // the same tile.
  const std::vector<RowShardPlacement> source = {{0, 0, 4, 16, TensorId{2}, 0x90080},
                                                 {2, 4, 4, 16, TensorId{3}, 0x90000}};
  Schedule schedule;
  schedule.tile_count = 3;
  for (const auto* list : {&destination, &source}) {
    for (const RowShardPlacement& shard : *list) {
      schedule.allocations.push_back(
          home(shard.tensor.value, shard.tile, shard.address, 128, 0, LIVE_FOREVER));
    }
  }
  const auto result =
      CHECK_OK(rowwise::append_add_f16_row_shards_in_place(schedule, destination, source));
  CHECK_EQ(result, destination);
  // The add is in place and staged copies are not allocations, so the four home allocations stay
  // the only ones.
  CHECK_EQ(schedule.allocations.size(), std::size_t{4});
  CHECK_EQ(schedule.phases.size(), std::size_t{2});
  CHECK_TRUE(schedule.phases[0].is_exchange());
  const auto& transfers = schedule.phases[0].exchange()->transfers;
  CHECK_EQ(transfers.size(), std::size_t{1});
  // The only transfer moves tensor 3 from tile 2 to tile 1: 4 x 16 x 2 = 128 bytes.
  CHECK_TRUE(transfers[0].source_tile == 2 && transfers[0].destination_tile == 1 &&
             transfers[0].tensor == TensorId{3} && transfers[0].bytes == 128);
  CHECK_TRUE(schedule.phases[1].is_compute());
  const auto& commands = schedule.phases[1].compute()->commands;
  CHECK_EQ(commands.size(), std::size_t{2});
  for (const KernelCommand& command : commands) {
    CHECK_EQ(command.specialization.operation, "add_f16");
  }
  // Three tiles means three tile programs, even though tile 2 runs no command.
  validates_and_lowers(schedule);
}

// A resident 13 x 64 C16 block at 0xA0000 (1664 bytes).
BlockPlacement c16_block(std::size_t tensor, std::uint16_t tile, std::uint16_t row_start,
                         std::uint16_t column_start) {
  // The block's grid coordinates come from dividing its starts by the 13 x 64 block shape, so
  // callers pass starts on block boundaries.
  return BlockPlacement{TensorId{tensor},
                        tile,
                        0xA0000,
                        static_cast<std::uint16_t>(row_start / 13),
                        static_cast<std::uint16_t>(column_start / 64),
                        row_start,
                        13,
                        column_start,
                        64};
}

// Two 13 x 64 C16 blocks on tiles 0 and 1, each 13 x 64 x 2 = 1664 bytes at 0xA0000, resident for
// the whole schedule.
MIREL_CHECK(blocked_gelu_keeps_blocks_distributed_and_allocates_by_lifetime) {
  const std::vector<BlockPlacement> source = {c16_block(0, 0, 0, 0), c16_block(1, 1, 0, 64)};
  Schedule schedule;
  schedule.tile_count = 2;
  for (const BlockPlacement& block : source) {
    schedule.allocations.push_back(
        home(block.tensor.value, block.tile, block.address, 1664, 0, LIVE_FOREVER));
  }
  const auto output =
      CHECK_OK(rowwise::append_c16_to_a16_blocks_gelu_f16(schedule, source, 0xA0000, 0xE8000));
  CHECK_EQ(output.size(), std::size_t{2});
  for (std::size_t index = 0; index < 2; ++index) {
    CHECK_EQ(output[index].tile, source[index].tile);
    CHECK_EQ(output[index].row_start, source[index].row_start);
    CHECK_EQ(output[index].column_start, source[index].column_start);
    // The sources hold 0xA0000..0xA0680 on their tiles from phase 0 onward, so each output must
    // start at or after the block's end.
    CHECK_TRUE(output[index].address >= source[index].address + 1664);
    CHECK_TRUE(output[index].tensor != source[0].tensor &&
               output[index].tensor != source[1].tensor);
  }
  CHECK_EQ(schedule.phases.size(), std::size_t{1});
  CHECK_TRUE(schedule.phases[0].is_compute());
  const auto& commands = schedule.phases[0].compute()->commands;
  CHECK_EQ(commands.size(), std::size_t{2});
  for (const KernelCommand& command : commands) {
    CHECK_EQ(command.specialization.operation, "gelu_f16_c16_to_a16");
  }
  validates_and_lowers(schedule);

  // Once the sources end, a second GeLU reuses their bytes.
  CHECK_OK(rowwise::end_tensor_lifetimes(schedule, {source[0].tensor, source[1].tensor}));
  // The second GeLU reads the first one's outputs; with the sources ended, the lowest free address
  // on both tiles is 0xA0000 again.
  const auto again =
      CHECK_OK(rowwise::append_c16_to_a16_blocks_gelu_f16(schedule, output, 0xA0000, 0xE8000));
  CHECK_EQ(again[0].address, 0xA0000u);
  CHECK_EQ(again[1].address, 0xA0000u);
  validates_and_lowers(schedule);
}

// Four 13 x 64 blocks on tiles 0..3 form a 26 x 128 matrix: two block rows of two column blocks
// each.
MIREL_CHECK(c16_outputs_reblock_to_complete_balanced_row_shards) {
  const std::vector<BlockPlacement> source = {c16_block(0, 0, 0, 0), c16_block(1, 1, 0, 64),
                                              c16_block(2, 2, 13, 0), c16_block(3, 3, 13, 64)};
  Schedule schedule;
  schedule.tile_count = 8;
  for (const BlockPlacement& block : source) {
    schedule.allocations.push_back(
        home(block.tensor.value, block.tile, block.address, 1664, 0, LIVE_FOREVER));
  }
  const MemoryArena arena = MemoryArena::low(0xB0000, 0xE8000);
  const auto shards = CHECK_OK(rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(
      schedule, source, 128, 20, std::span(&arena, 1)));
  // The two block rows become two complete 13-row, 128-column shards on tiles 0 and 1.
  CHECK_EQ(shards.size(), std::size_t{2});
  std::uint32_t rows = 0;
  for (std::size_t index = 0; index < shards.size(); ++index) {
    CHECK_EQ(shards[index].tile, index);
    CHECK_EQ(shards[index].rows, 13);
    CHECK_EQ(shards[index].columns, 128);
    CHECK_EQ(shards[index].row_start, rows);
    rows += shards[index].rows;
  }
  CHECK_EQ(rows, 26u);
  bool reblocks = false;
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      // No single transfer is larger than one 1664-byte source block.
      for (const Transfer& transfer : exchange->transfers) CHECK_TRUE(transfer.bytes <= 1664);
    } else {
      for (const KernelCommand& command : phase.compute()->commands) {
        if (command.specialization.operation == "reblock_f16_c16_to_a16") {
          reblocks = true;
          // The reblock command takes exactly three arguments.
          CHECK_EQ(command.arguments.size(), std::size_t{3});
        }
      }
    }
  }
  CHECK_TRUE(reblocks);
  validates_and_lowers(schedule);
}

MIREL_CHECK(a16_row_shards_transition_to_a_balanced_grid) {
  // Two 40 x 1024 A16 shards on tiles 0 and 1, each 40 x 1024 x 2 = 81920 bytes.
  const std::vector<RowShardPlacement> source = {{0, 0, 40, 1024, TensorId{0}, 0xA0000},
                                                 {1, 40, 40, 1024, TensorId{1}, 0xA0000}};
  Schedule schedule;
  schedule.tile_count = 8;
  for (const RowShardPlacement& shard : source) {
    schedule.allocations.push_back(
        home(shard.tensor.value, shard.tile, shard.address, 40 * 1024 * 2, 0, LIVE_FOREVER));
  }
  const MemoryArena arena = MemoryArena::low(0xB0000, 0xE8000);
  const auto shards = CHECK_OK(rowwise::append_a16_to_a16_row_shards_reblocked_in_arenas(
      schedule, source, 20, std::span(&arena, 1)));
  // The 80 rows are spread over four shards whose rows still add up to 80.
  CHECK_EQ(shards.size(), std::size_t{4});
  std::uint32_t rows = 0;
  for (const RowShardPlacement& shard : shards) rows += shard.rows;
  CHECK_EQ(rows, 80u);
  bool a16 = false;
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      for (const Transfer& transfer : exchange->transfers) CHECK_TRUE(transfer.bytes <= 16592);
    } else {
      for (const KernelCommand& command : phase.compute()->commands) {
        a16 = a16 || command.specialization.operation == "reblock_f16_a16_to_a16";
        // 192-column fragments (12 panels), the last one 64 columns (4 panels).
        const std::uint32_t panels = command.arguments[2] >> 16;
        CHECK_TRUE(panels == 12 || panels == 4);
      }
    }
  }
  CHECK_TRUE(a16);
  validates_and_lowers(schedule);
}
}  // namespace

// Registers every row-wise check under the rowwise::tests:: name prefix, in the order they run in
// the catalogue.
Catalogue rowwise_checks() {
  return {
      MIREL_CHECK_ENTRY("rowwise::tests::", resident_tensors_cover_the_full_execution_lifetime),
      MIREL_CHECK_ENTRY("rowwise::tests::",
                        row_shard_choice_accounts_for_simultaneously_live_copies),
      MIREL_CHECK_ENTRY("rowwise::tests::", affine_layer_norm_balances_non_divisible_rows),
      MIREL_CHECK_ENTRY("rowwise::tests::",
                        appended_norm_reuses_storage_after_tensor_lifetime_ends),
      MIREL_CHECK_ENTRY("rowwise::tests::",
                        colocated_residual_layer_norm_uses_one_fused_compute_phase),
      MIREL_CHECK_ENTRY("rowwise::tests::", row_sharded_add_stages_only_remote_sources),
      MIREL_CHECK_ENTRY("rowwise::tests::",
                        blocked_gelu_keeps_blocks_distributed_and_allocates_by_lifetime),
      MIREL_CHECK_ENTRY("rowwise::tests::", c16_outputs_reblock_to_complete_balanced_row_shards),
      MIREL_CHECK_ENTRY("rowwise::tests::", a16_row_shards_transition_to_a_balanced_grid),
  };
}

}  // namespace mirel::check
