// Attention fed from row-sharded Q/K/V inside a parent schedule.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "attention_test_support.hpp"
#include "mirel/attention/composed.hpp"

namespace mirel::attention {
namespace {

using attention_test::commands_named;
using attention_test::config_of;
using attention_test::panel_bytes;
using attention_test::parent_with;
using attention_test::shards_of;
using rowwise::RowShardPlacement;
using test::is_sound;

// Error texts shared by several cases below.
const std::string TILE_COUNTS = "composed schedules have different tile counts";
const std::string MISMATCHED =
    "row-sharded FlashAttention composition requires matching non-empty Q/K/V shards";
const std::string QUERY_LAYOUT =
    "row-sharded query layout does not match the attention configuration";
const std::string KV_LAYOUT = "row-sharded K/V layouts do not match the attention configuration";

// The default relocation arena, 0xA0000..0xE8000, clear of the exchange window.
const std::vector<MemoryArena> CARD_WINDOW = {MemoryArena::low(0xA0000, 0xE8000)};

// Q = K = V: the same shards feed all three.
Result<FlashAttentionPlan> append_self(Schedule& schedule,
                                       const std::vector<RowShardPlacement>& shards,
                                       const FlashAttentionConfig& config,
                                       std::span<const MemoryArena> arenas = CARD_WINDOW) {
  // The same shard list is passed for Q, K and V.
  return append_flash_attention_from_a16_qkv_in_arenas(schedule, shards, shards, shards, config,
                                                       arenas);
}

// The allocation of `tensor` of kind Home.
const Allocation& home_of(const Schedule& schedule, TensorId tensor) {
  // Returns the first Home-kind allocation of `tensor`; aliases of it are skipped.
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tensor == tensor && allocation.kind.is_home()) return allocation;
  }
  // A miss records a test failure but still returns a reference, a static default, so callers need
  // no separate check.
  ADD_FAILURE() << "no home for tensor " << tensor.value;
  static const Allocation none{};
  return none;
}

TEST(AttentionComposed, NarrowHeadsPackFromSeveralShardsAndLower) {
  // 88 columns: head dimension 22, heads straddle 16-column panels; storage is panel-sized.
  const auto shards = shards_of({6, 6, 5}, 88, 0, 0x90000);
  Schedule schedule = parent_with(32, shards);
  const auto plan = append_self(schedule, shards, config_of(1, 17, 88, 4, 0, 0, 32));
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  // 4 heads of 17 rows in 12 tasks, 3 per head.
  EXPECT_EQ(plan->tasks.size(), 12u);
  std::map<std::uint16_t, std::uint32_t> query_rows;
  // Summing each head's task rows checks that every head covers all 17 rows exactly once.
  for (const auto& task : plan->tasks) query_rows[task.head] += task.query_rows;
  EXPECT_EQ(query_rows,
            (std::map<std::uint16_t, std::uint32_t>{{0, 17}, {1, 17}, {2, 17}, {3, 17}}));
  // The plan's own schedule stays empty because its phases and allocations were merged into the
  // parent.
  EXPECT_TRUE(plan->schedule.phases.empty());
  EXPECT_TRUE(plan->schedule.allocations.empty());
  EXPECT_TRUE(plan->schedule.peak_sram.empty());

  // A key block of more than 6 rows is packed from several shards, one command per shard.
  const auto key_packs = commands_named(schedule, "attention_pack_key_f16");
  bool several = false;
  for (const auto& block : plan->key_values) {
    const auto pieces = std::ranges::count_if(key_packs, [&](const KernelCommand* command) {
      return command->output == block.key_tensor;
    });
    // A key block taller than 6 rows cannot come from one shard of at most 6 rows. At least one
    // such block must show more than one pack command writing its key tensor.
    if (block.key_rows > 6) several = several || pieces > 1;
  }
  EXPECT_TRUE(several);
  EXPECT_FALSE(commands_named(schedule, "attention_pack_query_f16").empty());
  EXPECT_EQ(schedule.phases.size(), 1u + 6 + 3);
  EXPECT_TRUE(is_sound(schedule));
}

