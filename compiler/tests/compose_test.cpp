/*
 * Exercises schedule composition: appending one schedule after another, renumbering and rotating
 * the tiles of blocked GEMM plans, picking a resident-tile rotation, and planning a GEMM into the
 * memory an existing schedule leaves. append_child_schedule shifts a child's finite lifetimes,
 * staging phases and operation numbers by the parent's phase count. Storage live from phase 0
 * forever stays put, and every rejection leaves both schedules as they were. The append_gemm
 * helper strings the steps together: plan against the parent, renumber tensors past the parent's,
 * set plan-local lifetimes, append, then move the left blocks' start to the append point. Composed
 * results are checked for disjoint ranges, lifetimes and test::is_sound.
 */
#include "mirel/compose.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "gemm_test_support.hpp"
#include "mirel/gemm.hpp"
#include "mirel/lowering.hpp"
#include "mirel/memory.hpp"
#include "support/builders.hpp"
#include "support/print.hpp"

namespace mirel {
namespace {

using gemm_test::gemm_config;
using test::home;
using test::staging;

// Largest size_t, used to push phase, tensor and operation numbers to the edge of overflow.
constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();

// Minimal phases: an exchange with no transfers, and a compute phase for the given operation with
// no commands.
Phase empty_exchange() { return Phase{Phase::Exchange{}}; }
Phase empty_compute(std::size_t op) { return Phase{Phase::Compute{OpId{op}, {}}}; }

// Sets tile count, phases and allocations; peak_sram and layouts stay empty.
Schedule schedule(std::uint16_t tiles, std::vector<Phase> phases,
                  std::vector<Allocation> allocations = {}) {
  Schedule s;
  s.tile_count = tiles;
  s.phases = std::move(phases);
  s.allocations = std::move(allocations);
  return s;
}

// The next free tensor number of a schedule.
std::size_t next_tensor(const Schedule& s) {
  // Gives one past the largest tensor number among the allocations, or 0 when there are none;
  // tensors named only inside phases are not counted.
  std::size_t next = 0;
  for (const Allocation& allocation : s.allocations) {
    next = std::max(next, allocation.tensor.value + 1);
  }
  return next;
}

// The appended-GEMM sequence: plan into the parent's memory, renumber, cut the lifetimes,
// compose, and start the left blocks where the GEMM starts. The plan as placed goes to `placed`
// when given. Call through ASSERT_NO_FATAL_FAILURE.
void append_gemm(Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory,
                 BlockedGemmPlan* placed = nullptr) {
  auto planned = plan_appended_blocked_gemm_with_memory_policy(parent, config, memory);
  ASSERT_TRUE(planned.has_value()) << debug_string(planned.error());
  BlockedGemmPlan plan = std::move(*planned);
  // Renumbering from one past the parent's largest tensor keeps the GEMM's tensor numbers from
  // colliding with the parent's.
  ASSERT_TRUE(remap_gemm_tensors(plan, next_tensor(parent)).has_value());
  prepare_appended_gemm_lifetimes(plan);
  // The append point is read before appending, since appending grows parent.phases.
  const std::size_t start = parent.phases.size();
  std::unordered_set<TensorId> left;
  for (const BlockPlacement& block : plan.left) left.insert(block.tensor);
  // Copied before the append, which moves the child schedule's phases and allocations out.
  if (placed != nullptr) *placed = plan;
  ASSERT_TRUE(append_child_schedule(parent, plan.schedule).has_value());
  // Left homes were planned to start at plan phase 0; this moves their live_from to the phase
  // where the GEMM begins in the parent.
  set_appended_gemm_left_start(parent.allocations, left, start);
}

// ---------------------------------------------------------------------------------------------
// append_child_schedule

TEST(AppendChildSchedule, ShiftsFiniteLifetimesStagingAndOperationsButKeepsResidentStorage) {
  Schedule parent = schedule(1, {empty_exchange()});
  parent.peak_sram = {{0, 100}};
  Schedule child =
      schedule(1, {empty_exchange(), empty_compute(1)},
               {home(0, 0, 0xA0000, 64, 0, LIVE_FOREVER), home(1, 0, 0xA1000, 64, 0, 1),
                staging(2, 0, 0x50000, 64, 0, 0, 1), home(3, 0, 0xA2000, 64, 1, LIVE_FOREVER)});
  child.peak_sram = {{0, 50}, {1, 70}};
  child.tile_count = 1;
  child.layouts = {Layout{TensorId{0}, {0}, Sharding::Rows, 32}};

  ASSERT_TRUE(append_child_schedule(parent, child).has_value());
  ASSERT_EQ(parent.allocations.size(), 4u);
  // The parent has one phase, so everything finite moves by 1. [0,forever) stays, while [0,1)
  // becomes [1,2) for both the home and the staging allocation, whose staging phase 0 becomes 1.
  // [1,forever) becomes [2,forever), because only storage live from phase 0 forever counts as
  // resident.
  const std::vector<std::pair<std::size_t, std::size_t>> lives = {
      {0, LIVE_FOREVER}, {1, 2}, {1, 2}, {2, LIVE_FOREVER}};
  for (std::size_t a = 0; a < lives.size(); ++a) {
    EXPECT_EQ(parent.allocations[a].live_from, lives[a].first) << a;
    EXPECT_EQ(parent.allocations[a].live_until, lives[a].second) << a;
  }
  EXPECT_EQ(parent.allocations[2].kind, AllocationKind::exchange_staging(1));
  ASSERT_EQ(parent.phases.size(), 3u);
  EXPECT_EQ(parent.phases[2].compute()->op, OpId{2});
  // peak_sram merges per tile by maximum: tile 0 keeps 100 over 50, and tile 1 takes the child's
  // 70. Child layouts are not carried over, and the child is left emptied.
  EXPECT_EQ(parent.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 100}, {1, 70}}));
  EXPECT_TRUE(parent.layouts.empty());
  EXPECT_TRUE(child.phases.empty());
  EXPECT_TRUE(child.allocations.empty());
}

