// The sequences an encoder layer plans run without gaps up to the largest that fits: where a
// step's automatic choice runs out of SRAM, the step tries its other choices.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "layer_test_support.hpp"
#include "mirel/gemm.hpp"
#include "mirel/layer.hpp"
#include "support/print.hpp"
#include "support/sound.hpp"

namespace mirel {
namespace {

// Why a layer fails, as a user compares it across sequences: the error's display text up to the
// step that failed ("SRAM allocation failed: encoder layer step \"attention\""). The rest names
// figures that grow with the sequence, and which of the step's limits ran out first.
std::string reason(const CompileError& error) {
  const std::string text = to_string(error);
  const std::size_t step = text.find("encoder layer step \"");
  if (step == std::string::npos) return text;
  const std::size_t end = text.find('"', step + 20);
  return end == std::string::npos ? text : text.substr(0, end + 1);
}

struct Scan {
  const char* name;
  EncoderLayerConfig config;
  std::uint16_t first;
  std::uint16_t last;
  std::uint16_t step;
};

EncoderLayerConfig with_tiles(std::uint16_t tiles, GemmDataType type) {
  EncoderLayerConfig config;
  config.tile_count = tiles;
  config.data_type = type;
  return config;
}

// Plans every sequence of the scan: each either plans a sound schedule or fails with the reason
// the next longer one fails with. The range straddles the limit: it starts with a sequence that
// plans and ends with one that does not.
void expect_no_gaps(const Scan& scan) {
  SCOPED_TRACE(scan.name);
  EncoderLayerConfig config = scan.config;
  std::vector<std::optional<std::string>> reasons;
  std::vector<std::uint16_t> sequences;
  for (std::uint32_t sequence = scan.first; sequence <= scan.last; sequence += scan.step) {
    SCOPED_TRACE(sequence);
    config.sequence = static_cast<std::uint16_t>(sequence);
    const auto plan = plan_encoder_layer(config);
    sequences.push_back(config.sequence);
    if (plan) {
      EXPECT_TRUE(test::is_sound(plan->schedule));
      reasons.emplace_back();
      continue;
    }
    EXPECT_TRUE(plan.error().is_memory()) << debug_string(plan.error());
    reasons.push_back(reason(plan.error()));
  }
  ASSERT_GE(reasons.size(), 2u);
  EXPECT_FALSE(reasons.front().has_value()) << "sequence " << sequences.front() << " fails";
  EXPECT_TRUE(reasons.back().has_value()) << "sequence " << sequences.back() << " plans";
  for (std::size_t index = 0; index + 1 < reasons.size(); ++index) {
    if (!reasons[index]) continue;
    EXPECT_EQ(reasons[index], reasons[index + 1])
        << "sequence " << sequences[index] << " fails with \"" << *reasons[index]
        << "\" but sequence " << sequences[index + 1] << " does not";
  }
}

// A small layer on 16 tiles, every sequence around its limit (1032), each data type.
TEST(EncoderLayerLimits, EverySequenceAroundTheLimitOfASmallLayer) {
  for (const auto& [name, type] : {std::pair{"f16", GemmDataType::f16()},
                                   std::pair{"f16-f8-weights", GemmDataType::f16_f8_weights(0)},
                                   std::pair{"f8-f143", GemmDataType::f8_f143(0, 0)}}) {
    expect_no_gaps(Scan{name, layer_test::small_config(type), 1024, 1040, 1});
  }
}

// The full-width layer on 184 tiles. Sequences 1344, 1360 and 1376 to 1400 failed while 1408
// planned: each task output lay among the attention's other storage and split the range its
// tile frees, and on the tiles the earlier steps left fragmented the gathered row shard found no
// range at all. The scan runs every eighth sequence from below those up to the limit (1419),
// then every sequence across it.
TEST(EncoderLayerLimits, EverySequenceAroundTheLimitOfAFullWidthLayer) {
  expect_no_gaps(Scan{"below", with_tiles(184, GemmDataType::f16()), 1344, 1424, 8});
  expect_no_gaps(Scan{"across", with_tiles(184, GemmDataType::f16()), 1414, 1424, 1});
}

// With 0x14000 bytes per tile, the small layer's ffn2 GEMM does not fit with its cheapest row
// block (38 rows) but does with another (50 rows).
TEST(EncoderLayerLimits, AGemmStepTriesItsOtherRowBlocksWhenTheCheapestDoesNotFit) {
  EncoderLayerConfig config = layer_test::small_config(GemmDataType::f16());
  config.sequence = 300;
  config.memory = MemoryPolicy::contiguous(0x88000, 0x9C000);
  // 129 rows of 64 FP16 columns fill one transfer: the layer's bound on a row block.
  EXPECT_EQ(
      gemm_row_blocks_by_cost_for_shape(300, 256, 64, 128, 64, 16, config.data_type, 129).front(),
      38);
  const auto plan = plan_encoder_layer(config);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  EXPECT_TRUE(test::is_sound(plan->schedule));
}

}  // namespace
}  // namespace mirel
