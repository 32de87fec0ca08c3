// Row reblocking into balanced A16 row shards.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mirel/gemm.hpp"
#include "mirel/rowwise/reblock.hpp"
#include "rowwise_test_support.hpp"

namespace mirel::rowwise {
namespace {

// Expected error whenever a row value reaches 1024; the planning test below shows it also surfaces
// when a block has 1100 rows.
const std::string ROW_PAIR = "row reblocking supports per-shard dimensions and offsets below 1024";

// The packed word is first + second * 1024: 12 and 24 give 12 + 24576 = 24588, and 1023 with 1023
// fills all 20 low bits, giving 1048575.
TEST(RowwiseReblock, PacksRowPairsBelowTheLimit) {
  struct Case {
    std::uint32_t first;
    std::uint32_t second;
    std::uint32_t word;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 0},
                                         {12, 24, 24588},
                                         {1023, 0, 1023},
                                         {0, 1023, 1047552},
                                         {1023, 1023, 1048575}}) {
    const Result<std::uint32_t> word = pack_reblock_row_pair(c.first, c.second);
    ASSERT_TRUE(word.has_value()) << c.first << ", " << c.second;
    EXPECT_EQ(*word, c.word) << c.first << ", " << c.second;
  }
}

// Either value at 1024 fails, and 0xFFFFFFFF is refused rather than wrapping into range.
TEST(RowwiseReblock, RejectsRowPairsAtOrAboveTheLimit) {
  struct Case {
    std::uint32_t first;
    std::uint32_t second;
  };
  for (const Case& c : std::vector<Case>{{1024, 0}, {0, 1024}, {4096, 4096}, {0xFFFFFFFF, 1}}) {
    EXPECT_EQ(pack_reblock_row_pair(c.first, c.second),
              Result<std::uint32_t>(graph_error(ROW_PAIR)))
        << c.first << ", " << c.second;
  }
}

using rowwise_test::home_of;
using rowwise_test::shard;
using test::home;
using test::is_sound;
using test::schedule_of;

// Every entry-point rejection of A16 input below reports this one message, whatever the
// precondition broken.
const std::string A16_INVALID =
    "A16 row reblocking requires consistent 16-column panels, a row block size, and aligned SRAM";
const std::string C16_INVALID =
    "C16 row reblocking requires 64-column blocks, a row block size, and aligned SRAM";
const std::string MORE_TILES = "C16 row reblocking needs more destination tiles";
const std::string PANELS = "C16 reblocking requires source blocks divisible into 16-column panels";
// Destination shards are allocated inside this arena; the tests below see them at 0xB0000 or,
// where a tile's source storage already reaches past it, at 0xB4000.
const MemoryArena ARENA = MemoryArena::low(0xB0000, 0xE8000);
const std::vector<MemoryArena> ARENAS = {ARENA};

// Builds the error text for a destination shard whose rows start..end are not each covered exactly
// once by the sources.
std::string coverage(std::uint32_t start, std::uint32_t end) {
  return "C16 row shard " + std::to_string(start) + ".." + std::to_string(end) +
         " has incomplete source coverage";
}

// Every test block sits at 0xA0000, so blocks are told apart only by tensor and tile.
BlockPlacement block(std::size_t tensor, std::uint16_t tile, std::uint16_t row_start,
                     std::uint16_t rows, std::uint16_t column_start, std::uint16_t columns) {
  return BlockPlacement{TensorId{tensor}, tile, 0xA0000,      0,      0,
                        row_start,        rows, column_start, columns};
}

// Sized at two bytes per element, widened to 32 bits before multiplying; a 13 by 64 block gives
// 1664 bytes, the transfer size seen in the C16 test.
Allocation block_home(const BlockPlacement& b, std::size_t live_until = LIVE_FOREVER) {
  return home(b.tensor.value, b.tile, b.address, std::uint32_t{b.rows} * b.columns * 2, 0,
              live_until);
}