TEST(AppendChildSchedule, ResidentStorageStaysFromPhaseZeroAfterALongerParent) {
  Schedule parent = schedule(2, {empty_exchange(), empty_compute(1), empty_exchange()},
                             {home(0, 1, 0xB0000, 32, 0, 2)});
  Schedule child =
      schedule(2, {empty_exchange(), empty_compute(1)},
               {home(0, 0, 0xA0000, 32, 0, LIVE_FOREVER), home(1, 0, 0xA0100, 32, 0, 2),
                home(2, 1, 0xA0200, 32, 1, 2), home(3, 1, 0xA0300, 32, 0, 0)});
  // The parent has three phases, so the child shifts by 3. Op 1 becomes 4, [0,2) becomes [3,5) and
  // [1,2) becomes [4,5), while the [0,forever) home stays from phase 0.
  ASSERT_TRUE(append_child_schedule(parent, child).has_value());
  const auto& a = parent.allocations;
  EXPECT_EQ(a[1].live_from, 0u);
  EXPECT_EQ(a[1].live_until, LIVE_FOREVER);
  EXPECT_EQ(a[2].live_from, 3u);
  EXPECT_EQ(a[2].live_until, 5u);
  EXPECT_EQ(a[3].live_from, 4u);
  EXPECT_EQ(a[3].live_until, 5u);
  // An empty span is a finite lifetime too.
  EXPECT_EQ(a[4].live_from, 3u);
  EXPECT_EQ(a[4].live_until, 3u);
  EXPECT_EQ(parent.phases[4].compute()->op, OpId{4});
}

TEST(AppendChildSchedule, RejectsDifferentTileCountsAndOverflowsWithoutChangingTheParent) {
  struct Row {
    std::string name;
    Schedule child;
    std::string message;
  };
  std::vector<Row> rows;
  rows.push_back({"more tiles", schedule(3, {empty_exchange()}),
                  "composed schedules have different tile counts"});
  rows.push_back({"fewer tiles", schedule(1, {empty_exchange()}),
                  "composed schedules have different tile counts"});
  // A finite end shifted onto the never-ending value would silently become resident.
  rows.push_back({"finite end onto never-ending",
                  schedule(2, {empty_exchange()}, {home(0, 0, 0xA0000, 32, 1, MAX - 2)}),
                  "allocation phase overflow"});
  // MAX - 1 + 2 wraps past size_t.
  rows.push_back({"finite end past the word",
                  schedule(2, {empty_exchange()}, {home(0, 0, 0xA0000, 32, 1, MAX - 1)}),
                  "allocation phase overflow"});
  // A start of MAX wraps even though its end is never-ending.
  rows.push_back({"start past the word",
                  schedule(2, {empty_exchange()}, {home(0, 0, 0xA0000, 32, MAX, LIVE_FOREVER)}),
                  "allocation phase overflow"});
  // The staging phase is checked on its own: the lifetime here is resident, but staging phase MAX
  // + 2 wraps.
  rows.push_back(
      {"staging phase",
       schedule(2, {empty_exchange()}, {staging(0, 1, 0x50000, 64, MAX, 0, LIVE_FOREVER)}),
       "staging phase overflow"});
  // Operation number MAX + 2 wraps.
  rows.push_back(
      {"operation", schedule(2, {empty_exchange(), empty_compute(MAX)}), "operation ID overflow"});

  // The parent has two phases, so every child phase index moves by 2.
  for (Row& row : rows) {
    Schedule parent =
        schedule(2, {empty_exchange(), empty_compute(1)}, {home(9, 0, 0xB0000, 32, 0, 2)});
    // Copies are taken before the call, and both must compare equal afterwards, so the append has
    // to check everything before moving anything.
    const Schedule before = parent;
    const Schedule child_before = row.child;
    const auto result = append_child_schedule(parent, row.child);
    ASSERT_FALSE(result.has_value()) << row.name;
    EXPECT_EQ(result.error(), CompileError::graph(row.message)) << row.name;
    EXPECT_EQ(parent, before) << row.name;
    EXPECT_EQ(row.child, child_before) << row.name;
  }
}

