// Blocked GeLU from C16 blocks to A16 blocks.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mirel/gemm.hpp"
#include "mirel/rowwise/gelu.hpp"
#include "rowwise_test_support.hpp"

namespace mirel::rowwise {
namespace {

using test::home;
using test::is_sound;
using test::schedule_of;

// Single message for every shape, arena, tile or ended-storage rejection in the bad-input table.
const std::string INVALID =
    "blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned SRAM";

// Builds a block from its tensor, tile, address, rows and columns; the fourth field is always 0
// and the fifth is column_start / 64.
BlockPlacement block(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                     std::uint16_t row_start, std::uint16_t rows, std::uint16_t column_start,
                     std::uint16_t columns) {
  return BlockPlacement{
      TensorId{tensor}, tile, address,      0,      static_cast<std::uint16_t>(column_start / 64),
      row_start,        rows, column_start, columns};
}

// Resident home sized to the block's rows x columns FP16 values, with the product formed in 32-bit
// unsigned arithmetic; it is live from phase 0 and by default never ends.
Allocation home_of(const BlockPlacement& b, std::size_t live_until = LIVE_FOREVER) {
  return home(b.tensor.value, b.tile, b.address, std::uint32_t{b.rows} * b.columns * 2, 0,
              live_until);
}

// Two tiles, each holding one resident 13 x 64 C16 block at 0xA0000.
struct TwoBlocks {
  // Each 13 x 64 block is 1664 bytes. The two blocks sit on different tiles at the same address
  // and cover columns 0..64 and 64..128.
  std::vector<BlockPlacement> source = {block(0, 0, 0xA0000, 0, 13, 0, 64),
                                        block(1, 1, 0xA0000, 0, 13, 64, 64)};
  // There are no phases yet, so the GeLU's compute phase becomes phase 0.
  Schedule schedule = schedule_of(2, 0, {home_of(source[0]), home_of(source[1])});
};

TEST(RowwiseGelu, KeepsEveryBlockOnItsTileInFreshStorage) {
  TwoBlocks fixture;
  const auto output =
      append_c16_to_a16_blocks_gelu_f16(fixture.schedule, fixture.source, 0xA0000, 0xE8000);
  ASSERT_TRUE(output.has_value()) << debug_string(output.error());
  ASSERT_EQ(output->size(), 2u);
  for (std::size_t index = 0; index < 2; ++index) {
    const BlockPlacement& in = fixture.source[index];
    BlockPlacement expected = in;
    expected.tensor = TensorId{2 + index};
    // Each output keeps its block's tile and shape, takes the next tensor id after the largest
    // (1), and lands directly above its input at 0xA0000 + 1664.
    expected.address = 0xA0000 + 1664;
    EXPECT_EQ((*output)[index], expected);
    // Each output gets a resident home of 1664 bytes, live from phase 0 forever.
    EXPECT_EQ(fixture.schedule.allocations[2 + index],
              (Allocation{TensorId{2 + index}, in.tile, 0xA0000 + 1664, 1664, 0, LIVE_FOREVER,
                          AllocationKind::home()}));
  }
  ASSERT_EQ(fixture.schedule.phases.size(), 1u);
  const auto& compute = *fixture.schedule.phases[0].compute();
  EXPECT_EQ(compute.op, OpId{0});
  ASSERT_EQ(compute.commands.size(), 2u);
  const KernelCommand& second = compute.commands[1];
  EXPECT_EQ(second.tile, 1);
  EXPECT_EQ(second.output, TensorId{3});
  // The command lists the source block's tensor twice.
  EXPECT_EQ(rowwise_test::as_vector(second.inputs),
            (std::vector<TensorId>{TensorId{1}, TensorId{1}}));
  // 13 rows: 2 per worker and 4 panels in the second word, 1 row left over.
  EXPECT_EQ(rowwise_test::as_vector(second.arguments),
            (std::vector<std::uint32_t>{13, 2 | 4 << 16, 1}));
  EXPECT_EQ(rowwise_test::key_of(second.specialization),
            (rowwise_test::Key{"gelu_f16_c16_to_a16", {13, 64}, 6, "blocked-gelu", 8}));
  EXPECT_EQ(rowwise_test::as_map(second.metadata),
            (std::map<std::string, std::string>{
                {"label", "blocked GeLU"}, {"row_start", "0"}, {"column_start", "64"}}));
  EXPECT_TRUE(is_sound(fixture.schedule));
}

TEST(RowwiseGelu, OutputsOfOneTileDoNotOverlapAndReuseEndedStorage) {
  // Two blocks on tile 0; a tensor that ended at phase 1 leaves its bytes free from then on.
  const std::vector<BlockPlacement> source = {block(0, 0, 0xA0000, 0, 4, 0, 16),
                                              block(1, 0, 0xA0080, 4, 4, 0, 16)};
  Schedule schedule =
      schedule_of(1, 1, {home_of(source[0]), home_of(source[1]), home(5, 0, 0xA0100, 128, 0, 1)});
  const auto output = append_c16_to_a16_blocks_gelu_f16(schedule, source, 0xA0000, 0xA0200);
  ASSERT_TRUE(output.has_value()) << debug_string(output.error());
  // The inputs fill 0xA0000..0xA0100, and tensor 5 held 0xA0100..0xA0180 only through phase 0. The
  // two 128-byte outputs, live from phase 1, therefore take 0xA0100 and 0xA0180.
  EXPECT_EQ((*output)[0].address, 0xA0100u);
  EXPECT_EQ((*output)[1].address, 0xA0180u);
  // Fresh tensors continue above the largest one.
  EXPECT_EQ((*output)[0].tensor, TensorId{6});
  EXPECT_EQ((*output)[1].tensor, TensorId{7});
  // With one existing phase, the GeLU is phase 1 and op 1.
  EXPECT_EQ(schedule.phases[1].compute()->op, OpId{1});
  EXPECT_TRUE(is_sound(schedule));
}

TEST(RowwiseGelu, RejectsSourcesTheScheduleDoesNotHold) {
  Schedule schedule = schedule_of(1, 0, {});
  const Schedule before = schedule;
  const std::vector<BlockPlacement> source = {block(9, 0, 0xA0000, 0, 4, 0, 16)};
  const auto output = append_c16_to_a16_blocks_gelu_f16(schedule, source, 0xB0000, 0xB1000);
  ASSERT_FALSE(output.has_value());
  // No allocation exists for tensor 9, so the 4 x 16 block's 128 bytes are reported with its
  // address in lowercase hex.
  EXPECT_EQ(output.error(), CompileError::graph("block of tensor 9 on tile 0 has no live storage "
                                                "for its 128 bytes of C16 rows at 0xa0000"));
  EXPECT_EQ(schedule, before);
}

TEST(RowwiseGelu, RejectsBadInputBeforeAppendingAnything) {
  struct Case {
    std::string name;
    std::vector<BlockPlacement> source;
    std::vector<MemoryArena> arenas;
    CompileError error;
  };
  // A low arena spanning 0xB0000..0xE8000; the cases replace or extend it.
  const MemoryArena window = MemoryArena::low(0xB0000, 0xE8000);
  const BlockPlacement good = block(0, 0, 0xA0000, 0, 13, 0, 64);
  const auto graph = [](std::string message) { return CompileError::graph(std::move(message)); };
  // The overflow block is 32777 x 65520 values, or 4295098080 bytes, just past 2^32. The exhausted
  // arena holds 256 bytes against the block's 1664.
  const std::vector<Case> cases = {
      {"no blocks", {}, {window}, graph(INVALID)},
      {"no arenas", {good}, {}, graph(INVALID)},
      {"40 columns", {block(0, 0, 0xA0000, 0, 13, 0, 40)}, {window}, graph(INVALID)},
      {"no columns", {block(0, 0, 0xA0000, 0, 13, 0, 0)}, {window}, graph(INVALID)},
      {"unaligned arena", {good}, {MemoryArena::low(0xB0004, 0xE8000)}, graph(INVALID)},
      {"empty arena", {good}, {MemoryArena::low(0xB0000, 0xB0000)}, graph(INVALID)},
      {"one bad arena of two",
       {good},
       {window, MemoryArena::low(0xC0001, 0xD0000)},
       graph(INVALID)},
      {"tile outside the schedule", {block(0, 2, 0xA0000, 0, 13, 0, 64)}, {window}, graph(INVALID)},
      {"ended storage", {block(3, 1, 0xA0000, 0, 13, 0, 64)}, {window}, graph(INVALID)},
      {"block of more than 32 bits of bytes",
       {block(0, 0, 0xA0000, 0, 32777, 0, 65520)},
       {window},
       CompileError::memory("blocked GeLU block size overflow")},
      {"SRAM exhausted",
       {block(0, 0, 0xA0000, 0, 13, 0, 64)},
       {MemoryArena::low(0xB0000, 0xB0100)},
       CompileError::memory("no arena can hold a 1664-byte SRAM allocation")},
  };
  for (const Case& c : cases) {
    // Tensor 3 on tile 1 ended at phase 1, before the GeLU reads it at phase 2.
    Schedule schedule = schedule_of(2, 2, {home_of(good), home(3, 1, 0xA0000, 1664, 0, 1)});
    // Every case compares the schedule with this copy, so each rejection must happen before
    // anything is appended.
    const Schedule before = schedule;
    // The arena form takes explicit arenas instead of a base and limit, so an empty list and bad
    // arenas can be tried.
    const auto result = append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, c.source, c.arenas);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(schedule, before) << c.name;
  }
}

}  // namespace
}  // namespace mirel::rowwise