// Gives every piece its Home allocation in the order given; with pieces numbered 0.. as in these
// tests, tensors the reblocking appends take the next ids, such as 2 onward after two shards.
template <typename Piece>
Schedule schedule_holding(std::uint16_t tile_count, const std::vector<Piece>& pieces) {
  std::vector<Allocation> allocations;
  for (const Piece& piece : pieces) {
    // Chosen at compile time because the two placement types need different helpers to build their
    // homes.
    if constexpr (std::is_same_v<Piece, BlockPlacement>) {
      allocations.push_back(block_home(piece));
    } else {
      allocations.push_back(home_of(piece));
    }
  }
  return schedule_of(tile_count, 0, allocations);
}

// Every exchange's staged ranges lie in the window and, per destination tile, one after another.
void expect_staging_in_window(const Schedule& schedule) {
  for (const Phase& phase : schedule.phases) {
    const auto* exchange = phase.exchange();
    if (exchange == nullptr) continue;
    // Reset for each exchange, so every exchange may start again at the window base 0x50000.
    std::map<std::uint16_t, std::uint32_t> end;
    for (const Transfer& transfer : exchange->transfers) {
      EXPECT_LE(transfer.bytes, 16592u);
      ASSERT_TRUE(transfer.staging_address.has_value());
      const std::uint32_t start = *transfer.staging_address;
      // try_emplace seeds 0x50000 only for a tile's first transfer; later ones keep the end of the
      // previous range, so starts must climb without overlap.
      auto [previous, fresh] = end.try_emplace(transfer.destination_tile, 0x50000);
      EXPECT_GE(start, previous->second);
      previous->second = start + transfer.bytes;
      // The window is 0x8000 = 32768 bytes; two 14720-byte fragments (29440) fit, three (44160)
      // would not.
      EXPECT_LE(previous->second, 0x58000u);
    }
  }
}

TEST(RowwiseReblock, A16ShardsTransitionToABalancedGridInPassesThatFitTheWindow) {
  // Two 40-row, 1024-column shards with row block 20 give 80 / 20 = 4 destinations on tiles 0..3,
  // each 20 * 1024 * 2 = 40960 bytes.
  const std::vector<RowShardPlacement> source = {shard(0, 0, 40, 1024, 0, 0xA0000),
                                                 shard(1, 40, 40, 1024, 1, 0xA0000)};
  Schedule schedule = schedule_holding(8, source);
  const auto result =
      append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, source, 20, ARENAS);
  ASSERT_TRUE(result.has_value()) << debug_string(result.error());
  ASSERT_EQ(result->size(), 4u);
  // Tiles 0 and 1 keep their 81920-byte source shards up to 0xB4000.
  for (std::uint16_t index = 0; index < 4; ++index) {
    const std::uint32_t address = index < 2 ? 0xB4000 : 0xB0000;
    EXPECT_EQ((*result)[index], (RowShardPlacement{index, static_cast<std::uint16_t>(20 * index),
                                                   20, 1024, TensorId{2u + index}, address}));
    // New allocations follow the two source homes, so destination index has allocation and tensor
    // 2 + index.
    EXPECT_EQ(schedule.allocations[2 + index],
              (Allocation{TensorId{2u + index}, index, address, 40960, 1, LIVE_FOREVER,
                          AllocationKind::home()}));
  }
  // Each 40-row shard is cut into 192-column fragments (12 panels of 1280 bytes), the last one
  // 64 columns; two remote fragments of 14720 bytes fill a window, so three passes.
  ASSERT_EQ(schedule.phases.size(), 6u);
  std::size_t commands = 0;
  for (std::size_t index = 1; index < 6; index += 2) {
    // Compute phases sit at odd indexes 1, 3 and 5, each after its exchange, and each one's op id
    // equals its phase index.
    EXPECT_EQ(schedule.phases[index].compute()->op, OpId{index});
    for (const KernelCommand& command : schedule.phases[index].compute()->commands) {
      EXPECT_EQ(command.specialization.operation, "reblock_f16_a16_to_a16");
      EXPECT_EQ(command.specialization.role, "A16 row-shard transition");
      ++commands;
    }
  }
  // Each destination takes its 20 rows from one source shard, and 1024 columns split into five
  // 192-column fragments plus one of 64, so 4 destinations * 6 fragments = 24 commands.
  EXPECT_EQ(commands, 24u);
  // Destination 1 (rows 20..40 on tile 1) takes rows 20.. of shard 0, staged first.
  const Transfer first_to_tile_1 = schedule.phases[0].exchange()->transfers[0];
  EXPECT_EQ(first_to_tile_1.source_tile, 0);
  EXPECT_EQ(first_to_tile_1.destination_tile, 1);
  // The fragment is the contiguous span from row 20 of its first 16-column panel to the end of its
  // twelfth, at 32 bytes per panel row: 12 * 1280 - 20 * 32 = 14720 bytes.
  EXPECT_EQ(first_to_tile_1.bytes, 11u * 1280 + 20 * 32);
  const auto& pass = schedule.phases[1].compute()->commands;
  const auto to_tile_1 =
      std::ranges::find_if(pass, [](const KernelCommand& c) { return c.tile == 1; });
  ASSERT_NE(to_tile_1, pass.end());
  // The command reads the staged copy the first exchange delivered, not the source home.
  EXPECT_EQ(to_tile_1->inputs[0], first_to_tile_1.tensor);
  EXPECT_EQ(rowwise_test::as_vector(to_tile_1->arguments),
            (std::vector<std::uint32_t>{40 + 20 * 1024, 0, 20 | 12 << 16}));
  // row_start is the source shard's first row, 0, not the destination's 20; the next test checks
  // this for every command.
  EXPECT_EQ(rowwise_test::as_map(to_tile_1->metadata),
            (std::map<std::string, std::string>{{"label", "reblock GEMM output rows"},
                                                {"row_start", "0"},
                                                {"column_start", "0"},
                                                {"copy_rows", "20"}}));
  expect_staging_in_window(schedule);
  EXPECT_TRUE(is_sound(schedule));
}