TEST(AppendChildSchedule, AFiniteEndJustBelowTheNeverEndingValueIsAccepted) {
  Schedule parent = schedule(1, {empty_exchange()});
  Schedule child = schedule(1, {empty_exchange()}, {home(0, 0, 0xA0000, 32, 1, MAX - 2)});
  // With one parent phase, MAX - 2 shifts to MAX - 1, the largest end that stays finite.
  ASSERT_TRUE(append_child_schedule(parent, child).has_value());
  EXPECT_EQ(parent.allocations[0].live_until, MAX - 1);
}

// ---------------------------------------------------------------------------------------------
// remap_gemm_tensors and rotate_gemm_plan_tiles

// Call through ASSERT_NO_FATAL_FAILURE.
void small_plan(BlockedGemmPlan& plan, GemmDataType type = GemmDataType::f16()) {
  // This plan spans 4 tiles, which the rotation tests' modulo 4 relies on.
  auto planned = plan_blocked_gemm(gemm_config(96, 128, 128, 64, 64, 24, 4, type));
  ASSERT_TRUE(planned.has_value()) << debug_string(planned.error());
  plan = std::move(*planned);
}

TEST(RemapGemmTensors, MovesEveryTensorNumberByTheBase) {
  BlockedGemmPlan original;
  ASSERT_NO_FATAL_FAILURE(small_plan(original, GemmDataType::f16_f8_weights(-7)));
  BlockedGemmPlan plan = original;
  ASSERT_TRUE(remap_gemm_tensors(plan, 1000).has_value());
  // The expectation is built by hand: every tensor number moves by 1000, including those in block
  // lists, allocation tensors, home-alias sources, transfers, and command outputs and inputs.
  // Everything else must stay equal.
  BlockedGemmPlan expected = original;
  auto move = [](TensorId& id) { id.value += 1000; };
  for (auto* list : {&expected.left, &expected.right, &expected.output}) {
    for (BlockPlacement& block : *list) move(block.tensor);
  }
  std::size_t aliases = 0;
  for (Allocation& allocation : expected.schedule.allocations) {
    move(allocation.tensor);
    if (auto* alias = std::get_if<AllocationKind::HomeAlias>(&allocation.kind.value)) {
      move(alias->source);
      ++aliases;
    }
  }
  // The f8-weights plan must contain home aliases, or alias-source renumbering would go unchecked.
  EXPECT_GT(aliases, 0u);
  for (Phase& phase : expected.schedule.phases) {
    if (auto* exchange = phase.exchange()) {
      for (Transfer& transfer : exchange->transfers) move(transfer.tensor);
    } else {
      for (KernelCommand& command : phase.compute()->commands) {
        move(command.output);
        for (TensorId& input : command.inputs) move(input);
      }
    }
  }
  EXPECT_EQ(plan, expected);
}

TEST(RemapGemmTensors, OverflowLeavesThePlanUnchanged) {
  BlockedGemmPlan original;
  ASSERT_NO_FATAL_FAILURE(small_plan(original));
  BlockedGemmPlan plan = original;
  // Adding MAX - 3 to the plan's tensor numbers overflows size_t. The error must leave the plan as
  // it was, and a base of 0 acts as the identity.
  EXPECT_EQ(remap_gemm_tensors(plan, MAX - 3).error(),
            CompileError::graph("GEMM tensor ID overflow"));
  EXPECT_EQ(plan, original);
  EXPECT_TRUE(remap_gemm_tensors(plan, 0).has_value());
  EXPECT_EQ(plan, original);
}

