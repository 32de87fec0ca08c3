/*
 * Tests the memory verifier on small schedules built by hand with the helpers below. They check
 * the per-tile traffic and peak report and the exact fault message for each bad read. They also
 * check that replaying the schedule in two consecutive ranges gives the same result as one replay.
 * The hand-built schedules are run through allocation validation first, so a fault the verifier
 * finds comes from the replay rather than from inconsistent allocations. The last tests feed
 * compiled graphs and blocked GEMM plans through the soundness check.
 */
#include "mirel/verify.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirel/compile.hpp"
#include "mirel/encoder.hpp"
#include "mirel/gemm.hpp"
#include "mirel/lowering.hpp"
#include "mirel/tile_memory.hpp"
#include "support/builders.hpp"
#include "support/print.hpp"
#include "support/sound.hpp"

namespace mirel {

namespace {

using test::alias;
using test::home;
using test::staging;

// Builds a command on `tile` that writes tensor `output` and reads `inputs` in the given order.
// Duplicates are kept, so {0, 0} reads tensor 0 twice in one command.
KernelCommand command(std::uint16_t tile, std::size_t output, std::vector<std::size_t> inputs,
                      const char* operation = "op") {
  KernelCommand c;
  c.tile = tile;
  c.output = TensorId{output};
  for (const std::size_t input : inputs) c.inputs.push_back(TensorId{input});
  c.specialization =
      SpecializationKey{SharedString(std::string_view(operation)), {}, 1, "body", 16};
  return c;
}

// The op id is only a label on the phase. It need not match the phase's position in the schedule.
Phase compute(std::size_t op, std::vector<KernelCommand> commands) {
  return Phase{Phase::Compute{OpId{op}, std::move(commands)}};
}

Phase exchange(std::vector<Transfer> transfers) {
  return Phase{Phase::Exchange{std::move(transfers)}};
}

// Without `address` the transfer lands wherever a staging allocation for the destination tile
// says. If no such allocation exists, the verifier reports a missing staging address.
Transfer transfer(std::uint16_t source, std::uint16_t destination, std::size_t tensor,
                  std::uint32_t bytes, std::optional<std::uint32_t> address = std::nullopt) {
  return Transfer{source, destination, TensorId{tensor}, bytes, address};
}

// Nothing is checked here, so tests can assemble schedules with deliberate faults.
Schedule schedule(std::uint16_t tiles, std::vector<Phase> phases,
                  std::vector<Allocation> allocations) {
  Schedule s;
  s.tile_count = tiles;
  s.phases = std::move(phases);
  s.allocations = std::move(allocations);
  return s;
}

// The replay in two ranges split before `boundary`, carrying the tiles' SRAM across.
Result<MemoryReport> verify_in_two_ranges(const Schedule& s, std::size_t boundary) {
  // One index and one verifier serve both ranges, so the second range starts from the SRAM state
  // the first left behind. A boundary of 0 or of the phase count makes one of the two ranges
  // empty.
  const AllocationIndex index(s.allocations);
  MemoryVerifier verifier(s.tile_count);
  for (const PhaseRange range : {PhaseRange{0, boundary}, PhaseRange{boundary, s.phases.size()}}) {
    if (auto verified = verifier.verify(s, index, range); !verified) {
      return std::unexpected(verified.error());
    }
  }
  // The report spans both ranges together, which lets tests compare it with a single verify_memory
  // call.
  return verifier.report();
}

TEST(VerifyMemory, ReportsTrafficAndPeakLiveDataPerTile) {
  // Tensor 0 is an input on tile 0; tile 1 receives it and reads it twice in one command;
  // tile 0 reads it from home later.
  const Schedule s =
      schedule(3,
               {exchange({transfer(0, 1, 0, 64)}), compute(1, {command(1, 1, {0, 0})}),
                compute(2, {command(0, 2, {0})})},
               {home(0, 0, 0x60000, 64, 0, 3), staging(0, 1, 0x50000, 64, 0),
                home(1, 1, 0x60000, 32, 1, 3), home(2, 0, 0x60040, 16, 2, 3)});
  // Validating first shows the allocations are consistent, so the report below reflects only the
  // replay.
  ASSERT_TRUE(validate_allocations(s).has_value());
  const auto report = verify_memory(s);
  ASSERT_TRUE(report.has_value()) << debug_string(report.error());
  // Tile 0's peak is the 64-byte input plus the 16 bytes of tensor 2, which makes 80. Tile 1's is
  // the 64 staged bytes plus 32 of tensor 1, which makes 96. Tile 2 neither runs a command nor
  // takes part in a transfer, so its entry is all zeros.
  EXPECT_EQ(report->tiles,
            (std::vector<TileMemoryUse>{
                // Sends 64 and reads 64; the input stays live to its last read in phase 2,
                // where tensor 2 joins it.
                {0, 128, 16, 80},
                // Receives 64 and writes 32; the staged copy (read in phase 1) and tensor 1
                // are live together in phase 1.
                {1, 64, 96, 96},
                {2, 0, 0, 0}}));
}

TEST(VerifyMemory, AcceptsSchedulesWhoseReadsFindTheirData) {
  struct Case {
    const char* name;
    Schedule schedule;
  };
  // In the first case the transfer carries its own staging address, 0x50100, and tile 1 has no
  // staging allocation, yet the read in phase 1 still finds the data. In the third case tensor 4's
  // staging on tile 1 is spelled out with a lifetime running to phase 2, so the second exchange
  // can send it on. In the last case the second command reads tensor 1, which the first command of
  // the same phase wrote.
  const Case cases[] = {
      {"transfer-owned staging read right after its exchange, then the home copy",
       schedule(2,
                {exchange({transfer(0, 1, 0, 32, 0x50100)}), compute(1, {command(1, 1, {0})}),
                 compute(2, {command(0, 2, {0})})},
                {home(0, 0, 0x60000, 32, 0, 3), home(1, 1, 0x60000, 32, 1, 3),
                 home(2, 0, 0x60020, 32, 2, 3)})},
      {"relay within one exchange phase",
       schedule(4, {exchange({transfer(1, 3, 5, 64), transfer(3, 1, 5, 64)})},
                {staging(5, 1, 0x50400, 64, 0), home(5, 3, 0x60000, 64, 0, 1),
                 staging(5, 3, 0x50000, 64, 0)})},
      {"staging of an earlier exchange sent on in a later one",
       schedule(3, {exchange({transfer(0, 1, 4, 16)}), exchange({transfer(1, 2, 4, 16)})},
                {home(4, 0, 0x60000, 16, 0, 2),
                 Allocation{TensorId{4}, 1, 0x50000, 16, 0, 2, AllocationKind::exchange_staging(0)},
                 staging(4, 2, 0x50000, 16, 1)})},
      {"block written through two aliases that cover it, then read whole",
       schedule(
           1,
           {compute(0, {command(0, 1, {9}), command(0, 2, {9})}), compute(1, {command(0, 3, {0})})},
           {home(0, 0, 0x60000, 64, 0, 2), alias(1, 0, 0, 0x60000, 32, 0, 2),
            alias(2, 0, 0, 0x60020, 32, 0, 2), home(9, 0, 0x61000, 16, 0, 2),
            home(3, 0, 0x62000, 16, 1, 2)})},
      {"a view read after its source was written whole",
       schedule(1, {compute(0, {command(0, 0, {9})}), compute(1, {command(0, 3, {1})})},
                {home(0, 0, 0x60000, 64, 0, 2), alias(1, 0, 0, 0x60010, 16, 0, 2),
                 home(9, 0, 0x61000, 16, 0, 2), home(3, 0, 0x62000, 16, 1, 2)})},
      {"a staging buffer rounded up past the delivered bytes",
       schedule(2, {exchange({transfer(0, 1, 0, 4)}), compute(1, {command(1, 1, {0})})},
                {home(0, 0, 0x60000, 16, 0, 2), staging(0, 1, 0x50000, 16, 0),
                 home(1, 1, 0x60000, 16, 1, 2)})},
      {"a command that updates its output in place reads the data handed in",
       schedule(1, {compute(0, {command(0, 0, {0, 1}, "add_in_place")})},
                {home(0, 0, 0x60000, 32, 0, 1), home(1, 0, 0x60020, 32, 0, 1)})},
      {"one view read where another view of the same block was written",
       // A GEMM writes its output blocks through evacuation views; a reblock reads them through
       // views of its own. Both name the same bytes of the block.
       schedule(1, {compute(0, {command(0, 1, {9})}), compute(1, {command(0, 3, {2})})},
                {home(0, 0, 0x60000, 32, 0, 2), alias(1, 0, 0, 0x60000, 32, 0, 2),
                 alias(2, 0, 0, 0x60000, 32, 0, 2), home(9, 0, 0x61000, 16, 0, 2),
                 home(3, 0, 0x62000, 16, 1, 2)})},
      {"commands of one tile run in list order",
       schedule(1, {compute(0, {command(0, 1, {0}), command(0, 2, {1})})},
                {home(0, 0, 0x60000, 16, 0, 1), home(1, 0, 0x60010, 16, 0, 1),
                 home(2, 0, 0x60020, 16, 0, 1)})},
  };
  // Each case must pass as one replay and give the same report when split at every boundary from 0
  // to the phase count, both ends included.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(validate_allocations(c.schedule).has_value());
    const auto report = verify_memory(c.schedule);
    EXPECT_TRUE(report.has_value()) << debug_string(report.error());
    for (std::size_t boundary = 0; boundary <= c.schedule.phases.size(); ++boundary) {
      EXPECT_EQ(verify_in_two_ranges(c.schedule, boundary), report) << "split at " << boundary;
    }
  }
}

// Faults that pass allocation validation, and the read that exposes each.
TEST(VerifyMemory, CatchesReadsThatFindOtherData) {
  struct Case {
    const char* name;
    Schedule schedule;
    std::string message;
    // Replayed in two ranges, a range cannot know that a later one computes what it reads.
    bool found_in_ranges = true;
  };
  // Each message names the reading tile, the phase, and the read as address..address+size, then
  // gives the first wrong bytes it finds. In the gap case, the 32-byte aliases at 0x60000 and
  // 0x60040 leave 0x60020..0x60040 of the 96-byte block unwritten.
  const Case cases[] = {
      {"a staged copy lands on data a later phase still reads",
       schedule(2,
                {exchange({transfer(0, 1, 1, 64, 0x60000)}), compute(1, {command(1, 2, {1})}),
                 compute(2, {command(1, 3, {0})})},
                {home(1, 0, 0x61000, 64, 0, 1), home(0, 1, 0x60000, 64, 0, 3),
                 home(2, 1, 0x62000, 16, 1, 3), home(3, 1, 0x62010, 16, 2, 3)}),
       "tile 1, phase 2: command 0 (op:body) reads tensor 0 at 0x60000..0x60040, but "
       "0x60000..0x60040 holds tensor 1 written in phase 0"},
      {"a command reads a tensor before the command that writes it",
       schedule(1, {compute(0, {command(0, 2, {1})}), compute(1, {command(0, 1, {0})})},
                {home(0, 0, 0x60000, 16, 0, 2), home(1, 0, 0x60010, 32, 0, 2),
                 home(2, 0, 0x60040, 16, 0, 1)}),
       "tile 0, phase 0: command 0 (op:body) reads tensor 1 at 0x60010..0x60030, but "
       "0x60010..0x60030 was never written",
       false},
      {"a block written through two aliases that leave a gap, then read whole",
       schedule(1,
                {compute(0, {command(0, 1, {9}), command(0, 2, {9})}),
                 compute(1, {command(0, 3, {0}, "sum")})},
                {home(0, 0, 0x60000, 96, 0, 2), alias(1, 0, 0, 0x60000, 32, 0, 2),
                 alias(2, 0, 0, 0x60040, 32, 0, 2), home(9, 0, 0x61000, 16, 0, 2),
                 home(3, 0, 0x62000, 16, 1, 2)}),
       "tile 0, phase 1: command 0 (sum:body) reads tensor 0 at 0x60000..0x60060, but "
       "0x60020..0x60040 was never written"},
      {"a later tensor placed over an earlier one still read through its home",
       schedule(1,
                {compute(0, {command(0, 2, {0})}), compute(1, {command(0, 1, {9})}),
                 compute(2, {command(0, 3, {0})})},
                {home(0, 0, 0x60000, 64, 0, 1), home(1, 0, 0x60000, 64, 1, 3),
                 home(2, 0, 0x61000, 16, 0, 3), home(9, 0, 0x61010, 16, 0, 3),
                 home(3, 0, 0x61020, 16, 2, 3)}),
       "tile 0, phase 2: command 0 (op:body) reads tensor 0 at 0x60000..0x60040, but "
       "0x60000..0x60040 holds tensor 1 written in phase 1"},
      {"an unused result placed over a live input",
       // A graph input x[4], dead = gelu(x) never used, y = gelu(x) an output: dead's empty
       // lifetime lets first fit put it on x.
       schedule(
           1, {compute(1, {command(0, 1, {0}, "gelu")}), compute(2, {command(0, 2, {0}, "gelu")})},
           {home(0, 0, 0x58000, 16, 0, 2), home(1, 0, 0x58000, 16, 0, 0),
            home(2, 0, 0x58010, 16, 1, 2)}),
       "tile 0, phase 1: command 0 (gelu:body) reads tensor 0 at 0x58000..0x58010, but "
       "0x58000..0x58010 holds tensor 1 written in phase 0"},
      {"data sent in the exchange phase that overwrites it",
       schedule(3, {exchange({transfer(0, 1, 0, 16), transfer(2, 0, 1, 16, 0x60000)})},
                {home(0, 0, 0x60000, 16, 0, 1), staging(0, 1, 0x50000, 16, 0),
                 home(1, 2, 0x60000, 16, 0, 1)}),
       "tile 0, phase 0: transfer 0 (tile 0 to 1) reads tensor 0 at 0x60000..0x60010, but "
       "0x60000..0x60010 holds tensor 1 written in phase 0"},
      {"a staging buffer that its exchange never fills",
       schedule(3,
                {exchange({transfer(0, 1, 0, 16)}),
                 compute(1, {command(2, 1, {0}, "use_stale_staging")})},
                {home(0, 0, 0x60000, 16, 0, 2), staging(0, 1, 0x50000, 16, 0),
                 staging(0, 2, 0x50000, 16, 0), home(1, 2, 0x60000, 16, 1, 2)}),
       "tile 2, phase 1: command 0 (use_stale_staging:body) reads tensor 0 at 0x50000..0x50010, "
       "but 0x50000..0x50010 was never written"},
      {"a home read before the copy that fills it from staging",
       // The copy reads its tensor from staging and writes it home: it produces the home's
       // data, so nothing is there before it runs.
       schedule(2,
                {compute(0, {command(1, 2, {1})}), exchange({transfer(0, 1, 1, 32)}),
                 compute(2, {command(1, 1, {1, 1}, "copy")})},
                {home(1, 0, 0x60000, 32, 0, 3), home(1, 1, 0x60000, 32, 0, 3),
                 home(2, 1, 0x61000, 16, 0, 3), staging(1, 1, 0x50000, 32, 1)}),
       "tile 1, phase 0: command 0 (op:body) reads tensor 1 at 0x60000..0x60020, but "
       "0x60000..0x60020 was never written",
       false},
      {"a piece sent from storage that only another tensor wrote",
       // Tensor 1 is a chunk of accumulator 0, but its storage on tile 0 is an empty-span home
       // rather than a view of the accumulator.
       schedule(2,
                {compute(0, {command(0, 0, {9})}), exchange({transfer(0, 1, 1, 32)}),
                 compute(2, {command(1, 1, {1, 1}, "copy_u64")})},
                {home(0, 0, 0x80000, 64, 0, 1), home(9, 0, 0x60000, 16, 0, 1),
                 home(1, 0, 0x80020, 32, 1, 1), staging(1, 1, 0x50000, 32, 1),
                 home(1, 1, 0x60000, 32, 2, 3)}),
       "tile 0, phase 1: transfer 0 (tile 0 to 1) reads tensor 1 at 0x80020..0x80040, but "
       "0x80020..0x80040 holds tensor 0 written in phase 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto valid = validate_allocations(c.schedule);
    ASSERT_TRUE(valid.has_value()) << debug_string(valid.error());
    // The single replay must fail with exactly the case's message, not merely fail.
    EXPECT_EQ(verify_memory(c.schedule).error(), CompileError::memory(c.message));
    // A read in a later range of data written in an earlier one is checked all the same.
    for (std::size_t boundary = c.found_in_ranges ? 0 : c.schedule.phases.size();
         boundary <= c.schedule.phases.size(); ++boundary) {
      const auto split = verify_in_two_ranges(c.schedule, boundary);
      ASSERT_FALSE(split.has_value()) << "split at " << boundary;
      EXPECT_EQ(split.error(), CompileError::memory(c.message)) << "split at " << boundary;
    }
  }
}

TEST(VerifyMemory, RangesMustFollowEachOther) {
  const Schedule s = schedule(1, {compute(0, {command(0, 1, {0})}), compute(1, {})},
                              {home(0, 0, 0x60000, 16, 0, 2), home(1, 0, 0x60010, 16, 0, 2)});
  const AllocationIndex index(s.allocations);
  // A fresh verifier for one tile. Its first range must start at phase 0, and each later range
  // must start where the previous one ended.
  MemoryVerifier verifier(1);
  EXPECT_EQ(verifier.verify(s, index, PhaseRange{1, 2}).error(),
            CompileError::graph("memory verification of phases 1..2 must continue at phase 0"));
  // The range end of 3 lies past the schedule's 2 phases.
  EXPECT_EQ(verifier.verify(s, index, PhaseRange{0, 3}).error(),
            CompileError::graph("phases 0..3 do not lie within the schedule's 2 phases"));
  // A verifier built for 2 tiles refuses to continue on a 1-tile schedule.
  EXPECT_EQ(
      MemoryVerifier(2).verify(s, index, PhaseRange{0, 1}).error(),
      CompileError::graph("memory verification of a schedule of 1 tiles continues one of 2 tiles"));
  // After both rejected calls the same verifier still accepts 0..1 and then 1..2, so a rejected
  // range does not move its position.
  EXPECT_TRUE(verifier.verify(s, index, PhaseRange{0, 1}).has_value());
  EXPECT_TRUE(verifier.verify(s, index, PhaseRange{1, 2}).has_value());
}

TEST(VerifyMemory, CatchesAnAliasReachingPastItsSourcesStorage) {
  // Allocation validation rejects the alias, although its span is empty; the verifier finds the
  // clash on its own.
  const Schedule reaching =
      schedule(1, {compute(0, {command(0, 0, {9})}), compute(1, {command(0, 3, {2})})},
               {home(0, 0, 0x60000, 64, 0, 2), home(1, 0, 0x60040, 64, 0, 2),
                alias(2, 0, 0, 0x60020, 64, 1, 1), home(9, 0, 0x61000, 16, 0, 2),
                home(3, 0, 0x62000, 16, 1, 2)});
  // Validation sets the alias span 0x60020..0x60060 against its source's 0x60000..0x60040 and
  // rejects it, even though the alias's 1..1 lifetime is empty.
  EXPECT_EQ(validate_allocations(reaching),
            memory_error("tensor 2 alias 0x60020..0x60060@1..1 on tile 0 is not backed by source "
                         "tensor 0 (local: 0x60000..0x60040@0..2 Home; global: "
                         "tile0:0x60000..0x60040@0..2 Home)"));
  // The verifier names only the upper 32 bytes, 0x60040..0x60060, which lie in tensor 1's home,
  // rather than the whole span of the read.
  EXPECT_EQ(verify_memory(reaching).error(),
            CompileError::memory("tile 0, phase 1: command 0 (op:body) reads tensor 2 at "
                                 "0x60020..0x60060, but 0x60040..0x60060 holds tensor 1 written "
                                 "in phase 0"));
}

TEST(VerifyMemory, RejectsWhatLoweringCannotResolve) {
  struct Case {
    const char* name;
    Schedule schedule;
    CompileError error;
  };
  const Case cases[] = {
      {"command outside the schedule's tiles",
       schedule(2, {compute(0, {command(2, 0, {})})}, {home(0, 2, 0x60000, 16, 0, 1)}),
       CompileError::graph("phase 0: command 0 (op:body) uses tile 2 outside the 2-tile schedule")},
      {"transfer outside the schedule's tiles",
       schedule(2, {exchange({transfer(0, 5, 0, 16, 0x50000)})}, {home(0, 0, 0x60000, 16, 0, 1)}),
       CompileError::graph(
           "phase 0: transfer 0 (tile 0 to 5) uses tile 5 outside the 2-tile schedule")},
      {"output without a home", schedule(1, {compute(0, {command(0, 7, {})})}, {}),
       CompileError::memory("missing home allocation for tensor 7 on tile 0")},
      {"input without storage",
       schedule(1, {compute(0, {command(0, 1, {4})})}, {home(1, 0, 0x60000, 16, 0, 1)}),
       CompileError::memory("missing home allocation for tensor 4 on tile 0")},
      {"transfer without a source", schedule(2, {exchange({transfer(0, 1, 0, 16, 0x50000)})}, {}),
       CompileError::memory("missing source allocation for tensor 0 on tile 0")},
      {"transfer without a landing place",
       schedule(2, {exchange({transfer(0, 1, 0, 16)})}, {home(0, 0, 0x60000, 16, 0, 1)}),
       CompileError::memory("missing staging address for tensor 0 on tile 1")},
  };
  // These schedules are not validated first. The verifier reports tiles outside the schedule as
  // graph errors and missing storage as memory errors.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_memory(c.schedule).error(), c.error);
  }
}

TEST(VerifyMemory, InputsArePlacedFromTheirFirstPhase) {
  // Tensor 0 is handed in from phase 1 only: a read in phase 0 finds nothing, one in phase 1
  // finds it.
  const auto with_read_in = [](std::size_t phase) {
    std::vector<Phase> phases{compute(0, {}), compute(1, {})};
    // Only the phase that reads differs between the two schedules; the other phase stays empty.
    phases[phase] = compute(phase, {command(0, 1, {0})});
    // Tensor 0's home lifetime starts at phase 1, so it holds data from that phase on.
    return schedule(1, std::move(phases),
                    {home(0, 0, 0x60000, 16, 1, 2), home(1, 0, 0x60010, 16, 0, 2)});
  };
  EXPECT_EQ(verify_memory(with_read_in(0)).error(),
            CompileError::memory("tile 0, phase 0: command 0 (op:body) reads tensor 0 at "
                                 "0x60000..0x60010, but 0x60000..0x60010 was never written"));
  EXPECT_TRUE(verify_memory(with_read_in(1)).has_value());
}

// The schedule is sound, and the verifier's report has every tile that runs a command write and
// hold something.
void expect_sound_and_used(const Schedule& schedule) {
  EXPECT_TRUE(test::is_sound(schedule));
  const auto verified = verify_memory(schedule);
  ASSERT_TRUE(verified.has_value()) << debug_string(verified.error());
  // One report entry per tile is asserted, which keeps the indexing by command.tile below in
  // range.
  ASSERT_EQ(verified->tiles.size(), schedule.tile_count);
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) {
      for (const KernelCommand& command : compute->commands) {
        // The check runs once for every command, so a tile with several commands is checked each
        // time. A tile that runs no command is not checked.
        EXPECT_GT(verified->tiles[command.tile].bytes_written, 0u);
        EXPECT_GT(verified->tiles[command.tile].peak_live_bytes, 0u);
      }
    }
  }
}

