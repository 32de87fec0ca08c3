// Affine layer norm: the standalone planner, the appended forms and the fused residual form.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "mirel/rowwise/layer_norm.hpp"
#include "rowwise_test_support.hpp"

namespace mirel::rowwise {
namespace {

using rowwise_test::home_of;
using rowwise_test::shard;
using test::home;
using test::is_sound;
using test::schedule_of;

// Bit pattern of 1e-6f, the epsilon used throughout; epsilon_q30 turns it into 1074.
const std::uint32_t EPSILON = std::bit_cast<std::uint32_t>(1e-6f);
// Shared by every append rejection for shape, alignment, SRAM window, ended storage or epsilon.
const std::string INCOMPATIBLE =
    "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";
// Returned when the fused form cannot pair each residual shard with a right shard of the same
// tile, rows and width, including when both lists are empty.
const std::string FUSED_MISMATCH =
    "fused residual LayerNorm requires matching colocated row shards";

// Planner configuration over the window 0xA0000..0xE8000 with 1472 tiles and epsilon 1e-6; only
// the shape varies.
AffineLayerNormConfig card_config(std::uint16_t rows, std::uint16_t columns,
                                  std::uint16_t row_block) {
  return AffineLayerNormConfig{.rows = rows,
                               .columns = columns,
                               .row_block_dimension = row_block,
                               .tile_count = 1472,
                               .data_base = 0xA0000,
                               .data_limit = 0xE8000,
                               .epsilon_bits = EPSILON};
}

// Base, limit and epsilon for the appended forms, over the same window.
const AppendAffineLayerNormConfig CARD_WINDOW{0xA0000, 0xE8000, EPSILON};

// A schedule of `tile_count` tiles, one compute phase, and a resident home for every shard.
Schedule schedule_with(std::uint16_t tile_count, const std::vector<RowShardPlacement>& shards) {
  std::vector<Allocation> allocations;
  for (const RowShardPlacement& placement : shards) allocations.push_back(home_of(placement));
  return schedule_of(tile_count, 1, allocations);
}

// Fetch a phase by index, with bounds checking, and return its exchange or compute part.
const Phase::Exchange& exchange_at(const Schedule& schedule, std::size_t phase) {
  return *schedule.phases.at(phase).exchange();
}

const Phase::Compute& compute_at(const Schedule& schedule, std::size_t phase) {
  return *schedule.phases.at(phase).compute();
}

TEST(RowwiseLayerNorm, EpsilonInFixedPoint) {
  const auto bits = [](float value) { return std::bit_cast<std::uint32_t>(value); };
  struct Case {
    float epsilon;
    std::uint32_t q30;
  };
  // epsilon_q30 scales by 2^30 and rounds: 1e-6 x 2^30 = 1073.74 gives 1074, and 2^-10 gives 2^20
  // = 0x100000. Zero, negative and NaN inputs give 0; infinity and 4.0, whose 2^32 does not fit,
  // saturate to 0xFFFFFFFF.
  const Case cases[] = {
      {1e-6f, 1074},
      {0.0f, 0},
      {-1e-6f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 0xFFFFFFFF},
      {4.0f, 0xFFFFFFFF},
      {std::ldexp(1.0f, -10), 0x100000},
      // Halves round away from zero.
      {std::ldexp(1.0f, -31), 1},
      {std::ldexp(1.5f, -30), 2},
      {std::ldexp(2.5f, -30), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.epsilon);
    EXPECT_EQ(epsilon_q30(bits(c.epsilon)), c.q30);
  }
}

TEST(RowwiseLayerNorm, PlanShardsRowsOverTilesAndNormalisesEachShard) {
  // 729 rows in blocks of 12 give 61 shards: 60 of 12 rows and a last one of 9 (720 + 9). There is
  // one shard per tile from tile 0, each at the window base, as tensors 0..60.
  const auto plan = plan_affine_layer_norm_f16(card_config(729, 1152, 12));
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  ASSERT_EQ(plan->input.size(), 61u);
  ASSERT_EQ(plan->output.size(), 61u);
  std::uint32_t rows = 0;
  for (std::size_t index = 0; index < plan->input.size(); ++index) {
    const RowShardPlacement& input = plan->input[index];
    EXPECT_EQ(input, shard(static_cast<std::uint16_t>(index), static_cast<std::uint16_t>(rows),
                           index == 60 ? 9 : 12, 1152, index, 0xA0000));
    const RowShardPlacement& output = plan->output[index];
    EXPECT_EQ(output.tile, input.tile);
    EXPECT_EQ(output.row_start, input.row_start);
    EXPECT_EQ(output.rows, input.rows);
    EXPECT_EQ(output.columns, 1152);
    // Tensors 61 and 62 are the parameter rows, so the outputs are numbered 63..123, each 8-byte
    // aligned.
    EXPECT_EQ(output.tensor, TensorId{63 + index});
    EXPECT_EQ(output.address % 8, 0u);
    rows += input.rows;
  }
  EXPECT_EQ(rows, 729u);

  // The shortest shard's tile carries the least resident storage and owns the parameter rows,
  // right behind its input.
  const std::uint32_t short_shard = 9 * 1152 * 2;
  // The 9-row shard takes 20736 bytes, so the parameter rows, 1152 values or 2304 bytes each,
  // start at 0xA0000 + 20736 on tile 60.
  ASSERT_EQ(plan->affine.size(), 2u);
  EXPECT_EQ(plan->affine[0], shard(60, 0, 1, 1152, 61, 0xA0000 + short_shard));
  EXPECT_EQ(plan->affine[1], shard(60, 1, 1, 1152, 62, 0xA0000 + short_shard + 2304));

  const Schedule& schedule = plan->schedule;
  // The plan starts from an empty schedule: phase 0 sends the parameter rows and phase 1
  // normalises.
  ASSERT_EQ(schedule.phases.size(), 2u);
  const auto& transfers = exchange_at(schedule, 0).transfers;
  // Each of the other 60 tiles gets both parameter rows, giving 120 transfers; for tile 0 they
  // land at 0x50000 and 0x50000 + 2304.
  ASSERT_EQ(transfers.size(), 120u);
  EXPECT_EQ(transfers[0], (Transfer{60, 0, TensorId{61}, 2304, 0x50000}));
  EXPECT_EQ(transfers[1], (Transfer{60, 0, TensorId{62}, 2304, 0x50000 + 2304}));
  const auto& compute = compute_at(schedule, 1);
  EXPECT_EQ(compute.op, OpId{1});
  ASSERT_EQ(compute.commands.size(), 61u);
  const KernelCommand& last = compute.commands[60];
  EXPECT_EQ(last.tile, 60);
  EXPECT_EQ(last.output, TensorId{123});
  // The command reads its shard and the first parameter tensor, and takes the rows, the columns
  // and the fixed-point epsilon as arguments.
  EXPECT_EQ(rowwise_test::as_vector(last.inputs),
            (std::vector<TensorId>{TensorId{60}, TensorId{61}}));
  EXPECT_EQ(rowwise_test::as_vector(last.arguments), (std::vector<std::uint32_t>{9, 1152, 1074}));
  EXPECT_EQ(rowwise_test::key_of(last.specialization),
            (rowwise_test::Key{"layer_norm_affine_f16", {9, 1152}, 6, "normalize", 8}));
  EXPECT_EQ(rowwise_test::as_map(last.metadata),
            (std::map<std::string, std::string>{{"label", "affine LayerNorm"},
                                                {"row_start", "720"},
                                                {"rows", "9"},
                                                {"columns", "1152"}}));
  EXPECT_TRUE(is_sound(schedule));

  // Planning the same configuration twice must give an equal result, schedule included.
  const auto again = plan_affine_layer_norm_f16(card_config(729, 1152, 12));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *plan);
}

TEST(RowwiseLayerNorm, PlanRejectionsReportExactMessages) {
  struct Case {
    std::string name;
    AffineLayerNormConfig config;
    CompileError error;
  };
  // Starts from a 64 x 64 plan in row blocks of 16, which needs 4 tiles, and applies one edit.
  const auto edited = [](auto edit) {
    AffineLayerNormConfig config = card_config(64, 64, 16);
    edit(config);
    return config;
  };
  using C = AffineLayerNormConfig;
  const CompileError invalid = CompileError::graph(
      "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, and "
      "aligned SRAM");
  // Each shard of 16 rows x 64 values is 0x800 bytes. A limit of 0xA07F8 is therefore 8 bytes
  // short, and 0xA0800 holds the shard but nothing more. An epsilon of 0.01 is refused with the
  // appended forms' message.
  const Case cases[] = {
      {"zero rows", edited([](C& c) { c.rows = 0; }), invalid},
      {"zero columns", edited([](C& c) { c.columns = 0; }), invalid},
      {"columns not a multiple of 16", edited([](C& c) { c.columns = 24; }), invalid},
      {"zero row block", edited([](C& c) { c.row_block_dimension = 0; }), invalid},
      {"zero tiles", edited([](C& c) { c.tile_count = 0; }), invalid},
      {"empty window", edited([](C& c) { c.data_limit = c.data_base; }), invalid},
      {"unaligned window", edited([](C& c) { c.data_base = 0xA0004; }), invalid},
      {"more shards than tiles", edited([](C& c) { c.tile_count = 3; }),
       CompileError::graph(
           "FP16 affine layer norm needs 4 tiles for its row shards but only 3 are available")},
      {"shard beyond the window", edited([](C& c) { c.data_limit = 0xA07F8; }),
       CompileError::memory("FP16 affine layer norm shard 0 exceeds 0xa07f8")},
      {"window too small for the outputs", edited([](C& c) { c.data_limit = 0xA0800; }),
       CompileError::memory("no arena can hold a 256-byte SRAM allocation")},
      {"epsilon too large",
       edited([](C& c) { c.epsilon_bits = std::bit_cast<std::uint32_t>(0.01f); }),
       CompileError::graph(INCOMPATIBLE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_affine_layer_norm_f16(c.config);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error) << debug_string(plan.error());
  }
}

TEST(RowwiseLayerNorm, ReusesStorageOfAnEndedTensor) {
  // A resident tensor ended at phase 1 frees 0xA0000: the parameter rows, resident from phase
  // 0, go behind it; the output, live from the new compute phase, reuses it.
  Schedule schedule = schedule_of(1, 1, {home(0, 0, 0xA0000, 128), home(1, 0, 0xB0000, 128)});
  ASSERT_TRUE(end_tensor_lifetimes(schedule, {TensorId{0}}).has_value());
  const std::vector<RowShardPlacement> input = {shard(0, 0, 4, 16, 1, 0xB0000)};
  const auto norm = append_affine_layer_norm_f16(schedule, input, {0xA0000, 0xA00C0, EPSILON});
  ASSERT_TRUE(norm.has_value()) << debug_string(norm.error());
  // The 192-byte window is filled exactly: two 32-byte parameter rows of 16 values at 0xA0080 and
  // 0xA00A0, and the 128-byte output at 0xA0000, live from phase 2.
  EXPECT_EQ(norm->affine, (std::vector<RowShardPlacement>{shard(0, 0, 1, 16, 2, 0xA0080),
                                                          shard(0, 1, 1, 16, 3, 0xA00A0)}));
  EXPECT_EQ(norm->output, (std::vector<RowShardPlacement>{shard(0, 0, 4, 16, 4, 0xA0000)}));
  EXPECT_EQ(std::vector(schedule.allocations.begin() + 2, schedule.allocations.end()),
            (std::vector<Allocation>{home(2, 0, 0xA0080, 32), home(3, 0, 0xA00A0, 32),
                                     home(4, 0, 0xA0000, 128, 2)}));
  // A single tile needs no staging, so the appended exchange phase has no transfers.
  EXPECT_TRUE(exchange_at(schedule, 1).transfers.empty());
  EXPECT_TRUE(is_sound(schedule));
}

TEST(RowwiseLayerNorm, FusedResidualRunsInOneComputePhase) {
  // There are no phases yet, so the append makes phase 0 the exchange and phase 1 the single
  // compute that both adds and normalises.
  Schedule schedule = schedule_of(1, 0, {home(0, 0, 0xA0000, 1024), home(1, 0, 0xA0400, 1024)});
  const std::vector<RowShardPlacement> residual = {shard(0, 0, 8, 64, 0, 0xA0000)};
  const std::vector<RowShardPlacement> right = {shard(0, 0, 8, 64, 1, 0xA0400)};
  MemoryPolicy memory;
  // Parameter rows go in the resident high arena, taken from its top: two 128-byte rows end at
  // 0xE8000, so they start at 0xE7F00 and 0xE7F80. The 1024-byte output goes to the low transient
  // arena at 0xB0000.
  memory.resident = {MemoryArena::high(0xC0000, 0xE8000)};
  memory.transient = {MemoryArena::low(0xB0000, 0xC0000)};
  const auto norm = append_add_affine_layer_norm_f16_with_memory_policy(
      schedule, residual, right, {0xB0000, 0xE8000, EPSILON}, memory);
  ASSERT_TRUE(norm.has_value()) << debug_string(norm.error());
  EXPECT_EQ(norm->affine, (std::vector<RowShardPlacement>{shard(0, 0, 1, 64, 2, 0xE7F00),
                                                          shard(0, 1, 1, 64, 3, 0xE7F80)}));
  EXPECT_EQ(norm->output, (std::vector<RowShardPlacement>{shard(0, 0, 8, 64, 4, 0xB0000)}));
  ASSERT_EQ(schedule.phases.size(), 2u);
  EXPECT_TRUE(exchange_at(schedule, 0).transfers.empty());
  const auto& compute = compute_at(schedule, 1);
  ASSERT_EQ(compute.commands.size(), 1u);
  const KernelCommand& command = compute.commands[0];
  // The fused command reads the residual, the right shard and the first parameter tensor.
  EXPECT_EQ(rowwise_test::as_vector(command.inputs),
            (std::vector<TensorId>{TensorId{0}, TensorId{1}, TensorId{2}}));
  EXPECT_EQ(rowwise_test::key_of(command.specialization),
            (rowwise_test::Key{"add_layer_norm_affine_f16", {8, 64}, 6, "add-and-normalize", 8}));
  EXPECT_EQ(rowwise_test::as_map(command.metadata).at("label"), "fused residual add and LayerNorm");
  EXPECT_TRUE(is_sound(schedule));
}

TEST(RowwiseLayerNorm, FusedFormPairsEachShardWithItsColocatedRightShard) {
  // Right shards in another order, on the same tiles.
  const std::vector<RowShardPlacement> residual = {shard(0, 0, 4, 16, 0, 0xB0000),
                                                   shard(1, 4, 4, 16, 1, 0xB0000)};
  const std::vector<RowShardPlacement> right = {shard(1, 4, 4, 16, 2, 0xB0080),
                                                shard(0, 0, 4, 16, 3, 0xB0080)};
  std::vector<RowShardPlacement> all = residual;
  all.insert(all.end(), right.begin(), right.end());
  Schedule schedule = schedule_with(2, all);
  const auto norm = append_add_affine_layer_norm_f16_with_memory_policy(
      schedule, residual, right, CARD_WINDOW, MemoryPolicy::contiguous(0xA0000, 0xE8000));
  ASSERT_TRUE(norm.has_value()) << debug_string(norm.error());
  const auto& commands = compute_at(schedule, 2).commands;
  ASSERT_EQ(commands.size(), 2u);
  // Pairing follows tiles, not list order: tile 0's command reads residual 0 with right tensor 3,
  // tile 1's reads residual 1 with tensor 2, and both read parameter tensor 4.
  EXPECT_EQ(rowwise_test::as_vector(commands[0].inputs),
            (std::vector<TensorId>{TensorId{0}, TensorId{3}, TensorId{4}}));
  EXPECT_EQ(rowwise_test::as_vector(commands[1].inputs),
            (std::vector<TensorId>{TensorId{1}, TensorId{2}, TensorId{4}}));
  EXPECT_TRUE(is_sound(schedule));
}

TEST(RowwiseLayerNorm, SendsParameterRowsOncePerTile) {
  // Tile 0 holds 128 bytes of shards and tile 1 holds 256. Tile 0 owns the parameter rows and
  // sends each 32-byte row to tile 1 once, although tile 1 has two shards.
  const std::vector<RowShardPlacement> input = {shard(0, 0, 4, 16, 0, 0xB0000),
                                                shard(1, 4, 4, 16, 1, 0xB0000),
                                                shard(1, 8, 4, 16, 2, 0xB0080)};
  Schedule schedule = schedule_with(2, input);
  const auto norm = append_affine_layer_norm_f16(schedule, input, CARD_WINDOW);
  ASSERT_TRUE(norm.has_value()) << debug_string(norm.error());
  EXPECT_EQ(norm->affine[0].tile, 0);
  EXPECT_EQ(
      exchange_at(schedule, 1).transfers,
      (std::vector<Transfer>{{0, 1, TensorId{3}, 32, 0x50000}, {0, 1, TensorId{4}, 32, 0x50020}}));
  const auto& commands = compute_at(schedule, 2).commands;
  ASSERT_EQ(commands.size(), 3u);
  for (const KernelCommand& command : commands)
    EXPECT_EQ(rowwise_test::as_vector(command.inputs).back(), TensorId{3});
  // The two outputs of tile 1 do not overlap each other or the inputs.
  EXPECT_EQ(norm->output[1].address, 0xA0000u);
  EXPECT_EQ(norm->output[2].address, 0xA0080u);
  EXPECT_TRUE(is_sound(schedule));
}

TEST(RowwiseLayerNorm, WidestStagedParameterRowsFillTheWindow) {
  // Rows of 8192 values are 16384 bytes each, so the two staged rows take 0x50000..0x58000
  // exactly.
  const std::vector<RowShardPlacement> input = {shard(0, 0, 1, 8192, 0, 0xA0000),
                                                shard(1, 1, 1, 8192, 1, 0xA0000)};
  Schedule schedule = schedule_with(2, input);
  const auto norm = append_affine_layer_norm_f16(schedule, input, CARD_WINDOW);
  ASSERT_TRUE(norm.has_value()) << debug_string(norm.error());
  EXPECT_EQ(exchange_at(schedule, 1).transfers,
            (std::vector<Transfer>{{0, 1, TensorId{2}, 16384, 0x50000},
                                   {0, 1, TensorId{3}, 16384, 0x54000}}));
  EXPECT_TRUE(is_sound(schedule));
}

TEST(RowwiseLayerNorm, ParameterRowsBeyondTheWindowStayOnTheOwnerTile) {
  // Too wide to stage, but every shard is on the owner tile.
  const std::vector<RowShardPlacement> input = {shard(0, 0, 1, 8208, 0, 0xA0000),
                                                shard(0, 1, 1, 8208, 1, 0xA4020)};
  // Rows of 8208 values total 32832 bytes, past the 32768-byte window; the error table shows the
  // same rows failing when spread over two tiles.
  Schedule schedule = schedule_with(1, input);
  const auto norm = append_affine_layer_norm_f16(schedule, input, CARD_WINDOW);
  ASSERT_TRUE(norm.has_value()) << debug_string(norm.error());
  EXPECT_TRUE(exchange_at(schedule, 1).transfers.empty());
  EXPECT_TRUE(is_sound(schedule));
}

TEST(RowwiseLayerNorm, RejectsInputsTheScheduleDoesNotHold) {
  // Only tensor 3 has storage, so tensor 50's 4 x 16 shard is reported as not held.
  Schedule schedule = schedule_of(1, 0, {home(3, 0, 0xA0000, 128)});
  const Schedule before = schedule;
  const std::vector<RowShardPlacement> input = {shard(0, 0, 4, 16, 50, 0xB0000)};
  const auto norm = append_affine_layer_norm_f16(schedule, input, CARD_WINDOW);
  ASSERT_FALSE(norm.has_value());
  EXPECT_EQ(norm.error(),
            CompileError::graph("row shard of tensor 50 on tile 0 has no live storage "
                                "for its 128 bytes of A16 panels at 0xb0000"));
  EXPECT_EQ(schedule, before);
}

TEST(RowwiseLayerNorm, ChainedNormsReadEachOthersOutputs) {
  const std::vector<RowShardPlacement> input = {shard(0, 0, 4, 32, 0, 0xB0000),
                                                shard(1, 4, 4, 32, 1, 0xB0000),
                                                shard(2, 8, 3, 32, 2, 0xB0000)};
  Schedule schedule = schedule_with(3, input);
  const auto first = append_affine_layer_norm_f16(schedule, input, CARD_WINDOW);
  ASSERT_TRUE(first.has_value()) << debug_string(first.error());
  // The first outputs are consumed once the second norm has read them.
  const auto second = append_affine_layer_norm_f16(schedule, first->output, CARD_WINDOW);
  ASSERT_TRUE(second.has_value()) << debug_string(second.error());
  std::vector<TensorId> consumed;
  for (const RowShardPlacement& output : first->output) consumed.push_back(output.tensor);
  // Ending the first outputs only after the second norm is appended lets the third norm's outputs,
  // live from a later phase, take the same addresses.
  ASSERT_TRUE(end_tensor_lifetimes(schedule, consumed).has_value());
  const auto third = append_affine_layer_norm_f16(schedule, second->output, CARD_WINDOW);
  ASSERT_TRUE(third.has_value()) << debug_string(third.error());
  // Each norm appends an exchange phase and a compute phase, so one starting phase plus three
  // norms gives 7.
  ASSERT_EQ(schedule.phases.size(), 7u);
  // The third norm's outputs reuse the first norm's bytes.
  for (std::size_t index = 0; index < input.size(); ++index) {
    EXPECT_EQ(third->output[index].address, first->output[index].address);
  }
  EXPECT_TRUE(is_sound(schedule));
}

// One append rejection. An empty right list selects the plain form, unless the expected error is
// the fused mismatch.
struct AppendErrorCase {
  std::string name;
  std::vector<RowShardPlacement> input;
  // Fused when not empty.
  std::vector<RowShardPlacement> right;
  AppendAffineLayerNormConfig config;
  MemoryPolicy memory;
  CompileError error;
};

TEST(RowwiseLayerNorm, AppendRejectionsChangeNothingAndReportExactMessages) {
  // a and b are 4 x 16 shards on tiles 0 and 1; each edited copy below breaks one condition.
  const RowShardPlacement a = shard(0, 0, 4, 16, 0, 0xB0000);
  const RowShardPlacement b = shard(1, 4, 4, 16, 1, 0xB0000);
  const MemoryPolicy card = MemoryPolicy::contiguous(0xA0000, 0xE8000);
  const auto with_epsilon = [](float epsilon) {
    return AppendAffineLayerNormConfig{0xA0000, 0xE8000, std::bit_cast<std::uint32_t>(epsilon)};
  };
  // A policy with only a transient arena, which the appended form rejects as an invalid memory
  // policy.
  MemoryPolicy no_resident;
  no_resident.transient = {MemoryArena::low(0xA0000, 0xE8000)};
  const CompileError incompatible = CompileError::graph(INCOMPATIBLE);
  const CompileError mismatch = CompileError::graph(FUSED_MISMATCH);
  RowShardPlacement narrow = b;
  narrow.columns = 32;
  RowShardPlacement odd = a;
  odd.columns = 24;
  RowShardPlacement empty = a;
  empty.rows = 0;
  RowShardPlacement outside = b;
  outside.tile = 4;
  RowShardPlacement unaligned = b;
  unaligned.address = 0xB0004;
  RowShardPlacement ended = a;
  ended.tensor = TensorId{5};
  // 1e-6 is accepted elsewhere, while 2^-10 is refused, as are zero, negatives, infinity and NaN.
  // 8208-value rows on two tiles must be staged, and their 32832 bytes exceed the window. 65535 x
  // 65520 values are 8587706400 bytes, past 32 bits. A policy over 0x50000..0x51000 is refused
  // because it meets the exchange window 0x50000..0x58000.
  const AppendErrorCase cases[] = {
      {"no shards", {}, {}, CARD_WINDOW, card, incompatible},
      {"zero columns", {shard(0, 0, 4, 0, 0, 0xB0000)}, {}, CARD_WINDOW, card, incompatible},
      {"columns not a multiple of 16", {odd}, {}, CARD_WINDOW, card, incompatible},
      {"columns differ", {a, narrow}, {}, CARD_WINDOW, card, incompatible},
      {"zero rows", {a, empty}, {}, CARD_WINDOW, card, incompatible},
      {"tile outside the schedule", {a, outside}, {}, CARD_WINDOW, card, incompatible},
      {"unaligned shard", {a, unaligned}, {}, CARD_WINDOW, card, incompatible},
      {"unaligned window", {a}, {}, {0xA0004, 0xE8000, EPSILON}, card, incompatible},
      {"empty window", {a}, {}, {0xA0000, 0xA0000, EPSILON}, card, incompatible},
      {"zero epsilon", {a}, {}, with_epsilon(0.0f), card, incompatible},
      {"negative epsilon", {a}, {}, with_epsilon(-1e-6f), card, incompatible},
      {"epsilon 2^-10", {a}, {}, with_epsilon(std::ldexp(1.0f, -10)), card, incompatible},
      {"infinite epsilon",
       {a},
       {},
       with_epsilon(std::numeric_limits<float>::infinity()),
       card,
       incompatible},
      {"NaN epsilon",
       {a},
       {},
       with_epsilon(std::numeric_limits<float>::quiet_NaN()),
       card,
       incompatible},
      {"input storage ended before the norm", {ended}, {}, CARD_WINDOW, card, incompatible},
      {"right storage ended before the norm", {a}, {ended}, CARD_WINDOW, card, incompatible},
      {"no resident arena",
       {a},
       {},
       CARD_WINDOW,
       no_resident,
       CompileError::memory("invalid tile-memory policy")},
      {"fused without shards", {}, {}, CARD_WINDOW, card, mismatch},
      {"fused with fewer right shards", {a, b}, {a}, CARD_WINDOW, card, mismatch},
      {"fused right shard on another tile",
       {a},
       {shard(1, 0, 4, 16, 1, 0xB0000)},
       CARD_WINDOW,
       card,
       mismatch},
      {"fused right shard with other rows",
       {a},
       {shard(0, 0, 3, 16, 1, 0xB0080)},
       CARD_WINDOW,
       card,
       mismatch},
      {"fused right shard with another width",
       {a},
       {shard(0, 0, 4, 32, 1, 0xB0080)},
       CARD_WINDOW,
       card,
       mismatch},
      {"parameter rows too wide to stage",
       {shard(0, 0, 1, 8208, 0, 0xA0000), shard(1, 1, 1, 8208, 1, 0xA0000)},
       {},
       CARD_WINDOW,
       card,
       CompileError::graph(
           "32832-byte affine layer norm parameter rows exceed the exchange window")},
      {"shard beyond 32 bits of bytes",
       {shard(0, 0, 65535, 65520, 0, 0xA0000)},
       {},
       CARD_WINDOW,
       card,
       CompileError::memory("affine layer norm shard size overflow")},
      {"outputs where the parameter rows are staged",
       {a, b},
       {},
       {0x50000, 0x51000, EPSILON},
       MemoryPolicy::contiguous(0x50000, 0x51000),
       CompileError::graph("affine layer norm arena 0x50000..0x51000 intersects the exchange "
                           "window 0x50000..0x58000")},
  };
  for (const AppendErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Tensor 5 is stored on tile 0 but ended with the first phase.
    Schedule schedule = schedule_of(
        2, 1, {home(0, 0, 0xB0000, 128), home(1, 1, 0xB0000, 128), home(5, 0, 0xB0100, 128, 0, 1)});
    const Schedule before = schedule;
    // Cases expecting the pairing mismatch go through the fused form even when both lists are
    // empty; other fused errors need a non-empty right list.
    const auto result =
        c.right.empty() && c.error != mismatch
            ? append_affine_layer_norm_f16_with_memory_policy(schedule, c.input, c.config, c.memory)
            : append_add_affine_layer_norm_f16_with_memory_policy(schedule, c.input, c.right,
                                                                  c.config, c.memory);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error) << debug_string(result.error());
    EXPECT_EQ(schedule, before);
  }
}

TEST(RowwiseLayerNorm, StagingOverAnInputShardIsRefused) {
  // Tile 1's input shard lies where tile 0 (the owner: neither tile holds resident storage in
  // the window) stages the parameter rows.
  const std::vector<RowShardPlacement> input = {shard(0, 0, 4, 16, 0, 0x90000),
                                                shard(1, 4, 4, 16, 1, 0x50000)};
  Schedule schedule = schedule_with(2, input);
  const Schedule before = schedule;
  const auto norm = append_affine_layer_norm_f16(schedule, input, CARD_WINDOW);
  ASSERT_FALSE(norm.has_value());
  // Staging two 32-byte rows from 0x50000 ends at 0x50040, inside tile 1's 128-byte shard at
  // 0x50000..0x50080.
  EXPECT_EQ(norm.error(),
            CompileError::memory("affine layer norm staging 0x50000..0x50040 on tile 1 overlaps "
                                 "live tensor 1 at 0x50000..0x50080"));
  EXPECT_EQ(schedule, before);
}

TEST(RowwiseLayerNorm, AppendedFormsChooseTheirArenas) {
  const std::vector<RowShardPlacement> input = {shard(0, 0, 4, 16, 0, 0xB0000)};
  {
    // Parameter rows from the given arenas, outputs from the window.
    Schedule schedule = schedule_with(1, input);
    // The high arena hands out from its top: 64 bytes of parameter rows end at 0xC1000, so they
    // start at 0xC0FC0, and the output takes the window base.
    const std::vector<MemoryArena> arenas = {MemoryArena::high(0xC0000, 0xC1000)};
    const auto norm = append_affine_layer_norm_f16_in_arenas(schedule, input,
                                                             {0xA0000, 0xA1000, EPSILON}, arenas);
    ASSERT_TRUE(norm.has_value()) << debug_string(norm.error());
    EXPECT_EQ(norm->affine[0].address, 0xC0FC0u);
    EXPECT_EQ(norm->output[0].address, 0xA0000u);
    EXPECT_TRUE(is_sound(schedule));
  }
  {
    Schedule schedule = schedule_with(1, input);
    const auto norm = append_affine_layer_norm_f16(schedule, input, {0xA0000, 0xA1000, EPSILON});
    ASSERT_TRUE(norm.has_value()) << debug_string(norm.error());
    // Without arenas, the parameter rows and the output share the window: 64 bytes of rows first
    // at 0xA0000, then the 128-byte output at 0xA0040.
    EXPECT_EQ(norm->affine[0].address, 0xA0000u);
    EXPECT_EQ(norm->output[0].address, 0xA0040u);
    EXPECT_TRUE(is_sound(schedule));
  }
  {
    // An empty window is no valid policy.
    Schedule schedule = schedule_with(1, input);
    const auto norm = append_affine_layer_norm_f16(schedule, input, {0xA1000, 0xA1000, EPSILON});
    ASSERT_FALSE(norm.has_value());
    EXPECT_EQ(norm.error(), CompileError::memory("invalid tile-memory policy"));
  }
}

}  // namespace
}  // namespace mirel::rowwise
