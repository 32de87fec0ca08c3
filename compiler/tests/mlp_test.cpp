/*
 * Tests the blocked MLP planner, which chains blocked GEMM layers with a GeLU after each, against
 * the plain GEMM planner and against its own invariants. A helper builds configurations with a
 * fixed data base of 0xA0000, and planned checks properties every plan must have before a test
 * inspects it. The tests cover accumulator lifetimes and forwarding between layers, resident
 * weights stacked layer on layer, the exact GeLU command of a one-layer stack, the size limit of
 * one exchange transfer, every rejection message, and repeatable planning across data types,
 * widths and depths.
 */
#include "mirel/mlp/mlp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gemm_test_support.hpp"
#include "mirel/gemm.hpp"

namespace mirel::mlp {
namespace {

// Arguments follow the order of the config's fields except that layers comes first; data_base is
// always 0xA0000.
BlockedMlpConfig mlp_config(std::uint16_t layers, std::uint16_t batch, std::uint16_t width,
                            std::uint16_t block, std::uint16_t inner_block, std::uint16_t row_block,
                            std::uint16_t tiles, GemmDataType type = GemmDataType::f32(),
                            std::uint32_t data_limit = 0xE8000) {
  return BlockedMlpConfig{.batch = batch,
                          .width = width,
                          .layers = layers,
                          .block_dimension = block,
                          .inner_block_dimension = inner_block,
                          .row_block_dimension = row_block,
                          .tile_count = tiles,
                          .data_base = 0xA0000,
                          .data_limit = data_limit,
                          .data_type = type};
}

// Plans the configuration, checks properties every plan must have and returns the plan; on failure
// it records the error and returns an empty plan, so the caller's checks fail instead of crashing.
BlockedMlpPlan planned(const BlockedMlpConfig& config) {
  auto plan = plan_blocked_mlp(config);
  EXPECT_TRUE(plan.has_value()) << debug_string(plan.error());
  if (!plan) return {};
  EXPECT_TRUE(test::is_sound(plan->schedule));
  EXPECT_EQ(plan->schedule.tile_count, config.tile_count);
  // The planner leaves layouts and peak SRAM figures empty.
  EXPECT_TRUE(plan->schedule.layouts.empty());
  EXPECT_TRUE(plan->schedule.peak_sram.empty());
  for (std::size_t p = 0; p < plan->schedule.phases.size(); ++p) {
    // Each compute phase's op id must equal its phase index.
    if (const auto* compute = plan->schedule.phases[p].compute()) {
      EXPECT_EQ(compute->op.value, p);
    }
  }
  return std::move(*plan);
}

// Collects the compute phases whose first command is a GeLU, recognised by the operation prefix
// "gelu_".
std::vector<const Phase::Compute*> gelu_phases(const Schedule& schedule) {
  std::vector<const Phase::Compute*> phases;
  for (const Phase& phase : schedule.phases) {
    const auto* compute = phase.compute();
    if (compute != nullptr && !compute->commands.empty() &&
        compute->commands.front().specialization.operation.starts_with("gelu_")) {
      phases.push_back(compute);
    }
  }
  return phases;
}

TEST(BlockedMlp, TwoLayersKeepTheSecondLayersScratchApartFromTheFirst) {
  // Both layers compute their one block on tile 0 with the accumulator at 0x80000; the second
  // layer's transient storage must start after the first layer's ends.
  const auto config = mlp_config(2, 64, 64, 64, 64, 64, 4);
  // Batch, width and block are all 64, so each layer has a single output block.
  const BlockedMlpPlan plan = planned(config);
  std::vector<const Allocation*> accumulators;
  for (const Allocation& allocation : plan.schedule.allocations) {
    // The accumulator is found by its address on tile 0; empty allocations are skipped so only
    // real storage counts.
    if (allocation.tile == 0 && allocation.address == MIREL21_INTERLEAVED_MEMORY_BASE &&
        !allocation.is_empty()) {
      accumulators.push_back(&allocation);
    }
  }
  ASSERT_EQ(accumulators.size(), 2u);
  // Layer 0: two phases, then its GeLU (exchange 2, compute 3) reads the accumulator.
  EXPECT_EQ(accumulators[0]->live_from, 0u);
  EXPECT_EQ(accumulators[0]->live_until, 4u);
  EXPECT_EQ(accumulators[1]->live_from, 4u);
  // Resident data of both layers stays resident from phase 0.
  for (const auto& weights : plan.weights) {
    for (const BlockPlacement& block : weights) {
      for (const Allocation& allocation : plan.schedule.allocations) {
        if (allocation.tensor != block.tensor) continue;
        EXPECT_EQ(allocation.live_from, 0u);
        EXPECT_EQ(allocation.live_until, LIVE_FOREVER);
      }
    }
  }
  // The first transition needs no transfer: the accumulator already sits on the consumer.
  ASSERT_GE(plan.schedule.phases.size(), 4u);
  ASSERT_TRUE(plan.schedule.phases[2].is_exchange());
  EXPECT_TRUE(plan.schedule.phases[2].exchange()->transfers.empty());
  EXPECT_EQ(plan.schedule.phases[3].compute()->commands.front().specialization.operation,
            "gelu_c16_to_a8");
}

TEST(BlockedMlp, OneLayerIsTheCompleteGemmFollowedByOneGelu) {
  const auto config = mlp_config(1, 96, 128, 64, 64, 48, 4, GemmDataType::f16());
  const BlockedMlpPlan plan = planned(config);
  // The GEMM planned directly from equivalent dimensions is the reference for every phase but the
  // last two.
  const auto gemm = plan_blocked_gemm(gemm_test::gemm_config(96, 128, 128, 64, 64, 48, 4));
  ASSERT_TRUE(gemm.has_value());
  const auto& phases = plan.schedule.phases;
  ASSERT_EQ(phases.size(), gemm->schedule.phases.size() + 2);
  // Non-compute phases must match whole; compute phases match command by command in
  // specialization, while the metadata gains the layer number and a prefixed label.
  for (std::size_t p = 0; p < gemm->schedule.phases.size(); ++p) {
    const auto* expected = gemm->schedule.phases[p].compute();
    if (expected == nullptr) {
      EXPECT_EQ(phases[p], gemm->schedule.phases[p]);
      continue;
    }
    const auto& commands = phases[p].compute()->commands;
    ASSERT_EQ(commands.size(), expected->commands.size());
    for (std::size_t c = 0; c < commands.size(); ++c) {
      EXPECT_EQ(commands[c].specialization, expected->commands[c].specialization);
      EXPECT_EQ(commands[c].metadata.at("layer"), "0");
      EXPECT_EQ(commands[c].metadata.at("label"),
                "MLP layer 0: " + expected->commands[c].metadata.at("label"));
    }
  }
  // Input and the single layer's weights are the GEMM's left and right placements unchanged.
  EXPECT_EQ(plan.input, gemm->left);
  EXPECT_EQ(plan.weights, std::vector<std::vector<BlockPlacement>>{gemm->right});

  // The GeLU moves every output block from its home to the tile that computed it.
  const auto* exchange = phases[phases.size() - 2].exchange();
  ASSERT_NE(exchange, nullptr);
  EXPECT_EQ(exchange->transfers.size(), gemm->output.size());
  const auto& gelu = phases.back().compute()->commands;
  ASSERT_EQ(gelu.size(), plan.output.size());
  // The first GeLU command covers one output block of 48 rows by 64 columns, the config's row
  // block and block dimensions.
  const KernelCommand& first = gelu.front();
  EXPECT_EQ(first.specialization.operation, "gelu_f16_c16_to_a16");
  EXPECT_EQ(first.specialization.shape, (std::vector<std::size_t>{48, 64}));
  EXPECT_EQ(first.specialization.worker_count, 6);
  EXPECT_EQ(first.specialization.role, "layer-0");
  EXPECT_EQ(first.specialization.alignment, 8u);
  EXPECT_EQ(first.arguments, (std::vector<std::uint32_t>{48, 8, 0}));
  // Both inputs name the tensor of the first GEMM output block.
  EXPECT_EQ(first.inputs, (std::vector<TensorId>{gemm->output[0].tensor, gemm->output[0].tensor}));
  EXPECT_EQ(first.output, plan.output[0].tensor);
  const std::map<std::string, std::string> metadata = {{"columns", "64"},
                                                       {"label", "MLP layer 0 GeLU"},
                                                       {"layer", "0"},
                                                       {"output_block_column", "0"},
                                                       {"output_block_row", "0"},
                                                       {"rows", "48"}};
  EXPECT_EQ(first.metadata.size(), metadata.size());
  for (const auto& [key, value] : metadata) EXPECT_EQ(first.metadata.at(key), value) << key;
  // Batch 96 in 48-row blocks and width 128 in 64-column blocks give four output blocks over the
  // four tiles in order, so block i lands on tile i % 4 at the GEMM output's position.
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    EXPECT_EQ(plan.output[i].tile, i % 4);
    EXPECT_EQ(plan.output[i].row_start, gemm->output[i].row_start);
    EXPECT_EQ(plan.output[i].column_start, gemm->output[i].column_start);
  }
}

TEST(BlockedMlp, DeeperStacksMoveBlocksBetweenLayersAndStackTheirData) {
  // Three FP32 layers of width 256 on 16 tiles: several output blocks per layer, so blocks have to
  // move between layers.
  const auto config = mlp_config(3, 128, 256, 64, 64, 64, 16);
  const BlockedMlpPlan plan = planned(config);
  ASSERT_EQ(plan.weights.size(), 3u);
  EXPECT_EQ(gelu_phases(plan.schedule).size(), 3u);
  // Each layer's weights lie above the previous layer's.
  for (std::size_t k = 1; k < plan.weights.size(); ++k) {
    std::uint32_t previous_top = 0;
    std::uint32_t lowest = UINT32_MAX;
    for (const BlockPlacement& b : plan.weights[k - 1]) {
      // A block's top is its address plus rows × columns × 4, the FP32 element size; for example a
      // 64 × 64 block at A ends at A + 16384.
      previous_top = std::max(previous_top, b.address + std::uint32_t{b.rows} * b.columns * 4u);
    }
    for (const BlockPlacement& b : plan.weights[k]) lowest = std::min(lowest, b.address);
    EXPECT_GE(lowest, previous_top);
  }
  std::size_t moved = 0;
  for (const Phase& phase : plan.schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        // No transfer may exceed the 16592-byte limit of one exchange transfer.
        EXPECT_LE(transfer.bytes, 16592u);
        moved += 1;
      }
    }
  }
  EXPECT_GT(moved, 0u);
  // Planning the same configuration twice must give an equal plan.
  EXPECT_EQ(plan, planned(config));
}

