// Row-sharded residual add in place.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mirel/rowwise/add.hpp"
#include "rowwise_test_support.hpp"

namespace mirel::rowwise {
namespace {

using rowwise_test::home_of;
using rowwise_test::shard;
using test::home;
using test::is_sound;
using test::schedule_of;

// Generic rejection for empty, unequal-length or zero-sized inputs; the error table also expects
// it for shards on tiles outside the schedule and for storage that has ended.
const std::string MISMATCHED = "row-sharded add requires matching non-empty inputs";
const std::string WINDOW = "row-sharded add source exceeds the exchange window";

// A schedule of `tile_count` tiles, one compute phase, and a resident home for every shard.
Schedule schedule_with(std::uint16_t tile_count, const std::vector<RowShardPlacement>& shards) {
  std::vector<Allocation> allocations;
  for (const RowShardPlacement& placement : shards) allocations.push_back(home_of(placement));
  return schedule_of(tile_count, 1, allocations);
}

// Concatenates shard lists, taking the first by value so it can be extended and returned.
std::vector<RowShardPlacement> joined(std::vector<RowShardPlacement> a,
                                      const std::vector<RowShardPlacement>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RowwiseAdd, StagesOnlyRemoteSources) {
  // Source rows 0..4 sit on the destination's tile 0 and are read in place. Rows 4..8 live on tile
  // 2 but are needed on tile 1, so only they are staged: one 128-byte transfer (4 rows of 16 FP16
  // values) of tensor 3 into tile 1 at 0x50000, the window base.
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 4, 16, 0, 0x90000),
                                                      shard(1, 4, 4, 16, 1, 0x90000)};
  const std::vector<RowShardPlacement> source = {shard(0, 0, 4, 16, 2, 0x90080),
                                                 shard(2, 4, 4, 16, 3, 0x90000)};
  // Three tiles, with resident homes for all four tensors in the single existing phase.
  Schedule schedule = schedule_with(3, joined(destination, source));
  const auto result = append_add_f16_row_shards_in_place(schedule, destination, source);
  ASSERT_TRUE(result.has_value()) << debug_string(result.error());
  // The add writes into the destination shards, so the result is the destination list itself.
  EXPECT_EQ(*result, destination);
  // No allocation is added for the staged copy; it appears only as the exchange transfer.
  EXPECT_EQ(schedule.allocations.size(), 4u);
  // The append adds an exchange phase (1) and a compute phase (2) after the existing phase 0; here
  // the compute op is op 2.
  ASSERT_EQ(schedule.phases.size(), 3u);
  EXPECT_EQ(schedule.phases[1].exchange()->transfers,
            (std::vector<Transfer>{{2, 1, TensorId{3}, 128, 0x50000}}));
  const auto& compute = *schedule.phases[2].compute();
  EXPECT_EQ(compute.op, OpId{2});
  ASSERT_EQ(compute.commands.size(), 2u);
  const KernelCommand& second = compute.commands[1];
  EXPECT_EQ(second.tile, 1);
  EXPECT_EQ(second.output, TensorId{1});
  // Each command reads the destination tensor first and the source second; tile 1 reads the staged
  // copy under its original id, tensor 3.
  EXPECT_EQ(rowwise_test::as_vector(second.inputs),
            (std::vector<TensorId>{TensorId{1}, TensorId{3}}));
  EXPECT_EQ(rowwise_test::as_vector(second.arguments), (std::vector<std::uint32_t>{32, 5, 2}));
  EXPECT_EQ(rowwise_test::key_of(second.specialization),
            (rowwise_test::Key{"add_f16", {4, 16}, 6, "row-sharded-residual", 4}));
  EXPECT_EQ(rowwise_test::as_map(second.metadata),
            (std::map<std::string, std::string>{{"label", "row-sharded residual add"},
                                                {"row_start", "4"},
                                                {"rows", "4"},
                                                {"columns", "16"}}));
  EXPECT_EQ(rowwise_test::as_vector(compute.commands[0].inputs),
            (std::vector<TensorId>{TensorId{0}, TensorId{2}}));
  EXPECT_TRUE(is_sound(schedule));
}

