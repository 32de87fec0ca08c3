/*
 * Tests plan_blocked_gemm and plan_blocked_gemm_for_relocation, which split a GEMM into left,
 * right and output blocks, place each block on a tile at an address in the configured data range,
 * and return the placements with a schedule. Rejected configurations are checked against their
 * exact error kind and message, and accepted ones through expect_well_formed. One small case is
 * checked against placements worked out by hand. Other tests cover balanced row shards, block
 * sizes per element type, the relocatable planner's looser range rules and determinism.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gemm_test_support.hpp"
#include "mirel/gemm.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel {
namespace {

using gemm_test::expect_well_formed;
using gemm_test::gemm_config;

// One configuration that must be rejected, with the exact error it must produce.
struct RejectedRow {
  std::string name;
  BlockedGemmConfig config;
  CompileError error;
};

// Returns a copy of config after change edits it, so each row differs from its base in only the
// fields it names.
BlockedGemmConfig with(BlockedGemmConfig config, auto change) {
  change(config);
  return config;
}

// 128 rows, 128 inner, 128 columns, block 64, inner block 64, row block 64 and 4 tiles, with the
// default F16 type and a data range starting at 0xa0000.
const BlockedGemmConfig BASE = gemm_config(128, 128, 128, 64, 64, 64, 4);

// micro is the type's inner micro dimension: 16 for F16, 32 for F8, 8 for F32.
std::string shape_message(int micro) {
  return "blocked GEMM requires a supported column block and inner blocks divisible by " +
         std::to_string(micro);
}
// Shared by several memory rows whose causes differ, from an unaligned base to overlaps with fixed
// regions.
const std::string FIT_MESSAGE = "GEMM operands do not fit their required MIREL21 memory elements";

TEST(BlockedGemmPlanner, RejectsEveryInvalidConfigurationWithItsMessage) {
  // BASE places 12 F16 blocks of 64 x 64 x 2 = 8192 bytes (four left, four right, four output),
  // three per tile, so each tile's data ends at 0xa0000 + 3 x 0x2000 = 0xa6000. A limit of 0xa5000
  // therefore exhausts tile 0, while a limit of 0xa3fff leaves 0x3fff bytes, one short of two such
  // blocks.
  const std::vector<RejectedRow> rows = {
      {"F32 block 128",
       with(BASE,
            [](auto& c) {
              // F32 accepts only 64-wide column blocks, so 128 fails the shape check, whose
              // message names F32's micro dimension 8.
              c.data_type = GemmDataType::f32();
              c.block_dimension = 128;
            }),
       CompileError::graph(shape_message(8))},
      {"F16 inner block 24",
       with(BASE,
            [](auto& c) {
              // 120 is 5 x 24, so the inner dimension divides evenly; the failure is that 24 is
              // not a multiple of F16's 16.
              c.inner_block_dimension = 24;
              c.inner_dimension = 120;
            }),
       CompileError::graph(shape_message(16))},
      {"F8 inner block 16",
       with(BASE,
            [](auto& c) {
              // 16 is below F8's micro dimension of 32.
              c.data_type = GemmDataType::f8_f143(0, 0), c.inner_block_dimension = 16;
            }),
       CompileError::graph(shape_message(32))},
      {"zero rows", with(BASE, [](auto& c) { c.rows = 0; }),
       CompileError::graph("blocked GEMM rows 0 must be at least 1")},
      {"zero inner", with(BASE, [](auto& c) { c.inner_dimension = 0; }),
       CompileError::graph("blocked GEMM inner_dimension 0 must be at least 1")},
      {"zero columns", with(BASE, [](auto& c) { c.columns = 0; }),
       CompileError::graph("blocked GEMM columns 0 must be at least 1")},
      {"block 48", with(BASE, [](auto& c) { c.block_dimension = 48; }),
       CompileError::graph(shape_message(16))},
      {"columns not a multiple of the block", with(BASE, [](auto& c) { c.columns = 96; }),
       CompileError::graph("blocked GEMM columns 96 is not a multiple of block_dimension 64")},
      {"inner not a multiple of the inner block",
       with(BASE, [](auto& c) { c.inner_dimension = 96; }),
       CompileError::graph(
           "blocked GEMM inner_dimension 96 is not a multiple of inner_block_dimension 64")},
      {"zero inner block", with(BASE, [](auto& c) { c.inner_block_dimension = 0; }),
       CompileError::graph(shape_message(16))},
      {"empty data range", with(BASE, [](auto& c) { c.data_limit = c.data_base; }),
       CompileError::graph("blocked GEMM data_base 0xa0000 is not below data_limit 0xa0000")},
      {"zero row block", with(BASE, [](auto& c) { c.row_block_dimension = 0; }),
       CompileError::graph("blocked GEMM requires a non-zero row block dimension")},
      {"zero tiles", with(BASE, [](auto& c) { c.tile_count = 0; }),
       CompileError::graph("blocked GEMM requires at least 2 tiles, since every finished output "
                           "block moves to the next tile")},
      {"one tile", with(BASE, [](auto& c) { c.tile_count = 1; }),
       CompileError::graph("blocked GEMM requires at least 2 tiles, since every finished output "
                           "block moves to the next tile")},
      {"product scale 40", with(BASE, [](auto& c) { c.data_type = GemmDataType::f8_f143(20, 20); }),
       CompileError::graph(
           "native FP8 GEMM product scale is outside the hardware's signed six-bit range")},
      {"product scale 32", with(BASE, [](auto& c) { c.data_type = GemmDataType::f8_f143(16, 16); }),
       CompileError::graph(
           "native FP8 GEMM product scale is outside the hardware's signed six-bit range")},
      {"product scale -33",
       with(BASE, [](auto& c) { c.data_type = GemmDataType::f8_f143(-17, -16); }),
       CompileError::graph(
           "native FP8 GEMM product scale is outside the hardware's signed six-bit range")},
      {"product scale -256",
       with(BASE, [](auto& c) { c.data_type = GemmDataType::f8_f143(-128, -128); }),
       CompileError::graph(
           "native FP8 GEMM product scale is outside the hardware's signed six-bit range")},
      {"23 rows in shards of 12 and 11",
       with(BASE,
            [](auto& c) {
              // 23 rows with row block 16 need two shards, balanced as 12 and 11, and 11 is below
              // the 12-row minimum.
              c.rows = 23;
              c.row_block_dimension = 16;
            }),
       CompileError::graph("blocked GEMM requires at least 12 rows in every balanced row shard")},
      {"11 rows", with(BASE, [](auto& c) { c.rows = 11; }),
       CompileError::graph("blocked GEMM requires at least 12 rows in every balanced row shard")},
      {"128 x 128 FP16 right block",
       with(BASE,
            [](auto& c) {
              // 128 x 128 F16 elements at 2 bytes are 32768 bytes, too large for one exchange
              // transfer.
              c.block_dimension = 128;
              c.inner_block_dimension = 128;
            }),
       CompileError::graph("32768-byte GEMM blocks exceed one exchange transfer")},
      {"operand slot beyond the exchange window", gemm_config(128, 128, 32, 32, 128, 128, 4),
       CompileError::memory("one GEMM operand pair and its scratch do not fit on a tile")},
      {"per-tile data end overflows",
       with(BASE,
            [](auto& c) {
              // 0xffffffe0 leaves only 32 bytes below the 32-bit limit, so the per-tile end
              // address overflows.
              c.data_base = 0xFFFFFFE0;
              c.data_limit = 0xFFFFFFFF;
            }),
       CompileError::memory("GEMM per-tile data address overflow")},
      {"unaligned data base", with(BASE, [](auto& c) { c.data_base = 0xA0010; }),
       CompileError::memory(FIT_MESSAGE)},
      {"data range below one operand pair", with(BASE, [](auto& c) { c.data_limit = 0xA3FFF; }),
       CompileError::memory(FIT_MESSAGE)},
      {"accumulator and expanded weights beyond interleaved memory",
       gemm_config(128, 64, 128, 128, 64, 128, 4, GemmDataType::f16_f8_weights(0)),
       CompileError::memory(FIT_MESSAGE)},
      {"first operand pair reaches the accumulator",
       with(BASE, [](auto& c) { c.data_base = 0x7E000; }), CompileError::memory(FIT_MESSAGE)},
      // The first operand pair stays clear of the accumulator but lands on the expanded weights.
      {"first operand pair reaches the expanded weights",
       gemm_config(64, 64, 64, 64, 64, 64, 4, GemmDataType::f16_f8_weights(-7), 0x82000),
       CompileError::memory(FIT_MESSAGE)},
      // Six 8 KiB left blocks and three output blocks per tile grow from 0x70000 into
      // interleaved memory, and from 0x48000 across the exchange window.
      {"resident data grows into interleaved memory",
       gemm_config(768, 128, 64, 64, 64, 64, 4, GemmDataType::f16(), 0x70000),
       CompileError::memory(FIT_MESSAGE)},
      {"resident data grows across the exchange window",
       gemm_config(768, 128, 64, 64, 64, 64, 4, GemmDataType::f16(), 0x48000, 0x80000),
       CompileError::memory(FIT_MESSAGE)},
      {"resident data exhausts a tile", with(BASE, [](auto& c) { c.data_limit = 0xA5000; }),
       CompileError::memory("GEMM resident data exhausts tile 0: 0xa6000 exceeds 0xa5000")},
      // 70 x 128 FP16 left blocks (17920 bytes) move to the second tile of their block row.
      {"left block beyond one exchange transfer", gemm_config(140, 128, 64, 32, 128, 70, 4),
       CompileError::graph("17920-byte GEMM left blocks exceed one exchange transfer")},
      // A range past the tile's data limit has no encodable address, whatever fits in it.
      {"data range above the tile's memory",
       gemm_config(12, 4096, 32, 32, 16, 12, 2, GemmDataType::f16(), 0xFFFF0000, 0xFFFFFFFF),
       CompileError::graph("GEMM arena 0xffff0000..0xffffffff ends past the tile data limit "
                           "0xe8000; lower its limit to 0xe8000 or below")},
      {"data limit one byte above the tile's memory",
       with(BASE, [](auto& c) { c.data_limit = 0xE8001; }),
       CompileError::graph("GEMM arena 0xa0000..0xe8001 ends past the tile data limit 0xe8000; "
                           "lower its limit to 0xe8000 or below")},
  };
  // Errors must match in kind as well as text: a graph error and a memory error with the same
  // message compare unequal.
  for (const RejectedRow& row : rows) {
    SCOPED_TRACE(row.name);
    const auto plan = plan_blocked_gemm(row.config);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), row.error) << debug_string(plan.error());
  }
}

// The fixed-range planner rejects this same configuration earlier, because its range ends past the
// tile data limit; the relocatable one has no such check and reaches the address overflow instead.
TEST(BlockedGemmPlanner, RelocatablePlanReportsResidentDataAddressOverflow) {
  // A provisional range may lie anywhere, so the cursors themselves can run past 32 bits.
  const auto plan = plan_blocked_gemm_for_relocation(
      gemm_config(12, 4096, 32, 32, 16, 12, 2, GemmDataType::f16(), 0xFFFF0000, 0xFFFFFFFF));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), CompileError::memory("GEMM data address overflow"));
}

// 65520 / 12 = 5460 row shards times 65528 / 8 = 8191 inner blocks gives 44,722,860 left blocks,
// each 12 x 8 x 4 = 384 bytes.
TEST(BlockedGemmPlanner, HugeGemmThatCannotFitIsRejectedBeforeItsBlocksAreStored) {
  // 44.7 million left blocks of 384 bytes; one column block keeps every left block of a block
  // row on one tile. The rejection comes from the cursors alone, without storing any block.
  const auto plan = plan_blocked_gemm(
      gemm_config(65520, 65528, 64, 64, 8, 12, 65535, GemmDataType::f32(), 0, 0x50000, false));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(),
            CompileError::memory("GEMM resident data exhausts tile 0: 0x300e80 exceeds 0x50000"));
}

// The row block comes from choose_gemm_row_block_for_shape, so the plan is rejected only by the
// planner's exhaustion check on tile 0.
TEST(BlockedGemmPlanner, CardSizedGemmThatDoesNotFitReportsTheExhaustedTile) {
  const auto type = GemmDataType::f16();
  const auto row_block = choose_gemm_row_block_for_shape(8192, 4096, 64, 16384, 128, 1472, type);
  ASSERT_TRUE(row_block.has_value());
  const auto plan = plan_blocked_gemm(
      gemm_config(8192, 4096, 16384, 128, 64, *row_block, 1472, type, 0xA0000, 0xE8000, false));
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(),
            CompileError::memory("GEMM resident data exhausts tile 0: 0xeba80 exceeds 0xe8000"));
}

TEST(BlockedGemmPlanner, AcceptsBoundaryConfigurations) {
  // The two F8 types sit at the ends of the signed six-bit range: 16 + 15 = 31 and -16 + -16 =
  // -32, while the rejected rows use 32, 40, -33 and -256.
  const std::vector<BlockedGemmConfig> accepted = {
      with(BASE, [](auto& c) { c.data_type = GemmDataType::f8_f143(16, 15); }),
      with(BASE, [](auto& c) { c.data_type = GemmDataType::f8_f143(-16, -16); }),
      with(BASE, [](auto& c) { c.tile_count = 2; }),
      // A cursor equal to the data limit is accepted (every tile ends at 0xa6000).
      with(BASE, [](auto& c) { c.data_limit = 0xA6000; }),
      // Resident data just below the exchange window, and between it and interleaved memory.
      gemm_config(768, 128, 64, 64, 64, 64, 4, GemmDataType::f16(), 0x30000, 0x50000),
      gemm_config(768, 128, 64, 64, 64, 64, 4, GemmDataType::f16(), 0x58000, 0x80000),
      // Expanded weights end at 0x84000; resident data may start there.
      gemm_config(64, 64, 64, 64, 64, 64, 4, GemmDataType::f16_f8_weights(-7), 0x84000),
      // The same left blocks never leave their tile with one column block.
      gemm_config(140, 128, 32, 32, 128, 70, 4),
      // An F32 output block of exactly 32 KiB fills interleaved memory.
      gemm_config(128, 64, 64, 64, 32, 128, 4, GemmDataType::f32()),
  };
  for (const BlockedGemmConfig& config : accepted) {
    SCOPED_TRACE(config.data_base);
    const auto plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
    expect_well_formed(*plan, config);
  }
}

// The fixed-range planner rejects these ranges because resident data crosses fixed regions, as in
// the rejected rows; the relocatable planner accepts them. 768 rows in 64-row shards with one
// column block give 12 output blocks.
TEST(BlockedGemmPlanner, RelocatablePlansMayUseAProvisionalRangeAcrossFixedRegions) {
  for (const auto& [base, limit] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0x70000, 0xE8000}, {0x48000, 0x80000}}) {
    const auto config = gemm_config(768, 128, 64, 64, 64, 64, 4, GemmDataType::f16(), base, limit);
    EXPECT_FALSE(plan_blocked_gemm(config).has_value());
    const auto plan = plan_blocked_gemm_for_relocation(config);
    ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
    EXPECT_EQ(plan->output.size(), 12u);
  }
  // Every other rule still holds.
  EXPECT_EQ(plan_blocked_gemm_for_relocation(
                gemm_config(64, 64, 64, 64, 64, 64, 4, GemmDataType::f16_f8_weights(-7), 0x82000))
                .error(),
            CompileError::memory(FIT_MESSAGE));
  // As with the expanded-weights overlap above, the two-tile minimum still applies under
  // relocation.
  EXPECT_EQ(plan_blocked_gemm_for_relocation(with(BASE, [](auto& c) { c.tile_count = 1; }))
                .error()
                .message(),
            "blocked GEMM requires at least 2 tiles, since every finished output block moves to "
            "the next tile");
}

// Rows split into ceil(rows / row_block) shards whose sizes differ by at most one, larger shards
// first: 130 / 64 needs 3 shards, 130 = 44 + 43 + 43, and 12 rows fit one shard of 12.
TEST(BlockedGemmPlanner, BalancedRowShards) {
  struct Row {
    std::uint16_t rows, row_block;
    std::vector<std::uint16_t> shard_rows;
  };
  for (const Row& row : std::vector<Row>{{100, 64, {50, 50}},
                                         {96, 24, {24, 24, 24, 24}},
                                         {130, 64, {44, 43, 43}},
                                         {12, 64, {12}},
                                         {64, 13, {13, 13, 13, 13, 12}}}) {
    SCOPED_TRACE(row.rows);
    const auto config = gemm_config(row.rows, 64, 64, 64, 64, row.row_block, 4);
    const auto plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
    expect_well_formed(*plan, config);
    std::vector<std::uint16_t> rows;
    std::uint16_t next_row = 0;
    // Output blocks come in row order and must cover the rows without gaps, each starting where
    // the previous one ended; with one column block there is one output per shard.
    for (const BlockPlacement& out : plan->output) {
      EXPECT_EQ(out.row_start, next_row);
      next_row = static_cast<std::uint16_t>(next_row + out.rows);
      rows.push_back(out.rows);
    }
    EXPECT_EQ(rows, row.shard_rows);
    EXPECT_EQ(next_row, row.rows);
  }
}

// F16F8Weights, 320 x 64 x 64, all blocks 64, 4 tiles: five row shards, one inner block and one
// column block; worked out by hand.
TEST(BlockedGemmPlanner, PlacesEveryBlockOnTheLeastLoadedConsumer) {
  // 320 / 64 = 5 row shards over 4 tiles, so left blocks go to tiles 0 to 3 and the fifth wraps to
  // tile 0 at 0xa0000 + 8192 = 0xa2000.
  const auto plan =
      plan_blocked_gemm(gemm_config(320, 64, 64, 64, 64, 64, 4, GemmDataType::f16_f8_weights(-7)));
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  const std::vector<BlockPlacement> left = {
      {TensorId{0}, 0, 0xA0000, 0, 0, 0, 64, 0, 64},
      {TensorId{1}, 1, 0xA0000, 1, 0, 64, 64, 0, 64},
      {TensorId{2}, 2, 0xA0000, 2, 0, 128, 64, 0, 64},
      {TensorId{3}, 3, 0xA0000, 3, 0, 192, 64, 0, 64},
      {TensorId{4}, 0, 0xA2000, 4, 0, 256, 64, 0, 64},
  };
  // Tiles 1 to 3 tie at 0xa2000; the walk starts at tensor 5 mod 4 = tile 1.
  const std::vector<BlockPlacement> right = {{TensorId{5}, 1, 0xA2000, 0, 0, 0, 64, 0, 64}};
  // Each output lands one tile after its row's left block, at that tile's next free address; e.g.
  // output 6 goes to tile 1 after left block 1 at 0xa0000 and the 4096-byte right block at
  // 0xa2000, so it starts at 0xa3000.
  const std::vector<BlockPlacement> output = {
      {TensorId{6}, 1, 0xA3000, 0, 0, 0, 64, 0, 64},
      {TensorId{7}, 2, 0xA2000, 1, 0, 64, 64, 0, 64},
      {TensorId{8}, 3, 0xA2000, 2, 0, 128, 64, 0, 64},
      {TensorId{9}, 0, 0xA4000, 3, 0, 192, 64, 0, 64},
      {TensorId{10}, 1, 0xA5000, 4, 0, 256, 64, 0, 64},
  };
  EXPECT_EQ(plan->left, left);
  EXPECT_EQ(plan->right, right);
  EXPECT_EQ(plan->output, output);
  // Resident homes come first, one per block in placement order, FP8 weights at one byte.
  ASSERT_GE(plan->schedule.allocations.size(), 11u);
  // Left and output blocks are 64 x 64 x 2 = 8192 bytes; the FP8 right block is 64 x 64 x 1 =
  // 4096.
  const std::vector<std::uint32_t> sizes = {8192, 8192, 8192, 8192, 8192, 4096,
                                            8192, 8192, 8192, 8192, 8192};
  for (std::size_t t = 0; t < 11; ++t) {
    const Allocation& home = plan->schedule.allocations[t];
    EXPECT_EQ(home.tensor, TensorId{t});
    EXPECT_EQ(home.size, sizes[t]);
    EXPECT_EQ(home.live_from, 0u);
    EXPECT_EQ(home.live_until, LIVE_FOREVER);
    EXPECT_EQ(home.kind, AllocationKind::home());
  }
  expect_well_formed(*plan, gemm_config(320, 64, 64, 64, 64, 64, 4));
}

TEST(BlockedGemmPlanner, BlockSizesFollowTheElementTypes) {
  // F8: one byte per operand element, two per output element.
  const auto fp8 = plan_blocked_gemm(
      gemm_config(128, 128, 128, 64, 64, 64, 1472, GemmDataType::f8_f143(-6, -9)));
  ASSERT_TRUE(fp8.has_value()) << debug_string(fp8.error());
  expect_well_formed(*fp8, gemm_config(128, 128, 128, 64, 64, 64, 1472));
  // Returns the size of the tensor's home allocation, or 0 if it has none, which then fails the
  // size checks below.
  auto home_size = [&](const BlockedGemmPlan& plan, TensorId tensor) {
    for (const Allocation& a : plan.schedule.allocations) {
      if (a.tensor == tensor && a.kind.is_home()) return a.size;
    }
    return 0u;
  };
  for (const BlockPlacement& b : fp8->left)
    EXPECT_EQ(home_size(*fp8, b.tensor), b.rows * b.columns);
  for (const BlockPlacement& b : fp8->right)
    EXPECT_EQ(home_size(*fp8, b.tensor), b.rows * b.columns);
  // F8 output elements take two bytes, matching output_element_bytes.
  for (const BlockPlacement& b : fp8->output) {
    EXPECT_EQ(home_size(*fp8, b.tensor), b.rows * b.columns * 2u);
  }

  // F16 against F32: the same allocations at half the size.
  const auto f16 = plan_blocked_gemm(gemm_config(128, 128, 128, 64, 64, 64, 1472));
  const auto f32 =
      plan_blocked_gemm(gemm_config(128, 128, 128, 64, 64, 64, 1472, GemmDataType::f32()));
  ASSERT_TRUE(f16.has_value() && f32.has_value());
  expect_well_formed(*f16, gemm_config(128, 128, 128, 64, 64, 64, 1472));
  expect_well_formed(*f32, gemm_config(128, 128, 128, 64, 64, 64, 1472));
  ASSERT_EQ(f16->schedule.allocations.size(), f32->schedule.allocations.size());
  // The same tensors go to the same tiles in the same order, and only the sizes double, since F32
  // elements take 4 bytes against F16's 2.
  for (std::size_t a = 0; a < f16->schedule.allocations.size(); ++a) {
    const Allocation& half = f16->schedule.allocations[a];
    const Allocation& full = f32->schedule.allocations[a];
    EXPECT_EQ(half.tensor, full.tensor);
    EXPECT_EQ(half.tile, full.tile);
    EXPECT_EQ(half.size * 2, full.size);
  }
  for (const Phase& phase : f16->schedule.phases) {
    if (!phase.is_compute()) continue;
    for (const KernelCommand& command : phase.compute()->commands) {
      const auto& operation = command.specialization.operation;
      EXPECT_TRUE(operation.starts_with("gemm_f16_") || operation == "copy_u64") << operation;
    }
  }
}

TEST(BlockedGemmPlanner, F32SquareProblemPlacesOutputsInTheDataRange) {
  const auto config = gemm_config(128, 128, 128, 64, 32, 64, 1472, GemmDataType::f32());
  const auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  EXPECT_FALSE(plan->left.empty());
  EXPECT_FALSE(plan->right.empty());
  EXPECT_FALSE(plan->output.empty());
  // 0xe8000 is the tile data limit named in the rejection messages; outputs must also not start at
  // the interleaved memory base.
  for (const BlockPlacement& out : plan->output) {
    EXPECT_GE(out.address, 0xA0000u);
    EXPECT_LT(out.address, 0xE8000u);
    EXPECT_NE(out.address, MIREL21_INTERLEAVED_MEMORY_BASE);
  }
  expect_well_formed(*plan, config);
}

// Two runs on one config must produce equal plans, placements and schedule alike, so planning
// keeps no state between calls that changes its result.
TEST(BlockedGemmPlanner, PlansAreDeterministic) {
  const auto config = gemm_config(200, 256, 128, 32, 64, 40, 7, GemmDataType::f16_f8_weights(3));
  const auto first = plan_blocked_gemm(config);
  const auto second = plan_blocked_gemm(config);
  ASSERT_TRUE(first.has_value()) << debug_string(first.error());
  EXPECT_EQ(*first, *second);
  expect_well_formed(*first, config);
}

}  // namespace
}  // namespace mirel