TEST(RowwiseReblock, EveryCommandNamesItsOwnSourceRowsAndCopiedRows) {
  // Shard 0 (rows 0..30) fills destination 0 with 20 rows and destination 1 with 10; shard 1
  // (rows 30..60) gives destination 1 its other 10 rows and destination 2 all 20.
  const std::vector<RowShardPlacement> source = {shard(0, 0, 30, 64, 0, 0xA0000),
                                                 shard(1, 30, 30, 64, 1, 0xA0000)};
  Schedule schedule = schedule_holding(4, source);
  const auto result =
      append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, source, 20, ARENAS);
  ASSERT_TRUE(result.has_value()) << debug_string(result.error());
  ASSERT_EQ(result->size(), 3u);
  std::multiset<std::pair<std::string, std::string>> copies;
  for (const Phase& phase : schedule.phases) {
    if (!phase.is_compute()) continue;
    for (const KernelCommand& command : phase.compute()->commands) {
      const auto metadata = rowwise_test::as_map(command.metadata);
      // Copied rows must agree with the third dimension of the kernel's shape.
      EXPECT_EQ(metadata.at("copy_rows"), std::to_string(command.specialization.shape[2]));
      EXPECT_EQ(metadata.at("column_start"), "0");
      copies.emplace(metadata.at("row_start"), metadata.at("copy_rows"));
    }
  }
  // Sixty-four columns are four panels, one fragment per piece, so exactly four commands appear,
  // keyed by their source shard's start row 0 or 30.
  EXPECT_EQ(copies, (std::multiset<std::pair<std::string, std::string>>{
                        {"0", "20"}, {"0", "10"}, {"30", "10"}, {"30", "20"}}));
  EXPECT_TRUE(is_sound(schedule));
}