TEST(RowwiseAdd, TwoRemoteSourcesOfOneTileGetTheirOwnStaging) {
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 4, 16, 0, 0x90000),
                                                      shard(0, 4, 4, 16, 1, 0x90080)};
  const std::vector<RowShardPlacement> source = {shard(1, 0, 4, 16, 2, 0x90000),
                                                 shard(2, 4, 4, 16, 3, 0x90000)};
  Schedule schedule = schedule_with(3, joined(destination, source));
  ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source).has_value());
  // Two staged copies on one tile go back to back from the window base: each is 128 bytes, so the
  // second starts at 0x50080.
  EXPECT_EQ(schedule.phases[1].exchange()->transfers,
            (std::vector<Transfer>{{1, 0, TensorId{2}, 128, 0x50000},
                                   {2, 0, TensorId{3}, 128, 0x50080}}));
  EXPECT_TRUE(is_sound(schedule));
}

TEST(RowwiseAdd, RemoteSourcesOfOneTileArriveBackToBack) {
  // 4 x 6 columns is 48 bytes; the next source starts at the next 32-byte boundary.
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 4, 6, 0, 0x90000),
                                                      shard(0, 4, 4, 16, 1, 0x90080)};
  const std::vector<RowShardPlacement> source = {shard(1, 0, 4, 6, 2, 0x90000),
                                                 shard(2, 4, 4, 16, 3, 0x90000)};
  Schedule schedule = schedule_with(3, joined(destination, source));
  ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source).has_value());
  EXPECT_EQ(
      schedule.phases[1].exchange()->transfers,
      (std::vector<Transfer>{{1, 0, TensorId{2}, 48, 0x50000}, {2, 0, TensorId{3}, 128, 0x50040}}));
  EXPECT_TRUE(is_sound(schedule));
}

TEST(RowwiseAdd, RemoteSourcesFillTheWindowExactly) {
  // Two 16384-byte sources fill the window; a third does not fit.
  std::vector<RowShardPlacement> destination;
  std::vector<RowShardPlacement> source;
  // Destination shards on tile 0 are 0x4000 bytes apart so they do not overlap; the sources come
  // from tiles 1..3 as tensors 3..5.
  for (std::uint16_t index = 0; index < 3; ++index) {
    const auto row = static_cast<std::uint16_t>(8 * index);
    destination.push_back(shard(0, row, 8, 1024, index, 0x90000 + index * 0x4000u));
    source.push_back(
        shard(static_cast<std::uint16_t>(index + 1), row, 8, 1024, 3 + index, 0x90000));
  }
  {
    // With two sources, the staging covers 0x50000..0x58000 exactly.
    Schedule schedule = schedule_with(4, joined(destination, source));
    const std::vector<RowShardPlacement> two_destinations(destination.begin(),
                                                          destination.end() - 1);
    const std::vector<RowShardPlacement> two_sources(source.begin(), source.end() - 1);
    ASSERT_TRUE(
        append_add_f16_row_shards_in_place(schedule, two_destinations, two_sources).has_value());
    EXPECT_EQ(schedule.phases[1].exchange()->transfers,
              (std::vector<Transfer>{{1, 0, TensorId{3}, 16384, 0x50000},
                                     {2, 0, TensorId{4}, 16384, 0x54000}}));
    EXPECT_TRUE(is_sound(schedule));
  }
  // Three sources would need 49152 bytes, so the call fails with WINDOW and the schedule must
  // equal the copy taken before it.
  Schedule schedule = schedule_with(4, joined(destination, source));
  const Schedule before = schedule;
  const auto result = append_add_f16_row_shards_in_place(schedule, destination, source);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::graph(WINDOW));
  EXPECT_EQ(schedule, before);
}

TEST(RowwiseAdd, LargestRemoteSourceIsOneTransfer) {
  // 8296 columns of one row: 16592 bytes, exactly one exchange transfer.
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 1, 8296, 0, 0x90000)};
  const std::vector<RowShardPlacement> source = {shard(1, 0, 1, 8296, 1, 0x90000)};
  Schedule schedule = schedule_with(2, joined(destination, source));
  ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source).has_value());
  // The error table shows that the next even width, 8298 columns or 16596 bytes, is refused even
  // though the window has room for it.
  EXPECT_EQ(schedule.phases[1].exchange()->transfers.at(0).bytes, 16592u);
  EXPECT_TRUE(is_sound(schedule));
}

TEST(RowwiseAdd, LocalSourcesOfAnySizeAreReadInPlace) {
  // 64 x 1024 FP16 values are 131072 bytes, four times the window, yet with source and destination
  // on one tile nothing is exchanged.
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 64, 1024, 0, 0x90000)};
  const std::vector<RowShardPlacement> source = {shard(0, 0, 64, 1024, 1, 0xB0000)};
  Schedule schedule = schedule_with(1, joined(destination, source));
  ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source).has_value());
  // The exchange phase is still appended, only empty.
  EXPECT_TRUE(schedule.phases[1].exchange()->transfers.empty());
  EXPECT_EQ(rowwise_test::as_vector(schedule.phases[2].compute()->commands.at(0).arguments),
            (std::vector<std::uint32_t>{32768, 5461, 2}));
  EXPECT_TRUE(is_sound(schedule));
}