TEST(AttentionComposed, PackCommandCarriesOffsetsAndPanels) {
  // Head 3 of 88 columns: columns 66..87, panel 4 at offset 2, two panels (32 columns).
  const auto shards = shards_of({6, 6, 5}, 88, 0, 0x90000);
  Schedule schedule = parent_with(32, shards);
  const auto plan = append_self(schedule, shards, config_of(1, 17, 88, 4, 6, 0, 32));
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  // Phase 2 is the query pack phase, carrying operation 2.
  const auto& query_phase = *schedule.phases[2].compute();
  EXPECT_EQ(query_phase.op, OpId{2});
  // The last task: head 3, rows 12..17 on tile 11, from shard 2 (tile 2).
  const AttentionTaskPlacement& task = plan->tasks.back();
  // The last task must be head 3 starting at row 12 for the expected command and alias below to
  // apply.
  ASSERT_EQ(task.head, 3);
  ASSERT_EQ(task.query_row_start, 12);
  const KernelCommand& command = query_phase.commands.back();
  EXPECT_EQ(command.tile, task.tile);
  EXPECT_EQ(command.output, task.query);
  EXPECT_EQ(rowwise_test::as_vector(command.arguments),
            (std::vector<std::uint32_t>{5, 2, 0, 5, 5}));
  EXPECT_EQ(rowwise_test::key_of(command.specialization),
            (rowwise_test::Key{
                "attention_pack_query_f16", {5, 0, 5, 5, 22}, 6, "head-3-rows-12..17", 8}));
  EXPECT_EQ(
      rowwise_test::as_map(command.metadata),
      (std::map<std::string, std::string>{
          {"destination_row_start", "0"}, {"head", "3"}, {"row_start", "12"}, {"rows", "5"}}));
  ASSERT_EQ(command.inputs.size(), 2u);
  // Both inputs name the same alias of the source shard.
  EXPECT_EQ(command.inputs[0], command.inputs[1]);
  // The alias names panels 4 and 5 of the 5-row shard.
  const Allocation* alias = nullptr;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tensor == command.inputs[0]) alias = &allocation;
  }
  ASSERT_NE(alias, nullptr);
  // Panel 4 starts 4 panels of 5 rows x 16 columns x 2 bytes = 640 bytes in, so 0x90000 + 5 * 4 *
  // 32; two panels take 32 * 5 * 2 = 320 bytes. The alias is live from phase 1 to phase 3.
  EXPECT_EQ(*alias, (Allocation{command.inputs[0], 2, 0x90000 + 5 * 4 * 32, 32 * 5 * 2, 1, 3,
                                AllocationKind::home_alias(shards[2].tensor)}));
  const auto& transfers = schedule.phases[1].exchange()->transfers;
  // The 320-byte alias must travel from tile 2 to the task's tile in exchange phase 1, landing at
  // 0x50000.
  EXPECT_NE(std::ranges::find(transfers, Transfer{2, task.tile, command.inputs[0], 320, 0x50000}),
            transfers.end());
}

TEST(AttentionComposed, FlattenedBatchRowsReachEveryBatch) {
  // Six shards of 8 rows give 48 flattened rows, 2 batches of 24.
  const auto shards = shards_of({8, 8, 8, 8, 8, 8}, 64, 0, 0x90000);
  Schedule schedule = parent_with(64, shards);
  const auto plan = append_self(schedule, shards, config_of(2, 24, 64, 4, 8, 8, 64));
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  std::set<std::uint16_t> batches;
  for (const auto& task : plan->tasks) batches.insert(task.batch);
  // Tasks must reach both batches.
  EXPECT_EQ(batches, (std::set<std::uint16_t>{0, 1}));
  // Every query block is read from the flattened rows batch x 24 + first row.
  const auto packs = commands_named(schedule, "attention_pack_query_f16");
  for (const auto& task : plan->tasks) {
    const auto found = std::ranges::find_if(
        packs, [&](const KernelCommand* command) { return command->output == task.query; });
    ASSERT_NE(found, packs.end());
    EXPECT_EQ(rowwise_test::as_map((*found)->metadata).at("row_start"),
              std::to_string(task.batch * 24 + task.query_row_start));
  }
  EXPECT_TRUE(is_sound(schedule));
}