TEST(RowwiseReblock, C16BlocksBecomeCompleteRowShards) {
  // Four 13 by 64 blocks tile 26 rows by 128 columns; with row block 20 that needs two shards,
  // balanced at 13 rows each.
  const std::vector<BlockPlacement> source = {block(0, 0, 0, 13, 0, 64), block(1, 1, 0, 13, 64, 64),
                                              block(2, 2, 13, 13, 0, 64),
                                              block(3, 3, 13, 13, 64, 64)};
  Schedule schedule = schedule_holding(8, source);
  const auto result =
      append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, source, 128, 20, ARENAS);
  ASSERT_TRUE(result.has_value()) << debug_string(result.error());
  EXPECT_EQ(*result, (std::vector<RowShardPlacement>{{0, 0, 13, 128, TensorId{4}, 0xB0000},
                                                     {1, 13, 13, 128, TensorId{5}, 0xB0000}}));
  ASSERT_EQ(schedule.phases.size(), 2u);
  // Block 0 is already on tile 0 and needs no transfer; tile 1 receives two 1664-byte blocks, the
  // second staged right after the first at 0x50000 + 0x680.
  EXPECT_EQ(schedule.phases[0].exchange()->transfers,
            (std::vector<Transfer>{{1, 0, TensorId{8}, 1664, 0x50000},
                                   {2, 1, TensorId{10}, 1664, 0x50000},
                                   {3, 1, TensorId{12}, 1664, 0x50680}}));
  const auto& compute = *schedule.phases[1].compute();
  ASSERT_EQ(compute.commands.size(), 4u);
  // Command 1 copies block 1, columns 64..128 of rows 0..13, into shard 0 on tile 0, reading the
  // staged view in both input slots.
  const KernelCommand& second = compute.commands[1];
  EXPECT_EQ(second.tile, 0);
  EXPECT_EQ(second.output, TensorId{9});
  EXPECT_EQ(rowwise_test::as_vector(second.inputs),
            (std::vector<TensorId>{TensorId{8}, TensorId{8}}));
  // Same packing as before: 13 source rows and 13 destination rows, then 13 copied rows and 64 /
  // 16 = 4 panels.
  EXPECT_EQ(rowwise_test::as_vector(second.arguments),
            (std::vector<std::uint32_t>{13 + 13 * 1024, 0, 13 | 4 << 16}));
  EXPECT_EQ(rowwise_test::key_of(second.specialization),
            (rowwise_test::Key{
                "reblock_f16_c16_to_a16", {13, 13, 13}, 1, "C16 to A16 row reblocking", 8}));
  EXPECT_EQ(rowwise_test::as_map(second.metadata),
            (std::map<std::string, std::string>{{"label", "reblock GEMM output rows"},
                                                {"row_start", "0"},
                                                {"column_start", "64"},
                                                {"copy_rows", "13"}}));
  // The views: the source block read for the pass, the destination's panels 4.. written.
  EXPECT_EQ(schedule.allocations[8], (Allocation{TensorId{8}, 1, 0xA0000, 1664, 0, 2,
                                                 AllocationKind::home_alias(TensorId{1})}));
  // In the shard each 16-column panel holds 13 * 16 * 2 = 416 bytes, so panels 4.. start 4 * 416 =
  // 1664 bytes past 0xB0000.
  EXPECT_EQ(schedule.allocations[9], (Allocation{TensorId{9}, 0, 0xB0000 + 1664, 1664, 1, 2,
                                                 AllocationKind::home_alias(TensorId{4})}));
  EXPECT_TRUE(is_sound(schedule));
}

TEST(RowwiseReblock, RejectsSourcesTheScheduleDoesNotHold) {
  Schedule schedule = schedule_of(1, 0, {});
  const Schedule before = schedule;
  // Tensor 50 has no allocation, so the 4 * 64 * 2 = 512-byte block is refused and the schedule is
  // left exactly as it was.
  const std::vector<BlockPlacement> source = {block(50, 0, 0, 4, 0, 64)};
  const auto result =
      append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, source, 64, 4, ARENAS);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::graph("block of tensor 50 on tile 0 has no live storage "
                                                "for its 512 bytes of C16 rows at 0xa0000"));
  EXPECT_EQ(schedule, before);
}

