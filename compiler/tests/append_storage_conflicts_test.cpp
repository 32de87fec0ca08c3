// Storage an appending planner places at addresses it does not choose (accumulators, staging,
// score scratch) or keeps live longer must stay clear of the storage the parent holds then.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "attention_test_support.hpp"
#include "mirel/attention/composed.hpp"
#include "mirel/compose.hpp"
#include "mirel/gemm_a16.hpp"
#include "mirel/lowering.hpp"
#include "mirel/rowwise/reblock.hpp"
#include "support/builders.hpp"
#include "support/print.hpp"

namespace mirel {
namespace {

using rowwise::RowShardPlacement;
using test::home;
using test::schedule_of;
using test::staging;

// One append case: the allocations given to the parent and to the child, and the error
// append_child_schedule must return, or nullopt when the append must succeed.
struct ChildCase {
  const char* name;
  std::vector<Allocation> parent;
  std::vector<Allocation> child;
  std::optional<CompileError> error;
};

// The cases show a lifetime end is exclusive: parent storage ending at phase 3 misses child
// staging at child phase 1 (parent phase 3), while storage ending at phase 4 meets it. They also
// show that resident child storage is refused even over parent storage that ended at phase 1.
TEST(AppendChildSchedule, ChildStorageMeetingParentStorageInItsPhasesIsRejected) {
  // The parent has two phases, so the child's phase p becomes phase p + 2.
  const std::vector<ChildCase> cases = {
      {"accumulator over resident storage",
       {home(0, 1, 0x80000, 64)},
       {home(5, 1, 0x80000, 0x600, 0, 2)},
       CompileError::memory("appended schedule tensor 5 storage 0x80000..0x80600 on tile 1 "
                            "overlaps live tensor 0 at 0x80000..0x80040")},
      {"staging over storage live until the child's second phase",
       {home(0, 0, 0x50020, 32, 0, 4)},
       {staging(5, 0, 0x50000, 0x600, 1)},
       CompileError::memory("appended schedule tensor 5 storage 0x50000..0x50600 on tile 0 "
                            "overlaps live tensor 0 at 0x50020..0x50040")},
      {"resident storage over storage that has ended",
       {home(0, 0, 0xA0000, 64, 0, 1)},
       {home(5, 0, 0xA0020, 64)},
       CompileError::memory("appended schedule tensor 5 storage 0xa0020..0xa0060 on tile 0 "
                            "overlaps live tensor 0 at 0xa0000..0xa0040")},
      {"staging after the parent's storage ended",
       {home(0, 0, 0x50000, 64, 0, 3)},
       {staging(5, 0, 0x50000, 0x600, 1)},
       std::nullopt},
      {"other tile", {home(0, 0, 0x80000, 64)}, {home(5, 1, 0x80000, 0x600, 0, 2)}, std::nullopt},
      {"alias of parent storage",
       {home(0, 0, 0x80000, 64)},
       {Allocation{TensorId{5}, 0, 0x80000, 64, 0, 1, AllocationKind::home_alias(TensorId{0})}},
       std::nullopt},
  };
  // Each case builds fresh schedules, so a failed append in one row cannot leak into the next.
  for (const ChildCase& row : cases) {
    SCOPED_TRACE(row.name);
    Schedule parent = schedule_of(2, 2, row.parent);
    Schedule child = schedule_of(2, 2, row.child);
    // Copied before the append so a refusal can be checked to have left the parent exactly as it
    // was.
    const Schedule before = parent;
    const Result<void> appended = append_child_schedule(parent, child);
    if (row.error) {
      ASSERT_FALSE(appended.has_value());
      EXPECT_EQ(appended.error(), *row.error);
      // A refused append must change neither schedule: the child's allocations keep their original
      // tensor IDs and phases.
      EXPECT_EQ(parent, before);
      EXPECT_EQ(child.allocations, row.child);
    } else {
      ASSERT_TRUE(appended.has_value()) << debug_string(appended.error());
      // A successful merge must still pass the allocation validator as a whole schedule.
      EXPECT_TRUE(validate_allocations(parent).has_value());
    }
  }
}

// A 2-tile parent holding the 12x64 left operand as one A16 row shard on tile 0 at 0xA0000 and a
// 64-byte resident tensor at `address` on `tile`.
struct GemmParent {
  Schedule schedule;
  // Both describe tensor 0's 12 rows by 64 columns at 0xA0000 on tile 0: the shard feeds the
  // row-shard entry point and the block feeds the block entry point.
  RowShardPlacement shard{0, 0, 12, 64, TensorId{0}, 0xA0000};
  BlockPlacement block{TensorId{0}, 0, 0xA0000, 0, 0, 0, 12, 0, 64};
};

GemmParent gemm_parent(std::uint16_t tile, std::uint32_t address) {
  GemmParent parent;
  // Tensor 0 takes 12 * 64 * 2 = 1536 bytes of f16. Tensor 1, 64 bytes at `address` on `tile`, is
  // the storage the GEMM's fixed accumulator or output staging may land on.
  parent.schedule =
      schedule_of(2, 0, {home(0, 0, 0xA0000, 12 * 64 * 2), home(1, tile, address, 64)});
  return parent;
}

// The GEMM appended by hand, step by step, as a caller composing it would.
Result<void> append_by_hand(Schedule& parent, const BlockedGemmConfig& config) {
  // Planned against the parent so the plan sees the parent's storage, with the configured data
  // window as one contiguous region.
  auto plan = plan_appended_blocked_gemm_with_memory_policy(
      parent, config, MemoryPolicy::contiguous(config.data_base, config.data_limit));
  if (!plan) return std::unexpected(plan.error());
  // Moves the plan's tensor IDs past the parent's tensors 0 and 1 before merging, so IDs do not
  // collide.
  if (auto remapped = remap_gemm_tensors(*plan, 2); !remapped) return remapped;
  prepare_appended_gemm_lifetimes(*plan);
  // The left operand's tensor IDs are gathered before the append, while the plan still names them.
  std::unordered_set<TensorId> left;
  for (const BlockPlacement& block : plan->left) left.insert(block.tensor);
  // Taken before the append, which grows parent.phases; it is the first phase of the appended
  // GEMM.
  const std::size_t start = parent.phases.size();
  if (auto appended = append_child_schedule(parent, plan->schedule); !appended) return appended;
  // After merging, the left blocks' start is set to the GEMM's first phase in the parent's
  // numbering.
  set_appended_gemm_left_start(parent.allocations, left, start);
  return {};
}

TEST(AppendedGemmFixedStorage, AccumulatorsAndOutputStagingMustMissTheParentsStorage) {
  const BlockedGemmConfig config{12,  64, 64, 64, 64, 12, 2, 0xA0000, 0xE8000, GemmDataType::f16(),
                                 true};
  using Append = std::function<Result<void>(GemmParent&)>;
  // The three appenders reach the same GEMM through the row-shard entry point, the block entry
  // point and the manual steps. Their errors differ only in prefix: the by-hand path reports
  // through append_child_schedule.
  const Append row_shards = [&](GemmParent& parent) -> Result<void> {
    const auto appended = append_blocked_gemm_f16_with_a16_input(
        parent.schedule, std::span(&parent.shard, 1), config);
    if (!appended) return std::unexpected(appended.error());
    return {};
  };
  const Append blocks = [&](GemmParent& parent) -> Result<void> {
    const auto appended = append_blocked_gemm_f16_with_a16_blocks(
        parent.schedule, std::span(&parent.block, 1), config);
    if (!appended) return std::unexpected(appended.error());
    return {};
  };
  const Append by_hand = [&](GemmParent& parent) {
    return append_by_hand(parent.schedule, config);
  };
  struct Case {
    const char* name;
    std::uint16_t tile;
    std::uint32_t address;
    Append append;
    std::optional<std::string> error;
  };
  // Tensor 5 is the accumulator on tile 1 and tensor 7 the output staging on tile 0. Both are
  // 0x600 = 1536 bytes (12 x 64 x 2), so 64 bytes at 0x80000 on tile 1 or at 0x50000 on tile 0
  // collide, while 0x60000 on tile 1 is clear.
  const std::vector<Case> cases = {
      {"row shards, accumulator", 1, 0x80000, row_shards,
       "A16 GEMM tensor 5 storage 0x80000..0x80600 on tile 1 overlaps live tensor 1 at "
       "0x80000..0x80040"},
      {"row shards, output staging", 0, 0x50000, row_shards,
       "A16 GEMM tensor 7 storage 0x50000..0x50600 on tile 0 overlaps live tensor 1 at "
       "0x50000..0x50040"},
      {"blocks, accumulator", 1, 0x80000, blocks,
       "A16 GEMM tensor 5 storage 0x80000..0x80600 on tile 1 overlaps live tensor 1 at "
       "0x80000..0x80040"},
      {"blocks, output staging", 0, 0x50000, blocks,
       "A16 GEMM tensor 7 storage 0x50000..0x50600 on tile 0 overlaps live tensor 1 at "
       "0x50000..0x50040"},
      {"by hand, accumulator", 1, 0x80000, by_hand,
       "appended schedule tensor 5 storage 0x80000..0x80600 on tile 1 overlaps live tensor 1 at "
       "0x80000..0x80040"},
      {"by hand, output staging", 0, 0x50000, by_hand,
       "appended schedule tensor 7 storage 0x50000..0x50600 on tile 0 overlaps live tensor 1 at "
       "0x50000..0x50040"},
      {"row shards, clear", 1, 0x60000, row_shards, std::nullopt},
      {"blocks, clear", 1, 0x60000, blocks, std::nullopt},
      {"by hand, clear", 1, 0x60000, by_hand, std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    GemmParent parent = gemm_parent(row.tile, row.address);
    const Schedule before = parent.schedule;
    const Result<void> appended = row.append(parent);
    if (row.error) {
      ASSERT_FALSE(appended.has_value());
      EXPECT_EQ(appended.error(), CompileError::memory(*row.error));
      // A refused GEMM leaves the parent schedule untouched.
      EXPECT_EQ(parent.schedule, before);
    } else {
      ASSERT_TRUE(appended.has_value()) << debug_string(appended.error());
      // Successful appends must leave a schedule the shared soundness check accepts.
      EXPECT_TRUE(test::is_sound(parent.schedule));
    }
  }
}

// A 4-tile parent with a 24x128 A16 shard (tensor 0) at 0x88000 and a 96x128 one (tensor 1) at
// 0xA0000, both on tile 0, and `extra` storage.
Schedule attention_parent(std::vector<Allocation> extra = {}) {
  // The shards take 24 * 128 * 2 = 6144 and 96 * 128 * 2 = 24576 bytes of f16.
  extra.push_back(home(0, 0, 0x88000, 24 * 128 * 2));
  extra.push_back(home(1, 0, 0xA0000, 96 * 128 * 2));
  return schedule_of(4, 0, extra);
}

// The 24-row shard feeds Q, K and V of the attention; the 96-row shard is the input the reblocking
// test appends.
const RowShardPlacement ATTENTION_INPUT{0, 0, 24, 128, TensorId{0}, 0x88000};
const RowShardPlacement REBLOCK_INPUT{0, 0, 96, 128, TensorId{1}, 0xA0000};

attention::FlashAttentionConfig attention_config() {
  // The last two arguments bound the attention's data window at 0x58000..0x80000.
  return attention_test::config_of(1, 24, 128, 1, 0, 0, 4, 0x58000, 0x80000);
}

TEST(AppendedAttentionFixedStorage, StagedPanelsAndHeadsMustMissLiveStorage) {
  const std::span input(&ATTENTION_INPUT, 1);
  {
    SCOPED_TRACE("input staging over resident storage");
    // Tensor 7 sits on tile 1 at the start of the exchange window, where the 24-row input is
    // staged: 24 x 128 x 2 = 6144 = 0x1800 bytes, hence 0x50000..0x51800.
    Schedule schedule = attention_parent({home(7, 1, 0x50000, 64)});
    const Schedule before = schedule;
    const auto plan = attention::append_flash_attention_from_a16_qkv(schedule, input, input, input,
                                                                     attention_config());
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), CompileError::memory("attention input staging 0x50000..0x51800 on tile "
                                                 "1 overlaps live tensor 7 at 0x50000..0x50040"));
    EXPECT_EQ(schedule, before);
  }
  {
    // Two heads of two query blocks: the second head's outputs travel to the first's tiles.
    SCOPED_TRACE("gather staging over storage placed after the attention");
    Schedule schedule = attention_parent();
    const auto plan = attention::append_flash_attention_from_a16_qkv(
        schedule, input, input, input,
        attention_test::config_of(1, 24, 128, 2, 12, 0, 4, 0x58000, 0x80000));
    ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
    // The second head's blocks are staged after the first's, whose outputs stay on their tile.
    schedule.allocations.push_back(home(99, 0, 0x50600, 64, schedule.phases.size()));
    const Schedule before = schedule;
    const auto gathered =
        attention::append_flash_attention_to_a16_row_shards(schedule, *plan, 0xA0000, 0xE8000);
    ASSERT_FALSE(gathered.has_value());
    EXPECT_EQ(gathered.error(),
              CompileError::memory("attention gather staging 0x50600..0x50c00 on tile 0 overlaps "
                                   "live tensor 99 at 0x50600..0x50640"));
    EXPECT_EQ(schedule, before);
  }
}

TEST(LengthenedLifetimes, TheGatherCannotKeepOutputsLiveOverStorageThatReusedThem) {
  Schedule schedule = attention_parent();
  const std::span input(&ATTENTION_INPUT, 1);
  const auto plan = attention::append_flash_attention_from_a16_qkv(schedule, input, input, input,
                                                                   attention_config());
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  // The same 0x58000..0x80000 range the attention used, so the reblock reuses storage the
  // attention's outputs held.
  const MemoryArena arena = MemoryArena::low(0x58000, 0x80000);
  const auto reblocked = rowwise::append_a16_to_a16_row_shards_reblocked_in_arenas(
      schedule, std::span(&REBLOCK_INPUT, 1), 96, std::span(&arena, 1));
  ASSERT_TRUE(reblocked.has_value()) << debug_string(reblocked.error());
  const Schedule before = schedule;
  const auto gathered =
      attention::append_flash_attention_to_a16_row_shards(schedule, *plan, 0xA0000, 0xE8000);
  ASSERT_FALSE(gathered.has_value());
  // The gather would extend tensor 6 to phase 13, but the reblock's tensor 30 takes over that
  // range from phase 10, so the whole gather is refused and the schedule restored.
  EXPECT_EQ(
      gathered.error(),
      CompileError::memory("cannot keep tensor 6 at 0x5d230..0x5d830 on tile 0 live from phase 9 "
                           "to 13: tensor 30 holds 0x58000..0x5e000 from phase 10 on"));
  EXPECT_EQ(schedule, before);
}

}  // namespace
}  // namespace mirel