TEST(RotateGemmPlanTiles, RotationZeroChangesNothingAndOthersMoveEveryTile) {
  BlockedGemmPlan original;
  ASSERT_NO_FATAL_FAILURE(small_plan(original));
  BlockedGemmPlan plan = original;
  ASSERT_TRUE(rotate_gemm_plan_tiles(plan, 0).has_value());
  EXPECT_EQ(plan, original);

  // Tile t moves to (t + rotation) % 4, so rotation 5 acts like 1. Transfers, commands,
  // allocations, right blocks and peak_sram keys all move, in their existing order. With rotation
  // 3, the peaks for tiles 0 and 3 land on tiles 3 and 2.
  for (const std::uint16_t rotation : std::vector<std::uint16_t>{1, 3, 5}) {
    BlockedGemmPlan rotated = original;
    rotated.schedule.peak_sram = {{0, 10}, {3, 30}};
    ASSERT_TRUE(rotate_gemm_plan_tiles(rotated, rotation).has_value());
    auto moved = [&](std::uint16_t tile) { return (tile + rotation) % 4; };
    for (std::size_t p = 0; p < original.schedule.phases.size(); ++p) {
      if (const auto* exchange = original.schedule.phases[p].exchange()) {
        const auto& after = rotated.schedule.phases[p].exchange()->transfers;
        ASSERT_EQ(after.size(), exchange->transfers.size());
        for (std::size_t t = 0; t < after.size(); ++t) {
          EXPECT_EQ(after[t].source_tile, moved(exchange->transfers[t].source_tile));
          EXPECT_EQ(after[t].destination_tile, moved(exchange->transfers[t].destination_tile));
        }
      } else {
        const auto& before = original.schedule.phases[p].compute()->commands;
        const auto& after = rotated.schedule.phases[p].compute()->commands;
        for (std::size_t c = 0; c < after.size(); ++c) {
          EXPECT_EQ(after[c].tile, moved(before[c].tile));
        }
      }
    }
    for (std::size_t a = 0; a < original.schedule.allocations.size(); ++a) {
      EXPECT_EQ(rotated.schedule.allocations[a].tile, moved(original.schedule.allocations[a].tile));
    }
    for (std::size_t b = 0; b < original.right.size(); ++b) {
      EXPECT_EQ(rotated.right[b].tile, moved(original.right[b].tile));
    }
    const std::map<std::uint16_t, std::uint32_t> peaks = {
        {static_cast<std::uint16_t>(moved(0)), 10}, {static_cast<std::uint16_t>(moved(3)), 30}};
    EXPECT_EQ(rotated.schedule.peak_sram, peaks);
    EXPECT_TRUE(test::is_sound(rotated.schedule));
  }
}

TEST(RotateGemmPlanTiles, RejectsATileOutsideTheScheduleWithoutChangingThePlan) {
  BlockedGemmPlan plan;
  ASSERT_NO_FATAL_FAILURE(small_plan(plan));
  // Tile 4 is out of range for a 4-tile plan, and the error is found before any tile moves, so the
  // plan still equals its copy.
  plan.output[2].tile = 4;
  const BlockedGemmPlan before = plan;
  EXPECT_EQ(rotate_gemm_plan_tiles(plan, 1).error(),
            CompileError::graph("GEMM tile rotation found tile 4 outside the schedule's 4 tiles"));
  EXPECT_EQ(plan, before);
}

// ---------------------------------------------------------------------------------------------
// choose_resident_tile_rotation_in_arenas

BlockPlacement block_on(std::uint16_t tile, std::uint16_t rows, std::uint16_t columns) {
  // Sets only the tile and the row and column counts; every other field stays 0.
  return BlockPlacement{TensorId{0}, tile, 0, 0, 0, 0, rows, 0, columns};
}

TEST(ResidentTileRotation, AvoidsTheLoadedTileThenPrefersEvenSpreadAndSmallRotations) {
  const MemoryPolicy memory = MemoryPolicy::contiguous(0xA0000, 0xE8000);
  const Schedule parent =
      schedule(4, {empty_exchange()}, {home(0, 0, 0xE7F80, 128, 0, LIVE_FOREVER)});
  // Rotation r moves a child block on tile t to (t + r) % 4. The parent's 128 bytes end at 0xE8000
  // on tile 0, inside the arena. Each child block adds 1*32*2 = 64 bytes, giving the 192 below
  // when one lands on tile 0.
  const std::vector<BlockPlacement> child = {block_on(0, 1, 32), block_on(1, 1, 32)};
  // Rotations 0 and 3 put a child block on tile 0 (peak 192); 1 and 2 tie at 128 with equal
  // spread, and the smaller wins.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, memory), 1);

  // Space used only outside the resident arenas does not count.
  const Schedule outside =
      schedule(4, {empty_exchange()}, {home(0, 0, 0x60000, 4096, 0, LIVE_FOREVER)});
  // 0x60000 lies outside 0xA0000..0xE8000, so every rotation ties at 64 bytes and 0, the smallest,
  // wins.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(outside, child, 2, memory), 0);

  // Any parent allocation in the arenas counts, whenever it is live.
  const Schedule transient = schedule(4, {empty_exchange()}, {home(0, 1, 0xA0000, 4096, 0, 1)});
  // The 4096 bytes on tile 1 count though live only for [0,1). Rotations 0 and 1 put a block on
  // tile 1; rotations 2 and 3 tie at 64, and 2 is smaller.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(transient, child, 2, memory), 2);

  // A parent with zero tiles yields rotation 0.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(schedule(0, {}), child, 2, memory), 0);
}

