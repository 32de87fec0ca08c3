/*
 * Tests for appending a blocked f16 bias add to a schedule. Each case builds or plans a schedule
 * whose output blocks have live homes, then calls append_bias_f16_c16 or its arena-list variant
 * and checks the per-column bias placements it returns. On success the call adds one bias segment
 * per column block, on the tile of that column's first listed block. It also adds an exchange
 * phase that copies each segment once to every other tile reading that column, and a compute phase
 * with one command per output block. The tests check where segments land in SRAM, which inputs are
 * refused, and that a failure leaves the schedule equal to a copy taken before the call.
 */
#include "mirel/gemm_bias.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gemm_test_support.hpp"
#include "mirel/gemm.hpp"
#include "mirel/tile_memory.hpp"
#include "support/builders.hpp"
#include "support/print.hpp"

namespace mirel {
namespace {

using gemm_test::gemm_config;
using test::home;

// Data range handed to the bias pass; segments in these tests land inside it, e.g. 0xA0600, just
// behind a 1536-byte home at the base.
constexpr std::uint32_t DATA_BASE = 0xA0000;
constexpr std::uint32_t DATA_LIMIT = 0xE8000;

// Builds a placement for a grid of equal blocks, where the first row and column are the block
// index times the block size. For example, block(1, 1, 0, 1, 12, 64) starts at row 0, column 64;
// the products are cast back to 16 bits.
BlockPlacement block(std::size_t tensor, std::uint16_t tile, std::uint16_t block_row,
                     std::uint16_t block_column, std::uint16_t rows, std::uint16_t columns,
                     std::uint32_t address = DATA_BASE) {
  return BlockPlacement{TensorId{tensor},
                        tile,
                        address,
                        block_row,
                        block_column,
                        static_cast<std::uint16_t>(block_row * rows),
                        rows,
                        static_cast<std::uint16_t>(block_column * columns),
                        columns};
}

// A schedule of one empty exchange and compute phase whose output blocks have resident homes.
Schedule holding(std::uint16_t tile_count, const std::vector<BlockPlacement>& output) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  // Two phases, so an appended exchange and compute phase land at indices 2 and 3, where the tests
  // read them.
  schedule.phases = {Phase{Phase::Exchange{}}, Phase{Phase::Compute{OpId{1}, {}}}};
  for (const BlockPlacement& placed : output) {
    // Each home covers rows * columns f16 values at two bytes each, widened to 32 bits before
    // multiplying; 12 x 64 gives 1536 bytes.
    schedule.allocations.push_back(home(placed.tensor.value, placed.tile, placed.address,
                                        std::uint32_t{placed.rows} * placed.columns * 2));
  }
  return schedule;
}

const std::vector<Transfer>& transfers(const Schedule& schedule, std::size_t phase) {
  // at() throws for a phase index past the end; the phase is read as an exchange phase.
  return schedule.phases.at(phase).exchange()->transfers;
}
const std::vector<KernelCommand>& commands(const Schedule& schedule, std::size_t phase) {
  return schedule.phases.at(phase).compute()->commands;
}

// Two block rows by two column blocks of 12 x 64, on tiles 0 to 3 (row major).
std::vector<BlockPlacement> two_by_two() {
  // Tensor ids 0 to 3 match the tile numbers; column 0 is blocks 0 and 2, column 1 is blocks 1 and
  // 3.
  return {block(0, 0, 0, 0, 12, 64), block(1, 1, 0, 1, 12, 64), block(2, 2, 1, 0, 12, 64),
          block(3, 3, 1, 1, 12, 64)};
}

TEST(C16Bias, StoresOneSegmentPerColumnBlockAndSendsItToTheOtherRows) {
  const std::vector<BlockPlacement> output = two_by_two();
  Schedule schedule = holding(4, output);
  // Segments come back one per column block, in column order, as tensors 4 and 5, one past the
  // highest output id.
  const auto bias = append_bias_f16_c16(schedule, output, DATA_BASE, DATA_LIMIT);
  ASSERT_TRUE(bias.has_value()) << debug_string(bias.error());
  // Behind each owner's 1536-byte output home.
  EXPECT_EQ(*bias, (std::vector<BlockPlacement>{
                       BlockPlacement{TensorId{4}, 0, 0xA0600, 0, 0, 0, 1, 0, 64},
                       BlockPlacement{TensorId{5}, 1, 0xA0600, 0, 1, 0, 1, 64, 64},
                   }));
  ASSERT_EQ(schedule.phases.size(), 4u);
  // Four output homes plus one 128-byte segment per column: one row of 64 two-byte values.
  EXPECT_EQ(schedule.allocations.size(), 6u);
  EXPECT_EQ(schedule.allocations[4], home(4, 0, 0xA0600, 128));
  EXPECT_EQ(schedule.allocations[5], home(5, 1, 0xA0600, 128));
  // Each row-0 owner sends its segment to the row-1 tile of the same column, staged at 0x50000 on
  // the receiver.
  EXPECT_EQ(transfers(schedule, 2), (std::vector<Transfer>{{0, 2, TensorId{4}, 128, 0x50000},
                                                           {1, 3, TensorId{5}, 128, 0x50000}}));
  const auto& list = commands(schedule, 3);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(schedule.phases[3].compute()->op, OpId{3});
  for (std::size_t i = 0; i < list.size(); ++i) {
    const KernelCommand& command = list[i];
    EXPECT_EQ(command.tile, output[i].tile);
    EXPECT_EQ(command.output, output[i].tensor);
    // The second input is the column's bias tensor: blocks 0 and 2 are in column 0 and read tensor
    // 4, blocks 1 and 3 read tensor 5.
    EXPECT_EQ(command.inputs, (CommandInputs{output[i].tensor, TensorId{4 + i % 2}}));
    // 12 rows split two per worker with none left over, and 64 / 16 = 4 column groups sit above
    // bit 16.
    EXPECT_EQ(command.arguments, (CommandArguments{12, 2 + 4 * 65536, 0}));
    EXPECT_EQ(command.specialization,
              (SpecializationKey{"add_bias_f16_c16", {12, 64}, 6, "blocked-bias", 8}));
    // Each command records its block's first row and column.
    EXPECT_EQ(command.metadata, (Metadata{{"label", "blocked bias add"},
                                          {"row_start", output[i].row_start},
                                          {"column_start", output[i].column_start}}));
  }
  EXPECT_TRUE(test::is_sound(schedule));
}

TEST(C16Bias, SingleBlockNeedsNoTransfer) {
  const std::vector<BlockPlacement> output = {block(7, 1, 0, 0, 13, 32)};
  Schedule schedule = holding(2, output);
  const auto bias = append_bias_f16_c16(schedule, output, DATA_BASE, DATA_LIMIT);
  ASSERT_TRUE(bias.has_value()) << debug_string(bias.error());
  // One column block yields tensor 8, placed 13 * 32 * 2 = 832 bytes behind the block's home.
  EXPECT_EQ(*bias, (std::vector<BlockPlacement>{
                       BlockPlacement{TensorId{8}, 1, DATA_BASE + 13 * 64, 0, 0, 0, 1, 0, 32}}));
  // The owner is the segment's only reader, so nothing is sent.
  EXPECT_TRUE(transfers(schedule, 2).empty());
  ASSERT_EQ(commands(schedule, 3).size(), 1u);
  // 13 rows: two per worker and one left over; two column groups in the upper half.
  EXPECT_EQ(commands(schedule, 3)[0].arguments, (CommandArguments{13, 2 + 2 * 65536, 1}));
  EXPECT_TRUE(test::is_sound(schedule));
}

TEST(C16Bias, SegmentsAvoidStorageUsedAtAnyTimeAndEachOther) {
  // Two column blocks owned by tile 0; tile 0's data range holds a finished transient tensor at
  // its start, so the segments go behind it, one after the other, 8-byte aligned.
  std::vector<BlockPlacement> output = {block(0, 0, 0, 0, 12, 16, 0xB0000),
                                        block(1, 0, 0, 1, 12, 48, 0xB1000)};
  Schedule schedule = holding(2, output);
  // Tensor 2 takes 100 bytes at the base and is live only from phase 0 to 1, yet the segments
  // still avoid it.
  schedule.allocations.push_back(home(2, 0, DATA_BASE, 100, 0, 1));
  const auto bias = append_bias_f16_c16(schedule, output, DATA_BASE, DATA_LIMIT);
  ASSERT_TRUE(bias.has_value()) << debug_string(bias.error());
  ASSERT_EQ(bias->size(), 2u);
  // 100 rounded up to a multiple of 8 is 104.
  EXPECT_EQ((*bias)[0].address, DATA_BASE + 104);
  // The first segment is 16 columns * 2 = 32 bytes, so the second starts at 104 + 32 = 136.
  EXPECT_EQ((*bias)[1].address, DATA_BASE + 136);
  // Bias ids continue after the highest existing id, tensor 2.
  EXPECT_EQ((*bias)[0].tensor, TensorId{3});
  EXPECT_EQ((*bias)[1].tensor, TensorId{4});
  EXPECT_TRUE(test::is_sound(schedule));
}

TEST(C16Bias, RejectsOutputBlocksTheScheduleDoesNotHold) {
  // Tensor 50 has no storage at all; tensor 3's storage lies elsewhere on the tile.
  Schedule schedule;
  schedule.tile_count = 1;
  // The schedule has no phases; the missing storage alone decides the error.
  schedule.allocations = {home(3, 0, 0xC0000, 64)};
  const Schedule before = schedule;
  for (const std::size_t tensor : {std::size_t{50}, std::size_t{3}}) {
    SCOPED_TRACE(tensor);
    const std::vector<BlockPlacement> output = {block(tensor, 0, 0, 0, 12, 64)};
    const auto bias = append_bias_f16_c16(schedule, output, DATA_BASE, DATA_LIMIT);
    ASSERT_FALSE(bias.has_value());
    EXPECT_EQ(bias.error(),
              CompileError::graph("block of tensor " + std::to_string(tensor) +
                                  " on tile 0 has no live storage for its 1536 bytes of C16 rows "
                                  "at 0xa0000"));
    // The failed call leaves the schedule equal to the copy.
    EXPECT_EQ(schedule, before);
  }
}

TEST(C16Bias, SendsEachSegmentOnceToATileWithSeveralBlocksOfItsColumn) {
  // Four row shards of one column block over two tiles: blocks 0 and 2 on tile 1 (the owner),
  // blocks 1 and 3 on tile 0, which receives the segment once and reads it twice.
  const auto config = gemm_config(48, 64, 64, 64, 64, 12, 2);
  auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  Schedule schedule = plan->schedule;
  // Phase count before the call: the appended exchange phase lands at this index and the compute
  // phase right after it.
  const std::size_t start = schedule.phases.size();
  const auto bias = append_bias_f16_c16(schedule, plan->output, DATA_BASE, DATA_LIMIT);
  ASSERT_TRUE(bias.has_value()) << debug_string(bias.error());
  ASSERT_EQ(bias->size(), 1u);
  EXPECT_EQ((*bias)[0].tile, 1);
  EXPECT_EQ(transfers(schedule, start),
            (std::vector<Transfer>{{1, 0, (*bias)[0].tensor, 128, 0x50000}}));
  const auto& list = commands(schedule, start + 1);
  ASSERT_EQ(list.size(), 4u);
  // All four blocks, on either tile, read the single segment.
  for (const KernelCommand& command : list) EXPECT_EQ(command.inputs[1], (*bias)[0].tensor);
  EXPECT_TRUE(test::is_sound(schedule));
}

TEST(C16Bias, AppendsToAMultiWaveGemmOnFourTiles) {
  // Eight row shards by three column blocks: the blocks of every column visit all four tiles.
  const auto config = gemm_config(96, 128, 192, 64, 64, 12, 4);
  auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  Schedule schedule = plan->schedule;
  const auto bias = append_bias_f16_c16(schedule, plan->output, DATA_BASE, DATA_LIMIT);
  ASSERT_TRUE(bias.has_value()) << debug_string(bias.error());
  ASSERT_EQ(bias->size(), 3u);
  for (std::uint16_t c = 0; c < 3; ++c) {
    EXPECT_EQ((*bias)[c].block_column, c);
    EXPECT_EQ((*bias)[c].column_start, c * 64);
    // Each segment lives on the tile of the plan's c-th output block.
    EXPECT_EQ((*bias)[c].tile, plan->output[c].tile);
  }
  // Each segment reaches each of the three other tiles exactly once.
  const auto& sent = transfers(schedule, schedule.phases.size() - 2);
  // Three segments times three receiving tiles gives 9 transfers.
  EXPECT_EQ(sent.size(), 9u);
  std::set<std::pair<std::size_t, std::uint16_t>> seen;
  for (const Transfer& transfer : sent) {
    // A repeated (tensor, destination) pair would fail the insert, so no tile receives a segment
    // twice.
    EXPECT_TRUE(seen.insert({transfer.tensor.value, transfer.destination_tile}).second);
  }
  EXPECT_EQ(commands(schedule, schedule.phases.size() - 1).size(), plan->output.size());
  EXPECT_TRUE(test::is_sound(schedule));
}

// One rejected input: the output blocks, the data range for segments, and the expected error.
struct BiasErrorCase {
  std::string name;
  std::vector<BlockPlacement> output;
  std::uint32_t data_base = DATA_BASE;
  std::uint32_t data_limit = DATA_LIMIT;
  CompileError error;
};

// Shared message for structural checks: empty output, bad range, column width, tile range, block
// shape, and ended storage.
const char* const VALIDATION =
    "C16 bias add requires 16-column-aligned output blocks and aligned SRAM";

TEST(C16Bias, RejectsBadInputAndLeavesTheScheduleUnchanged) {
  // Cases by rule. 0xA0004 is not aligned, and a base equal to the limit leaves no range. 24
  // columns is not a multiple of 16, and tile 4 is outside a four-tile schedule. A row-1 block
  // must match its column owner's width and start, so 16 vs 64 columns or a column start of 16
  // fails. Column blocks 0 and 2 without 1 leave a gap, and the maximum tensor id has no
  // successor. A 1536 + 64 byte range leaves 64 bytes behind the home for a 128-byte segment. 8304
  // * 2 = 16608 bytes exceeds one transfer, and two 16576-byte segments staged on tile 1 total
  // 33152 > 32768.
  const std::vector<BiasErrorCase> cases = {
      {"no output blocks", {}, DATA_BASE, DATA_LIMIT, CompileError::graph(VALIDATION)},
      {"unaligned data base", two_by_two(), 0xA0004, DATA_LIMIT, CompileError::graph(VALIDATION)},
      {"empty data range", two_by_two(), DATA_LIMIT, DATA_LIMIT, CompileError::graph(VALIDATION)},
      {"24 columns",
       {block(0, 0, 0, 0, 12, 24)},
       DATA_BASE,
       DATA_LIMIT,
       CompileError::graph(VALIDATION)},
      {"no columns",
       {block(0, 0, 0, 0, 12, 0)},
       DATA_BASE,
       DATA_LIMIT,
       CompileError::graph(VALIDATION)},
      {"tile outside the schedule",
       {block(0, 0, 0, 0, 12, 64), block(1, 4, 1, 0, 12, 64)},
       DATA_BASE,
       DATA_LIMIT,
       CompileError::graph(VALIDATION)},
      {"narrower block than the owner",
       {block(0, 0, 0, 0, 12, 16), block(1, 1, 1, 0, 12, 64)},
       DATA_BASE,
       DATA_LIMIT,
       CompileError::graph(VALIDATION)},
      {"shifted block",
       {block(0, 0, 0, 0, 12, 64), BlockPlacement{TensorId{1}, 1, DATA_BASE, 1, 0, 12, 12, 16, 64}},
       DATA_BASE,
       DATA_LIMIT,
       CompileError::graph(VALIDATION)},
      {"missing column block",
       {block(0, 0, 0, 0, 12, 64), block(1, 1, 0, 2, 12, 64)},
       DATA_BASE,
       DATA_LIMIT,
       CompileError::graph("C16 output has a missing column block")},
      {"tensor numbers run out",
       {block(std::numeric_limits<std::size_t>::max(), 0, 0, 0, 12, 64)},
       DATA_BASE,
       DATA_LIMIT,
       CompileError::graph("C16 bias tensor ID overflow")},
      {"segment does not fit",
       {block(0, 0, 0, 0, 12, 64, 0xE7000)},
       0xE7000,
       0xE7000 + 12 * 64 * 2 + 64,
       CompileError::memory("no arena can hold a 128-byte SRAM allocation")},
      // 16608 bytes are more than one exchange transfer.
      {"segment exceeds one transfer",
       {block(0, 0, 0, 0, 1, 8304), block(1, 1, 1, 0, 1, 8304)},
       DATA_BASE,
       DATA_LIMIT,
       CompileError::memory("C16 bias staging exhausts tile 1 exchange window")},
      // Two 16576-byte segments do not fit one 32 KiB window.
      {"segments exhaust the window",
       {block(0, 0, 0, 0, 1, 8288), block(1, 0, 0, 1, 1, 8288), block(2, 1, 1, 0, 1, 8288),
        block(3, 1, 1, 1, 1, 8288)},
       DATA_BASE,
       DATA_LIMIT,
       CompileError::memory("C16 bias staging exhausts tile 1 exchange window")},
  };
  for (const BiasErrorCase& test : cases) {
    SCOPED_TRACE(test.name);
    // Every case uses four tiles and checks that the failing call leaves the schedule equal to its
    // copy.
    Schedule schedule = holding(4, test.output);
    const Schedule before = schedule;
    const auto bias = append_bias_f16_c16(schedule, test.output, test.data_base, test.data_limit);
    ASSERT_FALSE(bias.has_value());
    EXPECT_EQ(bias.error(), test.error);
    EXPECT_EQ(schedule, before);
  }
}

TEST(C16Bias, ArenaListsBoundTheDataRange) {
  const std::vector<BlockPlacement> output = two_by_two();
  Schedule schedule = holding(4, output);
  const Schedule before = schedule;
  // No arenas: no data range at all.
  auto bias = append_bias_f16_c16_in_arenas(schedule, output, {});
  ASSERT_FALSE(bias.has_value());
  EXPECT_EQ(bias.error(), CompileError::graph(VALIDATION));
  // The least base decides the alignment, whichever arena holds it.
  const std::vector<MemoryArena> unaligned = {MemoryArena::low(0xC0000, DATA_LIMIT),
                                              MemoryArena::low(0xA0004, 0xB0000)};
  bias = append_bias_f16_c16_in_arenas(schedule, output, unaligned);
  ASSERT_FALSE(bias.has_value());
  EXPECT_EQ(bias.error(), CompileError::graph(VALIDATION));
  EXPECT_EQ(schedule, before);
  // Arenas are tried in order, each with its own placement.
  const std::vector<MemoryArena> arenas = {MemoryArena::high(0xC0000, DATA_LIMIT),
                                           MemoryArena::low(DATA_BASE, 0xB0000)};
  bias = append_bias_f16_c16_in_arenas(schedule, output, arenas);
  ASSERT_TRUE(bias.has_value()) << debug_string(bias.error());
  // The high arena places segments from its top, so both sit at DATA_LIMIT - 128; they are on
  // tiles 0 and 1, so the same address does not clash.
  EXPECT_EQ((*bias)[0].address, DATA_LIMIT - 128);
  EXPECT_EQ((*bias)[1].address, DATA_LIMIT - 128);
  EXPECT_TRUE(test::is_sound(schedule));
}

TEST(C16Bias, RejectsOutputBlocksWhoseStorageHasEnded) {
  const std::vector<BlockPlacement> output = two_by_two();
  Schedule schedule = holding(4, output);
  // Block 2's home ended before the bias would be added to it.
  schedule.allocations[2].live_until = 2;
  const Schedule before = schedule;
  // The home is block 2's on tile 2; the bias compute phase is index 3, past live_until 2.
  const auto bias = append_bias_f16_c16(schedule, output, DATA_BASE, DATA_LIMIT);
  ASSERT_FALSE(bias.has_value());
  EXPECT_EQ(bias.error(), CompileError::graph(VALIDATION));
  EXPECT_EQ(schedule, before);
  // Live into the compute phase is enough.
  schedule.allocations[2].live_until = 4;
  EXPECT_TRUE(append_bias_f16_c16(schedule, output, DATA_BASE, DATA_LIMIT).has_value());
}

TEST(C16Bias, StagingMustNotMeetStorageLiveWhileItIsThere) {
  const std::vector<BlockPlacement> output = two_by_two();
  // An empty error means the append must succeed with the occupant in place.
  struct Case {
    std::string name;
    Allocation occupant;
    std::optional<CompileError> error;
  };
  // Segments are staged at 0x50000..0x50080 on receiving tiles 2 and 3, from the exchange at phase
  // 2 through the compute at phase 3. Tile 0 only sends, and an occupant starting at 0x50080
  // merely touches the end.
  const std::vector<Case> cases = {
      {"resident in the window", home(9, 2, 0x50040, 0x40),
       CompileError::memory("C16 bias staging 0x50000..0x50080 on tile 2 overlaps live tensor 9 "
                            "at 0x50040..0x50080")},
      {"live in the compute phase only", home(9, 3, 0x50000, 0x20, 3, 4),
       CompileError::memory("C16 bias staging 0x50000..0x50080 on tile 3 overlaps live tensor 9 "
                            "at 0x50000..0x50020")},
      {"ended before the exchange", home(9, 2, 0x50000, 0x80, 0, 2), std::nullopt},
      {"behind the staged bytes", home(9, 2, 0x50080, 0x80), std::nullopt},
      {"on the owner's tile", home(9, 0, 0x50000, 0x80), std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Schedule schedule = holding(4, output);
    schedule.allocations.push_back(test.occupant);
    const Schedule before = schedule;
    const auto bias = append_bias_f16_c16(schedule, output, DATA_BASE, DATA_LIMIT);
    if (test.error) {
      ASSERT_FALSE(bias.has_value());
      EXPECT_EQ(bias.error(), *test.error);
      EXPECT_EQ(schedule, before);
    } else {
      ASSERT_TRUE(bias.has_value()) << debug_string(bias.error());
      // With tensor 9 present, new bias ids start at 10.
      EXPECT_EQ((*bias)[0].tensor, TensorId{10});
    }
  }
}

TEST(C16Bias, SegmentsStayOutOfTheExchangeWindow) {
  // With the exchange window as the only arena, tile 1 would own column block 1's segment at the
  // window base, exactly where column block 0's segment is staged.
  const std::vector<BlockPlacement> output = {block(0, 0, 0, 0, 12, 64, 0xA0000),
                                              block(1, 1, 0, 1, 12, 64, 0xA0000),
                                              block(2, 1, 1, 0, 12, 64, 0xA1000)};
  Schedule schedule = holding(2, output);
  const Schedule before = schedule;
  // 0x50000..0x58000 is the 32 KiB window that staged segments use, so the arena is refused before
  // any placement.
  const std::vector<MemoryArena> window = {MemoryArena::low(0x50000, 0x58000)};
  const auto bias = append_bias_f16_c16_in_arenas(schedule, output, window);
  ASSERT_FALSE(bias.has_value());
  EXPECT_EQ(bias.error(), CompileError::graph("C16 bias arena 0x50000..0x58000 intersects the "
                                              "exchange window 0x50000..0x58000"));
  EXPECT_EQ(schedule, before);
}

}  // namespace
}  // namespace mirel