TEST(BlockedMlp, RejectsEveryUnplannableConfigurationWithItsMessage) {
  struct Row {
    std::string name;
    BlockedMlpConfig config;
    CompileError error;
  };
  // Each row trips one distinct check; for example 128 × 128 in 64-blocks makes four output
  // blocks, more than the 2 tiles can hold in one wave for accumulator forwarding.
  const std::vector<Row> rows = {
      {"no layers", mlp_config(0, 64, 64, 64, 64, 64, 4),
       CompileError::graph("blocked MLP requires at least one layer")},
      // A 128 x 64 FP32 block is 32768 bytes, beyond one 16592-byte exchange transfer.
      {"moved block beyond one transfer", mlp_config(1, 128, 64, 64, 8, 128, 2),
       CompileError::graph(
           "MLP activation blocks of 32768 bytes exceed one exchange transfer of 16592 bytes")},
      {"more output blocks than tiles", mlp_config(2, 128, 128, 64, 64, 64, 2),
       CompileError::graph("MLP accumulator forwarding requires a single-wave GEMM")},
      {"inner blocks narrower than output blocks",
       mlp_config(2, 64, 192, 32, 64, 64, 8, GemmDataType::f16()),
       CompileError::graph("MLP activation block counts differ between layers")},
      {"final outputs beyond the data range",
       mlp_config(1, 64, 64, 64, 64, 64, 2, GemmDataType::f32(), 0xA8000),
       CompileError::memory("MLP resident data exhausts tile 0: 0xac000 exceeds 0xa8000")},
      {"GEMM errors pass through", mlp_config(1, 64, 64, 64, 24, 64, 4, GemmDataType::f16()),
       CompileError::graph(
           "blocked GEMM requires a supported column block and inner blocks divisible by 16")},
  };
  for (const Row& row : rows) {
    const auto result = plan_blocked_mlp(row.config);
    ASSERT_FALSE(result.has_value()) << row.name;
    // Exact equality of the error fixes both its kind and its text.
    EXPECT_EQ(result.error(), row.error) << row.name << ": " << debug_string(result.error());
  }
}

