/*
 * Tests set_f8_weight_block_scales and its phase-range form, which write one signed scale per FP8
 * weight block into the scale argument of each expand_f8_f143_to_f16 command that reads that
 * block. Each test plans a GEMM or builds a schedule by hand, copies it, patches the copy and
 * compares it against the original. Only the matching expansion commands may change, and on
 * validation errors nothing changes at all. A phase range that misses some listed blocks still
 * patches the ones it finds before it fails.
 */
#include "mirel/gemm_f8_scales.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "gemm_test_support.hpp"
#include "mirel/gemm.hpp"

namespace mirel {
namespace {

using gemm_test::gemm_config;

constexpr std::string_view EXPANSION = "expand_f8_f143_to_f16";

bool is_expansion(const KernelCommand& command) {
  return command.specialization.operation.view() == EXPANSION;
}

// Flattens the commands of every compute phase in schedule order; for a copied schedule the two
// lists line up position by position, which the comparisons below rely on.
std::vector<const KernelCommand*> all_commands(const Schedule& schedule) {
  std::vector<const KernelCommand*> out;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) {
      for (const KernelCommand& command : compute->commands) out.push_back(&command);
    }
  }
  return out;
}

// Returns an empty plan on failure so the caller's next assertion fails instead of reading a
// missing value.
BlockedGemmPlan plan_or_fail(const BlockedGemmConfig& config) {
  auto plan = plan_blocked_gemm(config);
  EXPECT_TRUE(plan.has_value()) << debug_string(plan.error());
  return plan.value_or(BlockedGemmPlan{});
}

// rows 64, inner 256, columns 128, block 128, inner block 64, row block 64, 64 tiles: four weight
// blocks, expanded in several batches.
BlockedGemmConfig four_weight_blocks(bool profile) {
  return gemm_config(64, 256, 128, 128, 64, 64, 64, GemmDataType::f16_f8_weights(0), 0xA0000,
                     0xE8000, profile);
}

TEST(F8WeightScales, PatchesEveryExpansionOfEachBlockAndNothingElse) {
  const BlockedGemmPlan plan = plan_or_fail(four_weight_blocks(true));
  ASSERT_EQ(plan.right.size(), 4u);
  Schedule schedule = plan.schedule;
  const std::vector<std::int8_t> scales = {-7, -128, 127, 0};
  ASSERT_TRUE(set_f8_weight_block_scales(schedule, plan.right, scales).has_value());
  ASSERT_EQ(schedule.allocations, plan.schedule.allocations);
  ASSERT_EQ(schedule.phases.size(), plan.schedule.phases.size());
  const auto before = all_commands(plan.schedule);
  const auto after = all_commands(schedule);
  ASSERT_EQ(before.size(), after.size());
  // The expected argument is the scale's two's-complement byte, e.g. -7 becomes 256 - 7 = 249 and
  // -128 becomes 128, while texts hold the decimal form written to metadata.
  const std::vector<std::uint32_t> patterns = {249, 128, 127, 0};
  const std::vector<std::string> texts = {"-7", "-128", "127", "0"};
  std::vector<std::size_t> patched(4, 0);
  for (std::size_t c = 0; c < after.size(); ++c) {
    if (!is_expansion(*after[c])) {
      EXPECT_EQ(*after[c], *before[c]);
      continue;
    }
    // A command belongs to the block whose tensor is its first input; block 4 means no listed
    // block matched.
    std::size_t block = 0;
    while (block < 4 && plan.right[block].tensor != after[c]->inputs[0]) ++block;
    ASSERT_LT(block, 4u);
    ++patched[block];
    // Only argument 1 and the f143_scale metadata entry may differ from the unpatched command.
    KernelCommand expected = *before[c];
    expected.arguments[1] = patterns[block];
    expected.metadata.insert_or_assign("f143_scale", texts[block]);
    EXPECT_EQ(*after[c], expected);
    EXPECT_EQ(after[c]->metadata.at("f143_scale"), texts[block]);
  }
  // Each block must have been expanded at least once, so no scale went unused.
  for (const std::size_t count : patched) EXPECT_GT(count, 0u);
  // Planned without metadata: the argument is patched, no metadata appears.
  const BlockedGemmPlan bare = plan_or_fail(four_weight_blocks(false));
  Schedule bare_schedule = bare.schedule;
  ASSERT_TRUE(set_f8_weight_block_scales(bare_schedule, bare.right, scales).has_value());
  for (const KernelCommand* command : all_commands(bare_schedule)) {
    EXPECT_TRUE(command->metadata.empty());
    if (!is_expansion(*command)) continue;
    std::size_t block = 0;
    while (block < 4 && bare.right[block].tensor != command->inputs[0]) ++block;
    ASSERT_LT(block, 4u);
    EXPECT_EQ(command->arguments[1], patterns[block]);
  }
}

