/*
 * Checks that compiling an encoder model layer by layer, with each layer lowered and handed to a
 * sink, gives the same result as appending every layer to one schedule and lowering it once.
 * plan_whole builds that reference and stream collects what the sink receives; the first test
 * concatenates the streamed exchanges and per-tile steps in layer order and compares them with it.
 * The second test covers the errors: too few layers, a sink that refuses a layer, and resident
 * memory that runs out partway, each stopping the model after the layers already handed over.
 */
#include "mirel/model.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "layer_test_support.hpp"
#include "mirel/back_end.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/layer.hpp"
#include "support/print.hpp"

namespace mirel {

namespace {

using layer_test::small_config;

// The oracle: the layers appended to one schedule and taken to the card as a whole.
struct WholeModel {
  std::vector<AppendedEncoderLayer> layers;
  LoweredSchedule lowered;
};

// Plans layer 0, appends each further layer to the same schedule with the previous layer's output
// as its input, then lowers the whole schedule on the vantor topology; on failure it records the
// error and returns what it has so far.
WholeModel plan_whole(const EncoderLayerConfig& config, std::uint32_t layers) {
  WholeModel whole;
  auto first = plan_encoder_layer(config);
  EXPECT_TRUE(first.has_value()) << debug_string(first.error());
  if (!first) return whole;
  Schedule schedule = std::move(first->schedule);
  whole.layers.push_back(first->layer);
  for (std::uint32_t layer = 1; layer < layers; ++layer) {
    auto next = append_encoder_layer(schedule, whole.layers.back().output, config);
    EXPECT_TRUE(next.has_value()) << debug_string(next.error());
    if (!next) return whole;
    whole.layers.push_back(std::move(*next));
  }
  auto lowered = run_back_end(schedule, exchange::Topology::vantor());
  EXPECT_TRUE(lowered.has_value()) << debug_string(lowered.error());
  if (lowered) whole.lowered = std::move(*lowered);
  return whole;
}

struct StreamedModel {
  std::vector<ModelLayerResult> layers;
  ModelSummary summary;
};

// Compiles the model with a sink that keeps every layer and always accepts, then returns the
// layers with the summary, or the compile error.
Result<StreamedModel> stream(const EncoderModelConfig& config) {
  StreamedModel streamed;
  auto summary = compile_model(config, exchange::Topology::vantor(),
                               [&](ModelLayerResult&& layer) -> Result<void> {
                                 streamed.layers.push_back(std::move(layer));
                                 return {};
                               });
  if (!summary) return std::unexpected(summary.error());
  streamed.summary = std::move(*summary);
  return streamed;
}

TEST(EncoderModel, StreamedLayersEqualTheWholeScheduleLoweredAtOnce) {
  // Three data types, each compiled three layers deep both ways.
  const GemmDataType types[] = {GemmDataType::f16(), GemmDataType::f16_f8_weights(-3),
                                GemmDataType::f8_f143(-4, -7)};
  for (const GemmDataType& type : types) {
    SCOPED_TRACE(debug_string(type));
    const EncoderModelConfig config{small_config(type), 3};
    const WholeModel whole = plan_whole(config.layer, config.layers);
    const auto streamed = stream(config);
    ASSERT_TRUE(streamed.has_value()) << debug_string(streamed.error());
    ASSERT_EQ(streamed->layers.size(), 3u);

    std::vector<LoweredExchangePhase> exchanges;
    std::vector<LoweredTileProgram> programs(config.layer.tile_count);
    std::size_t next_phase = 0;
    for (std::uint32_t layer = 0; layer < 3; ++layer) {
      const ModelLayerResult& result = streamed->layers[layer];
      EXPECT_EQ(result.layer, layer);
      EXPECT_EQ(result.plan, whole.layers[layer]);
      // Each layer's phase range must start where the previous one ended, so the ranges cover the
      // whole schedule without gaps.
      EXPECT_EQ(result.lowered.phases.begin, next_phase);
      next_phase = result.lowered.phases.end;
      exchanges.insert(exchanges.end(), result.lowered.exchanges.begin(),
                       result.lowered.exchanges.end());
      ASSERT_EQ(result.lowered.programs.size(), programs.size());
      // Per-tile steps are appended in layer order to rebuild each tile's full program.
      for (std::size_t tile = 0; tile < programs.size(); ++tile) {
        programs[tile].tile = result.lowered.programs[tile].tile;
        const auto& steps = result.lowered.programs[tile].steps;
        programs[tile].steps.insert(programs[tile].steps.end(), steps.begin(), steps.end());
      }
    }
    EXPECT_EQ(streamed->summary.phases, next_phase);
    EXPECT_TRUE(exchanges == whole.lowered.exchanges);
    EXPECT_TRUE(programs == whole.lowered.programs);
    // The memory figures in the summary must match those of the whole lowering.
    EXPECT_EQ(streamed->summary.memory, whole.lowered.memory);
  }
}

TEST(EncoderModel, ErrorsNameTheLayerAndKeepWhatWasHandedOver) {
  EXPECT_EQ(stream(EncoderModelConfig{small_config(GemmDataType::f16()), 0}).error(),
            CompileError::graph("encoder model: layers must be at least 1"));

  // A sink that refuses the second layer stops the model with its error.
  std::vector<std::uint32_t> seen;
  const auto refused =
      compile_model(EncoderModelConfig{small_config(GemmDataType::f16()), 3},
                    exchange::Topology::vantor(), [&](ModelLayerResult&& layer) -> Result<void> {
                      seen.push_back(layer.layer);
                      // The sink's own error must come back from compile_model unchanged.
                      if (layer.layer == 1) return graph_error("disk full");
                      return {};
                    });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CompileError::graph("disk full"));
  // Layer 2 never reaches the sink once layer 1 is refused.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1}));

  // Resident storage for two layers' weights only: the third layer runs out and says so, after
  // the first two reached the sink.
  EncoderLayerConfig config = small_config(GemmDataType::f16());
  // A single resident arena of 0xA000 bytes, 40960, starting at 0xC0000.
  config.memory.resident = {MemoryArena::high(0xC0000, 0xC0000 + 0xA000)};
  seen.clear();
  const auto three = compile_model(EncoderModelConfig{config, 3}, exchange::Topology::vantor(),
                                   [&](ModelLayerResult&& layer) -> Result<void> {
                                     seen.push_back(layer.layer);
                                     return {};
                                   });
  ASSERT_FALSE(three.has_value());
  EXPECT_TRUE(three.error().is_memory());
  // The message puts the layer number counted from 1, then the step name, before the placement
  // error.
  EXPECT_TRUE(three.error().message().starts_with(
      "encoder model layer 3 of 3: encoder layer step \"v\": cannot place 8192-byte resident"))
      << three.error().message();
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1}));
}

}  // namespace

}  // namespace mirel
