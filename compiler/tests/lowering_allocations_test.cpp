/*
 * Tests validate_allocations on hand-built schedules and compares whole error messages. The cases
 * cover accepted layouts, overlaps, per-allocation range and limit errors, and aliases with no
 * home behind them. It also tests AllocationIndex lookups against a plain scan of the list. As the
 * messages bear out, the builders take these arguments in order: tensor, an alias's source, tile,
 * address, size, a staging allocation's exchange phase, and the half-open live range. In messages,
 * LIVE_FOREVER prints as 18446744073709551615 and the data limit as 0xe8000.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mirel/lowering.hpp"
#include "support/builders.hpp"
#include "support/print.hpp"

namespace mirel {
namespace {

using test::alias;
using test::home;
using test::staging;

// Error messages measure tiles against this count, for example "outside the 16-tile schedule". No
// phases are added, so usage lists stay empty unless a test pushes phases.
Schedule with_allocations(std::vector<Allocation> allocations, std::uint16_t tile_count = 16) {
  Schedule schedule;
  schedule.allocations = std::move(allocations);
  schedule.tile_count = tile_count;
  return schedule;
}

// Records a failure if the result succeeded and returns "" rather than reading error() from a
// value. The caller's string comparison then fails as well.
std::string memory_message(const Result<void>& result) {
  EXPECT_FALSE(result.has_value());
  if (result) return "";
  EXPECT_TRUE(result.error().is_memory()) << debug_string(result.error());
  return result.error().message();
}

TEST(ValidateAllocations, AcceptsValidSchedules) {
  // Ranges are half-open, so 0..3 and 3..5 share no phase. In the data-limit case, 0xE7F00 + 0x100
  // = 0xE8000, exactly the limit.
  const std::vector<std::vector<Allocation>> cases = {
      {},
      // Touching live ranges may share addresses.
      {home(0, 1, 0x60000, 0x100, 0, 3), home(1, 1, 0x60000, 0x100, 3, 5)},
      // Different tiles may share addresses.
      {home(0, 1, 0x60000, 0x100, 0, 5), home(1, 2, 0x60000, 0x100, 0, 5)},
      // Adjacent address ranges.
      {home(0, 1, 0x60000, 0x100, 0, 5), staging(1, 1, 0x60100, 0x10, 0, 0, 5)},
      // Empty allocations occupy nothing.
      {home(0, 1, 0x60000, 0x100, 0, 5), home(1, 1, 0x60000, 0, 0, 5),
       home(2, 1, 0x60000, 0x100, 2, 2)},
      // An alias inside its source in both dimensions is not checked for overlap.
      {home(0, 1, 0x60000, 0x100, 0, 5), alias(1, 0, 1, 0x60010, 0x20, 1, 4),
       alias(2, 1, 1, 0x60010, 0x10, 1, 3)},
      // An alias exactly covering its source, where the source is listed later.
      {alias(1, 0, 1, 0x60000, 0x100, 0, 5), home(0, 1, 0x60000, 0x100, 0, 5)},
      // An alias with an empty span inside its source's storage, whenever that is live.
      {home(0, 1, 0x60000, 0x100, 0, 5), alias(1, 0, 1, 0x60080, 0x80, 7, 7),
       alias(2, 0, 1, 0x60100, 0, 2, 3)},
      // A never-ending range before a disjoint one.
      {home(0, 1, 0x60000, 0x100, 0, LIVE_FOREVER), home(1, 1, 0x60100, 0x100, 3, 4)},
      // Storage ending exactly at the data limit.
      {home(0, 15, 0xE7F00, 0x100, 0, 1), staging(1, 15, 0xE7F00, 0x100, 0, 1, 2)},
  };
  // The case index goes into the failure message because the cases carry no names.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto result = validate_allocations(with_allocations(cases[i]));
    EXPECT_TRUE(result.has_value()) << "case " << i << ": " << debug_string(result.error());
  }
}

// The ranges 0..4 and 3..5 share phase 3. The later-listed tensor is named first, and "Home; " has
// no users because the schedule has no phases.
TEST(ValidateAllocations, ReportsOverlapNamingBoth) {
  Schedule schedule =
      with_allocations({home(0, 1, 0x60000, 0x100, 0, 4), home(1, 1, 0x60000, 0x100, 3, 5)});
  EXPECT_EQ(memory_message(validate_allocations(schedule)),
            "live tensors 1 (Home; ) and 0 (Home; ) overlap on tile 1: 0x60000..0x60100 at "
            "phases 3..5 and 0x60000..0x60100 at phases 0..4");
}

TEST(ValidateAllocations, OverlapMessageListsUsage) {
  // The staging storage 0x60000..0x60100 and tensor 0's 0x60080..0x60180 share 0x60080..0x60100,
  // and phases 5..6 fall inside 0..LIVE_FOREVER.
  Schedule schedule = with_allocations(
      {home(0, 2, 0x60080, 0x100, 0, LIVE_FOREVER), staging(7, 2, 0x60000, 0x100, 4, 5, 6)});
  const auto command = [](std::uint16_t tile, std::size_t output, std::vector<TensorId> inputs,
                          std::string operation) {
    KernelCommand c;
    c.tile = tile;
    c.output = TensorId{output};
    c.inputs = std::move(inputs);
    c.specialization.operation = std::move(operation);
    c.specialization.role = "body";
    return c;
  };
  // This leading exchange phase makes the compute phases 1 and 2. Usage entries appear as
  // phase:operation:role.
  schedule.phases.push_back(Phase{Phase::Exchange{}});
  // Four users in one phase: only three are listed.
  schedule.phases.push_back(Phase{
      Phase::Compute{OpId{1},
                     {command(0, 0, {}, "a"), command(1, 0, {}, "b"),
                      command(2, 3, {TensorId{0}}, "c"), command(3, 3, {TensorId{0}}, "d")}}});
  schedule.phases.push_back(Phase{Phase::Compute{OpId{2}, {command(0, 9, {TensorId{7}}, "e")}}});
  // Tensor 0's usage comes from commands on tiles 0 to 2, even though its storage is on tile 2. d
  // is the fourth user in phase 1 and is left out.
  EXPECT_EQ(memory_message(validate_allocations(schedule)),
            "live tensors 7 (ExchangeStaging { phase: 4 }; 2:e:body) and 0 (Home; 1:a:body, "
            "1:b:body, 1:c:body) overlap on tile 2: 0x60000..0x60100 at phases 5..6 and "
            "0x60080..0x60180 at phases 0..18446744073709551615");
}

TEST(ValidateAllocations, NeverEndingRangeConflictsWithLaterRanges) {
  // A never-ending range at 0 must still collide with one that starts a thousand phases later.
  // They share 0x600F0..0x60100.
  Schedule schedule = with_allocations(
      {home(0, 1, 0x60000, 0x100, 0, LIVE_FOREVER), home(1, 1, 0x600F0, 0x20, 1000, 1001)});
  EXPECT_EQ(memory_message(validate_allocations(schedule)),
            "live tensors 1 (Home; ) and 0 (Home; ) overlap on tile 1: 0x600f0..0x60110 at "
            "phases 1000..1001 and 0x60000..0x60100 at phases 0..18446744073709551615");

  // Phase numbers too large to pack into a sort key order the same way.
  constexpr std::size_t FAR = std::size_t{1} << 60;
  Schedule far = with_allocations({home(0, 1, 0x60000, 0x100, FAR, LIVE_FOREVER),
                                   home(2, 0, 0x60000, 0x100, FAR, FAR + 2000),
                                   home(1, 1, 0x600F0, 0x20, FAR + 1000, FAR + 1001)});
  EXPECT_EQ(memory_message(validate_allocations(far)),
            "live tensors 1 (Home; ) and 0 (Home; ) overlap on tile 1: 0x600f0..0x60110 at "
            "phases 1152921504606847976..1152921504606847977 and 0x60000..0x60100 at phases "
            "1152921504606846976..18446744073709551615");
}

TEST(ValidateAllocations, ReportsNextNeighbourOverlap) {
  // The new range starts below an active one and reaches into it.
  Schedule schedule =
      with_allocations({home(0, 3, 0x60100, 0x100, 0, 4), home(1, 3, 0x60000, 0x101, 1, 2)});
  EXPECT_EQ(memory_message(validate_allocations(schedule)),
            "live tensors 1 (Home; ) and 0 (Home; ) overlap on tile 3: 0x60000..0x60101 at "
            "phases 1..2 and 0x60100..0x60200 at phases 0..4");
}

TEST(ValidateAllocations, ReportsFirstViolationInOrder) {
  struct Case {
    std::vector<Allocation> allocations;
    std::string message;
  };
  // 0xFFFFFFF0 + 0x20 passes 2^32. 0xFFFFFF00 + 0x100 equals exactly 2^32 and is reported as an
  // overflow too. Tile 16 lies outside tiles 0 to 15.
  const std::vector<Case> cases = {
      {{home(4, 16, 0x60000, 0, 0, 0)},
       "tensor 4 is allocated on tile 16, outside the 16-tile schedule"},
      {{home(5, 2, 0xFFFFFFF0, 0x20, 0, 1)}, "tensor 5 allocation address overflows on tile 2"},
      {{home(5, 2, 0xFFFFFF00, 0x100, 0, 1)}, "tensor 5 allocation address overflows on tile 2"},
      // The overflow is found before a later tile violation, and empty ranges are checked too.
      {{home(5, 2, 0xFFFFFFF0, 0x20, 3, 3), home(4, 16, 0, 0, 0, 0)},
       "tensor 5 allocation address overflows on tile 2"},
      // Per-allocation checks run before any overlap is looked at.
      {{home(0, 1, 0x60000, 0x100, 0, 4), home(1, 1, 0x60000, 0x100, 3, 5),
        home(2, 20, 0, 0, 0, 0)},
       "tensor 2 is allocated on tile 20, outside the 16-tile schedule"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memory_message(validate_allocations(with_allocations(c.allocations))), c.message);
  }
}

TEST(ValidateAllocations, ReportsUnbackedAliases) {
  // Tensor 0 has home storage on tile 1 for phases 1..5, staging storage on tile 1, and
  // never-ending home storage on tile 2. Each case adds one alias of tensor 9.
  const std::vector<Allocation> base = {
      home(0, 1, 0x60000, 0x100, 1, 5),
      staging(0, 1, 0x50000, 0x100, 0, 1, 5),
      home(0, 2, 0x61000, 0x40, 0, LIVE_FOREVER),
  };
  // "global" lists the source's allocations on every tile, while "local" lists only those on the
  // alias's tile.
  const std::string global =
      "global: tile1:0x60000..0x60100@1..5 Home, tile1:0x50000..0x50100@1..5 ExchangeStaging "
      "{ phase: 0 }, tile2:0x61000..0x61040@0..18446744073709551615 Home)";
  struct Case {
    Allocation alias;
    std::string message;
  };
  // The first three cases are one byte too long, start one phase early, and end one phase late,
  // respectively.
  const std::vector<Case> cases = {
      {alias(9, 0, 1, 0x60000, 0x101, 1, 5),
       "tensor 9 alias 0x60000..0x60101@1..5 on tile 1 is not backed by source tensor 0 (local: "
       "0x60000..0x60100@1..5 Home; " +
           global},
      {alias(9, 0, 1, 0x60000, 0x100, 0, 5),
       "tensor 9 alias 0x60000..0x60100@0..5 on tile 1 is not backed by source tensor 0 (local: "
       "0x60000..0x60100@1..5 Home; " +
           global},
      {alias(9, 0, 1, 0x60000, 0x100, 1, 6),
       "tensor 9 alias 0x60000..0x60100@1..6 on tile 1 is not backed by source tensor 0 (local: "
       "0x60000..0x60100@1..5 Home; " +
           global},
      // Staging storage never backs an alias.
      {alias(9, 0, 1, 0x50000, 0x10, 1, 2),
       "tensor 9 alias 0x50000..0x50010@1..2 on tile 1 is not backed by source tensor 0 (local: "
       "0x60000..0x60100@1..5 Home; " +
           global},
      // No source storage on the tile at all.
      {alias(9, 0, 3, 0x60000, 0x10, 1, 2),
       "tensor 9 alias 0x60000..0x60010@1..2 on tile 3 is not backed by source tensor 0 (local: "
       "; " +
           global},
      {alias(9, 8, 3, 0x60000, 0x10, 1, 2),
       "tensor 9 alias 0x60000..0x60010@1..2 on tile 3 is not backed by source tensor 8 (local: "
       "; global: )"},
  };
  for (const Case& c : cases) {
    std::vector<Allocation> allocations = base;
    allocations.push_back(c.alias);
    EXPECT_EQ(memory_message(validate_allocations(with_allocations(allocations))), c.message);
  }
}

TEST(ValidateAllocations, ReportsAliasesWithNoHomeBehindThem) {
  struct Case {
    std::string name;
    std::vector<Allocation> allocations;
    std::string message;
  };
  // In each case the reported source is the alias's own first link. The local list shows that
  // source's allocations, which are themselves aliases.
  const std::vector<Case> cases = {
      {"alias of itself",
       {alias(4, 4, 1, 0x60000, 0x10, 0, 2)},
       "tensor 4 alias 0x60000..0x60010@0..2 on tile 1 is not backed by source tensor 4 (local: "
       "0x60000..0x60010@0..2 HomeAlias { source: 4 }; global: tile1:0x60000..0x60010@0..2 "
       "HomeAlias { source: 4 })"},
      // An alias is a view into another tensor's storage, even where its own home covers it.
      {"alias of itself inside its own home",
       {home(4, 1, 0x60000, 0x100, 0, 5), alias(4, 4, 1, 0x60010, 0x10, 1, 2)},
       "tensor 4 alias 0x60010..0x60020@1..2 on tile 1 is not backed by source tensor 4 (local: "
       "0x60000..0x60100@0..5 Home, 0x60010..0x60020@1..2 HomeAlias { source: 4 }; global: "
       "tile1:0x60000..0x60100@0..5 Home, tile1:0x60010..0x60020@1..2 HomeAlias { source: 4 })"},
      {"two aliases of each other",
       {home(9, 1, 0x61000, 0x100, 0, 5), alias(5, 6, 1, 0x60000, 0x10, 0, 2),
        alias(6, 5, 1, 0x60000, 0x10, 0, 2)},
       "tensor 5 alias 0x60000..0x60010@0..2 on tile 1 is not backed by source tensor 6 (local: "
       "0x60000..0x60010@0..2 HomeAlias { source: 5 }; global: tile1:0x60000..0x60010@0..2 "
       "HomeAlias { source: 5 })"},
      {"a cycle of three",
       {alias(1, 2, 1, 0x60000, 0x10, 0, 2), alias(2, 3, 1, 0x60000, 0x10, 0, 2),
        alias(3, 1, 1, 0x60000, 0x10, 0, 2)},
       "tensor 1 alias 0x60000..0x60010@0..2 on tile 1 is not backed by source tensor 2 (local: "
       "0x60000..0x60010@0..2 HomeAlias { source: 3 }; global: tile1:0x60000..0x60010@0..2 "
       "HomeAlias { source: 3 })"},
      // A chain that ends in a cycle is no better: its first link is reported.
      {"a chain into a cycle",
       {alias(7, 5, 1, 0x60000, 0x8, 0, 1), alias(5, 6, 1, 0x60000, 0x10, 0, 2),
        alias(6, 5, 1, 0x60000, 0x10, 0, 2)},
       "tensor 7 alias 0x60000..0x60008@0..1 on tile 1 is not backed by source tensor 5 (local: "
       "0x60000..0x60010@0..2 HomeAlias { source: 6 }; global: tile1:0x60000..0x60010@0..2 "
       "HomeAlias { source: 6 })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_message(validate_allocations(with_allocations(c.allocations))), c.message);
  }
}

TEST(ValidateAllocations, LongAliasChainsResolveToTheirHome) {
  // Each alias views the one before it, listed in reverse so that no link is backed before the
  // home behind the whole chain is known.
  constexpr std::size_t kLinks = 100000;
  std::vector<Allocation> allocations;
  // tensor link views tensor link - 1, and tensor 100000 is listed first, so link 1 is the only
  // alias that views tensor 0's home directly.
  for (std::size_t link = kLinks; link > 0; --link) {
    allocations.push_back(alias(link, link - 1, 1, 0x60000, 0x10, 0, 2));
  }
  allocations.push_back(home(0, 1, 0x60000, 0x10, 0, 2));
  EXPECT_TRUE(validate_allocations(with_allocations(allocations)).has_value());
  // Without the home no link is backed; the first listed is reported.
  allocations.pop_back();
  EXPECT_EQ(memory_message(validate_allocations(with_allocations(allocations))),
            "tensor 100000 alias 0x60000..0x60010@0..2 on tile 1 is not backed by source tensor "
            "99999 (local: 0x60000..0x60010@0..2 HomeAlias { source: 99998 }; global: "
            "tile1:0x60000..0x60010@0..2 HomeAlias { source: 99998 })");
}

TEST(ValidateAllocations, AliasBackedBySourceEndingAtTheDataLimit) {
  // Both the source and the alias end at 0xE8000: 0xE7F00 + 0x100 and 0xE7F80 + 0x80.
  Schedule schedule =
      with_allocations({home(0, 1, 0xE7F00, 0x100, 0, 2), alias(1, 0, 1, 0xE7F80, 0x80, 0, 2)});
  EXPECT_TRUE(validate_allocations(schedule).has_value());
}

// Storage that no tile can hold, a live range that ends before it starts, and a view of a tensor
// that is not there: each names the tensor and tile, whether or not the allocation occupies
// anything, and before any overlap it would hide.
TEST(ValidateAllocations, RejectsStorageNoTileCanHold) {
  struct Case {
    std::string name;
    std::vector<Allocation> allocations;
    std::string message;
  };
  // The limit is exclusive for the address one past the last byte, so an end equal to 0xe8000 is
  // accepted.
  const std::string past_limit =
      " ends past the data limit 0xe8000: it must end at or below 0xe8000";
  // The second case has an overlap between tensors 0 and 2 on tile 1, but tensor 1's inverted
  // range is reported first. In the byte-past-the-limit case, 0xE7F00 + 0x101 = 0xE8001. Empty
  // spans such as 3..3 are still checked.
  const std::vector<Case> cases = {
      {"a live range ending before it starts",
       {home(3, 1, 0x60000, 0x100, 9, 0)},
       "tensor 3 allocation on tile 1 is live from phase 9 after its live_until 0: live_from "
       "must be at most 0"},
      {"an inverted range that would hide an overlap",
       {home(0, 1, 0x60000, 0x100, 0, 5), home(1, 1, 0x60080, 0x100, 9, 2),
        home(2, 1, 0x60000, 0x100, 4, 8)},
       "tensor 1 allocation on tile 1 is live from phase 9 after its live_until 2: live_from "
       "must be at most 2"},
      {"an inverted range of no bytes",
       {staging(4, 0, 0x50000, 0, 1, 3, 2)},
       "tensor 4 allocation on tile 0 is live from phase 3 after its live_until 2: live_from "
       "must be at most 2"},
      {"an inverted alias inside its source",
       {home(0, 1, 0x60000, 0x100, 0, 5), alias(1, 0, 1, 0x60000, 0x10, 4, 3)},
       "tensor 1 allocation on tile 1 is live from phase 4 after its live_until 3: live_from "
       "must be at most 3"},
      {"a home past the data limit",
       {home(5, 2, 0xF0000, 0x100, 0, 1)},
       "tensor 5 allocation 0xf0000..0xf0100 on tile 2" + past_limit},
      {"a home beyond the encodable addresses",
       {home(5, 2, 0x100000, 0x40, 0, LIVE_FOREVER)},
       "tensor 5 allocation 0x100000..0x100040 on tile 2" + past_limit},
      {"one byte past the data limit",
       {staging(6, 3, 0xE7F00, 0x101, 0, 0, 1)},
       "tensor 6 allocation 0xe7f00..0xe8001 on tile 3" + past_limit},
      {"an empty span past the data limit",
       {home(7, 0, 0xF0000, 0x100, 3, 3)},
       "tensor 7 allocation 0xf0000..0xf0100 on tile 0" + past_limit},
      {"an alias with an empty span whose source has no storage on its tile",
       {home(0, 1, 0x60000, 0x100, 0, 5), alias(9, 0, 2, 0x60000, 0x40, 3, 3)},
       "tensor 9 alias 0x60000..0x60040@3..3 on tile 2 is not backed by source tensor 0 (local: "
       "; global: tile1:0x60000..0x60100@0..5 Home)"},
      {"an alias with an empty span reaching past its source",
       {home(0, 1, 0x60000, 0x40, 0, 2), home(1, 1, 0x60040, 0x40, 0, 2),
        alias(2, 0, 1, 0x60020, 0x40, 1, 1)},
       "tensor 2 alias 0x60020..0x60060@1..1 on tile 1 is not backed by source tensor 0 (local: "
       "0x60000..0x60040@0..2 Home; global: tile1:0x60000..0x60040@0..2 Home)"},
      {"an alias of no bytes outside its source",
       {home(0, 1, 0x60000, 0x40, 0, 2), alias(2, 0, 1, 0x70000, 0, 0, 2)},
       "tensor 2 alias 0x70000..0x70000@0..2 on tile 1 is not backed by source tensor 0 (local: "
       "0x60000..0x60040@0..2 Home; global: tile1:0x60000..0x60040@0..2 Home)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_message(validate_allocations(with_allocations(c.allocations))), c.message);
  }
}

TEST(AllocationIndex, YieldsCandidatesInCreationOrder) {
  const std::vector<Allocation> allocations = {
      home(0, 1, 0x100, 4, 0, 1), staging(0, 1, 0x50000, 4, 0, 1, 2), home(1, 1, 0x200, 4, 0, 1),
      home(0, 2, 0x300, 4, 0, 1), staging(0, 1, 0x50010, 4, 2, 3, 4),
  };
  const AllocationIndex index(allocations);
  std::vector<std::size_t> positions;
  // Positions 0, 1 and 4 hold tensor 0 on tile 1, whatever their kind. Position 2 is another
  // tensor, and position 3 is on tile 2.
  for (auto it = index.at(TensorId{0}, 1).begin(); it != index.at(TensorId{0}, 1).end(); ++it) {
    positions.push_back(it.position());
  }
  EXPECT_EQ(positions, (std::vector<std::size_t>{0, 1, 4}));
  // A tensor with no allocations yields an empty range.
  EXPECT_EQ(index.at(TensorId{2}, 1).begin(), index.at(TensorId{2}, 1).end());

  // A copy restarts the search from where it was taken.
  AllocationCandidates candidates = index.at(TensorId{0}, 1);
  // advance() returns the next matching allocation and nullptr once none remain. A copy keeps its
  // own place in the sequence.
  EXPECT_EQ(candidates.advance(), &allocations[0]);
  const AllocationCandidates copy = candidates;
  EXPECT_EQ(candidates.advance(), &allocations[1]);
  EXPECT_EQ(candidates.advance(), &allocations[4]);
  EXPECT_EQ(candidates.advance(), nullptr);
  EXPECT_EQ(&*copy.begin(), &allocations[1]);
}

// The index agrees with a scan of the list for every location, whatever the tensor numbering:
// dense, sparse (numbers far apart), and tensors on many tiles in shuffled order.
TEST(AllocationIndex, MatchesAScanOfTheList) {
  struct Case {
    const char* name;
    std::size_t first;
    std::size_t tensors;
    std::size_t tensor_stride;
    std::uint16_t tiles;
  };
  // The sparse case spaces tensor numbers 2^40 apart. The many-tiles case spreads three tensors
  // over 200 tiles.
  for (const Case c :
       {Case{"dense", 5, 40, 1, 3}, Case{"dense from tensor 0", 0, 40, 1, 3},
        Case{"sparse", 5, 40, std::size_t{1} << 40, 3}, Case{"many tiles", 5, 3, 7, 200}}) {
    std::vector<Allocation> allocations;
    std::uint64_t state = 12345;
    // A fixed-seed linear congruential generator, so each run builds the same list. Its higher
    // bits are reduced modulo bound.
    const auto random = [&state](std::uint64_t bound) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return (state >> 33) % bound;
    };
    for (std::size_t i = 0; i < 2000; ++i) {
      const std::size_t tensor = c.first + random(c.tensors) * c.tensor_stride;
      const auto tile = static_cast<std::uint16_t>(random(c.tiles));
      // Addresses i * 16 reach at most 31984 and fit in 32 bits. Lifetimes do not matter to the
      // index.
      allocations.push_back(home(tensor, tile, static_cast<std::uint32_t>(i * 16), 16, 0, 1));
    }
    const AllocationIndex index(allocations);
    // The bounds are inclusive, so one tensor number and one tile beyond any generated value are
    // also queried; both must find nothing.
    for (std::size_t t = 0; t <= c.tensors; ++t) {
      const TensorId tensor{c.first + t * c.tensor_stride};
      for (std::uint16_t tile = 0; tile <= c.tiles; ++tile) {
        std::vector<std::size_t> expected, found;
        for (std::size_t position = 0; position < allocations.size(); ++position) {
          if (allocations[position].tensor == tensor && allocations[position].tile == tile) {
            expected.push_back(position);
          }
        }
        const AllocationCandidates candidates = index.at(tensor, tile);
        for (auto it = candidates.begin(); it != candidates.end(); ++it) {
          found.push_back(it.position());
        }
        ASSERT_EQ(found, expected) << c.name << ": tensor " << tensor.value << " tile " << tile;
      }
    }
    // Numbers below and far above every tensor find nothing.
    if (c.first > 0) {
      EXPECT_EQ(index.at(TensorId{0}, 0).begin(), index.at(TensorId{0}, 0).end()) << c.name;
    }
    EXPECT_EQ(index.at(TensorId{~std::size_t{0}}, 0).begin(),
              index.at(TensorId{~std::size_t{0}}, 0).end())
        << c.name;
    // Prefetching a tensor that has no allocations has no result to compare; these calls only
    // exercise that path.
    index.prefetch(TensorId{~std::size_t{0}}, 0);
    index.prefetch_candidates(TensorId{~std::size_t{0}}, 0);
  }
}

TEST(AllocationIndex, ResolvesHomeAndComputeInputAddresses) {
  const std::vector<Allocation> allocations = {
      staging(0, 1, 0x50040, 16, 2, 2, 3),
      home(0, 1, 0x60000, 16, 0, LIVE_FOREVER),
      alias(3, 0, 1, 0x60004, 4, 0, 1),
      staging(4, 2, 0x50000, 16, 0, 0, 1),
  };
  const AllocationIndex index(allocations);
  // The home is found even though a staging allocation of the same tensor is listed before it.
  EXPECT_EQ(index.home_address(TensorId{0}, 1), 0x60000u);
  // An alias's home address is its own address, not its source's.
  EXPECT_EQ(index.home_address(TensorId{3}, 1), 0x60004u);
  struct Case {
    std::size_t phase;
    std::uint32_t address;
  };
  // At phase 3, just after the staging's exchange phase 2 and at the end of its 2..3 range, the
  // staged address is read. At phases 2 and 4 the home address is read.
  for (const Case c : {Case{2, 0x60000}, Case{3, 0x50040}, Case{4, 0x60000}}) {
    EXPECT_EQ(index.compute_input_address(TensorId{0}, 1, c.phase), c.address) << c.phase;
  }
  EXPECT_EQ(index.compute_input_address(TensorId{4}, 2, 1), 0x50000u);
  // At phase 0 the staged copy of tensor 4 is not used, and tensor 4 has no home to fall back on,
  // so the lookup fails.
  EXPECT_EQ(index.compute_input_address(TensorId{4}, 2, 0),
            memory_error("missing home allocation for tensor 4 on tile 2"));
  EXPECT_EQ(index.home_address(TensorId{5}, 7),
            memory_error("missing home allocation for tensor 5 on tile 7"));
}

}  // namespace
}  // namespace mirel