TEST(F8WeightScales, RejectsMismatchedListsAndRangesWithoutChangingAnything) {
  const BlockedGemmPlan plan = plan_or_fail(four_weight_blocks(true));
  const std::size_t phases = plan.schedule.phases.size();
  // Three blocks with three scales pass the count check, so the duplicate of block 0 is what
  // fails.
  const std::vector<BlockPlacement> repeated = {plan.right[0], plan.right[1], plan.right[0]};
  struct Case {
    std::string name;
    std::vector<BlockPlacement> blocks;
    std::vector<std::int8_t> scales;
    PhaseRange range;
    std::string message;
  };
  // Each case must fail with its exact message and leave the schedule equal to the plan's.
  const std::vector<Case> cases = {
      {"one scale fewer than blocks",
       plan.right,
       {-7, -7, -7},
       {0, phases},
       "FP8 weight block and scale counts differ"},
      {"one scale more than blocks",
       plan.right,
       {-7, -7, -7, -7, -7},
       {0, phases},
       "FP8 weight block and scale counts differ"},
      {"scales without blocks", {}, {1}, {0, phases}, "FP8 weight block and scale counts differ"},
      {"a block listed twice",
       repeated,
       {1, 2, 3},
       {0, phases},
       "FP8 weight block tensors are not unique"},
      {"range beyond the last phase",
       plan.right,
       {1, 2, 3, 4},
       {0, phases + 1},
       "FP8 scale patch phase range is outside the schedule"},
      {"range ending before it begins",
       plan.right,
       {1, 2, 3, 4},
       {3, 2},
       "FP8 scale patch phase range is outside the schedule"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Schedule schedule = plan.schedule;
    const auto result =
        set_f8_weight_block_scales_in_phases(schedule, test.range, test.blocks, test.scales);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::graph(test.message));
    EXPECT_EQ(schedule, plan.schedule);
  }
  // Empty lists over an empty range change nothing and succeed.
  Schedule schedule = plan.schedule;
  // {phases, phases} is an empty range ending exactly at the last phase, which is accepted, unlike
  // an end of phases + 1.
  EXPECT_TRUE(set_f8_weight_block_scales_in_phases(schedule, {phases, phases}, {}, {}));
  EXPECT_EQ(schedule, plan.schedule);
}

