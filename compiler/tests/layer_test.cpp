// A whole encoder layer planned from the specialised planners, alone and chained.

#include "mirel/layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../src/layer/rollback.hpp"
#include "layer_test_support.hpp"
#include "support/print.hpp"
#include "support/sound.hpp"

namespace mirel {
namespace {

using rowwise::RowShardPlacement;

// The step names in the order the planner reports them. expect_steps checks both the count
// (twelve) and the order against this list, so adding or reordering a planner step means editing
// it here.
const std::vector<std::string> STEP_NAMES = {"norm1",     "q",          "k",     "v",
                                             "attention", "projection", "norm2", "residual1",
                                             "ffn1",      "gelu",       "ffn2",  "residual2"};

using layer_test::small_config;

// Steps in chain order, back to back over the layer's phases, each with some work.
void expect_steps(const std::vector<EncoderLayerStep>& steps, std::size_t first, std::size_t last) {
  // An ASSERT here returns only from this helper, not from the calling test. When the counts
  // differ it stops the indexed loop below from reading past STEP_NAMES.
  ASSERT_EQ(steps.size(), STEP_NAMES.size());
  // next carries the previous step's phase end, so each step must begin exactly where the one
  // before it ended. With first = 0 the norm1 step must start at phase 0, and no phase may fall
  // between two steps.
  std::size_t next = first;
  for (std::size_t index = 0; index < steps.size(); ++index) {
    SCOPED_TRACE(steps[index].name);
    EXPECT_EQ(steps[index].name, STEP_NAMES[index]);
    EXPECT_EQ(steps[index].phases.begin, next);
    // A begin strictly below its end means every step owns at least one phase.
    EXPECT_LT(steps[index].phases.begin, steps[index].phases.end);
    EXPECT_GT(steps[index].commands, 0u);
    EXPECT_GT(steps[index].peak_sram_bytes, 0u);
    next = steps[index].phases.end;
  }
  // The last step must end at last, so the steps cover the whole range with no trailing phases.
  // When called with the schedule's phase count, that range is the whole schedule.
  EXPECT_EQ(next, last);
}

// The output covers the input's rows on the same tiles, in fresh storage.
void expect_output_on_grid(const std::vector<RowShardPlacement>& input,
                           const std::vector<RowShardPlacement>& output) {
  // Shards are compared position by position, so the output must keep the input's shard order as
  // well as its tiles and row ranges.
  ASSERT_EQ(output.size(), input.size());
  for (std::size_t index = 0; index < input.size(); ++index) {
    EXPECT_EQ(output[index].tile, input[index].tile);
    EXPECT_EQ(output[index].row_start, input[index].row_start);
    EXPECT_EQ(output[index].rows, input[index].rows);
    EXPECT_EQ(output[index].columns, input[index].columns);
    // A different tensor id means the layer writes a new tensor rather than reusing its input's.
    EXPECT_NE(output[index].tensor, input[index].tensor);
  }
}

// Runs the same checks for each of three GEMM data types. SCOPED_TRACE labels every failure with
// the type that produced it.
TEST(EncoderLayer, SmallLayerOfEachDataTypeIsSound) {
  const GemmDataType types[] = {GemmDataType::f16(), GemmDataType::f16_f8_weights(-3),
                                GemmDataType::f8_f143(-4, -7)};
  for (const GemmDataType& type : types) {
    SCOPED_TRACE(debug_string(type));
    const EncoderLayerConfig config = small_config(type);
    const auto plan = plan_encoder_layer(config);
    ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
    EXPECT_TRUE(test::is_sound(plan->schedule));
    // The steps must tile the phases from 0 up to the schedule's full phase count.
    expect_steps(plan->layer.steps, 0, plan->schedule.phases.size());
    // 16 input row shards, the same number as small_config's tile_count of 16.
    EXPECT_EQ(plan->layer.input.size(), 16u);
    expect_output_on_grid(plan->layer.input, plan->layer.output);
    // Each normalisation's parameter rows are placed as two row shards.
    EXPECT_EQ(plan->layer.weights.norm1.size(), 2u);
    EXPECT_EQ(plan->layer.weights.norm2.size(), 2u);
    // 128 x 128 weights in 64 x 64 blocks; the feed-forward ones twice as many.
    for (const auto* blocks : {&plan->layer.weights.query, &plan->layer.weights.key,
                               &plan->layer.weights.value, &plan->layer.weights.projection}) {
      EXPECT_EQ(blocks->size(), 4u);
    }
    // For example, a 128 x 256 matrix in 64 x 64 blocks gives 2 x 4 = 8 blocks.
    EXPECT_EQ(plan->layer.weights.feed_forward_up.size(), 8u);
    EXPECT_EQ(plan->layer.weights.feed_forward_down.size(), 8u);
    // The layer's peak is its largest step's, reported with the step.
    std::uint64_t largest = 0;
    for (const EncoderLayerStep& step : plan->layer.steps) {
      largest = std::max(largest, step.peak_sram_bytes);
    }
    EXPECT_EQ(plan->layer.peak_sram_bytes, largest);
    // peak_step must index a step that reaches the layer's peak. Where several steps tie, any of
    // them satisfies this check.
    EXPECT_EQ(plan->layer.steps[plan->layer.peak_step].peak_sram_bytes, largest);
    // Planning the same config twice must give an equal result, so plans are reproducible.
    EXPECT_EQ(plan_encoder_layer(config), plan);
  }
}

TEST(EncoderLayer, IntermediatesEndAfterTheirLastReader) {
  const auto plan = plan_encoder_layer(small_config(GemmDataType::f16()));
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  // What stays live at the end: the weights, the parameter rows and the output.
  std::set<std::size_t> kept;
  // kept collects the tensor ids allowed to outlive the schedule: the output shards, the norm
  // parameter rows and every weight block.
  for (const RowShardPlacement& shard : plan->layer.output) kept.insert(shard.tensor.value);
  const EncoderLayerWeights& weights = plan->layer.weights;
  for (const auto* rows : {&weights.norm1, &weights.norm2}) {
    for (const RowShardPlacement& row : *rows) kept.insert(row.tensor.value);
  }
  for (const auto* blocks : {&weights.query, &weights.key, &weights.value, &weights.projection,
                             &weights.feed_forward_up, &weights.feed_forward_down}) {
    for (const BlockPlacement& block : *blocks) kept.insert(block.tensor.value);
  }
  for (const Allocation& allocation : plan->schedule.allocations) {
    // Empty allocations occupy nothing, so they are skipped. Any other never-ending allocation
    // outside kept is an intermediate that was never released.
    if (allocation.is_empty() || allocation.live_until != LIVE_FOREVER) continue;
    EXPECT_TRUE(kept.contains(allocation.tensor.value))
        << "tensor " << allocation.tensor.value << " on tile " << allocation.tile << " never ends";
  }
  // Nor does anything end before it is read: every transfer's source (or, for a view, the
  // storage it views) is live in its phase.
  std::map<std::pair<std::size_t, std::uint16_t>, std::vector<const Allocation*>> storage;
  for (const Allocation& allocation : plan->schedule.allocations) {
    storage[{allocation.tensor.value, allocation.tile}].push_back(&allocation);
  }
  // A lambda cannot name itself, so it receives itself as self in order to recurse. It follows
  // home-alias links to the storage a view points at. The depth cap of 4 keeps a cycle from
  // recursing without end; a chain deeper than that counts as not live.
  const auto live_in = [&](auto& self, TensorId tensor, std::uint16_t tile, std::size_t phase,
                           int depth) -> bool {
    const auto found = storage.find({tensor.value, tile});
    if (found == storage.end() || depth > 4) return false;
    return std::ranges::any_of(found->second, [&](const Allocation* allocation) {
      // Live ranges are half-open. An allocation with range 3..5 is live in phases 3 and 4 but not
      // in phase 5.
      if (allocation->live_from <= phase && phase < allocation->live_until) return true;
      const auto* alias = allocation->kind.home_alias_of();
      return alias != nullptr && self(self, alias->source, tile, phase, depth + 1);
    });
  };
  const auto& phases = plan->schedule.phases;
  for (std::size_t phase = 0; phase < phases.size(); ++phase) {
    // Only exchange phases carry transfers. Reads made by compute phases are not checked here.
    if (!phases[phase].is_exchange()) continue;
    for (const Transfer& transfer : phases[phase].exchange()->transfers) {
      EXPECT_TRUE(live_in(live_in, transfer.tensor, transfer.source_tile, phase, 0))
          << "phase " << phase << " reads tensor " << transfer.tensor.value << " on tile "
          << transfer.source_tile << " outside its storage's lifetime";
    }
  }
}

TEST(EncoderLayer, SecondLayerReadsTheFirstOutputAndReusesItsStorage) {
  const EncoderLayerConfig config = small_config(GemmDataType::f16());
  auto plan = plan_encoder_layer(config);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  Schedule& schedule = plan->schedule;
  // The phase count and a copy of the phases are taken before appending, so afterwards they
  // separate the two layers and show whether the first layer's phases changed.
  const std::size_t first_phases = schedule.phases.size();
  const std::vector<Phase> first_layer = schedule.phases;
  // The first layer's output shards become the second layer's input, and the new phases go into
  // the same schedule.
  const auto second = append_encoder_layer(schedule, plan->layer.output, config);
  ASSERT_TRUE(second.has_value()) << debug_string(second.error());
  // Appending leaves the first layer's phases as they were (a failed append relies on it).
  EXPECT_TRUE(std::equal(first_layer.begin(), first_layer.end(), schedule.phases.begin()));
  EXPECT_EQ(second->input, plan->layer.output);
  expect_output_on_grid(plan->layer.output, second->output);
  // The second layer's steps must start at phase first_phases and end at the schedule's new phase
  // count.
  expect_steps(second->steps, first_phases, schedule.phases.size());
  EXPECT_TRUE(test::is_sound(schedule));
  // The first layer's output is read, then its storage ends.
  for (const Allocation& allocation : schedule.allocations) {
    // Only the first output shard's tensor is checked. Its home storage must end inside the
    // schedule rather than at LIVE_FOREVER, because the second layer has consumed it.
    if (allocation.tensor == plan->layer.output[0].tensor && allocation.kind.is_home()) {
      EXPECT_LT(allocation.live_until, schedule.phases.size());
    }
  }
  // The second layer's intermediates reuse storage the first layer's intermediates released.
  std::set<std::pair<std::uint16_t, std::uint32_t>> released;
  std::size_t reused = 0;
  // released is filled in this same pass. A reuse therefore counts only when the released
  // allocation is listed before the reusing one, and only start addresses are compared, not sizes.
  for (const Allocation& allocation : schedule.allocations) {
    if (!allocation.kind.is_home() || allocation.is_empty()) continue;
    if (allocation.live_until <= first_phases) {
      released.emplace(allocation.tile, allocation.address);
    } else if (allocation.live_from >= first_phases && allocation.live_until != LIVE_FOREVER &&
               released.contains({allocation.tile, allocation.address})) {
      ++reused;
    }
  }
  EXPECT_GT(reused, 0u);
}

TEST(EncoderLayer, FailedAppendLeavesTheScheduleUnchanged) {
  const EncoderLayerConfig config = small_config(GemmDataType::f16());
  auto plan = plan_encoder_layer(config);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  // The whole schedule is copied so that the comparison at the end covers phases, allocations,
  // layouts and every other compared part.
  const Schedule before = plan->schedule;
  // norm1 fits and is appended, then q does not.
  EncoderLayerConfig cramped = config;
  // Only the appended layer gets this narrower memory policy. The schedule it extends was planned
  // with small_config's default policy.
  cramped.memory = MemoryPolicy::contiguous(0x88000, 0x8A000);
  const auto second = append_encoder_layer(plan->schedule, plan->layer.output, cramped);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(),
            CompileError::memory("encoder layer step \"q\": GEMM operands do not fit their "
                                 "required MIREL21 memory elements"));
  // Full equality is required. The phases already appended for norm1 must be gone, and any
  // lifetime ends it moved must be restored.
  EXPECT_EQ(plan->schedule, before);
}

// What a failed append may change, a rollback restores: appended phases and allocations go, and
// earlier allocations get back the ends that steps moved.
TEST(EncoderLayer, ARollbackRestoresAppendedPhasesAllocationsLifetimeEndsAndTables) {
  auto plan = plan_encoder_layer(small_config(GemmDataType::f16()));
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  Schedule& schedule = plan->schedule;
  const Schedule before = schedule;
  // The guard keeps the ends of the storage live after the last phase: the layer's output and
  // weights here.
  std::vector<std::size_t> live;
  // These are positions whose end lies beyond the last phase, LIVE_FOREVER included. Their indices
  // are what the guard is given to restore.
  for (std::size_t position = 0; position < schedule.allocations.size(); ++position) {
    if (schedule.allocations[position].live_until > schedule.phases.size()) {
      live.push_back(position);
    }
  }
  // At least two positions are needed so that live.front() and live.back() name different
  // allocations in change.
  ASSERT_GE(live.size(), 2u);
  // Mutates each part the rollback is expected to cover: a phase, an allocation, two lifetime
  // ends, a layout and a tile's peak SRAM.
  const auto change = [&] {
    schedule.phases.push_back(schedule.phases.back());
    schedule.allocations.push_back(schedule.allocations.front());
    schedule.allocations[live.front()].live_until = schedule.phases.size();
    schedule.allocations[live.back()].live_until = schedule.phases.size() + 1;
    schedule.layouts.push_back(Layout{TensorId{7}, {0}, Sharding::Rows, 32});
    schedule.peak_sram[0] += 64;
  };
  {
    // The guard records the schedule's state on construction. Leaving the block without release()
    // must put every part back.
    layer_detail::ScheduleRollback rollback(schedule, live);
    change();
  }
  EXPECT_EQ(schedule, before);
  {
    layer_detail::ScheduleRollback rollback(schedule, live);
    change();
    // release() keeps the changes, so after the block the schedule still has the extra phase.
    rollback.release();
  }
  EXPECT_NE(schedule, before);
  EXPECT_EQ(schedule.phases.size(), before.phases.size() + 1);
}

TEST(EncoderLayer, RejectedConfigurationsNameTheProblem) {
  struct Case {
    const char* name;
    void (*change)(EncoderLayerConfig&);
    std::string message;
  };
  const std::string prefix = "encoder layer configuration: ";
  // Each case makes a single change to a valid small config. The errors are graph errors whose
  // text names the offending field and value.
  const Case cases[] = {
      {"no batch", [](EncoderLayerConfig& c) { c.batch = 0; },
       prefix + "batch 0 must be at least 1"},
      {"no rows", [](EncoderLayerConfig& c) { c.sequence = 0; },
       prefix + "sequence 0 must be at least 1"},
      {"hidden not a multiple of heads", [](EncoderLayerConfig& c) { c.heads = 3; },
       prefix + "heads 3 does not divide hidden 128"},
      {"no heads", [](EncoderLayerConfig& c) { c.heads = 0; },
       prefix + "heads 0 must be at least 1"},
      {"hidden not a multiple of 64", [](EncoderLayerConfig& c) { c.hidden = 96; },
       prefix + "hidden 96 is not a non-zero multiple of 64"},
      {"feed-forward zero", [](EncoderLayerConfig& c) { c.feed_forward = 0; },
       prefix + "feed_forward 0 is not a non-zero multiple of 64"},
      {"rows beyond 16 bits",
       [](EncoderLayerConfig& c) {
         // 2 x 40000 = 80000 rows, above 65535, the largest value 16 bits can hold.
         c.batch = 2;
         c.sequence = 40000;
       },
       prefix + "batch 2 x sequence 40000 is 80000 rows, more than 65535"},
      {"one tile", [](EncoderLayerConfig& c) { c.tile_count = 1; },
       prefix + "tile_count 1 must be at least 2"},
      {"FP32 GEMMs", [](EncoderLayerConfig& c) { c.data_type = GemmDataType::f32(); },
       "encoder layer GEMMs must be F16, F16F8Weights or F8F143"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh small config per case ensures only that case's change is in effect.
    EncoderLayerConfig config = small_config(GemmDataType::f16());
    c.change(config);
    const auto plan = plan_encoder_layer(config);
    ASSERT_FALSE(plan.has_value());
    // The kind and the whole message are compared. The FP32 case's message has no configuration
    // prefix.
    EXPECT_EQ(plan.error(), CompileError::graph(c.message));
  }
}

TEST(EncoderLayer, InputOffTheRowGridIsRejected) {
  const EncoderLayerConfig config = small_config(GemmDataType::f16());
  auto plan = plan_encoder_layer(config);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  std::vector<RowShardPlacement> shifted = plan->layer.output;
  // Moving the first shard to tile 5 takes the input off the grid the layer itself produces.
  shifted[0].tile = 5;
  const std::size_t phases = plan->schedule.phases.size();
  const auto appended = append_encoder_layer(plan->schedule, shifted, config);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error(),
            CompileError::graph("encoder layer input row shards do not match the layer's row "
                                "grid"));
  // The rejected append must add no phases.
  EXPECT_EQ(plan->schedule.phases.size(), phases);
}

TEST(EncoderLayer, TooBigForTheCardNamesTheStepAndResource) {
  EncoderLayerConfig config = small_config(GemmDataType::f16());
  // This single layer is planned in a narrower contiguous range than small_config's default, so
  // one step cannot fit its weights.
  config.memory = MemoryPolicy::contiguous(0x88000, 0x90000);
  const auto plan = plan_encoder_layer(config);
  ASSERT_FALSE(plan.has_value());
  // In the expected message, 8192 bytes are needed and 4960 are free, so the shortfall reported is
  // 8192 - 4960 = 3232 bytes.
  EXPECT_EQ(plan.error(),
            CompileError::memory("encoder layer step \"ffn2\": cannot place 8192-byte resident "
                                 "GEMM tensor 20 on tile 8: no arena can hold a 8192-byte SRAM "
                                 "allocation; resident SRAM is short by up to 3232 bytes, on tile "
                                 "0: its weight blocks take 8192 bytes and 4960 are free"));
}

// Where the automatic attention blocking runs out of SRAM, smaller blocks are tried, so the
// sequences that plan run without gaps up to the limit: around it, every sequence either plans
// soundly or fails in the attention step, as every longer one does.
TEST(EncoderLayer, SequencesPlanWithoutGapsUpToTheLimit) {
  // Apart from tile_count and sequence, every field keeps EncoderLayerConfig's defaults.
  EncoderLayerConfig config;
  config.tile_count = 368;
  // Planned with the automatic attention blocking, this sequence runs out of SRAM.
  config.sequence = 2209;
  const auto fallback = plan_encoder_layer(config);
  ASSERT_TRUE(fallback.has_value()) << debug_string(fallback.error());
  EXPECT_TRUE(test::is_sound(fallback->schedule));

  // first_failure records the first sequence that failed to plan. Any sequence that plans after it
  // is a gap.
  std::optional<std::uint16_t> first_failure;
  std::size_t planned = 0;
  // Seven even sequences, 2960 to 2972, all well within uint16_t.
  for (std::uint16_t sequence = 2960; sequence <= 2972; sequence += 2) {
    SCOPED_TRACE(sequence);
    config.sequence = sequence;
    const auto plan = plan_encoder_layer(config);
    if (plan) {
      // gtest builds the message only when the expectation fails, which happens only once
      // first_failure holds a value, so the dereference always has a value to read.
      EXPECT_FALSE(first_failure) << "plans after sequence " << *first_failure << " failed";
      ++planned;
      continue;
    }
    if (!first_failure) first_failure = sequence;
    // Each failure must be a memory error raised in the attention step, not in any other step.
    EXPECT_TRUE(plan.error().is_memory()) << debug_string(plan.error());
    EXPECT_TRUE(plan.error().message().starts_with("encoder layer step \"attention\": "))
        << plan.error().message();
  }
  // The range straddles the limit.
  EXPECT_GT(planned, 0u);
  EXPECT_TRUE(first_failure.has_value());
}

}  // namespace
}  // namespace mirel