// Every data type forwards its accumulators at every depth, whether the last inner batch holds
// one inner block or several and whether weight expansions precede the GEMMs.
TEST(BlockedMlp, EveryDataTypePlansAtEveryWidthAndDepth) {
  // Pairs each data type with a readable name for the scoped trace.
  struct Type {
    std::string name;
    GemmDataType type;
  };
  const std::vector<Type> types = {{"F32", GemmDataType::f32()},
                                   {"F16", GemmDataType::f16()},
                                   {"F16F8Weights", GemmDataType::f16_f8_weights(-3)},
                                   {"F8F143", GemmDataType::f8_f143(-6, -9)}};
  // Nine shapes per type, widths 64, 128 and 256 by depths 1 to 3, each with batch 128, 64-wide
  // blocks and 16 tiles.
  for (const Type& type : types) {
    for (const std::uint16_t width : {std::uint16_t{64}, std::uint16_t{128}, std::uint16_t{256}}) {
      for (const std::uint16_t layers : {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{3}}) {
        SCOPED_TRACE(type.name + " width " + std::to_string(width) + " layers " +
                     std::to_string(layers));
        const auto config = mlp_config(layers, 128, width, 64, 64, 64, 16, type.type);
        const BlockedMlpPlan plan = planned(config);
        ASSERT_EQ(plan.weights.size(), layers);
        // Every layer maps width to width, so the last output has as many blocks as the input.
        ASSERT_EQ(plan.output.size(), plan.input.size());
        const auto gelus = gelu_phases(plan.schedule);
        EXPECT_EQ(gelus.size(), layers);
        // Only the last layer copies its output home; every earlier GeLU reads the accumulator
        // that the GEMM of its block's last inner block wrote.
        std::size_t copy_phases = 0;
        // Maps each GEMM output tensor to the inner_block metadata of the last GEMM command that
        // wrote it, since later commands overwrite earlier entries in phase order.
        std::map<TensorId, std::string> final_inner_block;
        for (const Phase& phase : plan.schedule.phases) {
          const auto* compute = phase.compute();
          if (compute == nullptr || compute->commands.empty()) continue;
          // A copy phase is recognised by its first command alone.
          copy_phases += compute->commands.front().specialization.operation == "copy_u64" ? 1u : 0u;
          for (const KernelCommand& command : compute->commands) {
            if (command.specialization.role == "blocked-gemm") {
              final_inner_block[command.output] = command.metadata.at("inner_block");
            }
          }
        }
        EXPECT_EQ(copy_phases, 1u);
        for (std::size_t k = 0; k + 1 < gelus.size(); ++k) {
          for (const KernelCommand& gelu : gelus[k]->commands) {
            const auto found = final_inner_block.find(gelu.inputs.front());
            ASSERT_NE(found, final_inner_block.end()) << "layer " << k;
            // Inner blocks are numbered from 0, so the last of width / 64 blocks is width / 64 −
            // 1; at width 256 that is "3".
            EXPECT_EQ(found->second, std::to_string(width / 64 - 1)) << "layer " << k;
          }
        }
      }
    }
  }
}