TEST(F8WeightScales, ARangeWithoutSomeBlocksPatchesTheOthersAndFails) {
  const BlockedGemmPlan plan = plan_or_fail(four_weight_blocks(true));
  // The first compute phase expands only the first batch of inner blocks.
  std::size_t first = 0;
  while (!plan.schedule.phases[first].is_compute()) ++first;
  // expanded collects the weight tensors that the first compute phase's expansion commands read.
  std::vector<TensorId> expanded;
  for (const KernelCommand& command : plan.schedule.phases[first].compute()->commands) {
    if (is_expansion(command)) expanded.push_back(command.inputs[0]);
  }
  ASSERT_FALSE(expanded.empty());
  Schedule schedule = plan.schedule;
  const std::vector<std::int8_t> scales(plan.right.size(), -1);
  const auto result =
      set_f8_weight_block_scales_in_phases(schedule, {first, first + 1}, plan.right, scales);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            CompileError::graph("some FP8 weight blocks have no expansion command"));
  // Unlike the validation failures, this error comes after patching: every expansion in the range
  // already holds -1, stored as byte 255.
  for (const KernelCommand& command : schedule.phases[first].compute()->commands) {
    if (is_expansion(command)) {
      EXPECT_EQ(command.arguments[1], 255u);
    }
  }
  for (std::size_t p = first + 1; p < schedule.phases.size(); ++p) {
    EXPECT_EQ(schedule.phases[p], plan.schedule.phases[p]);
  }
  // Listing only the blocks that phase expands succeeds.
  std::vector<BlockPlacement> found;
  for (const BlockPlacement& block : plan.right) {
    if (std::ranges::find(expanded, block.tensor) != expanded.end()) found.push_back(block);
  }
  // Fewer blocks than the plan has shows that the range really misses some.
  EXPECT_LT(found.size(), plan.right.size());
  const std::vector<std::int8_t> some(found.size(), 3);
  // The same schedule, already patched with -1, is patched again with 3, and now succeeds because
  // every listed block has an expansion in the range.
  EXPECT_TRUE(set_f8_weight_block_scales_in_phases(schedule, {first, first + 1}, found, some));
}

// Builds a minimal command for hand-made schedules; only operation, inputs and arguments vary
// between calls, the other fields are fixed.
KernelCommand command(std::string_view operation, CommandInputs inputs,
                      CommandArguments arguments) {
  KernelCommand out;
  out.tile = 0;
  out.output = TensorId{9};
  out.inputs = std::move(inputs);
  out.arguments = std::move(arguments);
  out.specialization.operation = SharedString(operation);
  out.specialization.worker_count = 6;
  out.specialization.alignment = 4;
  return out;
}

TEST(F8WeightScales, LeavesCommandsWithoutInputsAndOtherOperationsAlone) {
  const BlockPlacement weights{TensorId{1}, 0, 0xA0000, 0, 0, 0, 64, 0, 64};
  Schedule schedule;
  schedule.tile_count = 1;
  // Of the four commands, only the last is an expansion of a listed block with a scale argument:
  // the first has no inputs, the second is another operation, and the third reads tensor 2, which
  // is not listed.
  schedule.phases = {
      Phase{Phase::Exchange{}},
      Phase{Phase::Compute{OpId{1},
                           {command(EXPANSION, {}, {4096, 0}),
                            command("copy_u64", {TensorId{1}, TensorId{1}}, {4096, 0}),
                            command(EXPANSION, {TensorId{2}, TensorId{2}}, {4096, 0}),
                            command(EXPANSION, {TensorId{1}, TensorId{1}}, {4096, 0, 5})}}},
  };
  Schedule expected = schedule;
  // -6 becomes 256 - 6 = 250; the third argument, 5, is kept.
  expected.phases[1].compute()->commands[3].arguments[1] = 250;
  const std::vector<std::int8_t> scale = {-6};
  ASSERT_TRUE(set_f8_weight_block_scales(schedule, {&weights, 1}, scale).has_value());
  EXPECT_EQ(schedule, expected);

  // An expansion of a listed block without a scale argument.
  schedule.phases[1].compute()->commands.push_back(
      command(EXPANSION, {TensorId{1}, TensorId{1}}, {4096}));
  // An expansion of a listed block with only one argument has nowhere to hold the scale, so the
  // call fails.
  const auto result = set_f8_weight_block_scales(schedule, {&weights, 1}, scale);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::graph("FP8 expansion command has no scale argument"));
}

}  // namespace
}  // namespace mirel