TEST(AttentionComposed, RelocationAvoidsLiveShardAndUsesInterleavedScores) {
  // The shard sits at the bottom of the first arena, so relocation must place storage around it.
  const auto shards = shards_of({8}, 64, 0, 0x6C000);
  Schedule schedule = parent_with(16, shards);
  const std::vector<MemoryArena> arenas = {MemoryArena::low(0x6C000, 0x80000),
                                           MemoryArena::low(0x80000, 0x88000)};
  const auto plan =
      append_self(schedule, shards, config_of(1, 8, 64, 1, 8, 8, 16, 0x6C000, 0x88000), arenas);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  for (const auto& task : plan->tasks) {
    // Scores land in the second arena, 0x80000..0x88000.
    EXPECT_GE(task.scores_address, 0x80000u);
    EXPECT_LT(task.scores_address, 0x88000u);
    if (task.tile == 0) {
      // On the shard's tile, the query must start after the shard's 8 * 64 * 2 = 1024 bytes.
      EXPECT_GE(task.query_address, 0x6C000u + 8 * 64 * 2);
    }
  }
  EXPECT_TRUE(is_sound(schedule));
}

TEST(AttentionComposed, ScoresAvoidParentStorageInInterleavedMemory) {
  const auto shards = shards_of({8}, 64, 1, 0x90000);
  // The parent holds 4096 bytes at 0x80000 on tile 0; the shard is on tile 1.
  Schedule schedule = parent_with(16, shards, {rowwise_test::home(0, 0, 0x80000, 4096)});
  const auto plan = append_self(schedule, shards, config_of(1, 8, 64, 1, 8, 8, 16));
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  ASSERT_EQ(plan->tasks.size(), 1u);
  EXPECT_EQ(plan->tasks[0].tile, 0);
  // Scores must start at or past 0x80000 + 0x1000, the end of the parent's storage.
  EXPECT_GE(plan->tasks[0].scores_address, 0x81000u);
  EXPECT_TRUE(is_sound(schedule));
}

TEST(AttentionComposed, HomesAreLiveFromTheFirstPackPhase) {
  const auto shards = shards_of({8}, 64, 0, 0x90000);
  Schedule schedule = parent_with(16, shards);
  // Recorded before the append; the first appended phase is the first pack phase.
  const std::size_t first_pack = schedule.phases.size();
  const auto plan = append_self(schedule, shards, config_of(1, 8, 64, 1, 8, 8, 16));
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  const auto& task = plan->tasks[0];
  for (const TensorId tensor : {task.query, task.accumulator, task.scores, task.weights}) {
    // Each task's working tensors and each key and value block are live from the first pack phase
    // onward.
    EXPECT_EQ(home_of(schedule, tensor).live_from, first_pack);
  }
  for (const auto& block : plan->key_values) {
    EXPECT_EQ(home_of(schedule, block.key_tensor).live_from, first_pack);
    EXPECT_EQ(home_of(schedule, block.value_tensor).live_from, first_pack);
  }
  // The output is written by the attention's last phase only.
  EXPECT_EQ(home_of(schedule, task.output).live_from, schedule.phases.size() - 1);
  // Tensor numbers continue after the parent's.
  EXPECT_EQ(task.query, TensorId{1});
}

TEST(AttentionComposed, OverlappingShardsDoNotHideMissingRows) {
  // Both query shards hold rows 0..4, so their 8 rows cover only 4 distinct rows of the 8 the
  // query needs.
  const std::vector<RowShardPlacement> query = {{0, 0, 4, 64, TensorId{0}, 0x90000},
                                                {1, 0, 4, 64, TensorId{1}, 0x90000}};
  const std::vector<RowShardPlacement> key_value = {{2, 0, 8, 64, TensorId{2}, 0x90000}};
  std::vector<RowShardPlacement> all = query;
  all.push_back(key_value[0]);
  Schedule schedule = parent_with(4, all);
  const auto plan = append_flash_attention_from_a16_qkv_in_arenas(
      schedule, query, key_value, key_value, config_of(1, 8, 64, 1, 8, 8, 4), CARD_WINDOW);
  ASSERT_FALSE(plan.has_value());
  // Duplicated rows count once, so the overlap cannot pass for full coverage.
  EXPECT_EQ(plan.error(), CompileError::graph("attention rows 0..8 have only 4 source rows"));
}

