/*
 * Checks that cutting a schedule into segments at exchange phases, and lowering each segment with
 * one shared SegmentedBackEnd, gives the same exchange phases and per-tile programs as lowering
 * the whole schedule at once. The read and write traffic must be equal, and the peak live bytes no
 * smaller. lower_in_segments drives the segmented path: take_segment carves out a phase range,
 * retire_phases_before drops what only earlier phases needed, the back end lowers the segment, and
 * its memory report is read once at the end. Two further tests pin down what retiring keeps, and
 * take_segment's errors for ranges that begin on a compute phase or run past the schedule.
 */
#include "mirel/segments.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "layer_test_support.hpp"
#include "mirel/back_end.hpp"
#include "mirel/compile.hpp"
#include "mirel/encoder.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/layer.hpp"
#include "support/builders.hpp"
#include "support/print.hpp"

namespace mirel {

namespace {

// Failures are recorded with EXPECT because gtest's ASSERT macros only work in functions returning
// void.
Schedule compiled_encoder() {
  const auto graph = encoder_graph(EncoderConfig{});
  EXPECT_TRUE(graph.has_value());
  auto schedule = compile(*graph, CompilerOptions{});
  EXPECT_TRUE(schedule.has_value()) << debug_string(schedule.error());
  return std::move(*schedule);
}

// Takes the schedule to the card in segments that start at the given exchange phases, retiring
// each segment's phases before taking the next, and joins what the segments lower to.
Result<LoweredSchedule> lower_in_segments(Schedule schedule, std::vector<std::size_t> starts) {
  // Appending the phase count makes the last segment run to the end; with starts {3, 7} on 10
  // phases the segments are [0, 3), [3, 7) and [7, 10).
  starts.push_back(schedule.phases.size());
  const exchange::Topology topology = exchange::Topology::vantor();
  // One back end runs every segment, so the memory report read after the loop covers all of them.
  SegmentedBackEnd back_end(topology, schedule.tile_count);
  LoweredSchedule joined;
  // One program per tile, so each segment's steps can be appended to its tile's program in segment
  // order.
  joined.programs.resize(schedule.tile_count);
  std::size_t begin = 0;
  for (const std::size_t end : starts) {
    // The schedule is a by-value parameter, so taking segments and retiring phases never touch the
    // caller's schedule.
    auto segment = take_segment(schedule, PhaseRange{begin, end});
    if (!segment) return std::unexpected(segment.error());
    // Retiring comes after the segment is taken, so the next take_segment sees only what phases
    // from `end` on still read.
    retire_phases_before(schedule, end);
    auto lowered = back_end.run(*segment);
    if (!lowered) return std::unexpected(lowered.error());
    // Exchange phases are concatenated in segment order, which must match the order the whole
    // lowering emits.
    for (LoweredExchangePhase& phase : lowered->exchanges) joined.exchanges.push_back(phase);
    for (std::size_t tile = 0; tile < joined.programs.size(); ++tile) {
      // Tile ids are copied from each segment's programs, and the segment's steps follow those of
      // earlier segments.
      joined.programs[tile].tile = lowered->programs[tile].tile;
      auto& steps = joined.programs[tile].steps;
      steps.insert(steps.end(), lowered->programs[tile].steps.begin(),
                   lowered->programs[tile].steps.end());
    }
    begin = end;
  }
  joined.memory = back_end.memory_report();
  return joined;
}

// Runs the comparison for a full compiled encoder and for a single planned layer.
TEST(Segments, SegmentsLowerToWhatTheWholeScheduleLowersTo) {
  auto layer = plan_encoder_layer(layer_test::small_config(GemmDataType::f16()));
  ASSERT_TRUE(layer.has_value()) << debug_string(layer.error());
  for (const Schedule& schedule : {compiled_encoder(), layer->schedule}) {
    const auto whole = run_back_end(schedule, exchange::Topology::vantor());
    ASSERT_TRUE(whole.has_value()) << debug_string(whole.error());
    std::vector<std::size_t> exchange_phases;
    // Cuts start at phase 1, because a cut at 0 would give an empty first segment [0, 0).
    for (std::size_t p = 1; p < schedule.phases.size(); ++p) {
      if (schedule.phases[p].is_exchange()) exchange_phases.push_back(p);
    }
    // At least two exchange phases, so the all-cuts split differs from every single cut.
    ASSERT_GE(exchange_phases.size(), 2u);
    // One cut at each exchange phase, and a cut at all of them.
    std::vector<std::vector<std::size_t>> cuts;
    for (const std::size_t p : exchange_phases) cuts.push_back({p});
    // A single exchange phase as the cut gives two segments; cutting at all of them gives one
    // segment per exchange phase plus the leading one.
    cuts.push_back(exchange_phases);
    for (const auto& cut : cuts) {
      SCOPED_TRACE(testing::PrintToString(cut));
      const auto joined = lower_in_segments(schedule, cut);
      ASSERT_TRUE(joined.has_value()) << debug_string(joined.error());
      EXPECT_TRUE(joined->exchanges == whole->exchanges);
      EXPECT_TRUE(joined->programs == whole->programs);
      // The same traffic; a segment may count input storage that a later segment's transfer
      // fills as holding its input in its first phase, never less than the whole replay.
      ASSERT_EQ(joined->memory.tiles.size(), whole->memory.tiles.size());
      for (std::size_t tile = 0; tile < whole->memory.tiles.size(); ++tile) {
        const TileMemoryUse& part = joined->memory.tiles[tile];
        const TileMemoryUse& all = whole->memory.tiles[tile];
        EXPECT_EQ(part.bytes_read, all.bytes_read);
        EXPECT_EQ(part.bytes_written, all.bytes_written);
        // Only the peak may differ, and only upward, as the comment above allows.
        EXPECT_GE(part.peak_live_bytes, all.peak_live_bytes);
      }
    }
  }
}

// Of the allocations ended before phase 2, those lying wholly inside another's range (0 and 3) are
// dropped and the rest stay.
TEST(Segments, RetiringKeepsWhatLaterPhasesAndPlanningRead) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases = {Phase{Phase::Compute{OpId{0}, {}}}, Phase{Phase::Exchange{}},
                     Phase{Phase::Compute{OpId{1}, {}}}};
  using test::home;
  schedule.allocations = {
      home(0, 0, 0x1000, 0x100, 0, 1),  // ended, covered by tensor 1's range
      home(1, 0, 0x1000, 0x200, 0, 1),  // ended: keeps 0x1000..0x1200 taken
      home(2, 0, 0x1100, 0x200, 0, 1),  // ended: extends the stretch to 0x1300
      home(3, 0, 0x1180, 0x080, 0, 1),  // ended, covered
      home(4, 0, 0x2000, 0x100, 0, 3),  // live on
      home(5, 1, 0x3000, 0x100, 0, 1),  // ended, sole storage of tile 1
      home(9, 1, 0x4000, 0x000, 0, 1),  // ended, largest tensor number
  };
  retire_phases_before(schedule, 2);
  std::vector<std::size_t> tensors;
  for (const Allocation& allocation : schedule.allocations) {
    tensors.push_back(allocation.tensor.value);
  }
  EXPECT_EQ(tensors, (std::vector<std::size_t>{1, 2, 4, 5, 9}));
  // The phase list keeps all three entries and their kinds, so the phase indices held by
  // allocations still name the same phases.
  EXPECT_EQ(schedule.phases.size(), 3u);
  EXPECT_TRUE(schedule.phases[1].is_exchange());
  EXPECT_TRUE(schedule.phases[0].is_compute());
}

TEST(Segments, SegmentsStartWithAnExchangePhaseInsideTheSchedule) {
  Schedule schedule = compiled_encoder();
  // Walks from phase 1 to the first compute phase after phase 0.
  std::size_t compute = 1;
  while (!schedule.phases[compute].is_compute()) ++compute;
  // The copy lets the final check show that both rejected calls left the schedule unchanged.
  const Schedule before = schedule;
  EXPECT_EQ(take_segment(schedule, PhaseRange{compute, compute + 1}).error(),
            CompileError::graph("a segment must begin with an exchange phase, not compute phase " +
                                std::to_string(compute)));
  const std::size_t count = schedule.phases.size();
  // End one past the phase count; the message prints the half-open range as 0..count+1.
  EXPECT_EQ(take_segment(schedule, PhaseRange{0, count + 1}).error(),
            CompileError::graph("phases 0.." + std::to_string(count + 1) +
                                " do not lie within the schedule's " + std::to_string(count) +
                                " phases"));
  EXPECT_EQ(schedule, before);
}

}  // namespace

}  // namespace mirel
