#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "layer_test_support.hpp"
#include "mirel/layer.hpp"
#include "mirel/live_sram.hpp"
#include "support/builders.hpp"
#include "support/print.hpp"

namespace mirel {
namespace {

using test::alias;
using test::home;
using test::staging;

// The live bytes of one tile in one phase, allocation by allocation: the oracle.
std::uint64_t live_at(const Schedule& schedule, std::uint16_t tile, std::size_t phase) {
  std::uint64_t bytes = 0;
  for (const Allocation& allocation : schedule.allocations) {
    const bool live = allocation.live_from <= phase && phase < allocation.live_until;
    if (allocation.tile == tile && live && !allocation.kind.is_home_alias()) {
      bytes += allocation.size;
    }
  }
  return bytes;
}

TEST(LiveSram, CountsStorageOfItsOwnInItsLivePhases) {
  const Schedule schedule =
      test::schedule_of(3, 4,
                        {home(0, 0, 0xA0000, 100),           // resident: every phase
                         home(1, 0, 0xA1000, 20, 1, 3),      // phases 1 and 2
                         alias(2, 1, 0, 0xA1000, 20, 1, 3),  // a view of tensor 1: nothing more
                         staging(3, 0, 0x50000, 8, 2),       // phase 2
                         home(4, 1, 0xA0000, 0, 0, 4),       // empty: no bytes
                         home(5, 1, 0xA0000, 64, 3, 2),      // empty: inverted range
                         home(6, 2, 0xA0000, 16, 3, LIVE_FOREVER),  // from phase 3 on
                         home(7, 3, 0xA0000, 1000)});               // off the schedule's tiles
  const LiveSram live = live_sram(schedule);
  EXPECT_EQ(live.first_phase, 0u);
  EXPECT_EQ(live.phase_count, 4u);
  EXPECT_EQ(live.tile_count, 3u);
  // Phase-major rows of tiles 0, 1, 2.
  EXPECT_EQ(live.bytes, (std::vector<std::uint64_t>{100, 0, 0,  //
                                                    120, 0, 0,  //
                                                    128, 0, 0,  //
                                                    100, 0, 16}));
  EXPECT_TRUE(takes_own_sram(schedule.allocations[0]));
  EXPECT_TRUE(takes_own_sram(schedule.allocations[3]));
  EXPECT_FALSE(takes_own_sram(schedule.allocations[2]));
  EXPECT_FALSE(takes_own_sram(schedule.allocations[4]));
  EXPECT_FALSE(takes_own_sram(schedule.allocations[5]));

  // A range of phases, reading only allocation 1 before position 3 and everything from there.
  const std::vector<std::size_t> candidates = {1, 7};
  const LiveSram part = live_sram(schedule, 2, 4, candidates, 3);
  EXPECT_EQ(part.first_phase, 2u);
  EXPECT_EQ(part.phase_count, 2u);
  EXPECT_EQ(part.bytes, (std::vector<std::uint64_t>{28, 0, 0,  //
                                                    0, 0, 16}));
  EXPECT_EQ(part.at(3, 2), 16u);
  EXPECT_EQ(live_sram(schedule, 3, 3, {}, 0).bytes, std::vector<std::uint64_t>{});
}

// The largest live SRAM of a tile in the step's phases, and the first tile (in phase, then tile
// order) that reaches it.
EncoderLayerStep expected_peak(const EncoderLayerStep& step, const LiveSram& live) {
  EncoderLayerStep expected = step;
  expected.peak_sram_bytes = 0;
  expected.peak_tile = 0;
  for (std::size_t phase = step.phases.begin; phase < step.phases.end; ++phase) {
    for (std::uint16_t tile = 0; tile < live.tile_count; ++tile) {
      if (live.at(phase, tile) > expected.peak_sram_bytes) {
        expected.peak_sram_bytes = live.at(phase, tile);
        expected.peak_tile = tile;
      }
    }
  }
  return expected;
}

// The live SRAM of planned layers agrees with the oracle, and the layer summary's step peaks
// are read from it: for a planned layer, and for a layer appended to a schedule that holds one,
// where the summary reads only the storage it knows can be live. A step's figures describe the
// schedule as it was when its layer was appended: the next layer's resident weights are live
// from the first phase on, so in the final schedule the first layer's phases hold more.
TEST(LiveSram, MatchesTheOracleAndTheLayerSummary) {
  const EncoderLayerConfig config = layer_test::small_config(GemmDataType::f16());
  auto plan = plan_encoder_layer(config);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  const LiveSram first = live_sram(plan->schedule);
  auto second = append_encoder_layer(plan->schedule, plan->layer.output, config);
  ASSERT_TRUE(second.has_value()) << debug_string(second.error());
  const Schedule& schedule = plan->schedule;

  const LiveSram live = live_sram(schedule);
  ASSERT_EQ(live.phase_count, schedule.phases.size());
  for (std::size_t phase = 0; phase < live.phase_count; ++phase) {
    for (std::uint16_t tile = 0; tile < live.tile_count; ++tile) {
      ASSERT_EQ(live.at(phase, tile), live_at(schedule, tile, phase))
          << "tile " << tile << ", phase " << phase;
    }
  }
  for (const EncoderLayerStep& step : plan->layer.steps) {
    EXPECT_EQ(step, expected_peak(step, first));
    EXPECT_LT(step.peak_sram_bytes, expected_peak(step, live).peak_sram_bytes) << step.name;
  }
  for (const EncoderLayerStep& step : second->steps) EXPECT_EQ(step, expected_peak(step, live));
}

}  // namespace
}  // namespace mirel