TEST(ResidentTileRotation, RejectsAChildBlockOnATileTheParentLacks) {
  const MemoryPolicy memory = MemoryPolicy::contiguous(0xA0000, 0xE8000);
  const std::vector<BlockPlacement> child = {block_on(0, 1, 32), block_on(4, 1, 32)};
  // Tile 4 does not exist in a 4-tile parent and is reported as a tile-count mismatch.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(schedule(4, {}), child, 2, memory).error(),
            CompileError::graph("composed schedules have different tile counts"));
}

// ---------------------------------------------------------------------------------------------
// plan_appended_blocked_gemm_with_memory_policy

TEST(AppendedGemm, RejectsAPolicyWithoutArenas) {
  MemoryPolicy memory = MemoryPolicy::contiguous(0xA0000, 0xE8000);
  // With both arena lists empty, planning must refuse before placing anything.
  memory.resident.clear();
  memory.transient.clear();
  EXPECT_EQ(plan_appended_blocked_gemm_with_memory_policy(
                schedule(4, {}), gemm_config(64, 64, 64, 64, 64, 64, 4), memory)
                .error(),
            CompileError::memory("appended GEMM requires at least one SRAM arena"));
}

// Operand batches are staged in the exchange window, so blocks placed there would be overwritten
// (such a plan used to fail validation); arenas that only touch the window are fine.
TEST(AppendedGemm, RejectsArenasThatIntersectTheExchangeWindow) {
  // The window is 0x50000..0x58000 with half-open ranges. low_edge ends 8 bytes into it and
  // high_edge starts 8 bytes before its end, while below ends at 0x50000 and above starts at
  // 0x58000, only touching it. The rejected arena is named in lowercase hex.
  const MemoryArena low_edge = MemoryArena::low(0x40000, 0x50008);
  const MemoryArena high_edge = MemoryArena::high(0x57FF8, 0x60000);
  const MemoryArena below = MemoryArena::low(0x48000, 0x50000);
  const MemoryArena above = MemoryArena::low(0x58000, 0x60000);
  const auto rejection = [](const char* arena) {
    return CompileError::graph(std::string("GEMM arena ") + arena +
                               " intersects the exchange window 0x50000..0x58000");
  };
  struct Case {
    std::vector<MemoryArena> resident, transient;
    std::optional<CompileError> error;
  };
  // Crossing arenas are rejected whether transient (first row) or resident (second row).
  const Case cases[] = {
      {{MemoryArena::high(0xA0000, 0xE8000)}, {low_edge}, rejection("0x40000..0x50008")},
      {{high_edge}, {MemoryArena::low(0xA0000, 0xE8000)}, rejection("0x57ff8..0x60000")},
      {{MemoryArena::high(0xA0000, 0xE8000)}, {below, above}, std::nullopt},
  };
  for (const Case& c : cases) {
    MemoryPolicy memory = MemoryPolicy::contiguous(0xA0000, 0xE8000);
    memory.resident = c.resident;
    memory.transient = c.transient;
    const auto plan = plan_appended_blocked_gemm_with_memory_policy(
        schedule(4, {}), gemm_config(128, 64, 64, 64, 64, 64, 4), memory);
    if (c.error) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), *c.error);
    } else {
      ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
      EXPECT_TRUE(test::is_sound(plan->schedule));
    }
  }
}

TEST(AppendedGemm, RejectsAChildWithMoreOrFewerTilesThanTheParent) {
  const MemoryPolicy memory = MemoryPolicy::contiguous(0xA0000, 0xE8000);
  // Parents with 2 and 8 tiles differ from the GEMM's tile count in either direction, and both
  // resident assignments must reject the mismatch.
  for (const std::uint16_t parent_tiles : std::vector<std::uint16_t>{2, 8}) {
    for (const auto assignment :
         {ResidentTileAssignment::Balanced, ResidentTileAssignment::Fixed}) {
      MemoryPolicy policy = memory;
      policy.resident_tile_assignment = assignment;
      const auto result = plan_appended_blocked_gemm_with_memory_policy(
          schedule(parent_tiles, {empty_exchange()}), gemm_config(24, 64, 256, 64, 64, 24, 4),
          policy);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(),
                CompileError::graph("composed schedules have different tile counts"));
    }
  }
}