TEST(RowwiseReblock, RejectsIncompleteOrOverlappingCoverage) {
  struct Case {
    std::string name;
    std::vector<RowShardPlacement> source;
    std::uint16_t row_block;
    std::string message;
  };
  // In the second case 4 + 3 + 2 = 9 rows match the row block of 9, yet rows 5..7 are absent and
  // rows 2..4 covered twice; in the third, destination 10..20 lacks rows 10..12.
  const std::vector<Case> cases = {
      {"gap", {shard(0, 0, 4, 16, 0, 0xA0000), shard(1, 6, 3, 16, 1, 0xA0000)}, 9, coverage(0, 9)},
      {"overlap hides a gap",
       {shard(0, 0, 4, 16, 0, 0xA0000), shard(1, 2, 3, 16, 1, 0xA0000),
        shard(2, 7, 2, 16, 2, 0xA0000)},
       9,
       coverage(0, 9)},
      {"gap in the second shard",
       {shard(0, 0, 10, 16, 0, 0xA0000), shard(1, 12, 8, 16, 1, 0xA0000)},
       10,
       coverage(10, 20)},
  };
  for (const Case& c : cases) {
    Schedule schedule = schedule_holding(4, c.source);
    const Schedule before = schedule;
    const auto result =
        append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, c.source, c.row_block, ARENAS);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), CompileError::graph(c.message)) << c.name;
    EXPECT_EQ(schedule, before) << c.name;
  }

  struct BlockCase {
    std::string name;
    std::vector<BlockPlacement> source;
    std::uint16_t columns;
    std::string message;
  };
  // In the partly overlapping case widths sum to 160, not 128, with columns 32..64 covered twice;
  // the two-blocks case sums to 128 while columns 64..128 are missing.
  const std::vector<BlockCase> block_cases = {
      {"block beyond the width", {block(0, 0, 0, 13, 64, 64)}, 64, coverage(0, 13)},
      {"two blocks on one column range",
       {block(0, 0, 0, 13, 0, 64), block(1, 1, 0, 13, 0, 64)},
       128,
       coverage(0, 13)},
      {"partly overlapping columns",
       {block(0, 0, 0, 13, 0, 64), block(1, 1, 0, 13, 32, 64), block(2, 1, 0, 13, 96, 32)},
       128,
       coverage(0, 13)},
      {"missing block", {block(0, 0, 0, 13, 0, 64)}, 128, coverage(0, 13)},
  };
  for (const BlockCase& c : block_cases) {
    Schedule schedule = schedule_holding(4, c.source);
    const Schedule before = schedule;
    const auto result =
        append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, c.source, c.columns, 20, ARENAS);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), CompileError::graph(c.message)) << c.name;
    EXPECT_EQ(schedule, before) << c.name;
  }
}