TEST(RowwiseAdd, OneStagedCopyServesEveryDestinationOfItsTile) {
  // Both destinations cover rows 0..4 on tile 0, so the single staged copy of tensor 2 feeds both
  // commands. Tensor 3 (rows 4..8) matches no destination and is never sent.
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 4, 16, 0, 0x90000),
                                                      shard(0, 0, 4, 16, 1, 0x90080)};
  const std::vector<RowShardPlacement> source = {shard(1, 0, 4, 16, 2, 0x90000),
                                                 shard(1, 4, 4, 16, 3, 0x90080)};
  Schedule schedule = schedule_with(2, joined(destination, source));
  ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source).has_value());
  EXPECT_EQ(schedule.phases[1].exchange()->transfers,
            (std::vector<Transfer>{{1, 0, TensorId{2}, 128, 0x50000}}));
  for (const KernelCommand& command : schedule.phases[2].compute()->commands) {
    EXPECT_EQ(rowwise_test::as_vector(command.inputs).back(), TensorId{2});
  }
  EXPECT_TRUE(is_sound(schedule));
}

TEST(RowwiseAdd, RejectsInputsTheScheduleDoesNotHold) {
  // The destination is held; the source's storage on tile 1 ends 0x40 bytes short of the shard.
  Schedule schedule = schedule_of(2, 1, {home(0, 0, 0x90000, 128), home(1, 1, 0x90000, 64)});
  const Schedule before = schedule;
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 4, 16, 0, 0x90000)};
  const std::vector<RowShardPlacement> source = {shard(1, 0, 4, 16, 1, 0x90000)};
  const auto result = append_add_f16_row_shards_in_place(schedule, destination, source);
  ASSERT_FALSE(result.has_value());
  // The message gives the tensor, the tile, the full shard size and the address in lowercase hex.
  EXPECT_EQ(result.error(), CompileError::graph("row shard of tensor 1 on tile 1 has no live "
                                                "storage for its 128 bytes of A16 panels at "
                                                "0x90000"));
  EXPECT_EQ(schedule, before);
}

TEST(RowwiseAdd, RemoteSourceNeedsItsStorageOnlyUntilTheExchange) {
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 4, 16, 0, 0x90000)};
  const std::vector<RowShardPlacement> source = {shard(1, 0, 4, 16, 1, 0x90000)};
  Schedule schedule = schedule_with(2, joined(destination, source));
  // Live in the exchange phase (1), not in the compute phase (2).
  schedule.allocations[1].live_until = 2;
  // allocations[1] is the source's home, because joined puts the destinations first. Ending it at
  // phase 2 is still accepted, since the staging transfer reads it in phase 1.
  ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source).has_value());
  EXPECT_TRUE(is_sound(schedule));
}

// One rejection: the inputs to pass and the exact error expected.
struct AddErrorCase {
  std::string name;
  std::vector<RowShardPlacement> destination;
  std::vector<RowShardPlacement> source;
  CompileError error;
};

