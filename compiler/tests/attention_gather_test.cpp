// Gathering an appended attention's outputs into A16 row shards.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "attention_test_support.hpp"
#include "mirel/attention/composed.hpp"

namespace mirel::attention {
namespace {

using attention_test::commands_named;
using attention_test::config_of;
using attention_test::parent_with;
using attention_test::shards_of;
using rowwise::RowShardPlacement;
using test::is_sound;

// The full card window, from 0xA0000 up to 0xE8000.
const std::vector<MemoryArena> CARD_WINDOW = {MemoryArena::low(0xA0000, 0xE8000)};
// The upper part of the card window. Destinations in it lie at or above 0xC0000.
const std::vector<MemoryArena> GATHER_WINDOW = {MemoryArena::low(0xC0000, 0xE8000)};

// The attention of `config` fed with Q = K = V = `shards` in the card window.
FlashAttentionPlan composed(Schedule& schedule, const std::vector<RowShardPlacement>& shards,
                            const FlashAttentionConfig& config) {
  // The same shards serve as Q, K and V.
  auto plan = append_flash_attention_from_a16_qkv_in_arenas(schedule, shards, shards, shards,
                                                            config, CARD_WINDOW);
  EXPECT_TRUE(plan.has_value()) << debug_string(plan.error());
  // An empty plan lets the test continue after a failed EXPECT instead of crashing when reading
  // the value.
  return plan.value_or(FlashAttentionPlan{});
}

// Destinations sorted by first row tile the rows [0, total) without gap or overlap.
void expect_rows_tiled(std::vector<RowShardPlacement> shards, std::uint32_t total,
                       std::uint16_t columns) {
  // Sorting by first row lets one running cursor check that rows are contiguous, start at 0 and
  // end at total.
  std::ranges::sort(shards, {}, &RowShardPlacement::row_start);
  std::uint32_t next = 0;
  for (const auto& shard : shards) {
    EXPECT_EQ(shard.row_start, next);
    EXPECT_EQ(shard.columns, columns);
    next += shard.rows;
  }
  EXPECT_EQ(next, total);
}

TEST(AttentionGather, NarrowHeadsGatherIntoFullWidthShards) {
  const auto shards = shards_of({6, 6, 5}, 88, 0, 0x90000);
  Schedule schedule = parent_with(32, shards);
  const FlashAttentionPlan plan = composed(schedule, shards, config_of(1, 17, 88, 4, 0, 0, 32));
  const auto gathered =
      append_flash_attention_to_a16_row_shards_in_arenas(schedule, plan, GATHER_WINDOW);
  ASSERT_TRUE(gathered.has_value()) << debug_string(gathered.error());
  expect_rows_tiled(*gathered, 17, 88);
  for (std::size_t index = 0; index < gathered->size(); ++index) {
    // Destination index i is placed on tile i.
    EXPECT_EQ((*gathered)[index].tile, index);
    EXPECT_GE((*gathered)[index].address, 0xC0000u);
  }
  // 88 columns are stored over six whole panels.
  for (const auto& shard : *gathered) {
    for (const Allocation& allocation : schedule.allocations) {
      if (allocation.tensor == shard.tensor) {
        // 88 columns round up to 6 panels of 32 bytes, which is 16 FP16 columns each. So each row
        // takes 192 bytes instead of 176.
        EXPECT_EQ(allocation.size, std::uint32_t{shard.rows} * 6 * 32);
      }
    }
  }
  EXPECT_TRUE(is_sound(schedule));
}

TEST(AttentionGather, DestinationsFollowFlattenedBatchOrder) {
  const auto shards = shards_of({8, 8, 8, 8, 8, 8}, 64, 0, 0x90000);
  Schedule schedule = parent_with(64, shards);
  const FlashAttentionPlan plan = composed(schedule, shards, config_of(2, 24, 64, 4, 8, 8, 64));
  // Phases appended from here on belong to the gather.
  const std::size_t first_gather = schedule.phases.size();
  const auto gathered = append_flash_attention_to_a16_row_shards(schedule, plan, 0xC0000, 0xE8000);
  ASSERT_TRUE(gathered.has_value()) << debug_string(gathered.error());
  ASSERT_EQ(gathered->size(), 6u);
  for (std::size_t index = 0; index < 6; ++index) {
    EXPECT_EQ((*gathered)[index].row_start, 8 * index);
    EXPECT_EQ((*gathered)[index].rows, 8);
  }
  expect_rows_tiled(*gathered, 48, 64);
  // One pass: every head block fits the window at once.
  ASSERT_EQ(schedule.phases.size(), first_gather + 2);
  const auto& unpacks = schedule.phases.back().compute()->commands;
  ASSERT_EQ(unpacks.size(), 24u);
  // Command 5 must be the unpack for batch 0, head 1, rows 8..16. It runs on tile 1, which holds
  // destination rows 8..16.
  const KernelCommand& command = unpacks[5];
  const AttentionTaskPlacement* task = nullptr;
  for (const auto& candidate : plan.tasks) {
    if (candidate.batch == 0 && candidate.head == 1 && candidate.query_row_start == 8) {
      task = &candidate;
    }
  }
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(command.tile, 1);
  EXPECT_EQ(rowwise_test::as_vector(command.inputs),
            (std::vector<TensorId>{task->output, task->output}));
  // The arguments match the first row and row count in the specialization key and the metadata.
  EXPECT_EQ(rowwise_test::as_vector(command.arguments), (std::vector<std::uint32_t>{8, 16}));
  EXPECT_EQ(rowwise_test::key_of(command.specialization),
            (rowwise_test::Key{"attention_unpack_head_f16", {8, 16}, 6, "head-1-rows-8", 8}));
  EXPECT_EQ(
      rowwise_test::as_map(command.metadata),
      (std::map<std::string, std::string>{
          {"head", "1"}, {"label", "gather attention heads"}, {"row_start", "8"}, {"rows", "8"}}));
  EXPECT_TRUE(is_sound(schedule));
}

TEST(AttentionGather, WideShardsSplitAcrossExchangePasses) {
  const auto shards = shards_of({24, 24}, 1152, 0, 0x90000);
  Schedule schedule = parent_with(1472, shards);
  const FlashAttentionPlan plan =
      composed(schedule, shards, config_of(1, 48, 1152, 16, 24, 0, 1472));
  const std::size_t first_gather = schedule.phases.size();
  const auto gathered =
      append_flash_attention_to_a16_row_shards_in_arenas(schedule, plan, GATHER_WINDOW);
  ASSERT_TRUE(gathered.has_value()) << debug_string(gathered.error());
  ASSERT_EQ(gathered->size(), 2u);
  // 16 heads of 3456 bytes, 9 per pass: two passes.
  EXPECT_EQ(schedule.phases.size(), first_gather + 4);
  std::size_t unpack_phases = 0;
  for (std::size_t phase = first_gather; phase < schedule.phases.size(); ++phase) {
    if (const auto* compute = schedule.phases[phase].compute()) {
      // Only compute phases with commands are counted, so the count equals the number of passes.
      unpack_phases += compute->commands.empty() ? 0u : 1u;
      for (const auto& command : compute->commands) {
        EXPECT_EQ(std::string_view(command.specialization.operation), "attention_unpack_head_f16");
      }
    }
  }
  EXPECT_EQ(unpack_phases, 2u);
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.is_exchange_staging()) {
      // All staging must end inside the exchange window.
      EXPECT_LE(allocation.address + allocation.size, EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES);
    }
  }
  EXPECT_TRUE(is_sound(schedule));
}