TEST(RowwiseReblock, EntryPointsRejectBadInputBeforeAppendingAnything) {
  const RowShardPlacement good = shard(0, 0, 4, 32, 0, 0xA0000);
  // Tensor 9 on tile 1 ended at phase 0, before anything here reads it.
  const auto fixture = [&] {
    // Two tiles; tensor 9 on tile 1 has live_until 0, so the ended-storage cases find storage at
    // their address that is no longer live.
    Schedule schedule = schedule_of(2, 0, {home_of(good), home(9, 1, 0xA0000, 4096, 0, 0)});
    return schedule;
  };
  struct A16Case {
    std::string name;
    std::vector<RowShardPlacement> source;
    std::uint16_t row_block;
    std::vector<MemoryArena> arenas;
  };
  // Each case breaks one precondition: columns a nonzero multiple of 16 and equal across shards,
  // nonzero rows and row block, arenas present, aligned and non-empty, and every shard on a
  // schedule tile with live storage.
  const std::vector<A16Case> a16_cases = {
      {"no shards", {}, 4, ARENAS},
      {"no columns", {shard(0, 0, 4, 0, 0, 0xA0000)}, 4, ARENAS},
      {"24 columns", {shard(0, 0, 4, 24, 0, 0xA0000)}, 4, ARENAS},
      {"mixed widths", {good, shard(1, 4, 4, 16, 1, 0xA0000)}, 4, ARENAS},
      {"no rows", {good, shard(1, 4, 0, 32, 1, 0xA0000)}, 4, ARENAS},
      {"no row block", {good}, 0, ARENAS},
      {"no arenas", {good}, 4, {}},
      {"unaligned arena", {good}, 4, {MemoryArena::low(0xB0002, 0xE8000)}},
      {"empty arena", {good}, 4, {ARENA, MemoryArena::low(0xE8000, 0xE0000)}},
      {"tile outside the schedule", {shard(2, 0, 4, 32, 0, 0xA0000)}, 4, ARENAS},
      {"ended storage", {good, shard(1, 4, 4, 32, 9, 0xA0000)}, 4, ARENAS},
  };
  for (const A16Case& c : a16_cases) {
    Schedule schedule = fixture();
    const Schedule before = schedule;
    const auto result =
        append_a16_to_a16_row_shards_reblocked_in_arenas(schedule, c.source, c.row_block, c.arenas);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), CompileError::graph(A16_INVALID)) << c.name;
    EXPECT_EQ(schedule, before) << c.name;
  }

  const BlockPlacement block_ok = block(0, 0, 0, 4, 0, 64);
  struct C16Case {
    std::string name;
    std::vector<BlockPlacement> source;
    std::uint16_t columns;
    std::uint16_t row_block;
    std::vector<MemoryArena> arenas;
  };
  // The C16 width must be a nonzero multiple of 64, so 96 fails; blocks that all have zero rows
  // fail here too, not at the coverage check.
  const std::vector<C16Case> c16_cases = {
      {"no blocks", {}, 64, 4, ARENAS},
      {"no columns", {block_ok}, 0, 4, ARENAS},
      {"96 columns", {block_ok}, 96, 4, ARENAS},
      {"no row block", {block_ok}, 64, 0, ARENAS},
      {"no arenas", {block_ok}, 64, 4, {}},
      {"unaligned arena", {block_ok}, 64, 4, {MemoryArena::low(0xB0004, 0xE8000)}},
      {"only blocks without rows",
       {block(0, 0, 0, 0, 0, 64), block(1, 1, 0, 0, 64, 64)},
       128,
       4,
       ARENAS},
      {"tile outside the schedule", {block(0, 5, 0, 4, 0, 64)}, 64, 4, ARENAS},
      {"ended storage", {block(9, 1, 0, 4, 0, 64)}, 64, 4, ARENAS},
  };
  for (const C16Case& c : c16_cases) {
    Schedule schedule = fixture();
    const Schedule before = schedule;
    const auto result = append_c16_to_a16_row_shards_reblocked_in_arenas(
        schedule, c.source, c.columns, c.row_block, c.arenas);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), CompileError::graph(C16_INVALID)) << c.name;
    EXPECT_EQ(schedule, before) << c.name;
  }

  // The core itself refuses what the entry points would.
  const ReblockSource fragment{{TensorId{0}, 0, 0xA0000, 0, 4, 0, 32}, ReblockSourceLayout::A16};
  for (const auto& [source, columns] : std::vector<std::pair<std::vector<ReblockSource>, int>>{
           {{}, 32}, {{fragment}, 8}, {{fragment}, 0}}) {
    Schedule schedule = fixture();
    EXPECT_EQ(append_to_a16_row_shards_reblocked_in_arenas(
                  schedule, source, static_cast<std::uint16_t>(columns), 4, ARENAS),
              (Result<std::vector<RowShardPlacement>>(graph_error(C16_INVALID))));
  }
}