TEST(BlockedMlp, DeepStacksPlanWhereverTheDataRangeHoldsThem) {
  struct Row {
    std::string name;
    BlockedMlpConfig config;
  };
  // One row places its data from 0 up to 0x50000 across 32 tiles instead of at the helper's
  // 0xA0000 base.
  const std::vector<Row> rows = {
      {"two F16 layers of width 128", mlp_config(2, 128, 128, 64, 64, 64, 16, GemmDataType::f16())},
      {"three F16 layers of width 256 low in memory",
       BlockedMlpConfig{.batch = 128,
                        .width = 256,
                        .layers = 3,
                        .block_dimension = 64,
                        .inner_block_dimension = 64,
                        .row_block_dimension = 64,
                        .tile_count = 32,
                        .data_base = 0,
                        .data_limit = 0x50000,
                        .data_type = GemmDataType::f16()}},
      {"eight FP8 layers", mlp_config(8, 128, 256, 64, 64, 64, 16, GemmDataType::f8_f143(-6, -9))},
      {"six F16F8Weights layers of 48-row blocks",
       mlp_config(6, 96, 256, 64, 64, 48, 8, GemmDataType::f16_f8_weights(2))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const BlockedMlpPlan plan = planned(row.config);
    // Every layer must contribute exactly one GeLU phase, and replanning must be repeatable.
    EXPECT_EQ(gelu_phases(plan.schedule).size(), row.config.layers);
    EXPECT_EQ(plan, planned(row.config));
  }
}

TEST(BlockedMlp, TheLargestBlockThatFitsOneTransferIsAccepted) {
  // 64 FP32 rows of 64 columns: 16384 bytes.
  const BlockedMlpPlan plan = planned(mlp_config(2, 128, 64, 64, 64, 64, 2));
  // Batch 128 and width 64 in 64-blocks give two output blocks, one for each tile.
  EXPECT_EQ(plan.output.size(), 2u);
}

}  // namespace
}  // namespace mirel::mlp