TEST(AttentionGather, DestinationsNeverCoverUnreadOutputs) {
  // Attention and gather share one window, so relocated outputs lie where destinations may go.
  const auto shards = shards_of({96, 96, 96}, 256, 0, 0x90000);
  Schedule schedule = parent_with(48, shards);
  const FlashAttentionPlan plan = composed(schedule, shards, config_of(3, 96, 256, 4, 96, 32, 48));
  const auto gathered =
      append_flash_attention_to_a16_row_shards_in_arenas(schedule, plan, CARD_WINDOW);
  ASSERT_TRUE(gathered.has_value()) << debug_string(gathered.error());
  // The phase count right after the gather, which is what the outputs' live_until is compared with
  // below.
  const std::size_t last_read = schedule.phases.size();
  for (const auto& shard : *gathered) {
    const std::uint32_t end = shard.address + std::uint32_t{shard.rows} * shard.columns * 2;
    for (const auto& task : plan.tasks) {
      if (task.tile != shard.tile) continue;
      // In this config each task output is query_rows rows of 64 FP16 columns.
      const std::uint32_t output_end = task.output_address + task.query_rows * 64 * 2;
      // Half-open interval overlap test between the destination and the task output on the same
      // tile.
      EXPECT_FALSE(shard.address < output_end && task.output_address < end)
          << "destination on tile " << shard.tile << " covers the output of head " << task.head;
    }
  }
  // The outputs stay live until the last gather phase has read them.
  for (const auto& task : plan.tasks) {
    for (const Allocation& allocation : schedule.allocations) {
      if (allocation.tensor == task.output && allocation.kind.is_home()) {
        EXPECT_EQ(allocation.live_until, last_read);
      }
    }
  }
  EXPECT_TRUE(is_sound(schedule));
}

TEST(AttentionGather, HeadBlocksLargerThanOneTransferAreRejected) {
  // The expected size is 130 rows × 64 columns × 2 bytes = 16640.
  const auto shards = shards_of({65, 65}, 128, 0, 0x90000);
  Schedule schedule = parent_with(16, shards);
  const FlashAttentionPlan plan =
      composed(schedule, shards, config_of(1, 130, 128, 2, 130, 48, 16));
  const auto gathered =
      append_flash_attention_to_a16_row_shards_in_arenas(schedule, plan, GATHER_WINDOW);
  ASSERT_FALSE(gathered.has_value());
  EXPECT_EQ(gathered.error(),
            CompileError::graph(
                "one attention head row shard is 16640 bytes, larger than one exchange transfer"));
}