// Every case is rejected before the schedule is touched.
TEST(AttentionComposed, RejectsBadShardsConfigurationsAndArenas) {
  // One 8-row, 64-column shard on tile 0 at 0x90000, which every case edits into a bad variant.
  const auto good = shards_of({8}, 64, 0, 0x90000);
  const FlashAttentionConfig config = config_of(1, 8, 64, 1, 8, 8, 16);
  // Returns an edited copy; `good` itself stays unchanged for the other cases.
  auto with = [](std::vector<RowShardPlacement> shards, auto edit) {
    edit(shards);
    return shards;
  };
  const auto wide = with(good, [](auto& s) { s[0].columns = 80; });
  const auto short_rows = with(good, [](auto& s) { s[0].rows = 7; });
  const auto shifted = with(good, [](auto& s) { s[0].row_start = 1; });
  const auto far_tile = with(good, [](auto& s) { s[0].tile = 16; });
  // Stored as rows x columns x 2 bytes of an 88-column shard: the last panel is missing.
  const std::vector<RowShardPlacement> unpadded = {{0, 0, 8, 88, TensorId{0}, 0x90000}};
  struct Case {
    std::string name;
    std::vector<RowShardPlacement> query, key, value;
    FlashAttentionConfig config;
    std::vector<MemoryArena> arenas;
    std::vector<Allocation> storage;
    CompileError error;
  };
  // Returns an edited copy of the base configuration.
  auto configured = [&](auto edit) {
    FlashAttentionConfig c = config;
    edit(c);
    return c;
  };
  // A key-row mismatch is reported as QUERY_LAYOUT, and a shard added only to the values as
  // MISMATCHED, not KV_LAYOUT. The last two cases give the parent their own storage: 1408 bytes
  // against the 1536 needed, or storage that ends at phase 1.
  const std::vector<Case> cases = {
      {"more tiles",
       good,
       good,
       good,
       configured([](auto& c) { c.tile_count = 17; }),
       CARD_WINDOW,
       {},
       CompileError::graph(TILE_COUNTS)},
      {"fewer tiles",
       good,
       good,
       good,
       configured([](auto& c) { c.tile_count = 8; }),
       CARD_WINDOW,
       {},
       CompileError::graph(TILE_COUNTS)},
      {"no query", {}, good, good, config, CARD_WINDOW, {}, CompileError::graph(MISMATCHED)},
      {"no key", good, {}, {}, config, CARD_WINDOW, {}, CompileError::graph(MISMATCHED)},
      {"unpaired value", good, good, {}, config, CARD_WINDOW, {}, CompileError::graph(MISMATCHED)},
      {"query columns",
       wide,
       good,
       good,
       config,
       CARD_WINDOW,
       {},
       CompileError::graph(QUERY_LAYOUT)},
      {"query rows",
       short_rows,
       good,
       good,
       config,
       CARD_WINDOW,
       {},
       CompileError::graph(QUERY_LAYOUT)},
      {"key rows",
       good,
       short_rows,
       short_rows,
       config,
       CARD_WINDOW,
       {},
       CompileError::graph(QUERY_LAYOUT)},
      {"query tile",
       far_tile,
       good,
       good,
       config,
       CARD_WINDOW,
       {},
       CompileError::graph(QUERY_LAYOUT)},
      {"value start", good, good, shifted, config, CARD_WINDOW, {}, CompileError::graph(KV_LAYOUT)},
      {"value rows",
       good,
       good,
       short_rows,
       config,
       CARD_WINDOW,
       {},
       CompileError::graph(KV_LAYOUT)},
      {"value count",
       good,
       good,
       with(good, [](auto& s) { s.push_back(s[0]); }),
       config,
       CARD_WINDOW,
       {},
       CompileError::graph(MISMATCHED)},
      {"value columns", good, good, wide, config, CARD_WINDOW, {}, CompileError::graph(KV_LAYOUT)},
      {"key tile",
       good,
       far_tile,
       far_tile,
       config,
       CARD_WINDOW,
       {},
       CompileError::graph(KV_LAYOUT)},
      {"no arena",
       good,
       good,
       good,
       config,
       {},
       {},
       CompileError::memory("attention relocation requires an SRAM arena")},
      {"exchange window arena",
       good,
       good,
       good,
       config,
       {MemoryArena::low(0x50000, 0x60000)},
       {},
       CompileError::graph("attention arena 0x50000..0x60000 intersects the exchange window "
                           "0x50000..0x58000")},
      {"partial panels",
       unpadded,
       unpadded,
       unpadded,
       configured([](auto& c) { c.hidden_size = 88; }),
       CARD_WINDOW,
       {rowwise_test::home(0, 0, 0x90000, 8 * 88 * 2)},
       CompileError::graph(
           "row shard of tensor 0 on tile 0 has no live storage for its 1536 bytes of A16 panels "
           "at 0x90000")},
      {"ended storage",
       good,
       good,
       good,
       config,
       CARD_WINDOW,
       {rowwise_test::home(0, 0, 0x90000, 8 * 64 * 2, 0, 1)},
       CompileError::graph(
           "row shard of tensor 0 on tile 0 has no live storage for its 1024 bytes of A16 panels "
           "at 0x90000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule =
        c.storage.empty() ? parent_with(16, good) : rowwise_test::schedule_of(16, 1, c.storage);
    const Schedule before = schedule;
    const auto plan = append_flash_attention_from_a16_qkv_in_arenas(schedule, c.query, c.key,
                                                                    c.value, c.config, c.arenas);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error);
    // Every refusal must leave the schedule exactly as it was.
    EXPECT_EQ(schedule, before);
  }
}

TEST(AttentionComposed, SingleWindowFormUsesTheConfiguredWindow) {
  const auto shards = shards_of({8}, 64, 0, 0x90000);
  Schedule schedule = parent_with(16, shards);
  const auto plan = append_flash_attention_from_a16_qkv(
      schedule, shards, shards, shards, config_of(1, 8, 64, 1, 8, 8, 16, 0xC0000, 0xE8000));
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  EXPECT_GE(plan->tasks[0].query_address, 0xC0000u);
  EXPECT_TRUE(is_sound(schedule));
}

TEST(AttentionComposed, RemapMovesEveryTensorOrNone) {
  auto plan = plan_flash_attention(config_of(1, 8, 64, 1, 8, 8, 4));
  ASSERT_TRUE(plan.has_value());
  FlashAttentionPlan moved = *plan;
  // An offset of 100 is added to every tensor ID in the tasks, blocks, allocations and commands.
  ASSERT_TRUE(remap_attention_tensors(moved, 100).has_value());
  EXPECT_EQ(moved.tasks[0].query, TensorId{plan->tasks[0].query.value + 100});
  EXPECT_EQ(moved.key_values[0].value_tensor,
            TensorId{plan->key_values[0].value_tensor.value + 100});
  for (std::size_t index = 0; index < moved.schedule.allocations.size(); ++index) {
    EXPECT_EQ(moved.schedule.allocations[index].tensor.value,
              plan->schedule.allocations[index].tensor.value + 100);
  }
  const auto& command = moved.schedule.phases[1].compute()->commands[0];
  EXPECT_EQ(command.output.value,
            plan->schedule.phases[1].compute()->commands[0].output.value + 100);

  // Adding SIZE_MAX - 2 overflows some tensor ID, so the remap must fail and leave the plan equal
  // to the original.
  FlashAttentionPlan overflowing = *plan;
  const auto result = remap_attention_tensors(overflowing, SIZE_MAX - 2);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::graph("attention tensor ID overflow"));
  EXPECT_EQ(overflowing, *plan);
}

