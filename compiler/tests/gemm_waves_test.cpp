/*
 * Checks the wave schedule of the blocked GEMM planner. A fixture plans a 320-row FP8-weight
 * problem on four tiles and pins down every transfer, allocation and kernel command of its two
 * waves. The other tests plan further shapes and types and check properties: kernel names and
 * arguments per data type, batching of inner blocks, where expanded weights live, chunked
 * evacuation, empty exchanges, and what dropping profile metadata changes. In the plans checked, a
 * wave takes four phases (operand exchange, compute, evacuation exchange, copy), with exchanges at
 * even indices.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gemm_test_support.hpp"
#include "mirel/gemm.hpp"
#include "mirel/tile_memory.hpp"
#include "support/builders.hpp"
#include "support/print.hpp"

namespace mirel {
namespace {

using gemm_test::expect_well_formed;
using gemm_test::gemm_config;
using test::alias;
using test::home;
using test::staging;

// A chunk of a finished accumulator, viewed in place for the evacuation phase only.
Allocation chunk_view(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                      std::uint32_t size, std::size_t phase, std::size_t accumulator) {
  // First and last phase are the same, so the view lives only during that evacuation exchange,
  // aliasing the accumulator tensor's memory at the given address.
  return test::alias(tensor, accumulator, tile, address, size, phase, phase);
}

// Exchanges sit at even phase indices and compute phases at odd ones; pass odd indices here and
// even ones to transfers, since at() only guards the range.
const std::vector<KernelCommand>& commands(const BlockedGemmPlan& plan, std::size_t phase) {
  return plan.schedule.phases.at(phase).compute()->commands;
}
const std::vector<Transfer>& transfers(const BlockedGemmPlan& plan, std::size_t phase) {
  return plan.schedule.phases.at(phase).exchange()->transfers;
}

// F16F8Weights (scale -7), 320 x 64 x 64, all blocks 64, 4 tiles: two waves (blocks 0 to 3, then
// block 4) of one inner batch each. Placement is worked out in the planner tests; tensors 11 to
// 15 are accumulators, 16 to 20 expanded weights, 21 + 2 i the evacuation chunk of block i.
class FourTileFp8WeightPlan : public ::testing::Test {
 protected:
  // The ASSERT stops the test before its body if planning fails; the plan is then moved out of the
  // result.
  void SetUp() override {
    auto planned = plan_blocked_gemm(config);
    ASSERT_TRUE(planned.has_value()) << debug_string(planned.error());
    plan = std::move(*planned);
  }
  // Tests may change this config and replan; the fixture's plan stays the one built in SetUp with
  // scale -7.
  BlockedGemmConfig config =
      gemm_config(320, 64, 64, 64, 64, 64, 4, GemmDataType::f16_f8_weights(-7));
  BlockedGemmPlan plan;
};

TEST_F(FourTileFp8WeightPlan, EmitsTheWavePhasesAndAllocations) {
  // Two waves of four phases each.
  ASSERT_EQ(plan.schedule.phases.size(), 8u);
  // The weights live on tile 1; every other wave tile receives them into operand slot 0.
  EXPECT_EQ(transfers(plan, 0), (std::vector<Transfer>{{1, 0, TensorId{5}, 4096, {}},
                                                       {1, 2, TensorId{5}, 4096, {}},
                                                       {1, 3, TensorId{5}, 4096, {}}}));
  // Each finished 8192-byte block (64 x 64 FP16) moves from computing tile i to tile (i + 1) % 4
  // as evacuation chunk 21 + 2i.
  EXPECT_EQ(transfers(plan, 2), (std::vector<Transfer>{{0, 1, TensorId{21}, 8192, {}},
                                                       {1, 2, TensorId{23}, 8192, {}},
                                                       {2, 3, TensorId{25}, 8192, {}},
                                                       {3, 0, TensorId{27}, 8192, {}}}));
  // Wave 1 computes only block 4 on tile 0, so only tile 0 needs the weights and only chunk 29 =
  // 21 + 2 x 4 moves.
  EXPECT_EQ(transfers(plan, 4), (std::vector<Transfer>{{1, 0, TensorId{5}, 4096, {}}}));
  EXPECT_EQ(transfers(plan, 6), (std::vector<Transfer>{{0, 1, TensorId{29}, 8192, {}}}));

  // Wave 1 reuses wave 0's addresses: the wave 0 accumulators end at phase 3, so block 4's
  // accumulator takes 0x80000 again from phase 4. Tile 1 receives two blocks, at 0xA3000 and
  // 0xA5000.
  const std::vector<Allocation> expected = {
      // Wave 0: accumulators, staged weights behind the 8 KiB left slot, expanded weights.
      home(11, 0, 0x80000, 8192, 0, 3),
      home(12, 1, 0x80000, 8192, 0, 3),
      home(13, 2, 0x80000, 8192, 0, 3),
      home(14, 3, 0x80000, 8192, 0, 3),
      staging(5, 0, 0x52000, 4096, 0),
      staging(5, 2, 0x52000, 4096, 0),
      staging(5, 3, 0x52000, 4096, 0),
      home(16, 0, 0x82000, 8192, 1, 1),
      home(17, 1, 0x82000, 8192, 1, 1),
      home(18, 2, 0x82000, 8192, 1, 1),
      home(19, 3, 0x82000, 8192, 1, 1),
      // Evacuation: chunk view in interleaved memory, staged copy, alias of the output home.
      chunk_view(21, 0, 0x80000, 8192, 2, 11),
      staging(21, 1, 0x50000, 8192, 2),
      alias(21, 6, 1, 0xA3000, 8192, 3, 3 + 1),
      chunk_view(23, 1, 0x80000, 8192, 2, 12),
      staging(23, 2, 0x50000, 8192, 2),
      alias(23, 7, 2, 0xA2000, 8192, 3, 3 + 1),
      chunk_view(25, 2, 0x80000, 8192, 2, 13),
      staging(25, 3, 0x50000, 8192, 2),
      alias(25, 8, 3, 0xA2000, 8192, 3, 3 + 1),
      chunk_view(27, 3, 0x80000, 8192, 2, 14),
      staging(27, 0, 0x50000, 8192, 2),
      alias(27, 9, 0, 0xA4000, 8192, 3, 3 + 1),
      // Wave 1.
      home(15, 0, 0x80000, 8192, 4, 7),
      staging(5, 0, 0x52000, 4096, 4),
      home(20, 0, 0x82000, 8192, 5, 5),
      chunk_view(29, 0, 0x80000, 8192, 6, 15),
      staging(29, 1, 0x50000, 8192, 6),
      alias(29, 10, 1, 0xA5000, 8192, 7, 7 + 1),
  };
  const auto& allocations = plan.schedule.allocations;
  // The first 11 allocations are not compared; the size check keeps the offset comparison below in
  // range.
  ASSERT_EQ(allocations.size(), 11 + expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), allocations.begin() + 11));
  expect_well_formed(plan, config);
}

TEST_F(FourTileFp8WeightPlan, EmitsExpansionGemmAndCopyCommands) {
  // Eight commands: an expansion and a GEMM for each of the four wave tiles.
  const auto& compute = commands(plan, 1);
  ASSERT_EQ(compute.size(), 8u);
  // Expansion arguments are 4096 weight bytes (64 x 64 FP8) and 249, the low byte of scale -7 (256
  // - 7); it reads tensor 5 twice and writes expanded tensor 16.
  EXPECT_EQ(compute[0],
            (KernelCommand{0,
                           TensorId{16},
                           {TensorId{5}, TensorId{5}},
                           {4096, 249},
                           {"expand_f8_f143_to_f16", {64, 64}, 6, "weight-expansion", 4},
                           {{"bytes", "8192"},
                            {"inner_block", "0"},
                            {"label", "expand FP8 weights to FP16"},
                            {"wave", "0"}}}));
  // Inner block 0 uses an init kernel, reads left block 0 and the expanded weights, and takes no
  // arguments.
  EXPECT_EQ(compute[1],
            (KernelCommand{0,
                           TensorId{11},
                           {TensorId{0}, TensorId{16}},
                           {},
                           {"gemm_f16_f8w_init_small_rows", {64, 64, 64}, 6, "blocked-gemm", 32},
                           {{"block_dimension", "64"},
                            {"inner_block", "0"},
                            {"inner_block_dimension", "64"},
                            {"label", "GEMM block (0, 0) inner block 0"},
                            {"output_block_column", "0"},
                            {"output_block_row", "0"},
                            {"output_bytes", "8192"},
                            {"row_start", "0"},
                            {"rows", "64"},
                            {"wave", "0"}}}));
  // (expansion, GEMM) pairs, one per wave tile, in wave order.
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_EQ(compute[2 * j].tile, j);
    EXPECT_EQ(compute[2 * j + 1].tile, j);
    // Tile j reads left block j and its own expanded weights 16 + j.
    EXPECT_EQ(compute[2 * j + 1].inputs, (std::vector<TensorId>{TensorId{j}, TensorId{16 + j}}));
  }

  const auto& copies = commands(plan, 3);
  ASSERT_EQ(copies.size(), 4u);
  // The copy runs on receiving tile 1, reading and writing chunk 21; arguments are 8192 / 8 = 1024
  // units, 1024 / 6 = 170 and 1024 % 6 = 4.
  EXPECT_EQ(copies[0], (KernelCommand{1,
                                      TensorId{21},
                                      {TensorId{21}, TensorId{21}},
                                      {1024, 170, 4},
                                      {"copy_u64", {1024}, 6, "output-wave-0-rows-0..64", 8},
                                      {{"bytes", "8192"},
                                       {"label", "store GEMM block (0, 0) rows 0..64"},
                                       {"output_block_column", "0"},
                                       {"output_block_row", "0"},
                                       {"row_start", "0"},
                                       {"rows", "64"},
                                       {"wave", "0"}}}));
  // Block 3's chunk 27 lands on tile 0, wrapping past the last tile.
  EXPECT_EQ(copies[3].tile, 0);
  EXPECT_EQ(copies[3].output, TensorId{27});
  const auto& last_copies = commands(plan, 7);
  ASSERT_EQ(last_copies.size(), 1u);
  EXPECT_EQ(last_copies[0].specialization.role, "output-wave-1-rows-0..64");
  // Block 4 starts at row 4 x 64 = 256.
  EXPECT_EQ(last_copies[0].metadata.at("row_start"), "256");
  EXPECT_EQ(commands(plan, 5)[1].metadata.at("label"), "GEMM block (4, 0) inner block 0");
}

TEST_F(FourTileFp8WeightPlan, ExpansionsCarryTheScaleBitPattern) {
  // Each word is the scale's two's-complement low byte: -7 gives 249, -1 gives 255, -128 gives
  // 128, non-negative values stay as they are.
  for (const auto& [scale, word] : std::vector<std::pair<std::int8_t, std::uint32_t>>{
           {-7, 249}, {0, 0}, {5, 5}, {-128, 128}, {-1, 255}}) {
    // Only the config changes; the replan is checked on its own and the fixture's plan is
    // untouched.
    config.data_type = GemmDataType::f16_f8_weights(scale);
    const auto scaled = plan_blocked_gemm(config);
    ASSERT_TRUE(scaled.has_value());
    expect_well_formed(*scaled, config);
    std::size_t expansions = 0;
    for (const Phase& phase : scaled->schedule.phases) {
      if (!phase.is_compute()) continue;
      for (const KernelCommand& command : phase.compute()->commands) {
        if (command.specialization.operation != "expand_f8_f143_to_f16") continue;
        ++expansions;
        EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{4096, word}));
      }
    }
    // Five expansions, one per output block across both waves.
    EXPECT_EQ(expansions, 5u);
  }
}

TEST(BlockedGemmWaves, F32SquareProblemPhaseAndCommandShape) {
  const auto config = gemm_config(128, 128, 128, 64, 32, 64, 1472, GemmDataType::f32());
  const auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  expect_well_formed(*plan, config);
  const auto& phases = plan->schedule.phases;
  ASSERT_GE(phases.size(), 2u);
  // The plan must end with an exchange followed by a compute phase.
  EXPECT_TRUE(phases[phases.size() - 2].is_exchange());
  EXPECT_TRUE(phases.back().is_compute());
  for (const Phase& phase : phases) {
    if (!phase.is_compute()) continue;
    for (const KernelCommand& command : phase.compute()->commands) {
      // Copies also list two inputs, both the chunk they rewrite, as the fixture shows.
      EXPECT_EQ(command.inputs.size(), 2u);
      for (const char* key : {"label", "wave", "output_block_row", "output_block_column"}) {
        EXPECT_TRUE(command.metadata.contains(key)) << key;
      }
      const SpecializationKey& key = command.specialization;
      if (key.operation == "copy_u64") {
        ASSERT_EQ(key.shape.size(), 1u);
        const auto units = static_cast<std::uint32_t>(key.shape[0]);
        // Copy arguments are the unit count, then its quotient and remainder by 6, e.g. 1024 gives
        // 170 and 4.
        EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{units, units / 6, units % 6}));
      } else {
        EXPECT_TRUE(key.operation.starts_with("gemm_f32_")) << key.operation;
        // F32 GEMMs carry no arguments.
        EXPECT_TRUE(command.arguments.empty());
      }
    }
  }
}

TEST(BlockedGemmWaves, NativeFp8CommandsCarryTheSixBitProductScale) {
  // The word is the sum of input and weight scales modulo 64: -6 + -9 = -15 gives 64 - 15 = 49,
  // -16 + -16 = -32 gives 32, and 16 + 15 = 31 stays.
  for (const auto& [input, weight, word] :
       std::vector<std::tuple<std::int8_t, std::int8_t, std::uint32_t>>{
           {-6, -9, 49}, {0, -1, 63}, {2, 3, 5}, {-16, -16, 32}, {16, 15, 31}}) {
    const auto config =
        gemm_config(128, 128, 128, 64, 64, 64, 1472, GemmDataType::f8_f143(input, weight));
    const auto plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
    expect_well_formed(*plan, config);
    for (const Phase& phase : plan->schedule.phases) {
      if (!phase.is_compute()) continue;
      for (const KernelCommand& command : phase.compute()->commands) {
        if (command.specialization.operation == "copy_u64") continue;
        EXPECT_TRUE(command.specialization.operation.starts_with("gemm_f8_"));
        // Every native FP8 GEMM carries only that word; copies are skipped.
        EXPECT_EQ(command.arguments, std::vector<std::uint32_t>{word});
      }
    }
  }
}

TEST(BlockedGemmWaves, RectangularF16BlocksUseTheirShape) {
  // 96 / 24 = 4 row blocks times 128 / 32 = 4 column blocks make 16 outputs, each needing 128 / 64
  // = 2 inner blocks, hence 32 GEMMs.
  const auto config = gemm_config(96, 128, 128, 32, 64, 24, 1472);
  const auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  expect_well_formed(*plan, config);
  EXPECT_EQ(plan->output.size(), 16u);
  for (const BlockPlacement& out : plan->output) {
    EXPECT_EQ(out.rows, 24);
    EXPECT_EQ(out.columns, 32);
  }
  std::size_t gemms = 0;
  for (const Phase& phase : plan->schedule.phases) {
    if (!phase.is_compute()) continue;
    for (const KernelCommand& command : phase.compute()->commands) {
      if (command.specialization.operation.starts_with("gemm_f16_")) {
        ++gemms;
        // The GEMM shape is row-block rows, inner block, then block columns.
        EXPECT_EQ(command.specialization.shape, (std::vector<std::size_t>{24, 64, 32}));
      } else {
        EXPECT_EQ(command.specialization.operation, "copy_u64");
      }
    }
  }
  EXPECT_EQ(gemms, 16u * 2);
}

TEST(BlockedGemmWaves, KernelNamesFollowInnerBlockAndRowCount) {
  // 100 rows in shards of 34, 33, 33: the first is a large-rows block.
  const auto config = gemm_config(100, 128, 32, 32, 64, 34, 8);
  const auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  expect_well_formed(*plan, config);
  // One column block (32 / 32) means each (output block row, inner block) key is written once.
  std::map<std::pair<std::size_t, std::size_t>, std::string> operations;  // (output, inner block)
  for (const Phase& phase : plan->schedule.phases) {
    if (!phase.is_compute()) continue;
    for (const KernelCommand& command : phase.compute()->commands) {
      if (command.specialization.operation == "copy_u64") continue;
      operations[{std::stoul(std::string(command.metadata.at("output_block_row"))),
                  std::stoul(std::string(command.metadata.at("inner_block")))}] =
          command.specialization.operation.str();
    }
  }
  // Inner block 0 initialises and later blocks accumulate; the 34-row shard uses large-rows
  // kernels and the 33-row shards small-rows ones.
  EXPECT_EQ(operations, (std::map<std::pair<std::size_t, std::size_t>, std::string>{
                            {{0, 0}, "gemm_f16_init_large_rows"},
                            {{0, 1}, "gemm_f16_accumulate_large_rows"},
                            {{1, 0}, "gemm_f16_init_small_rows"},
                            {{1, 1}, "gemm_f16_accumulate_small_rows"},
                            {{2, 0}, "gemm_f16_init_small_rows"},
                            {{2, 1}, "gemm_f16_accumulate_small_rows"}}));
}

TEST(BlockedGemmWaves, Fp8WeightExpansionsBatchIndependentInnerBlocks) {
  // 256 inner in blocks of 64 gives four inner blocks per output, each needing its own expanded
  // weights.
  const auto config = gemm_config(64, 256, 128, 128, 64, 64, 64, GemmDataType::f16_f8_weights(0));
  const auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  expect_well_formed(*plan, config);
  std::size_t batches_with_expansions = 0;
  std::size_t largest_batch = 0;
  for (const Phase& phase : plan->schedule.phases) {
    if (!phase.is_compute()) continue;
    const auto& list = phase.compute()->commands;
    const auto expansions = std::ranges::count_if(list, [](const KernelCommand& c) {
      return c.specialization.operation == "expand_f8_f143_to_f16";
    });
    if (expansions == 0) continue;
    ++batches_with_expansions;
    largest_batch = std::max(largest_batch, static_cast<std::size_t>(expansions));
    // A phase with expansions holds only (expansion, GEMM) pairs on one tile, the GEMM reading
    // that expansion's output as its second input.
    ASSERT_EQ(list.size() % 2, 0u);
    for (std::size_t c = 0; c < list.size(); c += 2) {
      EXPECT_EQ(list[c].specialization.operation, "expand_f8_f143_to_f16");
      EXPECT_TRUE(list[c + 1].specialization.operation.starts_with("gemm_f16_f8w_"));
      EXPECT_EQ(list[c].tile, list[c + 1].tile);
      EXPECT_EQ(list[c].output, list[c + 1].inputs[1]);
    }
  }
  // Fewer expanding phases than right blocks, and some phase with more than one expansion, show
  // expansions of several inner blocks sharing a compute phase.
  EXPECT_LT(batches_with_expansions, plan->right.size());
  EXPECT_GT(largest_batch, 1u);
}

TEST(BlockedGemmWaves, ExpandedWeightsLiveInInterleavedMemory) {
  const auto config = gemm_config(320, 64, 64, 64, 64, 64, 4, GemmDataType::f16_f8_weights(0));
  const auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  expect_well_formed(*plan, config);
  std::size_t expanded = 0;
  for (const Phase& phase : plan->schedule.phases) {
    if (!phase.is_compute()) continue;
    for (const KernelCommand& command : phase.compute()->commands) {
      if (command.specialization.operation != "expand_f8_f143_to_f16") continue;
      for (const Allocation& a : plan->schedule.allocations) {
        if (a.tensor != command.output || a.tile != command.tile) continue;
        ++expanded;
        // Each expanded block is 64 x 64 FP16 = 8192 bytes and lies wholly inside interleaved
        // memory.
        EXPECT_EQ(a.size, 64u * 64 * 2);
        EXPECT_GE(a.address, MIREL21_INTERLEAVED_MEMORY_BASE);
        EXPECT_LE(a.address + a.size, MIREL21_INTERLEAVED_MEMORY_LIMIT);
      }
    }
  }
  // Five output blocks give five expansions, each matched by exactly one allocation of its tensor
  // on its tile.
  EXPECT_EQ(expanded, 5u);
}

TEST(BlockedGemmWaves, LargeBlocksLeaveInTwoChunks) {
  // One 128 x 128 FP16 output block of 32 KiB: rows 0..64 and 64..128, tensors 5 and 6.
  const auto config = gemm_config(128, 64, 128, 128, 64, 128, 2);
  const auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  expect_well_formed(*plan, config);
  // Two tiles and one block: a single wave of four phases, the result moving from tile 0 to tile
  // 1.
  ASSERT_EQ(plan->schedule.phases.size(), 4u);
  const BlockPlacement& out = plan->output.at(0);
  EXPECT_EQ(out.tile, 1);
  // Each 64-row half of the 32 KiB block moves as its own 16384-byte transfer.
  EXPECT_EQ(transfers(*plan, 2), (std::vector<Transfer>{{0, 1, TensorId{5}, 16384, {}},
                                                        {0, 1, TensorId{6}, 16384, {}}}));
  // The last six allocations are the evacuation: per chunk a view of accumulator 3, a staging
  // buffer on tile 1 and an alias of output tensor 2, the second chunk 16384 bytes after the first
  // in each region.
  const std::vector<Allocation> evacuation(plan->schedule.allocations.end() - 6,
                                           plan->schedule.allocations.end());
  EXPECT_EQ(evacuation, (std::vector<Allocation>{
                            chunk_view(5, 0, 0x80000, 16384, 2, 3),
                            staging(5, 1, 0x50000, 16384, 2),
                            alias(5, 2, 1, out.address, 16384, 3, 3 + 1),
                            chunk_view(6, 0, 0x84000, 16384, 2, 3),
                            staging(6, 1, 0x54000, 16384, 2),
                            alias(6, 2, 1, out.address + 16384, 16384, 3, 3 + 1),
                        }));
  const auto& copies = commands(*plan, 3);
  ASSERT_EQ(copies.size(), 2u);
  // 16384 / 8 = 2048 units, 2048 / 6 = 341, 2048 % 6 = 2.
  EXPECT_EQ(copies[1].arguments, (std::vector<std::uint32_t>{2048, 341, 2}));
  EXPECT_EQ(copies[1].specialization.role, "output-wave-0-rows-64..128");
  EXPECT_EQ(copies[1].metadata.at("label"), "store GEMM block (0, 0) rows 64..128");
  EXPECT_EQ(copies[1].metadata.at("row_start"), "64");
  EXPECT_EQ(copies[1].metadata.at("rows"), "64");
  EXPECT_EQ(copies[1].metadata.at("bytes"), "16384");
}

TEST(BlockedGemmWaves, WaveWithOperandsAtHomeKeepsItsEmptyExchange) {
  // Both operands are stored on tile 0, which computes the only block.
  const auto config = gemm_config(64, 64, 64, 64, 64, 64, 2);
  const auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  expect_well_formed(*plan, config);
  ASSERT_EQ(plan->schedule.phases.size(), 4u);
  // The operand exchange stays as an empty phase, keeping exchanges at even indices.
  EXPECT_TRUE(transfers(*plan, 0).empty());
  // One FP16 GEMM and no expansion.
  EXPECT_EQ(commands(*plan, 1).size(), 1u);
}

TEST(BlockedGemmWaves, WithoutProfileMetadataOnlyShapesAndRolesChange) {
  // FP8 weights with scale -7 and two inner blocks, so expansions, GEMMs and copies all appear.
  auto config = gemm_config(320, 128, 128, 64, 64, 64, 4, GemmDataType::f16_f8_weights(-7));
  const auto profiled = plan_blocked_gemm(config);
  config.retain_profile_metadata = false;
  const auto plain = plan_blocked_gemm(config);
  ASSERT_TRUE(profiled.has_value() && plain.has_value());
  expect_well_formed(*plain, config);
  // Allocations and exchange phases are identical; only compute commands may differ.
  EXPECT_EQ(plain->schedule.allocations, profiled->schedule.allocations);
  ASSERT_EQ(plain->schedule.phases.size(), profiled->schedule.phases.size());
  for (std::size_t p = 0; p < plain->schedule.phases.size(); ++p) {
    const Phase& phase = plain->schedule.phases[p];
    if (phase.is_exchange()) {
      EXPECT_EQ(phase, profiled->schedule.phases[p]);
      continue;
    }
    const auto& list = phase.compute()->commands;
    const auto& reference = profiled->schedule.phases[p].compute()->commands;
    ASSERT_EQ(list.size(), reference.size());
    for (std::size_t c = 0; c < list.size(); ++c) {
      EXPECT_TRUE(list[c].metadata.empty());
      const auto& operation = list[c].specialization.operation;
      // GEMM keys keep their full specialization; other kernels lose their shape, and copies take
      // the role gemm-output.
      if (operation.starts_with("gemm_")) {
        EXPECT_EQ(list[c].specialization, reference[c].specialization);
      } else {
        EXPECT_TRUE(list[c].specialization.shape.empty());
        if (operation == "copy_u64") {
          EXPECT_EQ(list[c].specialization.role, "gemm-output");
        }
      }
      // Clearing the profiled command's metadata and copying over the plain shape and role must
      // give the plain command, so tiles, inputs, outputs and arguments all match.
      KernelCommand stripped = reference[c];
      stripped.metadata.clear();
      stripped.specialization.shape = list[c].specialization.shape;
      stripped.specialization.role = list[c].specialization.role;
      EXPECT_EQ(list[c], stripped);
    }
  }
}

TEST(BlockedGemmWaves, SquareProblemsBalanceRowsAndBatchInnerBlocks) {
  for (const std::uint16_t size : std::vector<std::uint16_t>{64, 128, 256, 1024, 2048, 4096}) {
    SCOPED_TRACE(size);
    // Row block chosen for an inner block of 32 on 1472 tiles, matching the config built next.
    const auto row_block = choose_gemm_row_block(size, 32, size, 64, 1472);
    ASSERT_TRUE(row_block.has_value());
    // F32 with profile metadata dropped.
    const auto config = gemm_config(size, size, size, 64, 32, *row_block, 1472, GemmDataType::f32(),
                                    0xA0000, 0xE8000, false);
    const auto plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
    // Lowering the 2048 and 4096 plans takes long in unoptimised builds; the benchmark lowers
    // the largest.
    expect_well_formed(*plan, config, size <= 1024);
    // least starts at size and most at 0 so the first shard sets both.
    std::uint16_t next_row = 0, least = size, most = 0;
    for (const BlockPlacement& out : plan->output) {
      // Column 0 lists each row shard once; shards must follow one another from row 0 and end at
      // size.
      if (out.block_column != 0) continue;
      EXPECT_EQ(out.row_start, next_row);
      next_row = static_cast<std::uint16_t>(next_row + out.rows);
      least = std::min(least, out.rows);
      most = std::max(most, out.rows);
    }
    EXPECT_EQ(next_row, size);
    // Shards differ by at most one row.
    EXPECT_LE(most - least, 1);
    // No tile runs more GEMMs in one compute phase than one batch of inner blocks.
    const std::uint32_t slot = (most * 32u * 4 + 32u * 64 * 4 + 31) / 32 * 32;
    // Slots fitting in 32768 bytes, capped at the inner-block count; 9856 bytes at size 64 give
    // min(3, 2) = 2.
    const std::size_t batch = std::min<std::size_t>(32768 / slot, size / 32u);
    for (const Phase& phase : plan->schedule.phases) {
      if (!phase.is_compute()) continue;
      std::map<std::uint16_t, std::size_t> per_tile;
      for (const KernelCommand& command : phase.compute()->commands) {
        // Only GEMM commands count toward a tile's batch; copies are skipped.
        if (command.specialization.operation != "copy_u64") ++per_tile[command.tile];
      }
      for (const auto& [tile, count] : per_tile) EXPECT_LE(count, batch) << tile;
    }
  }
}

}  // namespace
}  // namespace mirel