TEST(RowwiseAdd, RejectionsChangeNothingAndReportExactMessages) {
  // d0 and s0 share tile 0 and are read in place; d1 on tile 1 needs s1 from tile 2, so s1 is
  // staged.
  const RowShardPlacement d0 = shard(0, 0, 4, 16, 0, 0x90000);
  const RowShardPlacement d1 = shard(1, 4, 4, 16, 1, 0x90000);
  const RowShardPlacement s0 = shard(0, 0, 4, 16, 2, 0x90080);
  const RowShardPlacement s1 = shard(2, 4, 4, 16, 3, 0x90000);
  const CompileError mismatched = CompileError::graph(MISMATCHED);
  const CompileError incompatible =
      CompileError::graph("row-sharded add inputs have incompatible columns");
  const CompileError window = CompileError::graph(WINDOW);
  // Tensor 7 is stored on tile 0 and tile 2 but ended with the first phase; tensor 1 lies at
  // the window base of tile 1.
  const std::vector<Allocation> allocations = {
      home(0, 0, 0x90000, 128),       home(1, 1, 0x90000, 128), home(1, 1, 0x50000, 128),
      home(2, 0, 0x90080, 128),       home(3, 2, 0x90000, 128), home(7, 0, 0x90100, 128, 0, 1),
      home(7, 2, 0x90100, 128, 0, 1), home(4, 0, 0x90180, 128), home(2, 2, 0x90180, 128),
      home(5, 1, 0x90080, 128),       home(5, 2, 0x90180, 128)};
  // Returns a copy of a placement with one field changed by the given edit.
  const auto with = [](RowShardPlacement placement, auto edit) {
    edit(placement);
    return placement;
  };
  using P = RowShardPlacement;
  // Each case runs against a three-tile schedule with one phase, so shards on tile 3 or tile 40
  // lie outside it, and tensor 7 stops at phase 1, before the append would use it. 8298 columns
  // make a 16596-byte single transfer, and 2 x 8208 columns exceed the 32768-byte window. 65535 x
  // 65534 values fit in 32 bits, but their 8589541380 bytes do not. Moving d1 to 0x50000 puts it
  // under the staging of s1.
  const AddErrorCase cases[] = {
      {"no destinations", {}, {}, mismatched},
      {"fewer sources", {d0, d1}, {s0}, mismatched},
      {"destination without rows", {with(d0, [](P& p) { p.rows = 0; })}, {s0}, mismatched},
      {"source without columns", {d0}, {with(s0, [](P& p) { p.columns = 0; })}, mismatched},
      {"destination outside the schedule", {with(d0, [](P& p) { p.tile = 3; })}, {s0}, mismatched},
      {"source outside the schedule", {d0}, {with(s0, [](P& p) { p.tile = 40; })}, mismatched},
      {"destination storage ended",
       {with(d0, [](P& p) { p.tensor = TensorId{7}; })},
       {s0},
       mismatched},
      {"local source storage ended",
       {d0},
       {with(s0, [](P& p) { p.tensor = TensorId{7}; })},
       mismatched},
      {"remote source storage ended", {d0}, {shard(2, 0, 4, 16, 7, 0x90100)}, mismatched},
      {"no source for a row range",
       {d0, d1},
       {s0, with(s1, [](P& p) { p.row_start = 8; })},
       CompileError::graph("row-sharded add source is missing")},
      {"widths differ", {d0}, {with(s0, [](P& p) { p.columns = 32; })}, incompatible},
      {"odd widths",
       {with(d0, [](P& p) { p.columns = 15; })},
       {with(s0, [](P& p) { p.columns = 15; })},
       incompatible},
      {"remote source beyond one transfer",
       {shard(0, 0, 1, 8298, 0, 0x90000)},
       {shard(2, 0, 1, 8298, 3, 0x90000)},
       window},
      {"remote source beyond the window",
       {shard(0, 0, 2, 8208, 0, 0x90000)},
       {shard(2, 0, 2, 8208, 3, 0x90000)},
       window},
      {"local shard beyond 32 bits of bytes",
       {shard(0, 0, 65535, 65534, 0, 0x90000)},
       {shard(0, 0, 65535, 65534, 2, 0x90000)},
       CompileError::memory("row-sharded add shard size overflow")},
      {"staged source over the destination",
       {with(d1, [](P& p) { p.address = 0x50000; })},
       {with(s1, [](P& p) { p.row_start = 4; })},
       CompileError::memory("row-sharded add staging 0x50000..0x50080 on tile 1 overlaps live "
                            "tensor 1 at 0x50000..0x50080")},
      {"staged copy shadowing a piece read in place",
       {d0, shard(0, 4, 4, 16, 4, 0x90180)},
       {s0, shard(2, 4, 4, 16, 2, 0x90180)},
       CompileError::graph(
           "row-sharded add cannot stage tensor 2 on tile 0 where another piece of it is read")},
      {"two remote pieces of one tensor",
       {d0, shard(0, 4, 4, 16, 4, 0x90180)},
       {shard(1, 0, 4, 16, 5, 0x90080), shard(2, 4, 4, 16, 5, 0x90180)},
       CompileError::graph(
           "row-sharded add cannot stage tensor 5 on tile 0 where another piece of it is read")},
  };
  // The last two cases would stage tensor 2 or tensor 5 on tile 0 while another piece of the same
  // tensor is read there, in place or from another staging; both are refused.
  for (const AddErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh schedule per case, compared against its copy afterwards, shows that each rejection
    // leaves the schedule untouched.
    Schedule schedule = schedule_of(3, 1, allocations);
    const Schedule before = schedule;
    const auto result = append_add_f16_row_shards_in_place(schedule, c.destination, c.source);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error) << debug_string(result.error());
    EXPECT_EQ(schedule, before);
  }
}

}  // namespace
}  // namespace mirel::rowwise