TEST(AttentionComposed, RelocationRejectsPlansForOtherTileCounts) {
  // Planned for 32 tiles but relocated into a 16-tile parent.
  auto plan = plan_flash_attention(config_of(1, 8, 64, 1, 8, 8, 32));
  ASSERT_TRUE(plan.has_value());
  const Schedule parent = rowwise_test::schedule_of(16, 1, {});
  const auto result = relocate_appended_attention(parent, *plan, CARD_WINDOW);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::graph(TILE_COUNTS));
}

// A hand-made plan of tasks on tile 0 with head dimension 16, for the pack errors.
FlashAttentionPlan hand_plan(std::uint16_t tile_count,
                             const std::vector<AttentionTaskPlacement>& tasks) {
  // Only the fields the pack phase checks are set; the head dimension of 16 is one panel, already
  // padded.
  FlashAttentionPlan plan;
  plan.schedule.tile_count = tile_count;
  plan.tasks = tasks;
  plan.head_dimension = 16;
  plan.padded_head_dimension = 16;
  return plan;
}

AttentionTaskPlacement task_on(std::uint16_t tile, std::uint16_t batch, std::uint16_t head,
                               std::uint16_t start, std::uint16_t rows) {
  AttentionTaskPlacement task;
  task.batch = batch;
  task.head = head;
  task.query_row_start = start;
  task.query_rows = rows;
  task.tile = tile;
  // All hand-made tasks share query tensor 5000; the cases fail before that matters.
  task.query = TensorId{5000};
  return task;
}