TEST(AppendedGemm, ChildPlanningErrorsPassThrough) {
  // The block configuration is invalid for plain GEMM planning, and that error is returned
  // unchanged.
  EXPECT_EQ(plan_appended_blocked_gemm_with_memory_policy(
                schedule(4, {}), gemm_config(64, 64, 64, 64, 24, 64, 4),
                MemoryPolicy::contiguous(0xA0000, 0xE8000))
                .error(),
            CompileError::graph(
                "blocked GEMM requires a supported column block and inner blocks divisible by 16"));
}

// Every block of the plan has its own range, sized by its element type, and no two ranges of one
// tile overlap.
void expect_disjoint_blocks(const BlockedGemmPlan& plan, const BlockedGemmConfig& config) {
  // Each block's length is rows*columns times the element size of its role: input for left, weight
  // for right, output for output. Lifetimes are ignored, so blocks of one plan must never share
  // bytes on a tile, and every start must be a multiple of 32.
  struct Range {
    std::uint16_t tile;
    std::uint32_t begin, end;
  };
  std::vector<Range> ranges;
  const GemmDataType& type = config.data_type;
  for (const BlockPlacement& b : plan.left) {
    ranges.push_back(
        {b.tile, b.address, b.address + b.rows * b.columns * type.input_element_bytes()});
  }
  for (const BlockPlacement& b : plan.right) {
    ranges.push_back(
        {b.tile, b.address, b.address + b.rows * b.columns * type.weight_element_bytes()});
  }
  for (const BlockPlacement& b : plan.output) {
    ranges.push_back(
        {b.tile, b.address, b.address + b.rows * b.columns * type.output_element_bytes()});
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(ranges[i].begin % 32, 0u);
    for (std::size_t j = i + 1; j < ranges.size(); ++j) {
      if (ranges[i].tile != ranges[j].tile) continue;
      EXPECT_TRUE(ranges[i].end <= ranges[j].begin || ranges[j].end <= ranges[i].begin)
          << i << " and " << j << " on tile " << ranges[i].tile;
    }
  }
}

TEST(AppendedGemm, F32BlocksGetRegionsOfTheirFullSize) {
  const auto config = gemm_config(64, 64, 128, 64, 64, 64, 2, GemmDataType::f32());
  const MemoryPolicy memory = MemoryPolicy::contiguous(0xA0000, 0xE8000);
  Schedule parent = schedule(2, {});
  const auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, config, memory);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  expect_disjoint_blocks(*plan, config);
  // Weights fill the window from the top, activations from the bottom.
  for (const BlockPlacement& b : plan->right) EXPECT_GE(b.address, 0xE8000u - 2 * 16384);
  for (const BlockPlacement& b : plan->left) EXPECT_LT(b.address, 0xA0000u + 4 * 16384);
  // The plan's own schedule must validate before it is composed into the parent.
  if (auto valid = validate_allocations(plan->schedule); !valid) {
    ADD_FAILURE() << debug_string(valid.error());
  }
  ASSERT_NO_FATAL_FAILURE(append_gemm(parent, config, memory));
  EXPECT_TRUE(test::is_sound(parent));
}

TEST(AppendedGemm, ResidentSpaceIsNeverReusedByTransientBlocksNorTheOtherWayRound) {
  // One 8192-byte block of each kind: left on tile 0, output on tile 1, weights on tile 0. The
  // window holds one block per tile, which tile 0's left block takes.
  const auto config = gemm_config(64, 64, 64, 64, 64, 64, 2);
  const auto result = plan_appended_blocked_gemm_with_memory_policy(
      schedule(2, {}), config, MemoryPolicy::contiguous(0xA0000, 0xA2000));
  ASSERT_FALSE(result.has_value());
  // The failure names the weights (tensor 1) on tile 0: the left block's range is not handed to
  // resident data, even though the left block itself is transient.
  EXPECT_EQ(result.error(), CompileError::memory("cannot place 8192-byte resident GEMM tensor 1 on "
                                                 "tile 0: no arena can hold a 8192-byte SRAM "
                                                 "allocation"));
}