TEST(RowwiseReblock, ReportsPlanningFailuresWithTheirMessages) {
  struct Case {
    std::string name;
    std::uint16_t tile_count;
    std::vector<ReblockSource> source;
    std::uint16_t columns;
    std::uint16_t row_block;
    std::vector<Allocation> extra;
    CompileError error;
  };
  // No case gives these sources a Home allocation, yet each fails with its own planning error.
  const auto c16 = [](std::size_t tensor, std::uint16_t tile, std::uint16_t row_start,
                      std::uint16_t rows, std::uint16_t column_start, std::uint16_t columns) {
    return ReblockSource{{TensorId{tensor}, tile, 0xA0000, row_start, rows, column_start, columns},
                         ReblockSourceLayout::C16};
  };
  // Worked numbers: 26 rows at row block 5 need at least 6 destinations against 4 tiles; two
  // 8-column blocks sum to 16 but neither splits into 16-column panels; 600 * 64 * 2 = 76800; 1100
  // rows pass 1024; 32801 * 65472 * 2 = 4295094144 exceeds 2^32, reported ahead of the row-pair
  // limit those 32801 rows also break; staging 1664 bytes from 0x50000 reaches 0x50680, over
  // tensor 7's 64 bytes at 0x50100.
  const std::vector<Case> cases = {
      {"more destinations than tiles",
       4,
       {c16(0, 0, 0, 13, 0, 64), c16(1, 1, 0, 13, 64, 64), c16(2, 2, 13, 13, 0, 64),
        c16(3, 3, 13, 13, 64, 64)},
       128,
       5,
       {},
       CompileError::graph(MORE_TILES)},
      {"half panels",
       1,
       {c16(0, 0, 0, 4, 0, 8), c16(1, 0, 0, 4, 8, 8)},
       16,
       4,
       {},
       CompileError::graph(PANELS)},
      {"remote fragment beyond one transfer",
       2,
       {c16(0, 1, 0, 600, 0, 64)},
       64,
       600,
       {},
       CompileError::memory("row-shard fragment requires 76800 exchange bytes")},
      {"rows beyond the kernel's reach",
       1,
       {c16(0, 0, 0, 1100, 0, 16)},
       16,
       1100,
       {},
       CompileError::graph(ROW_PAIR)},
      {"shard of more than 32 bits of bytes",
       1,
       {c16(0, 0, 0, 32801, 0, 65472)},
       65472,
       40000,
       {},
       CompileError::memory("row reblocking shard size overflow")},
      {"staging over live storage",
       1 + 1,
       {c16(0, 1, 0, 13, 0, 64)},
       64,
       13,
       {home(7, 0, 0x50100, 64, 0, LIVE_FOREVER)},
       CompileError::memory("row reblocking staging 0x50000..0x50680 on tile 0 overlaps live "
                            "tensor 7 at 0x50100..0x50140")},
  };
  for (const Case& c : cases) {
    Schedule schedule = schedule_of(c.tile_count, 0, c.extra);
    const Schedule before = schedule;
    const auto result = append_to_a16_row_shards_reblocked_in_arenas(schedule, c.source, c.columns,
                                                                     c.row_block, ARENAS);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(schedule, before) << c.name;
  }
}

TEST(RowwiseReblock, StagingMayReuseWindowStorageThatEndedBeforeTheExchange) {
  // Tensor 7 used the window before the reblocking, tensor 8 after it ends.
  Schedule schedule = schedule_of(2, 1,
                                  {block_home(block(0, 1, 0, 13, 0, 64)),
                                   home(7, 0, 0x50000, 64, 0, 1), home(8, 0, 0x50000, 64, 3, 4)});
  const std::vector<BlockPlacement> source = {block(0, 1, 0, 13, 0, 64)};
  const auto result =
      append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, source, 64, 13, ARENAS);
  ASSERT_TRUE(result.has_value()) << debug_string(result.error());
  // The single transfer is planned and kept, staged where tensors 7 and 8 sit at other times.
  EXPECT_EQ(schedule.phases[1].exchange()->transfers.size(), 1u);
}

}  // namespace
}  // namespace mirel::rowwise