TEST(AttentionComposed, PackPhaseErrors) {
  struct Case {
    std::string name;
    std::uint16_t plan_tiles;
    std::vector<AttentionTaskPlacement> tasks;
    std::vector<RowShardPlacement> source;
    CompileError error;
  };
  // 132 copies of 500 rows sum to 66000 source rows, past the 65535 a std::uint16_t holds.
  std::vector<RowShardPlacement> many_copies;
  for (int copy = 0; copy < 132; ++copy)
    many_copies.push_back({0, 0, 500, 16, TensorId{1}, 0x60000});
  // Row index: batch 2 of 40000 rows reaches row 80000. Row offset: 1100 rows from shards of 512,
  // 512 and 76 need offsets past 1023. Transfer size: a remote shard of 600 x 16 x 2 = 19200
  // bytes. The gap case has 3 + 3 = 6 rows, and the overlap case is refused although its shards
  // span all 8 rows.
  const std::vector<Case> cases = {
      {"plan tiles",
       8,
       {task_on(0, 0, 0, 0, 8)},
       {{0, 0, 8, 16, TensorId{1}, 0x60000}},
       CompileError::graph(TILE_COUNTS)},
      {"shard tile",
       4,
       {task_on(0, 0, 0, 0, 8)},
       {{4, 0, 8, 16, TensorId{1}, 0x60000}},
       CompileError::graph(QUERY_LAYOUT)},
      {"row index",
       4,
       {task_on(0, 2, 0, 0, 40000)},
       {{0, 0, 8, 16, TensorId{1}, 0x60000}},
       CompileError::graph("attention query row index overflow")},
      {"row offset",
       4,
       {task_on(0, 0, 0, 0, 1100)},
       {{0, 0, 512, 16, TensorId{1}, 0x60000},
        {0, 512, 512, 16, TensorId{2}, 0x60000},
        {0, 1024, 76, 16, TensorId{3}, 0x60000}},
       CompileError::graph("attention pack block-local row offset exceeds 10-bit ABI")},
      {"transfer size",
       4,
       {task_on(0, 0, 0, 0, 600)},
       {{1, 0, 600, 16, TensorId{1}, 0x60000}},
       CompileError::graph("attention source shard is 19200 bytes, larger than one exchange "
                           "transfer")},
      {"staging window",
       4,
       {task_on(0, 0, 0, 0, 512), task_on(0, 0, 1, 0, 512), task_on(0, 0, 2, 0, 512)},
       {{1, 0, 512, 48, TensorId{1}, 0x60000}},
       CompileError::memory("attention packing exhausts tile 0 exchange window")},
      {"coverage overflow",
       4,
       {task_on(0, 0, 0, 0, 500)},
       many_copies,
       CompileError::graph("attention packed row coverage overflow")},
      {"gap",
       4,
       {task_on(0, 0, 0, 0, 8)},
       {{0, 0, 3, 16, TensorId{1}, 0x60000}, {0, 5, 3, 16, TensorId{2}, 0x60000}},
       CompileError::graph("attention rows 0..8 have only 6 source rows")},
      {"overlap covering every row",
       4,
       {task_on(0, 0, 0, 0, 8)},
       {{0, 0, 6, 16, TensorId{1}, 0x60000}, {0, 2, 6, 16, TensorId{2}, 0x60000}},
       CompileError::graph("attention rows 0..8 have only 8 source rows")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = parent_with(4, c.source);
    // Tensor IDs for the pack phase are handed out from 6000 upward.
    std::size_t next_tensor = 6000;
    const auto result =
        append_attention_pack_phase(schedule, next_tensor, c.source,
                                    hand_plan(c.plan_tiles, c.tasks), AttentionPackKind::Query);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(AttentionComposed, PackKindsHaveNames) {
  // to_string gives the lowercase name; debug_string gives the enumerator's spelling.
  EXPECT_EQ(to_string(AttentionPackKind::Query), "query");
  EXPECT_EQ(to_string(AttentionPackKind::Key), "key");
  EXPECT_EQ(debug_string(AttentionPackKind::Value), "Value");
}

}  // namespace
}  // namespace mirel::attention