TEST(AppendedGemm, TransientBlocksReuseSpaceThatThePastParentReleased) {
  const auto config = gemm_config(64, 64, 64, 64, 64, 64, 2);
  // 0xA6000 - 0xA0000 = 0x6000 bytes per tile. Fixed keeps blocks on their planned tiles, so their
  // addresses can be predicted.
  MemoryPolicy memory = MemoryPolicy::contiguous(0xA0000, 0xA6000);
  memory.resident_tile_assignment = ResidentTileAssignment::Fixed;
  // The parent used the whole window on both tiles, but only before the append point.
  Schedule parent =
      schedule(2, {empty_exchange(), empty_compute(1)},
               {home(100, 0, 0xA0000, 0x4000, 0, 2), home(101, 1, 0xA0000, 0x4000, 0, 2)});
  const auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, config, memory);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  // The parent's 0x4000-byte homes live [0,2), ending at the append point, so the left block, live
  // from phase 2, reuses 0xA0000.
  EXPECT_EQ(plan->left[0].address, 0xA0000u);
  // The weights avoid everything the parent ever used.
  EXPECT_EQ(plan->right[0].address, 0xA4000u);
  ASSERT_NO_FATAL_FAILURE(append_gemm(parent, config, memory));
  EXPECT_TRUE(test::is_sound(parent));
}

TEST(AppendedGemm, RotationMovesWeightsOffTheLoadedTilesUnlessFixed) {
  const auto config = gemm_config(24, 64, 64, 64, 64, 24, 4);
  // The parent holds 64 KiB of resident data on tiles 0 and 1.
  const Schedule parent = schedule(4, {empty_exchange(), empty_compute(1)},
                                   {home(0, 0, 0xD8000, 0x10000, 0, LIVE_FOREVER),
                                    home(1, 1, 0xD8000, 0x10000, 0, LIVE_FOREVER)});
  for (const auto assignment : {ResidentTileAssignment::Balanced, ResidentTileAssignment::Fixed}) {
    MemoryPolicy memory = MemoryPolicy::contiguous(0xA0000, 0xE8000);
    memory.resident_tile_assignment = assignment;
    const auto plain = plan_blocked_gemm(config);
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(plain->right.size(), 1u);
    // Without composition the single weight block sits on tile 0; that is the baseline the
    // rotation moves.
    ASSERT_EQ(plain->right[0].tile, 0);
    Schedule composed = parent;
    BlockedGemmPlan plan;
    ASSERT_NO_FATAL_FAILURE(append_gemm(composed, config, memory, &plan));
    const bool balanced = assignment == ResidentTileAssignment::Balanced;
    // Balanced picks rotation 2, moving the weights from tile 0 to tile 2, away from loaded tiles
    // 0 and 1; Fixed keeps rotation 0.
    EXPECT_EQ(plan.right[0].tile, balanced ? 2 : 0);
    // Rotation by 2 moves every block, and the computing tile with it.
    EXPECT_EQ(plan.output[0].tile, balanced ? 3 : 1);
    EXPECT_TRUE(test::is_sound(composed));
  }
}

TEST(AppendedGemm, ThreeComposedGemmsValidateAndLower) {
  const MemoryPolicy memory = MemoryPolicy::contiguous(0xA0000, 0xE8000);
  Schedule parent = schedule(8, {});
  // Three GEMMs of f16, f32 and f16 with f8 weights are appended in turn to an empty 8-tile
  // parent.
  const std::vector<BlockedGemmConfig> configs = {
      gemm_config(96, 128, 128, 64, 64, 24, 8),
      gemm_config(64, 64, 128, 64, 64, 64, 8, GemmDataType::f32()),
      gemm_config(64, 128, 128, 64, 64, 32, 8, GemmDataType::f16_f8_weights(-7)),
  };
  std::vector<std::size_t> starts;
  std::vector<BlockedGemmPlan> plans;
  for (const BlockedGemmConfig& config : configs) {
    // Each GEMM starts at the parent's phase count before its append.
    starts.push_back(parent.phases.size());
    ASSERT_NO_FATAL_FAILURE(append_gemm(parent, config, memory, &plans.emplace_back()));
  }
  EXPECT_TRUE(test::is_sound(parent));
  // Tensors never collide, and every compute phase keeps its index as its operation number.
  std::unordered_set<std::size_t> seen;
  for (std::size_t g = 0; g < plans.size(); ++g) {
    // Weight tensor numbers must be unique across all three plans, which depends on renumbering
    // from next_tensor.
    for (const BlockPlacement& b : plans[g].right) EXPECT_TRUE(seen.insert(b.tensor.value).second);
  }
  for (std::size_t p = 0; p < parent.phases.size(); ++p) {
    if (const auto* compute = parent.phases[p].compute()) {
      EXPECT_EQ(compute->op.value, p);
    }
  }
  // Weights stay resident from phase 0; left blocks live only while their GEMM runs; outputs
  // start inside their GEMM and never end.
  for (std::size_t g = 0; g < plans.size(); ++g) {
    // A GEMM's left blocks end where the next GEMM starts, or at the final phase count for the
    // last one.
    const std::size_t end = g + 1 < plans.size() ? starts[g + 1] : parent.phases.size();
    auto find = [&](TensorId tensor) {
      return *std::ranges::find_if(parent.allocations, [&](const Allocation& a) {
        return a.tensor == tensor && a.kind.is_home();
      });
    };
    for (const BlockPlacement& b : plans[g].right) {
      EXPECT_EQ(find(b.tensor).live_from, 0u);
      EXPECT_EQ(find(b.tensor).live_until, LIVE_FOREVER);
    }
    for (const BlockPlacement& b : plans[g].left) {
      EXPECT_EQ(find(b.tensor).live_from, starts[g]);
      EXPECT_EQ(find(b.tensor).live_until, end);
    }
    for (const BlockPlacement& b : plans[g].output) {
      // Outputs start one phase after their GEMM's start: the plan-local start of 1, shifted by
      // the append point.
      EXPECT_EQ(find(b.tensor).live_from, starts[g] + 1);
      EXPECT_EQ(find(b.tensor).live_until, LIVE_FOREVER);
    }
  }
}

