// The argument checks every planner runs at its entry: storage windows inside the tile's SRAM and
// clear of the exchange window, and input placements that name storage the schedule holds.

#include "mirel/storage_checks.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mirel/attention/attention.hpp"
#include "mirel/attention/composed.hpp"
#include "mirel/compose.hpp"
#include "mirel/gemm_a16.hpp"
#include "mirel/gemm_bias.hpp"
#include "mirel/layer.hpp"
#include "mirel/rowwise/gelu.hpp"
#include "mirel/rowwise/layer_norm.hpp"
#include "mirel/rowwise/reblock.hpp"
#include "rowwise_test_support.hpp"

namespace mirel {
namespace {

using rowwise::RowShardPlacement;
using rowwise_test::home_of;
using rowwise_test::shard;
using test::home;
using test::schedule_of;

// Shared by every layer norm config here, so the calls differ only in their storage bounds.
constexpr std::uint32_t EPSILON = 0x3727C5AC;

// The expected message when an arena ends beyond the data limit 0xe8000; `range` is given as
// begin..end in lowercase hex, as the checks print it.
std::string past_limit(std::string_view owner, std::string_view range) {
  return std::string(owner) + " arena " + std::string(range) +
         " ends past the tile data limit 0xe8000; lower its limit to 0xe8000 or below";
}

// The window is half-open: 0x0..0x50000 ends exactly at its base and is accepted, while
// 0x4f000..0x50001 covers byte 0x50000 and is rejected.
std::string in_window(std::string_view owner, std::string_view range) {
  return std::string(owner) + " arena " + std::string(range) +
         " intersects the exchange window 0x50000..0x58000";
}

// Reduces any expected-like result to its error, or nullopt on success, so results of different
// value types compare through one optional.
template <typename R>
std::optional<CompileError> error_of(const R& result) {
  if (result.has_value()) return std::nullopt;
  return result.error();
}

// The block's first column is block_column * columns; block column 1 of 64-column blocks starts at
// column 64.
BlockPlacement block(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                     std::uint16_t block_column, std::uint16_t rows, std::uint16_t columns) {
  return BlockPlacement{
      TensorId{tensor}, tile, address, 0,
      block_column,     0,    rows,    static_cast<std::uint16_t>(block_column * columns),
      columns};
}

// Sized at two bytes per element: a 12 x 64 block needs 12 * 64 * 2 = 1536 bytes.
Allocation home_of_block(const BlockPlacement& placed) {
  return home(placed.tensor.value, placed.tile, placed.address,
              std::uint32_t{placed.rows} * placed.columns * 2);
}

// The standalone layer norm of the inputs: 2 x 16 in two one-row shards on two tiles.
rowwise::AffineLayerNormPlan norm_plan() {
  // Storage 0xA0000..0xE8000 ends exactly at the data limit, so this plan passes the checks.
  auto plan = rowwise::plan_affine_layer_norm_f16({2, 16, 1, 2, 0xA0000, 0xE8000, EPSILON});
  EXPECT_TRUE(plan.has_value());
  // value_or lets the helper still return after a failed plan, which the EXPECT above has already
  // reported.
  return plan.value_or(rowwise::AffineLayerNormPlan{});
}

// A 2-tile parent whose phase 0 stages 64 bytes of tensor 0 at the window base of tile 1, and
// a C16 output block (tensor 1) on tile 1.
Schedule staging_parent() {
  // Both homes are resident, and there are no compute phases, so the only phase is the exchange
  // added below.
  Schedule schedule = schedule_of(2, 0, {home(0, 0, 0xA0000, 64), home(1, 1, 0xA0000, 1536)});
  // Staging for phase 0 at the window base 0x50000, live in phase 0 only.
  schedule.allocations.push_back(
      Allocation{TensorId{0}, 1, 0x50000, 64, 0, 1, AllocationKind::exchange_staging(0)});
  // Phase 0 moves 64 bytes of tensor 0 from tile 0 into that staging on tile 1.
  schedule.phases.push_back(Phase{Phase::Exchange{{Transfer{0, 1, TensorId{0}, 64, 0x50000}}}});
  return schedule;
}

// A 12 x 64 by 64 x 64 GEMM in single 64-wide blocks on two tiles; only the storage bounds vary
// between callers.
BlockedGemmConfig gemm_config(std::uint32_t data_base, std::uint32_t data_limit) {
  return BlockedGemmConfig{.rows = 12,
                           .inner_dimension = 64,
                           .columns = 64,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 12,
                           .tile_count = 2,
                           .data_base = data_base,
                           .data_limit = data_limit,
                           .data_type = GemmDataType::f16()};
}

// One-head attention over 16 positions of width 64 on one tile, kept within 0xA0000..0xE8000 so
// that only the arenas the cases pass later can fail.
attention::FlashAttentionPlan attention_plan() {
  auto plan = attention::plan_flash_attention({.batch_size = 1,
                                               .sequence_length = 16,
                                               .hidden_size = 64,
                                               .attention_heads = 1,
                                               .tile_count = 1,
                                               .data_base = 0xA0000,
                                               .data_limit = 0xE8000});
  EXPECT_TRUE(plan.has_value());
  return plan.value_or(attention::FlashAttentionPlan{});
}

// One resident and one transient arena, every other setting defaulted, for validate to check.
EncoderLayerConfig layer_with(MemoryArena resident, MemoryArena transient) {
  EncoderLayerConfig config;
  config.memory.resident = {resident};
  config.memory.transient = {transient};
  return config;
}

// One rejection: the parent schedule the call starts from, the call returning its error or
// nullopt, and the error it must give.
struct Case {
  std::string name;
  Schedule parent;
  std::function<std::optional<CompileError>(Schedule&)> call;
  CompileError error;
};

// Each case runs on its own copy of the parent, and after the rejection the copy must still equal
// the parent, so a rejected call leaves the schedule untouched.
void expect_rejections(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = c.parent;
    const auto error = c.call(schedule);
    // A call that succeeds ends the loop here, because ASSERT returns from this helper and skips
    // the remaining cases.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, c.error) << debug_string(*error);
    EXPECT_EQ(schedule, c.parent);
  }
}

// Arenas of both kinds: ending at 0xE8000 or at the window base is accepted, and one byte further
// is rejected.
TEST(StorageChecks, ArenasEndAtTheDataLimitAndKeepClearOfTheExchangeWindow) {
  struct Row {
    MemoryArena arena;
    std::optional<CompileError> error;
  };
  // Even the empty high(0xF0000, 0xF0000) is rejected, because its end lies past the limit.
  const Row rows[] = {
      {MemoryArena::low(0xA0000, 0xE8000), std::nullopt},
      {MemoryArena::high(0x58000, 0x80000), std::nullopt},
      {MemoryArena::low(0x0, 0x50000), std::nullopt},
      {MemoryArena::low(0xA0000, 0xE8001),
       CompileError::graph(past_limit("X", "0xa0000..0xe8001"))},
      {MemoryArena::high(0xF0000, 0xF0000),
       CompileError::graph(past_limit("X", "0xf0000..0xf0000"))},
      {MemoryArena::low(0x4F000, 0x50001), CompileError::graph(in_window("X", "0x4f000..0x50001"))},
      {MemoryArena::low(0x57FF8, 0x60000), CompileError::graph(in_window("X", "0x57ff8..0x60000"))},
      // The data limit first: both faults name the limit.
      {MemoryArena::low(0x0, 0xF0000), CompileError::graph(past_limit("X", "0x0..0xf0000"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(debug_string(row.arena));
    // Each arena is checked alone under the owner name X, which the expected messages embed.
    const auto checked = require_storage_arenas("X", std::span(&row.arena, 1));
    EXPECT_EQ(error_of(checked), row.error);
  }
}

// Each planner entry point gets storage reaching past 0xE8000 and must reject it under its own
// owner name, with the parent left unchanged.
TEST(StorageChecks, EveryPlannerRejectsStorageBeyondTheDataLimit) {
  const rowwise::AffineLayerNormPlan norm = norm_plan();
  const std::vector<BlockPlacement> blocks = {block(0, 0, 0xA0000, 0, 12, 64),
                                              block(1, 1, 0xA0000, 1, 12, 64)};
  // The parents hold homes for the inputs the calls name.
  const Schedule block_parent =
      schedule_of(2, 1, {home_of_block(blocks[0]), home_of_block(blocks[1])});
  const std::vector<RowShardPlacement> rows = {shard(0, 0, 12, 64, 0, 0x90000)};
  const Schedule row_parent = schedule_of(2, 1, {home_of(rows[0])});
  const attention::FlashAttentionPlan attention = attention_plan();
  const std::vector<MemoryArena> beyond = {MemoryArena::low(0xA0000, 0xF0000)};
  const std::string high = "0xa0000..0xf0000";
  expect_rejections({
      {"standalone layer norm at 0x100000..0x110000",
       {},
       [](Schedule&) {
         return error_of(
             rowwise::plan_affine_layer_norm_f16({2, 16, 1, 2, 0x100000, 0x110000, EPSILON}));
       },
       CompileError::graph(past_limit("affine layer norm", "0x100000..0x110000"))},
      {"layer norm parameter rows in high(0xa0000, 0xffffffff)", norm.schedule,
       [&](Schedule& s) {
         // An arena reaching 0xFFFFFFFF; the message prints its end as given.
         const MemoryArena arena = MemoryArena::high(0xA0000, 0xFFFFFFFF);
         return error_of(rowwise::append_affine_layer_norm_f16_in_arenas(
             s, norm.output, {0xA0000, 0xE8000, EPSILON}, std::span(&arena, 1)));
       },
       CompileError::graph(past_limit("affine layer norm", "0xa0000..0xffffffff"))},
      {"C16 bias at 0x100000..0x110000", block_parent,
       [&](Schedule& s) { return error_of(append_bias_f16_c16(s, blocks, 0x100000, 0x110000)); },
       CompileError::graph(past_limit("C16 bias", "0x100000..0x110000"))},
      {"blocked GeLU", block_parent,
       [&](Schedule& s) {
         return error_of(rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(s, blocks, beyond));
       },
       CompileError::graph(past_limit("blocked GeLU", high))},
      {"row reblocking", row_parent,
       [&](Schedule& s) {
         return error_of(
             rowwise::append_a16_to_a16_row_shards_reblocked_in_arenas(s, rows, 12, beyond));
       },
       CompileError::graph(past_limit("row reblocking", high))},
      {"A16-fed GEMM", row_parent,
       [&](Schedule& s) {
         return error_of(
             append_blocked_gemm_f16_with_a16_input(s, rows, gemm_config(0xA0000, 0xF0000)));
       },
       CompileError::graph(past_limit("A16 GEMM", high))},
      {"appended GEMM", row_parent,
       [&](Schedule& s) {
         // The config's bounds are within the limit; only the memory policy's contiguous range
         // overreaches, and the error names the owner GEMM.
         return error_of(plan_appended_blocked_gemm_with_memory_policy(
             s, gemm_config(0xA0000, 0xE8000), MemoryPolicy::contiguous(0xA0000, 0xF0000)));
       },
       CompileError::graph(past_limit("GEMM", high))},
      {"attention relocation", schedule_of(1, 1, {}),
       [&](Schedule& s) {
         // A copy, so the shared plan is the same for every case.
         attention::FlashAttentionPlan plan = attention;
         return error_of(attention::relocate_appended_attention(s, plan, beyond));
       },
       CompileError::graph(past_limit("attention", high))},
      {"attention gather", schedule_of(1, 1, {}),
       [&](Schedule& s) {
         return error_of(
             attention::append_flash_attention_to_a16_row_shards(s, attention, 0xA0000, 0xF0000));
       },
       CompileError::graph(past_limit("attention", high))},
      {"encoder layer policy",
       {},
       [](Schedule&) {
         // The resident arena overreaches while the transient one ends at the limit, so only the
         // resident range appears in the error.
         return error_of(validate(
             layer_with(MemoryArena::high(0x88000, 0xF0000), MemoryArena::low(0x88000, 0xE8000))));
       },
       CompileError::graph(past_limit("encoder layer", "0x88000..0xf0000"))},
  });
}

// The same checks for storage that starts in or spans the exchange window; each owner must report
// the intersection.
TEST(StorageChecks, EveryPlannerKeepsItsStorageOutOfTheExchangeWindow) {
  const rowwise::AffineLayerNormPlan norm = norm_plan();
  const std::vector<BlockPlacement> blocks = {block(0, 0, 0xA0000, 0, 4, 16)};
  const Schedule block_parent = schedule_of(1, 1, {home_of_block(blocks[0])});
  const std::vector<MemoryArena> window = {MemoryArena::low(0x50000, 0x60000)};
  expect_rejections({
      {"layer norm appended with 0x50000..0xe8000", norm.schedule,
       [&](Schedule& s) {
         // Appends to the standalone plan's own schedule, passing only its second output, with
         // storage starting at the window base.
         return error_of(rowwise::append_affine_layer_norm_f16(s, std::span(&norm.output[1], 1),
                                                               {0x50000, 0xE8000, EPSILON}));
       },
       CompileError::graph(in_window("affine layer norm", "0x50000..0xe8000"))},
      {"C16 bias over a parent's staging", staging_parent(),
       [](Schedule& s) {
         const BlockPlacement output = block(1, 1, 0xA0000, 0, 12, 64);
         // The bias arena starts at 0x50000, where the parent stages tensor 0 in phase 0.
         return error_of(append_bias_f16_c16(s, std::span(&output, 1), 0x50000, 0xE8000));
       },
       CompileError::graph(in_window("C16 bias", "0x50000..0xe8000"))},
      {"blocked GeLU", block_parent,
       [&](Schedule& s) {
         return error_of(rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(s, blocks, window));
       },
       CompileError::graph(in_window("blocked GeLU", "0x50000..0x60000"))},
      {"encoder layer policy",
       {},
       [](Schedule&) {
         // Here the resident arena is clear of the window, and the transient one 0x50000..0x80000
         // covers it.
         return error_of(validate(
             layer_with(MemoryArena::high(0x88000, 0xE8000), MemoryArena::low(0x50000, 0x80000))));
       },
       CompileError::graph(in_window("encoder layer", "0x50000..0x80000"))},
  });
}

// An input is held only when one home, or a home alias, of its tensor on its tile covers all its
// bytes and is live from phase 2 or earlier until phase 4 or later; staging of the tensor does not
// count.
TEST(StorageChecks, InputsMustLieInOneHomeOfTheirTensorLiveThroughTheRange) {
  struct Row {
    std::string name;
    Allocation allocation;
    bool held = false;
  };
  // The input: 64 bytes of tensor 3 at 0x90040 on tile 1, read in phases [2, 4).
  const Row rows[] = {
      {"exactly", home(3, 1, 0x90040, 64, 2, 4), true},
      {"inside a larger home", home(3, 1, 0x90000, 0x100, 0, LIVE_FOREVER), true},
      {"through an alias",
       Allocation{TensorId{3}, 1, 0x90040, 64, 0, 4, AllocationKind::home_alias(TensorId{9})},
       true},
      {"on another tile", home(3, 0, 0x90040, 64), false},
      {"of another tensor", home(4, 1, 0x90040, 64), false},
      {"one byte short", home(3, 1, 0x90040, 63), false},
      {"starting one byte late", home(3, 1, 0x90041, 64), false},
      {"ended before the last phase", home(3, 1, 0x90040, 64, 0, 3), false},
      {"starting after the first phase", home(3, 1, 0x90040, 64, 3, LIVE_FOREVER), false},
      {"only staged there",
       Allocation{TensorId{3}, 1, 0x90040, 64, 0, 4, AllocationKind::exchange_staging(1)}, false},
  };
  // Tensor 3 on tile 1, 64 bytes at 0x90040; the 2 and 4 passed below are the phase range it is
  // read in.
  const InputStorage input{TensorId{3}, 1, 0x90040, 64};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto checked =
        require_input_storage(A16_BLOCK, std::span(&row.allocation, 1), std::span(&input, 1), 2, 4);
    if (row.held) {
      EXPECT_TRUE(checked.has_value());
    } else {
      // Every failing row yields the same message, which states what storage is missing rather
      // than which near match came closest.
      EXPECT_EQ(error_of(checked), CompileError::graph("block of tensor 3 on tile 1 has no live "
                                                       "storage for its 64 bytes of A16 panels "
                                                       "at 0x90040"));
    }
  }
}

// The parent holds only tensor 5 at 0x90000, so inputs of tensor 0 at that address and size have
// no storage.
TEST(StorageChecks, A16FedGemmsRejectInputsTheScheduleDoesNotHold) {
  const Schedule parent = schedule_of(2, 1, {home(5, 0, 0x90000, 1536)});
  const RowShardPlacement row = shard(0, 0, 12, 64, 0, 0x90000);
  const BlockPlacement piece = block(0, 0, 0x90000, 0, 12, 64);
  expect_rejections({
      {"row shard", parent,
       [&](Schedule& s) {
         return error_of(append_blocked_gemm_f16_with_a16_input(s, std::span(&row, 1),
                                                                gemm_config(0xA0000, 0xE8000)));
       },
       CompileError::graph("row shard of tensor 0 on tile 0 has no live storage for its 1536 "
                           "bytes of A16 panels at 0x90000")},
      {"block", parent,
       [&](Schedule& s) {
         return error_of(append_blocked_gemm_f16_with_a16_blocks(s, std::span(&piece, 1),
                                                                 gemm_config(0xA0000, 0xE8000)));
       },
       CompileError::graph("block of tensor 0 on tile 0 has no live storage for its 1536 bytes "
                           "of A16 panels at 0x90000")},
  });
}

}  // namespace
}  // namespace mirel
