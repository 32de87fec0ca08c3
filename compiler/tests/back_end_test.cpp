/*
 * Checks that run_back_end gives the same memory, exchanges and tile programs as verify_memory,
 * lower_exchanges and lower_tile_programs run one by one on a small blocked GEMM schedule. Its
 * observer sees two events for each of Validate, Verify, LowerExchanges and LowerTilePrograms, in
 * that order. A schedule that fails validation stops it after the Validate pair, with
 * validate_allocations' own error.
 */
#include "mirel/back_end.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "gemm_test_support.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/gemm.hpp"

namespace mirel {
namespace {

using gemm_test::gemm_config;

// Throws on a planner error, so a test calling it fails on the uncaught exception instead of
// running on an empty schedule.
BlockedGemmPlan small_gemm() {
  auto plan = plan_blocked_gemm(gemm_config(96, 128, 128, 64, 64, 24, 4));
  if (!plan) throw std::runtime_error(debug_string(plan.error()));
  return std::move(*plan);
}

struct Observed {
  Result<LoweredSchedule> result;
  std::vector<BackEndEvent> events;
};

// Keeps every event the back end reports, in the order it reports them, next to its result.
Observed run_observed(const Schedule& schedule) {
  std::vector<BackEndEvent> events;
  auto result = run_back_end(schedule, exchange::Topology::vantor(),
                             [&](const BackEndEvent& event) { events.push_back(event); });
  return Observed{std::move(result), std::move(events)};
}

TEST(BackEnd, EqualsTheStagesRunOneByOneAndReportsEachInOrder) {
  const Schedule schedule = small_gemm().schedule;
  const auto topology = exchange::Topology::vantor();
  const auto [lowered, events] = run_observed(schedule);
  ASSERT_TRUE(lowered.has_value()) << debug_string(lowered.error());

  auto memory = verify_memory(schedule);
  auto exchanges = lower_exchanges(schedule, topology);
  auto programs = lower_tile_programs(schedule, topology);
  ASSERT_TRUE(memory && exchanges && programs);
  EXPECT_EQ(lowered->memory, *memory);
  EXPECT_EQ(lowered->exchanges, *exchanges);
  EXPECT_EQ(lowered->programs, *programs);

  std::vector<BackEndEvent> expected;
  // Each stage reports twice, first with false and then with true, before the next stage begins.
  for (BackEndStage stage : {BackEndStage::Validate, BackEndStage::Verify,
                             BackEndStage::LowerExchanges, BackEndStage::LowerTilePrograms}) {
    expected.push_back({stage, false});
    expected.push_back({stage, true});
  }
  EXPECT_EQ(events, expected);
  // Run without an observer, the back end gives the same result.
  EXPECT_EQ(run_back_end(schedule, topology), lowered);
}

TEST(BackEnd, StopsAtTheFirstFailingStageWithItsError) {
  Schedule schedule = small_gemm().schedule;
  // Two Home ranges live together at one address: validation rejects it.
  schedule.allocations.push_back(schedule.allocations.front());
  // A copy of the first allocation under a tensor number no other allocation uses, so two tensors
  // claim one range.
  schedule.allocations.back().tensor = TensorId{999999};
  const auto [lowered, events] = run_observed(schedule);
  ASSERT_FALSE(lowered.has_value());
  EXPECT_EQ(lowered.error(), validate_allocations(schedule).error());
  // Only the Validate pair is reported: no later stage starts after a failure.
  EXPECT_EQ(events, (std::vector<BackEndEvent>{{BackEndStage::Validate, false},
                                               {BackEndStage::Validate, true}}));
}

TEST(BackEnd, StageTexts) {
  EXPECT_EQ(to_string(BackEndStage::Validate), "validating");
  EXPECT_EQ(to_string(BackEndStage::LowerTilePrograms), "lowering tile programs");
  EXPECT_EQ(debug_string(BackEndStage::LowerExchanges), "LowerExchanges");
}

}  // namespace
}  // namespace mirel