TEST(AppendedGemm, AProvisionalRangeAcrossInterleavedMemoryLeavesTheAccumulatorsInPlace) {
  // The config's extra range 0x70000..0xE8000 reaches below the policy arena at 0xA0000.
  const auto config =
      gemm_config(768, 128, 64, 64, 64, 64, 4, GemmDataType::f16(), 0x70000, 0xE8000);
  const MemoryPolicy memory = MemoryPolicy::contiguous(0xA0000, 0xE8000);
  Schedule parent = schedule(4, {});
  ASSERT_NO_FATAL_FAILURE(append_gemm(parent, config, memory));
  for (const Allocation& a : parent.allocations) {
    // Any home placed below 0xA0000 must lie within the interleaved-memory bounds.
    if (a.kind.is_home() && a.address < 0xA0000) {
      EXPECT_GE(a.address, MIREL21_INTERLEAVED_MEMORY_BASE);
      EXPECT_LT(a.address, MIREL21_INTERLEAVED_MEMORY_LIMIT);
    }
  }
  EXPECT_TRUE(test::is_sound(parent));
}

TEST(PrepareAppendedGemmLifetimes, LeftEndsAtCompletionOutputStartsAtOneWeightsStayResident) {
  BlockedGemmPlan plan;
  ASSERT_NO_FATAL_FAILURE(small_plan(plan));
  prepare_appended_gemm_lifetimes(plan);
  // Plan-local lifetimes, where completion is the plan's phase count.
  const std::size_t completion = plan.schedule.phases.size();
  auto home_of = [&](TensorId tensor) {
    return *std::ranges::find_if(plan.schedule.allocations, [&](const Allocation& a) {
      return a.tensor == tensor && a.kind.is_home();
    });
  };
  for (const BlockPlacement& b : plan.left) {
    EXPECT_EQ(home_of(b.tensor).live_from, 0u);
    EXPECT_EQ(home_of(b.tensor).live_until, completion);
  }
  for (const BlockPlacement& b : plan.right) {
    EXPECT_EQ(home_of(b.tensor).live_from, 0u);
    EXPECT_EQ(home_of(b.tensor).live_until, LIVE_FOREVER);
  }
  for (const BlockPlacement& b : plan.output) {
    EXPECT_EQ(home_of(b.tensor).live_from, 1u);
    EXPECT_EQ(home_of(b.tensor).live_until, LIVE_FOREVER);
  }
}

TEST(SetAppendedGemmLeftStart, StartsOnlyTheLeftHomes) {
  std::vector<Allocation> allocations = {home(0, 0, 0xA0000, 32, 0, 9),
                                         home(1, 0, 0xA0100, 32, 0, 9),
                                         staging(0, 1, 0x50000, 64, 2, 2, 3)};
  // Tensor 0 has both a home and a staging allocation, but only its home moves to phase 5. Tensor
  // 1 is not in the set, and the staging allocation keeps live_from 2.
  set_appended_gemm_left_start(allocations, {TensorId{0}}, 5);
  EXPECT_EQ(allocations[0].live_from, 5u);
  EXPECT_EQ(allocations[1].live_from, 0u);
  EXPECT_EQ(allocations[2].live_from, 2u);
}

}  // namespace
}  // namespace mirel