// A hand-made plan: tasks (tile, batch, head, first row, rows) with the given head dimension.
struct HandTask {
  std::uint16_t tile, batch, head, start, rows;
};
FlashAttentionPlan hand_plan(std::uint16_t head_dimension,
                             const std::vector<HandTask>& hand_tasks) {
  FlashAttentionPlan plan;
  plan.head_dimension = head_dimension;
  // Output tensor ids start at 100 and are distinct per task; every output shares address 0x90000.
  std::size_t tensor = 100;
  for (const HandTask& hand : hand_tasks) {
    AttentionTaskPlacement task;
    task.tile = hand.tile;
    task.batch = hand.batch;
    task.head = hand.head;
    task.query_row_start = hand.start;
    task.query_rows = hand.rows;
    task.output = TensorId{tensor++};
    task.output_address = 0x90000;
    plan.tasks.push_back(task);
  }
  return plan;
}

TEST(AttentionGather, RejectsBadPlansAndArenas) {
  // One message covers an empty plan, a missing arena, an unaligned arena and an empty arena.
  const std::string INVALID = "attention output gather requires tasks and an aligned SRAM arena";
  // A single valid task: tile 0, batch 0, head 0, rows 0..8.
  const FlashAttentionPlan one = hand_plan(16, {{0, 0, 0, 0, 8}});
  struct Case {
    std::string name;
    FlashAttentionPlan plan;
    std::vector<MemoryArena> arenas;
    CompileError error;
  };
  // Worked numbers: the exchange-window arena overlaps it by 8 bytes. Tile 4 exceeds tiles 0..3.
  // Three heads of 30000 columns make 90000, beyond 16 bits. Batch 2 with 40000 rows overflows the
  // row index. "missing head" leaves head 0 without rows 8..16, and "duplicate head" gives head 0
  // rows 0..8 twice. Five row blocks need five destinations on 4 tiles. A head of 40 rows × 512
  // columns × 2 bytes = 40960 exceeds the 32768-byte window.
  const std::vector<Case> cases = {
      {"no tasks", hand_plan(16, {}), CARD_WINDOW, CompileError::graph(INVALID)},
      {"no arena", one, {}, CompileError::graph(INVALID)},
      {"unaligned arena", one, {MemoryArena::low(0xA0004, 0xE8000)}, CompileError::graph(INVALID)},
      {"empty arena", one, {MemoryArena::low(0xA0000, 0xA0000)}, CompileError::graph(INVALID)},
      {"exchange window arena",
       one,
       {MemoryArena::low(0x40000, 0x50008)},
       CompileError::graph(
           "attention arena 0x40000..0x50008 intersects the exchange window 0x50000..0x58000")},
      {"task tile", hand_plan(16, {{4, 0, 0, 0, 8}}), CARD_WINDOW,
       CompileError::graph("attention task tile 4 is outside the schedule's 4 tiles")},
      {"hidden size", hand_plan(30000, {{0, 0, 0, 0, 8}, {1, 0, 1, 0, 8}, {2, 0, 2, 0, 8}}),
       CARD_WINDOW, CompileError::graph("attention hidden size overflow")},
      {"row index", hand_plan(16, {{0, 2, 0, 0, 40000}}), CARD_WINDOW,
       CompileError::graph("attention output row index overflow")},
      {"missing head", hand_plan(16, {{0, 0, 0, 0, 8}, {1, 0, 1, 0, 8}, {2, 0, 1, 8, 8}}),
       CARD_WINDOW, CompileError::graph("attention output has incomplete head coverage")},
      {"duplicate head", hand_plan(16, {{0, 0, 0, 0, 8}, {1, 0, 0, 0, 8}}), CARD_WINDOW,
       CompileError::graph("attention output has incomplete head coverage")},
      {"too many row blocks",
       hand_plan(16, {{0, 0, 0, 0, 8},
                      {1, 0, 0, 8, 8},
                      {2, 0, 0, 16, 8},
                      {3, 0, 0, 24, 8},
                      {0, 0, 0, 32, 8}}),
       CARD_WINDOW, CompileError::graph("attention output needs more row-shard destination tiles")},
      {"head beyond window", hand_plan(512, {{1, 0, 0, 0, 40}}), CARD_WINDOW,
       CompileError::graph(
           "one attention head row shard is 40960 bytes, larger than the exchange window")},
  };
  for (const Case& c : cases) {
    // Tags any failed assertion with the case name.
    SCOPED_TRACE(c.name);
    // A fresh four-tile schedule per case, matching the "4 tiles" in the task-tile message.
    Schedule schedule = rowwise_test::schedule_of(4, 1, {});
    const auto gathered =
        append_flash_attention_to_a16_row_shards_in_arenas(schedule, c.plan, c.arenas);
    ASSERT_FALSE(gathered.has_value());
    EXPECT_EQ(gathered.error(), c.error);
  }
}

}  // namespace
}  // namespace mirel::attention
