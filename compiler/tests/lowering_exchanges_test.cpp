/*
 * Tests the exchange lowering stage from its parts up: grouping transfers into multicast send
 * groups, colouring groups that share a tile into separate classes, the tensor-tile hash table,
 * and lower_exchanges end to end. The helpers transfer and allocation build schedule pieces from
 * plain numbers. The colour helper chains build_send_groups into colour_send_groups, so each
 * colouring case is just a transfer list. The lowering tests check group order, per-tile rows,
 * staging liveness across phases, emitted log events and the exact CompileError for each malformed
 * schedule.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "../src/lowering/sample_schedule.hpp"
#include "../src/lowering/send_groups.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/log.hpp"
#include "mirel/lowering.hpp"
#include "support/print.hpp"

namespace mirel {
namespace {

using exchange::ExchangeError;
using exchange::Topology;
using lowering::sample_exchange_schedule;

// Wraps the tensor index in TensorId; staging, when given, is a destination address carried by the
// transfer itself rather than taken from an allocation.
Transfer transfer(std::uint16_t source, std::uint16_t destination, std::size_t tensor,
                  std::uint32_t bytes, std::optional<std::uint32_t> staging = std::nullopt) {
  return Transfer{source, destination, TensorId{tensor}, bytes, staging};
}

// Builds an Allocation of size bytes at address on tile, live from phase from until phase until,
// with until exclusive: the staging test below accepts a phase 2 read with until 3 and refuses it
// with until 2.
Allocation allocation(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                      std::uint32_t size, std::size_t from, std::size_t until,
                      AllocationKind kind) {
  return Allocation{TensorId{tensor}, tile, address, size, from, until, kind};
}

// The topology is built once, on the first call, and shared by every test in this file.
const Topology& vantor() {
  static const Topology topology = Topology::vantor();
  return topology;
}

// 1472 is the same tile count the topology errors below report. A failed colouring is recorded as
// a test failure and yields empty classes, so the caller's comparison also fails instead of
// reading an empty optional.
lowering::GroupClasses colour(const std::vector<Transfer>& transfers) {
  const auto send_groups = lowering::build_send_groups(transfers);
  auto classes = lowering::colour_send_groups(send_groups.groups, 1472);
  EXPECT_TRUE(classes.has_value());
  return classes.value_or(lowering::GroupClasses{});
}

TEST(SendGroups, MergeFanoutBySourceTensorAndLength) {
  const std::vector<Transfer> transfers = {
      transfer(0, 5, 0, 64),          transfer(3, 4, 1, 128),
      transfer(0, 2, 0, 64, 0x50100), transfer(0, 1, 1, 64),  // same source, other tensor
      transfer(0, 7, 0, 32),  // same source and tensor, other length
      transfer(0, 3, 0, 64),
  };
  // Groups merge on equal source, tensor and byte count, appear in order of first occurrence, and
  // list destinations by ascending tile, each keeping its own staging address. Example: tiles 5, 2
  // and 3 all get tensor 0 at 64 bytes from tile 0, so they form group 0 listed as 2, 3, 5; the
  // 32-byte and other-tensor sends from tile 0 stay apart.
  const auto send_groups = lowering::build_send_groups(transfers);
  struct Expected {
    std::uint16_t source;
    std::size_t tensor;
    std::uint32_t bytes;
    std::vector<lowering::GroupDestination> destinations;
  };
  const std::vector<Expected> expected = {
      {0, 0, 64, {{2, 0x50100}, {3, std::nullopt}, {5, std::nullopt}}},
      {3, 1, 128, {{4, std::nullopt}}},
      {0, 1, 64, {{1, std::nullopt}}},
      {0, 0, 32, {{7, std::nullopt}}},
  };
  ASSERT_EQ(send_groups.groups.size(), expected.size());
  for (std::size_t g = 0; g < expected.size(); ++g) {
    const lowering::PendingGroup& group = send_groups.groups[g];
    EXPECT_EQ(group.source, expected[g].source) << g;
    EXPECT_EQ(group.tensor, TensorId{expected[g].tensor}) << g;
    EXPECT_EQ(group.bytes, expected[g].bytes) << g;
    EXPECT_TRUE(std::ranges::equal(group.destinations, expected[g].destinations)) << g;
  }
}

TEST(SendGroups, ColouringFollowsPriorityOrder) {
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    lowering::GroupClasses classes;
  };
  // Each class lists the group indices sharing one colour, class 0 first, and groups conflict when
  // they touch a common tile. The cases fix the order groups are taken in: more distinct neighbour
  // colours first, then more neighbours, lower source tile, lower tensor, and finally the later
  // group. In "most neighbours first", group 2 (tile 1 to 2) meets group 0 on tile 1 and group 1
  // on tile 2, so it takes colour 0 and the other two, which share no tile, take colour 1.
  const std::vector<Case> cases = {
      {"disjoint groups share a colour",
       {transfer(0, 1, 0, 64), transfer(0, 2, 0, 64), transfer(3, 4, 1, 128)},
       {{0, 1}}},
      {"most neighbours first",
       {transfer(0, 1, 0, 4), transfer(2, 3, 1, 4), transfer(1, 2, 2, 4)},
       {{2}, {0, 1}}},
      {"lower source tile first", {transfer(5, 6, 0, 4), transfer(1, 6, 1, 4)}, {{1}, {0}}},
      {"lower tensor first", {transfer(0, 1, 7, 4), transfer(0, 2, 3, 4)}, {{1}, {0}}},
      {"higher position first", {transfer(0, 1, 0, 8), transfer(0, 2, 0, 4)}, {{1}, {0}}},
      // g1 (two neighbours, lowest source) first; then the saturated g0 and g2 come before the
      // unsaturated triangle g3, g4, g5 although these have more neighbours.
      {"saturation before neighbours",
       {transfer(0, 1, 0, 4), transfer(1, 2, 1, 4), transfer(2, 3, 2, 4), transfer(10, 11, 3, 4),
        transfer(10, 12, 4, 4), transfer(10, 13, 5, 4)},
       {{1, 3}, {0, 2, 4}, {5}}},
      {"ring of sixteen",
       [] {
         // Group a sends from a to a+1 mod 16, so it meets only its two ring neighbours; with an
         // even count, alternating groups fit in two colours.
         std::vector<Transfer> ring;
         for (std::uint16_t a = 0; a < 16; ++a) {
           ring.push_back(transfer(a, static_cast<std::uint16_t>((a + 1) % 16), a, 4));
         }
         return ring;
       }(),
       {{0, 2, 4, 6, 8, 10, 12, 14}, {1, 3, 5, 7, 9, 11, 13, 15}}},
  };
  for (const Case& c : cases) EXPECT_EQ(colour(c.transfers), c.classes) << c.name;

  // A path a-b-c-d where b shares two tiles with a. Counting b twice would make a look as
  // connected as b and c and, taken first for its low source tile, need a different colouring.
  for (const int fanout : {7, 9}) {
    // Group 0 is a, fanning out to tiles 1 to fanout; b is group 1, as the sends from tile 1 to 2
    // and 60 merge; c is 2 and d is 3. b meets a on tiles 1 and 2 but counts once, giving degrees
    // 1, 2, 2, 1. b wins the tie with c by its lower source tile and takes colour 0, then c takes
    // 1, a takes 1 and d takes 0, for either fanout.
    std::vector<Transfer> transfers;
    for (std::uint16_t d = 1; d <= fanout; ++d) transfers.push_back(transfer(0, d, 0, 4));  // a
    transfers.push_back(transfer(1, 2, 1, 4));                                              // b
    transfers.push_back(transfer(1, 60, 1, 4));                                             // b
    transfers.push_back(transfer(61, 60, 2, 4));                                            // c
    transfers.push_back(transfer(70, 61, 3, 4));                                            // d
    EXPECT_EQ(colour(transfers), (lowering::GroupClasses{{1, 3}, {0, 2}})) << fanout;
  }
  // No transfers give no groups and so no classes.
  EXPECT_TRUE(colour({}).empty());
}

TEST(SendGroups, ColouringBeyondSixtyFourColours) {
  // A clique of 70 groups through tile 0; member k also meets a one-neighbour group on its
  // destination (e_k for k < 69, h for k = 69). Ties among members go to the lower tensor, so
  // member 69 is coloured last, with colour 69, which h then holds above its own degree.
  std::vector<Transfer> transfers;
  // Members 0 to 69 are groups 0 to 69, since each transfer uses its own tensor.
  for (std::uint16_t k = 0; k < 70; ++k) {
    transfers.push_back(transfer(0, static_cast<std::uint16_t>(100 + k), k, 4));
  }
  // e_k is group 70 + k and meets member k on tile 100 + k.
  for (std::uint16_t k = 0; k < 69; ++k) {
    transfers.push_back(transfer(static_cast<std::uint16_t>(400 + k),
                                 static_cast<std::uint16_t>(100 + k), 100 + k, 4));
  }
  // h is group 139 and meets member 69 on tile 169.
  transfers.push_back(transfer(300, 169, 200, 4));
  const auto classes = colour(transfers);
  ASSERT_EQ(classes.size(), 70u);
  // Every transfer forms its own group here, so the transfer count also sizes the group-to-colour
  // map.
  std::vector<std::size_t> colour_of(transfers.size());
  for (std::size_t c = 0; c < classes.size(); ++c) {
    for (const std::uint32_t g : classes[c]) colour_of[g] = c;
  }
  // Member k takes colour k because members 0 to k-1 are already coloured when it is taken.
  for (std::size_t k = 0; k < 70; ++k) EXPECT_EQ(colour_of[k], k);
  EXPECT_EQ(colour_of[70], 1u);  // e_0 meets member 0, colour 0
  // e_1 to e_68 each meet only a member whose colour is at least 1, so colour 0 is free for them.
  for (std::size_t k = 71; k < 139; ++k) EXPECT_EQ(colour_of[k], 0u);
  EXPECT_EQ(colour_of[139], 0u);  // h
}

TEST(TensorTileTable, InsertFindEraseAgainstReference) {
  TensorTileTable<std::size_t> table;
  std::map<std::pair<std::size_t, std::uint16_t>, std::size_t> reference;
  // A fixed-seed 64-bit linear congruential generator; the shift keeps the high bits, and the
  // fixed seed makes every run draw the same keys.
  std::uint64_t x = 12345;
  const auto draw = [&] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x >> 33;
  };
  for (int step = 0; step < 20000; ++step) {
    // 300 tensors by 7 tiles give 2100 keys, so over 20000 steps keys recur and are erased and
    // inserted again.
    const TensorTile key{TensorId{draw() % 300}, static_cast<std::uint16_t>(draw() % 7)};
    const auto ref_key = std::pair{key.tensor.value, key.tile};
    // About one step in three erases; erase must report true exactly when the key was present.
    if (draw() % 3 == 0) {
      EXPECT_EQ(table.erase(key), reference.erase(ref_key) == 1);
    } else {
      // As with std::map::try_emplace, an existing key keeps its earlier value and inserted is
      // false, so both sides must show the same older step number.
      const auto [value, inserted] = table.try_emplace(key, static_cast<std::size_t>(step));
      const auto [it, ref_inserted] =
          reference.try_emplace(ref_key, static_cast<std::size_t>(step));
      EXPECT_EQ(inserted, ref_inserted);
      EXPECT_EQ(*value, it->second);
    }
    ASSERT_EQ(table.size(), reference.size());
  }
  // Every possible key is looked up after the random run; find must return null exactly for the
  // keys the map lacks.
  for (std::size_t tensor = 0; tensor < 300; ++tensor) {
    for (std::uint16_t tile = 0; tile < 7; ++tile) {
      const auto it = reference.find({tensor, tile});
      const std::size_t* found = table.find(TensorTile{TensorId{tensor}, tile});
      ASSERT_EQ(found != nullptr, it != reference.end());
      if (found != nullptr) {
        EXPECT_EQ(*found, it->second);
      }
    }
  }
  table.clear();
  EXPECT_TRUE(table.empty());
  EXPECT_FALSE(table.contains(TensorTile{TensorId{1}, 1}));
}

TEST(SendGroups, MatchingOverAllTilesNeedsOneColour) {
  std::vector<Transfer> transfers;
  // The 736 pairs cover tiles 0 to 1471 once each, so no two groups share a tile and one class
  // holds them all.
  for (std::uint16_t a = 0; a < 736; ++a) {
    transfers.push_back(
        transfer(static_cast<std::uint16_t>(2 * a), static_cast<std::uint16_t>(2 * a + 1), a, 4));
  }
  const auto classes = colour(transfers);
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_EQ(classes[0].size(), 736u);
}

// On an unexpected success this returns an empty string instead of calling error(), so the
// caller's message comparison fails too.
std::string error_message(const Result<std::vector<LoweredExchangePhase>>& result) {
  EXPECT_FALSE(result.has_value());
  return result ? std::string() : result.error().message();
}

TEST(LowerExchanges, RelayIsOrderedAfterItsDelivery) {
  Schedule schedule;
  schedule.tile_count = 16;
  // Tile 3 sends tensor 0 to tile 1, and tile 1 sends it on to tile 3; only tile 3 has a home, so
  // tile 1's send must read the copy it received into staging.
  schedule.phases.push_back(
      Phase{Phase::Exchange{{transfer(3, 1, 0, 256), transfer(1, 3, 0, 256)}}});
  // Tile 3 holds both the home at 0x62000 and a phase 0 staging buffer at 0x50800 for the copy
  // coming back.
  schedule.allocations = {
      allocation(0, 3, 0x62000, 256, 0, 1, AllocationKind::home()),
      allocation(0, 1, 0x50400, 256, 0, 1, AllocationKind::exchange_staging(0)),
      allocation(0, 3, 0x50800, 256, 0, 1, AllocationKind::exchange_staging(0)),
  };
  const auto lowered = lower_exchanges(schedule, vantor());
  ASSERT_TRUE(lowered.has_value()) << debug_string(lowered.error());
  const auto& epoch = lowered->at(0).epochs.at(0);
  // The group from tile 3 must come first because it fills the buffer tile 1's group reads.
  ASSERT_EQ(epoch.groups.size(), 2u);
  EXPECT_EQ(epoch.groups[0].source_tile, 3);
  EXPECT_EQ(epoch.groups[1].source_tile, 1);
  // Tile 1 receives, then sends what it received, in one program.
  const auto& tile1 = epoch.tile_rows.at(1);
  EXPECT_EQ(std::ranges::count(tile1, exchange::ROW_ENTRY_WORD), 1);
  EXPECT_EQ(std::ranges::count(tile1, exchange::ROW_RETURN_WORD), 1);
  // The planned event cycles of tile 1's combined row equal the epoch's estimate.
  EXPECT_EQ(exchange::plan_event_cycles(tile1), epoch.cost.estimated_cycles);
}

TEST(LowerExchanges, StagingBecomesASourceFromTheNextPhaseWhileLive) {
  // Phase 0 fills tile 1's buffer; phase 2 sends from it while it is still live, phase 4 after
  // it ended must not.
  const auto make = [](std::size_t live_until) {
    // live_until sets when tile 1's buffer stops being live; tile 2's buffer for the phase 2
    // transfer is live over phase 2 only.
    Schedule schedule;
    schedule.tile_count = 4;
    schedule.phases = {Phase{Phase::Exchange{{transfer(0, 1, 0, 16)}}},
                       Phase{Phase::Compute{OpId{0}, {}}},
                       Phase{Phase::Exchange{{transfer(1, 2, 0, 16)}}}};
    schedule.allocations = {
        allocation(0, 0, 0x62000, 16, 0, 1, AllocationKind::home()),
        allocation(0, 1, 0x52000, 16, 0, live_until, AllocationKind::exchange_staging(0)),
        allocation(0, 2, 0x52000, 16, 2, 3, AllocationKind::exchange_staging(2)),
    };
    return schedule;
  };
  // With until 3 the buffer covers phase 2, so tile 1 can send from it; the result holds only the
  // two exchange phases, the compute phase adding none.
  const auto lowered = lower_exchanges(make(3), vantor());
  ASSERT_TRUE(lowered.has_value()) << debug_string(lowered.error());
  ASSERT_EQ(lowered->size(), 2u);
  EXPECT_EQ((*lowered)[1].phase, 2u);
  EXPECT_TRUE((*lowered)[1].epochs.at(0).tile_rows.contains(1));
  // With until 2 the buffer ends before phase 2 and tile 1 has no home, so the phase 2 send has no
  // source.
  EXPECT_EQ(error_message(lower_exchanges(make(2), vantor())),
            "exchange phase 2 staging dependencies contain a cycle or missing source: tensor 0 on "
            "tile 1");
}

TEST(LowerExchanges, PhaseWithoutTransfersHasNoEpoch) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases = {Phase{Phase::Exchange{}}, Phase{Phase::Compute{OpId{0}, {}}}};
  const auto lowered = lower_exchanges(schedule, vantor());
  ASSERT_TRUE(lowered.has_value());
  ASSERT_EQ(lowered->size(), 1u);
  // An exchange phase with no transfers still gets an entry with its phase index, no epochs and a
  // default cost, while the compute phase gets none.
  EXPECT_EQ((*lowered)[0], (LoweredExchangePhase{0, {}, ExchangeCost{}}));
}

TEST(LowerExchanges, AcceptsTilesBeyondTheScheduleWithinTheTopology) {
  const auto schedule = sample_exchange_schedule({transfer(1470, 1471, 0, 4)});
  // sample_exchange_schedule reports 16 tiles even though the transfer names tiles 1470 and 1471;
  // lowering bounds transfer tiles by the topology instead.
  ASSERT_EQ(schedule.tile_count, 16);
  const auto lowered = lower_exchanges(schedule, vantor());
  ASSERT_TRUE(lowered.has_value()) << debug_string(lowered.error());
  // Only the sending and the receiving tile get rows.
  EXPECT_EQ(lowered->at(0).epochs.at(0).tile_rows.size(), 2u);
}

// Records each event's message and its field names in arrival order, the names flattened across
// all events.
class CollectingSink : public log::Sink {
 public:
  void receive(const log::Event& event) override {
    messages.emplace_back(event.message);
    for (const log::Field& field : event.fields) fields.emplace_back(field.name);
  }
  std::vector<std::string> messages;
  std::vector<std::string> fields;
};

TEST(LowerExchanges, EmitsEvents) {
  CollectingSink sink;
  // Events go to sink while guard lives.
  log::ScopedSink guard(sink);
  ASSERT_TRUE(lower_exchanges(sample_exchange_schedule({transfer(0, 1, 0, 4)}), vantor()));
  const std::vector<std::string> messages = {"assembled point-to-point exchange",
                                             "lowered multicast rows", "composed exchange programs",
                                             "lowered exchange schedule"};
  // One point-to-point transfer passes four stages, each emitting one event, in this order.
  EXPECT_EQ(sink.messages, messages);
  const std::vector<std::string> fields = {
      "sender_logical", "receiver_logical", "count",
      "source",         "destinations",     "destination_addresses",
      "sender",         "receivers",        "horizon",
      "tile_rows",      "phases",           "launches"};
  EXPECT_EQ(sink.fields, fields);
}

TEST(LowerExchanges, RejectsMalformedSchedules) {
  struct Case {
    const char* name;
    Schedule schedule;
    CompileError error;
  };
  // Builds a 16-tile schedule with one exchange phase at index 0 and the given allocations.
  const auto with_allocations = [](std::vector<Transfer> transfers,
                                   std::vector<Allocation> allocations) {
    Schedule schedule;
    schedule.tile_count = 16;
    schedule.phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
    schedule.allocations = std::move(allocations);
    return schedule;
  };
  // 1473 is one more than the 1472 tiles the topology errors report.
  Schedule too_many_tiles = sample_exchange_schedule({transfer(0, 1, 0, 4)});
  too_many_tiles.tile_count = 1473;
  // Tiles 1 and 2 each send tensor 0 only from the staging the other fills, and neither has a
  // home, so neither send has a ready source.
  Schedule cycle =
      with_allocations({transfer(1, 2, 0, 4), transfer(2, 1, 0, 4)},
                       {allocation(0, 1, 0x52000, 4, 0, 1, AllocationKind::exchange_staging(0)),
                        allocation(0, 2, 0x52000, 4, 0, 1, AllocationKind::exchange_staging(0))});
  // Tile 4 has no allocation of tensor 3 at all; the two leading phases move the exchange to phase
  // 2, which the error names.
  Schedule missing_source = with_allocations({transfer(4, 5, 3, 4)}, {});
  missing_source.phases.insert(missing_source.phases.begin(),
                               {Phase{Phase::Exchange{}}, Phase{Phase::Compute{}}});

  // Word checks use 4-byte words: 6 bytes and addresses ending in 2 fail, and 4 * 4149 bytes is
  // 4149 words. The destination case lists a valid transfer first, and 65535 is the largest uint16
  // tile. Missing staging gives tile 1 a buffer for phase 1 while the transfer runs in phase 0. A
  // 32-byte home at 0xFFFFFFF0 runs past 2^32.
  const std::vector<Case> cases = {
      {"schedule larger than the topology", too_many_tiles,
       CompileError::graph("exchange topology has too few tiles")},
      {"self transfer", sample_exchange_schedule({transfer(3, 3, 0, 4)}),
       CompileError::graph("invalid exchange transfer")},
      {"zero bytes", sample_exchange_schedule({transfer(3, 4, 0, 0)}),
       CompileError::graph("invalid exchange transfer")},
      {"unaligned staging address", sample_exchange_schedule({transfer(3, 4, 0, 4, 0x50002)}),
       CompileError::graph("exchange staging address is not word aligned")},
      {"source outside the topology", sample_exchange_schedule({transfer(1472, 4, 0, 4)}),
       CompileError::graph("exchange transfer names tile 1472 outside the 1472-tile topology")},
      {"destination outside the topology",
       sample_exchange_schedule({transfer(0, 1, 0, 4), transfer(4, 65535, 1, 4)}),
       CompileError::graph("exchange transfer names tile 65535 outside the 1472-tile topology")},
      {"cycle", cycle,
       CompileError::graph("exchange phase 0 staging dependencies contain a cycle or missing "
                           "source: tensor 0 on tile 1, tensor 0 on tile 2")},
      {"missing source", missing_source,
       CompileError::graph("exchange phase 2 staging dependencies contain a cycle or missing "
                           "source: tensor 3 on tile 4")},
      {"partial words", sample_exchange_schedule({transfer(0, 1, 9, 6)}),
       CompileError::graph("tensor 9 exchange size is not whole words")},
      {"missing staging",
       with_allocations({transfer(0, 1, 2, 4)},
                        {allocation(2, 0, 0x62000, 4, 0, 1, AllocationKind::home()),
                         allocation(2, 1, 0x52000, 4, 0, 1, AllocationKind::exchange_staging(1))}),
       CompileError::memory("missing staging address for tensor 2 on tile 1")},
      {"too many words", sample_exchange_schedule({transfer(0, 1, 0, 4 * 4149)}),
       CompileError(ExchangeError{ExchangeError::Count{4149}})},
      {"staging address outside the exchange window",
       sample_exchange_schedule({transfer(0, 1, 0, 4, 0x60000)}),
       CompileError(ExchangeError{ExchangeError::Address{0x60000}})},
      {"unaligned staging allocation",
       with_allocations({transfer(0, 1, 0, 4)},
                        {allocation(0, 0, 0x62000, 4, 0, 1, AllocationKind::home()),
                         allocation(0, 1, 0x52002, 4, 0, 1, AllocationKind::exchange_staging(0))}),
       CompileError(ExchangeError{ExchangeError::Address{0x52002}})},
      {"home past the 32-bit range",
       with_allocations({transfer(0, 1, 0, 32)},
                        {allocation(0, 0, 0xFFFFFFF0, 32, 0, 1, AllocationKind::home()),
                         allocation(0, 1, 0x52000, 32, 0, 1, AllocationKind::exchange_staging(0))}),
       CompileError(ExchangeError{ExchangeError::Address{0xFFFFFFF0}})},
  };
  // Errors compare whole, so both the kind (graph, memory or exchange) and the message must match.
  for (const Case& c : cases) {
    const auto result = lower_exchanges(c.schedule, vantor());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << debug_string(result.error());
  }
}

TEST(LowerExchanges, SmallTopologyBoundsTransferTiles) {
  // The test shows this topology has three tiles: a schedule of 4 tiles is too many, and tile 3 is
  // out of range.
  const Topology small{{0, 2, 64}};
  const auto schedule = sample_exchange_schedule({transfer(0, 2, 0, 4), transfer(1, 3, 1, 4)});
  Schedule fitting = schedule;
  fitting.tile_count = 4;
  // The tile count is refused even though transfer tile 3 is also out of range, so the count check
  // comes first.
  EXPECT_EQ(lower_exchanges(fitting, small), graph_error("exchange topology has too few tiles"));
  fitting.tile_count = 3;
  // With 3 tiles the count fits, and tiles run 0 to 2, so the transfer from tile 1 to 3 fails.
  EXPECT_EQ(lower_exchanges(fitting, small),
            graph_error("exchange transfer names tile 3 outside the 3-tile topology"));
}

}  // namespace
}  // namespace mirel
