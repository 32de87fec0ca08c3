// The structure of flash attention plans: tasks, key/value blocks, storage, phases and commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "attention_test_support.hpp"
#include "mirel/attention/attention.hpp"
#include "support/print.hpp"

namespace mirel::attention {
namespace {

using attention_test::config_of;

FlashAttentionPlan planned(const FlashAttentionConfig& config) {
  auto plan = plan_flash_attention(config);
  EXPECT_TRUE(plan.has_value()) << debug_string(plan.error());
  return plan ? std::move(*plan) : FlashAttentionPlan{};
}

std::vector<const KernelCommand*> commands_named(const Schedule& schedule,
                                                 std::string_view prefix) {
  std::vector<const KernelCommand*> out;
  for (const auto& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) {
      for (const auto& command : compute->commands) {
        if (command.specialization.operation.starts_with(prefix)) out.push_back(&command);
      }
    }
  }
  return out;
}

// Two heads of 32 columns, 32 rows in query and key blocks of 16, on four tiles: every head has
// two tasks and two key blocks, one block on each of its task tiles.
class SmallAttention : public ::testing::Test {
 protected:
  FlashAttentionPlan plan = planned(config_of(1, 32, 64, 2, 16, 16, 4));
};

TEST_F(SmallAttention, TasksAndBlocksHaveTheirTensorsAndAddresses) {
  EXPECT_EQ(plan.head_dimension, 32);
  EXPECT_EQ(plan.padded_head_dimension, 32);
  EXPECT_EQ(plan.query_block_rows, 16);
  EXPECT_EQ(plan.key_block_rows, 16);
  EXPECT_EQ(plan.key_block_columns, 16);
  const auto task = [](std::uint16_t head, std::uint16_t start, std::uint16_t tile) {
    const std::size_t t = tile * 5u;
    // query 1024, accumulator 2176, weights 640, output 1024 bytes from the tile's cursor.
    return AttentionTaskPlacement{0,
                                  head,
                                  start,
                                  16,
                                  tile,
                                  TensorId{t},
                                  TensorId{t + 1},
                                  TensorId{t + 2},
                                  TensorId{t + 3},
                                  TensorId{t + 4},
                                  0xA0000,
                                  0xA0400,
                                  0x80000,
                                  0xA0C80,
                                  0xA0F00};
  };
  EXPECT_EQ(plan.tasks, (std::vector<AttentionTaskPlacement>{task(0, 0, 0), task(0, 16, 1),
                                                             task(1, 0, 2), task(1, 16, 3)}));
  const auto block = [](std::uint16_t head, std::uint16_t start, std::uint16_t tile,
                        std::size_t key) {
    return AttentionKeyValuePlacement{
        0, head, start, 16, tile, TensorId{key}, TensorId{key + 1}, 0xA1300, 0xA1700, 1024};
  };
  EXPECT_EQ(plan.key_values,
            (std::vector<AttentionKeyValuePlacement>{block(0, 0, 0, 20), block(0, 16, 1, 22),
                                                     block(1, 0, 2, 24), block(1, 16, 3, 26)}));
  EXPECT_EQ(plan.schedule.tile_count, 4);
  EXPECT_TRUE(plan.schedule.layouts.empty());
  EXPECT_EQ(plan.schedule.peak_sram, (std::map<std::uint16_t, std::uint32_t>{
                                         {0, 0x1B00}, {1, 0x1B00}, {2, 0x1B00}, {3, 0x1B00}}));
}

TEST_F(SmallAttention, HomeAndStagingAllocations) {
  const auto& allocations = plan.schedule.allocations;
  ASSERT_EQ(allocations.size(), 4u * 5 + 4 * 2 + 4 * 2);
  // Task 1: query, accumulator, scores, weights for the whole plan, output in the last phase.
  EXPECT_EQ(allocations[5], home(TensorId{5}, 1, 0xA0000, 1024, 0, 3));
  EXPECT_EQ(allocations[6], home(TensorId{6}, 1, 0xA0400, 2176, 0, 3));
  EXPECT_EQ(allocations[7], home(TensorId{7}, 1, 0x80000, 16 * 32 * 2, 0, 3));
  EXPECT_EQ(allocations[8], home(TensorId{8}, 1, 0xA0C80, 640, 0, 3));
  EXPECT_EQ(allocations[9], home(TensorId{9}, 1, 0xA0F00, 1024, 2, 3));
  EXPECT_EQ(allocations[20], home(TensorId{20}, 0, 0xA1300, 1024, 0, 3));
  EXPECT_EQ(allocations[21], home(TensorId{21}, 0, 0xA1700, 1024, 0, 3));
  const auto staging = [](std::size_t tensor, std::uint16_t tile, std::uint32_t address) {
    return Allocation{
        TensorId{tensor}, tile, address, 1024, 0, 1, AllocationKind::exchange_staging(0)};
  };
  // Key block 0 goes to the second task of each head, block 1 to the first, behind block 0's pair.
  EXPECT_EQ(std::vector<Allocation>(allocations.begin() + 28, allocations.end()),
            (std::vector<Allocation>{staging(20, 1, 0x50000), staging(21, 1, 0x50400),
                                     staging(24, 3, 0x50000), staging(25, 3, 0x50400),
                                     staging(22, 0, 0x50800), staging(23, 0, 0x50C00),
                                     staging(26, 2, 0x50800), staging(27, 2, 0x50C00)}));
}

TEST_F(SmallAttention, PhasesStreamBlocksAndFinalize) {
  const auto& phases = plan.schedule.phases;
  ASSERT_EQ(phases.size(), 3u);
  ASSERT_TRUE(phases[0].is_exchange());
  const auto transfer = [](std::uint16_t from, std::uint16_t to, std::size_t tensor) {
    return Transfer{from, to, TensorId{tensor}, 1024, std::nullopt};
  };
  EXPECT_EQ(phases[0].exchange()->transfers,
            (std::vector<Transfer>{transfer(0, 1, 20), transfer(0, 1, 21), transfer(2, 3, 24),
                                   transfer(2, 3, 25), transfer(1, 0, 22), transfer(1, 0, 23),
                                   transfer(3, 2, 26), transfer(3, 2, 27)}));
  ASSERT_TRUE(phases[1].is_compute());
  const auto& compute = *phases[1].compute();
  EXPECT_EQ(compute.op, OpId{1});
  ASSERT_EQ(compute.commands.size(), 2u * 4 * 4);

  // Task 1 (head 0, rows 16..32) with key block 0, which it received.
  const std::vector<KernelCommand> expected{
      {1,
       TensorId{7},
       {TensorId{5}, TensorId{20}},
       {},
       {"attention_qk_init_large_rows",
        {16, 32, 16},
        6,
        "attention-qk-batch-0-head-0-queries-16-32-keys-0-16",
        8},
       {{"batch", "0"},
        {"head", "0"},
        {"key_rows", "16"},
        {"label", "FlashAttention QK AMP"},
        {"query_rows", "16"}}},
      {1,
       TensorId{8},
       {TensorId{7}, TensorId{7}},
       {},
       {"attention_softmax_large_query_large_key_f16",
        {16, 16},
        6,
        "attention-softmax-batch-0-head-0-queries-16-32-keys-0-16",
        8},
       task_metadata(plan.tasks[1], plan.key_values[0], config_of(1, 32, 64, 2, 16, 16, 4), 32,
                     "FlashAttention block softmax")},
      {1,
       TensorId{7},
       {TensorId{8}, TensorId{21}},
       {},
       {"attention_pv_init_large_rows", {16, 16, 32}, 6, "attention-pv-batch-0-head-0", 8},
       task_metadata(plan.tasks[1], plan.key_values[0], config_of(1, 32, 64, 2, 16, 16, 4), 32,
                     "FlashAttention PV AMP")},
      {1,
       TensorId{6},
       {TensorId{7}, TensorId{8}},
       {},
       {"attention_merge_large_query_initial_block_f16",
        {16, 32},
        6,
        "attention-merge-batch-0-head-0",
        8},
       task_metadata(plan.tasks[1], plan.key_values[0], config_of(1, 32, 64, 2, 16, 16, 4), 32,
                     "FlashAttention FP32 block merge")},
  };
  EXPECT_EQ(std::vector<KernelCommand>(compute.commands.begin() + 4, compute.commands.begin() + 8),
            expected);
  // Key block 1 is the last: task 3 merges it as "final", reading its own block in place.
  const KernelCommand& last_merge = compute.commands.back();
  EXPECT_EQ(last_merge.tile, 3);
  EXPECT_EQ(last_merge.specialization.operation, "attention_merge_large_query_final_block_f16");
  EXPECT_EQ(compute.commands[28].inputs, (std::vector<TensorId>{TensorId{15}, TensorId{26}}));

  ASSERT_TRUE(phases[2].is_compute());
  EXPECT_EQ(phases[2].compute()->op, OpId{2});
  ASSERT_EQ(phases[2].compute()->commands.size(), 4u);
  EXPECT_EQ(phases[2].compute()->commands[1],
            (KernelCommand{1,
                           TensorId{9},
                           {TensorId{6}, TensorId{5}},
                           {256},
                           {"attention_f32_to_f16", {16, 32}, 6, "batch-0-head-0-queries-16-32", 8},
                           {{"batch", "0"},
                            {"head", "0"},
                            {"label", "Attention FP16 output"},
                            {"query_row_start", "16"},
                            {"query_rows", "16"}}}));
}

TEST(AttentionPlan, TaskMetadataHasTenDecimalEntries) {
  AttentionTaskPlacement task;
  task.batch = 2;
  task.head = 7;
  task.query_row_start = 46;
  task.query_rows = 45;
  AttentionKeyValuePlacement block;
  block.key_row_start = 92;
  block.key_rows = 46;
  FlashAttentionConfig config{};
  config.sequence_length = 729;
  EXPECT_EQ(task_metadata(task, block, config, 72, "x"), (Metadata{{"label", "x"},
                                                                   {"batch", "2"},
                                                                   {"head", "7"},
                                                                   {"sequence_length", "729"},
                                                                   {"head_dimension", "72"},
                                                                   {"query_row_start", "46"},
                                                                   {"query_rows", "45"},
                                                                   {"key_row_start", "92"},
                                                                   {"key_rows", "46"},
                                                                   {"causal", "false"}}));
}

TEST(AttentionPlan, SequencesOf128RowsInBlocksOf16) {
  for (const std::uint16_t hidden : std::initializer_list<std::uint16_t>{768, 1024, 1152}) {
    for (const std::uint16_t batch : std::initializer_list<std::uint16_t>{1, 2, 5}) {
      const auto plan = planned(config_of(batch, 128, hidden, 16, 16, 0));
      EXPECT_EQ(plan.head_dimension, hidden / 16);
      EXPECT_EQ(plan.tasks.size(), batch * 128u);
      std::map<std::pair<int, int>, int> query_rows, key_rows;
      for (const auto& task : plan.tasks) query_rows[{task.batch, task.head}] += task.query_rows;
      for (const auto& block : plan.key_values) {
        EXPECT_LE(block.matrix_size, 16592u);
        key_rows[{block.batch, block.head}] += block.key_rows;
      }
      EXPECT_EQ(query_rows.size(), batch * 16u);
      EXPECT_EQ(key_rows.size(), batch * 16u);
      for (const auto& [head, rows] : query_rows) EXPECT_EQ(rows, 128);
      for (const auto& [head, rows] : key_rows) EXPECT_EQ(rows, 128);
    }
  }
}

TEST(AttentionPlan, AutomaticKeyBlockIsOneBlockOfAShortSequence) {
  const auto plan = planned(config_of(1, 128, 768, 16, 16, 0));
  EXPECT_EQ(plan.key_block_rows, 128);
  EXPECT_EQ(plan.key_values.size(), 16u);
  EXPECT_EQ(plan.key_values.front().matrix_size, 12288u);
  ASSERT_EQ(plan.schedule.phases.size(), 3u);
  const auto merges = commands_named(plan.schedule, "attention_merge_");
  ASSERT_EQ(merges.size(), 128u);
  for (const auto* merge : merges) {
    EXPECT_EQ(merge->specialization.operation, "attention_merge_large_query_single_block_f16");
  }
}

TEST(AttentionPlan, AutomaticBlockingOfA729RowSequence) {
  const auto plan = planned(config_of(1, 729, 1152, 16, 0, 0));
  EXPECT_EQ(plan.query_block_rows, 9);
  EXPECT_EQ(plan.tasks.size(), 1296u);
  EXPECT_EQ(plan.key_block_rows, 92);
  EXPECT_EQ(plan.key_block_columns, 96);
  EXPECT_EQ(plan.key_values.size(), 16u * 8);
  EXPECT_EQ(plan.schedule.phases.size(), 17u);
  // Tile 0 merges its eight key blocks as initial, six middle and final, one per compute phase.
  std::vector<std::string> merges;
  for (const auto* merge : commands_named(plan.schedule, "attention_merge_")) {
    if (merge->tile == 0) merges.push_back(merge->specialization.operation.str());
  }
  std::vector<std::string> expected(8, "attention_merge_large_query_middle_block_f16");
  expected.front() = "attention_merge_large_query_initial_block_f16";
  expected.back() = "attention_merge_large_query_final_block_f16";
  EXPECT_EQ(merges, expected);
}

TEST(AttentionPlan, UnevenBlocksSelectLargeAndSmallKernels) {
  const auto plan = planned(config_of(1, 729, 1152, 16, 48, 48));
  const auto softmaxes = commands_named(plan.schedule, "attention_softmax_");
  ASSERT_EQ(softmaxes.size(), 16u * 16 * 16);
  std::set<std::string> operations;
  for (const auto* command : softmaxes) {
    const auto& op = command->specialization.operation;
    operations.insert(op.str());
    EXPECT_EQ(op.find("large_query") != std::string::npos,
              command->metadata.at("query_rows") == "46");
    EXPECT_EQ(op.find("large_key") != std::string::npos, command->metadata.at("key_rows") == "46");
    EXPECT_EQ(
        command->specialization.shape,
        (std::vector<std::size_t>{std::stoul(std::string(command->metadata.at("query_rows"))),
                                  std::stoul(std::string(command->metadata.at("key_rows")))}));
  }
  EXPECT_EQ(operations.size(), 4u);
  const auto qks = commands_named(plan.schedule, "attention_qk_init_");
  for (const auto* command : qks) {
    EXPECT_EQ(command->specialization.operation, command->metadata.at("query_rows") == "46"
                                                     ? "attention_qk_init_large_rows"
                                                     : "attention_qk_init_small_rows");
  }
  // Each QK command is followed by the softmax of the same pair, whose key rows (small for the
  // last key block) and task it names too.
  for (const Phase& phase : plan.schedule.phases) {
    if (!phase.is_compute()) continue;
    const auto& commands = phase.compute()->commands;
    for (std::size_t k = 0; k + 1 < commands.size(); ++k) {
      if (!commands[k].specialization.operation.starts_with("attention_qk_init_")) continue;
      for (const char* key : {"batch", "head", "key_rows", "query_rows"}) {
        EXPECT_EQ(commands[k].metadata.at(key), commands[k + 1].metadata.at(key)) << k << key;
      }
    }
  }
}

TEST(AttentionPlan, QueryLengthZeroMeansTheKeyLength) {
  auto config = config_of(1, 96, 256, 4, 32, 32, 64);
  const auto implicit = planned(config);
  config.query_sequence_length = 96;
  EXPECT_EQ(planned(config), implicit);
  config.query_sequence_length = 6;
  const auto short_queries = planned(config);
  EXPECT_EQ(short_queries.query_block_rows, 6);
  EXPECT_EQ(short_queries.tasks.size(), 4u);
}

TEST(AttentionPlan, PlanningIsDeterministic) {
  const auto config = config_of(2, 200, 1152, 16, 0, 0);
  EXPECT_EQ(planned(config), planned(config));
}

TEST(AttentionPlan, TilesWithoutStorageHaveNoPeakEntry) {
  const auto plan = planned(config_of(1, 32, 64, 2, 16, 16, 8));
  EXPECT_EQ(plan.schedule.tile_count, 8);
  EXPECT_EQ(plan.schedule.peak_sram.size(), 4u);
  EXPECT_EQ(plan.schedule.peak_sram.rbegin()->first, 3);
}

}  // namespace
}  // namespace mirel::attention