// Three graphs: a 1×1 by 1×768 product, a gelu over a 64×64 input, and the default encoder. Each
// is compiled with default options.
TEST(VerifyMemory, CompiledGraphsPass) {
  Graph product;
  const TensorId x = product.input("x", {1, 1});
  const TensorId w = product.weight("w", {1, 768});
  ASSERT_TRUE(product.mark_output(*product.matmul("y", x, w)).has_value());
  Graph activation;
  ASSERT_TRUE(
      activation.mark_output(*activation.gelu("act", activation.input("x", {64, 64}))).has_value());
  const auto encoder = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(encoder.has_value());
  // The three graphs are only compiled and checked, never changed.
  for (const Graph* graph : std::initializer_list<const Graph*>{&product, &activation, &*encoder}) {
    const auto schedule = compile(*graph, CompilerOptions{});
    ASSERT_TRUE(schedule.has_value()) << debug_string(schedule.error());
    expect_sound_and_used(*schedule);
  }
}

// Each evacuated chunk is read from its accumulator's bytes, in every data type.
TEST(VerifyMemory, BlockedGemmPlansPass) {
  // The configurations cover the f32, f16, f16_f8_weights and f8_f143 data types. The two
  // f16_f8_weights entries differ in their argument and in their other fields.
  const BlockedGemmConfig configs[] = {
      {128, 128, 128, 64, 64, 64, 1472, 0xA0000, 0xE8000, GemmDataType::f32(), true},
      {128, 128, 128, 64, 64, 64, 1472, 0xA0000, 0xE8000, GemmDataType::f16(), false},
      {320, 64, 64, 64, 64, 64, 4, 0xA0000, 0xE8000, GemmDataType::f16_f8_weights(-7), true},
      {128, 128, 128, 64, 64, 64, 1472, 0xA0000, 0xE8000, GemmDataType::f8_f143(-6, -9), true},
      {64, 256, 128, 128, 64, 64, 64, 0xA0000, 0xE8000, GemmDataType::f16_f8_weights(0), false},
  };
  for (const BlockedGemmConfig& config : configs) {
    // The trace names the data type, so a failure shows which configuration produced it.
    SCOPED_TRACE(debug_string(config.data_type));
    auto plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
    expect_sound_and_used(plan->schedule);
  }
}

}  // namespace
}  // namespace mirel
