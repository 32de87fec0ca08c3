/*
 * Tests lower_tile_programs, which turns a schedule into one program per tile whose steps follow
 * the schedule's phases. Each step is an exchange step pointing at the tile's row of a lowered
 * epoch, a compute step with resolved addresses, or an idle compute step. The cases check where an
 * input is read from (staging from a transfer or an allocation, or the home) and that inactive
 * tiles share one row. They also cover errors for bad tiles, missing homes and stray rows.
 * Building from lower_exchanges output, with or without a caller-built AllocationIndex, must give
 * the same programs as the one-call lowering.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../src/lowering/sample_schedule.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/log.hpp"
#include "mirel/lowering.hpp"
#include "mirel/verify.hpp"
#include "support/builders.hpp"
#include "support/print.hpp"

namespace mirel {
namespace {

using exchange::Topology;
using lowering::sample_exchange_schedule;
using test::home;

// One topology, built on the first call, serves every test in this file.
const Topology& vantor() {
  static const Topology topology = Topology::vantor();
  return topology;
}

// Fixed arguments, specialization and metadata let tests check that each passes unchanged into the
// lowered command.
KernelCommand command(std::uint16_t tile, std::size_t output, std::vector<TensorId> inputs) {
  KernelCommand c;
  c.tile = tile;
  c.output = TensorId{output};
  c.inputs = std::move(inputs);
  c.arguments = {7, 9};
  c.specialization = SpecializationKey{"scale", {4}, 1, "body", 16};
  c.metadata = {{"label", "x"}};
  return c;
}

// A vector copy of the inactive row, so it compares directly against row vectors.
const std::vector<std::uint32_t> kInactive(INACTIVE_EXCHANGE_ROW.begin(),
                                           INACTIVE_EXCHANGE_ROW.end());

TEST(LowerTilePrograms, TransferOwnedStagingIsReadRightAfterItsExchange) {
  // Tile 0 sends tensor 0 to tile 1 at the staging address the transfer carries; home(tensor,
  // tile, address, size) then places tensors 0 and 1 on tile 1.
  Schedule schedule = sample_exchange_schedule({Transfer{0, 1, TensorId{0}, 16, 0x53A40}});
  schedule.allocations.push_back(home(0, 1, 0x61000, 16));
  schedule.allocations.push_back(home(1, 1, 0x62000, 16));
  schedule.phases.push_back(Phase{Phase::Compute{OpId{4}, {command(1, 1, {TensorId{0}})}}});
  schedule.phases.push_back(Phase{Phase::Compute{OpId{5}, {command(1, 1, {TensorId{0}})}}});

  const auto programs = lower_tile_programs(schedule, vantor());
  ASSERT_TRUE(programs.has_value()) << debug_string(programs.error());
  // One program per tile of the 16-tile sample schedule, each with one exchange step and two
  // compute steps.
  ASSERT_EQ(programs->size(), 16u);
  const auto lowered = lower_exchanges(schedule, vantor());
  ASSERT_TRUE(lowered.has_value());
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);

  for (const LoweredTileProgram& program : *programs) {
    ASSERT_EQ(program.steps.size(), 3u);
    const auto* exchange = program.steps[0].exchange();
    ASSERT_NE(exchange, nullptr);
    EXPECT_EQ(exchange->phase, 0u);
    EXPECT_EQ(exchange->epoch, 0u);
    EXPECT_EQ(*exchange->row, epoch.row_for(program.tile));
    // Only tiles 0 and 1 take part in the exchange, so every other tile gets the inactive row.
    EXPECT_EQ(*exchange->row == kInactive, program.tile > 1);
  }
  // Every inactive tile shares one row.
  EXPECT_EQ((*programs)[2].steps[0].exchange()->row, (*programs)[15].steps[0].exchange()->row);

  const auto* first = (*programs)[1].steps[1].compute();
  ASSERT_NE(first, nullptr);
  // The first read after the exchange takes the input from the staging address and writes tensor
  // 1's home at 0x62000.
  const LoweredComputeCommand expected{
      OpId{4},         1,         TensorId{1}, {TensorId{0}},
      0x62000,         {0x53A40}, {7, 9},      SpecializationKey{"scale", {4}, 1, "body", 16},
      {{"label", "x"}}};
  EXPECT_EQ(*first->command, expected);
  // One phase later the input is read from the tensor's home.
  const auto* second = (*programs)[1].steps[2].compute();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->command->input_addresses, std::vector<std::uint32_t>{0x61000});
  // Tile 0 has no command in phase 1, so it idles with that phase's op and phase index 1.
  EXPECT_EQ((*programs)[0].steps[1], (LoweredTileStep{LoweredTileStep::IdleCompute{OpId{4}, 1}}));
}

TEST(LowerTilePrograms, IdleTilesAndStagingInputs) {
  Schedule schedule;
  schedule.tile_count = 4;
  // Phase 0 has no transfers, phase 2 has no commands, and phase 3 runs on tiles 0 and 2 only.
  schedule.phases = {
      Phase{Phase::Exchange{}},
      Phase{Phase::Exchange{{Transfer{0, 2, TensorId{0}, 16, std::nullopt}}}},
      Phase{Phase::Compute{OpId{1}, {}}},
      Phase{Phase::Compute{OpId{2}, {command(0, 1, {TensorId{0}}), command(2, 1, {TensorId{0}})}}},
  };
  // Tile 2 has a home for tensor 0 at 0x61000 as well as a staging buffer filled in phase 1, so
  // the test shows which one wins.
  schedule.allocations = {
      home(0, 0, 0x61000, 16),
      home(1, 0, 0x62000, 16),
      home(1, 2, 0x62000, 16),
      home(0, 2, 0x61000, 16),
      Allocation{TensorId{0}, 2, 0x52000, 16, 1, 3, AllocationKind::exchange_staging(1)},
  };
  const auto programs = lower_tile_programs(schedule, vantor());
  ASSERT_TRUE(programs.has_value()) << debug_string(programs.error());
  ASSERT_EQ(programs->size(), 4u);
  for (const LoweredTileProgram& program : *programs) {
    // The empty exchange phase adds no step.
    ASSERT_EQ(program.steps.size(), 3u);
    EXPECT_TRUE(program.steps[0].is_exchange());
    EXPECT_EQ(program.steps[0].exchange()->phase, 1u);
    // A compute phase with no commands idles every tile, recording op 1 and phase index 2.
    EXPECT_EQ(program.steps[1], (LoweredTileStep{LoweredTileStep::IdleCompute{OpId{1}, 2}}));
    const bool active = program.tile == 0 || program.tile == 2;
    EXPECT_EQ(program.steps[2].is_compute(), active);
    EXPECT_EQ(program.steps[2].is_idle_compute(), !active);
  }
  // The staging buffer filled in phase 1 and live until phase 3 serves phase 3 on tile 2.
  EXPECT_EQ((*programs)[2].steps[2].compute()->command->input_addresses,
            std::vector<std::uint32_t>{0x52000});
  // Tile 0, the sender, reads tensor 0 from its home.
  EXPECT_EQ((*programs)[0].steps[2].compute()->command->input_addresses,
            std::vector<std::uint32_t>{0x61000});
}

TEST(LowerTilePrograms, RejectsMalformedSchedules) {
  struct Case {
    const char* name;
    Schedule schedule;
    CompileError error;
  };
  Schedule four_tiles;
  four_tiles.tile_count = 4;
  // Tiles run 0 to 3; tensor 1 has homes on tiles 3 and 4, so the outside case fails on the tile
  // check alone.
  four_tiles.allocations = {home(1, 3, 0x62000, 16), home(1, 4, 0x62000, 16)};
  Schedule outside = four_tiles;
  // Tile 3 is in range; tile 4 equals the tile count and is the one refused.
  outside.phases = {Phase{Phase::Compute{OpId{0}, {command(3, 1, {}), command(4, 1, {})}}}};
  Schedule missing_output = four_tiles;
  missing_output.phases = {Phase{Phase::Compute{OpId{0}, {command(2, 1, {})}}}};
  Schedule missing_input = four_tiles;
  missing_input.phases = {Phase{Phase::Compute{OpId{0}, {command(3, 1, {TensorId{6}})}}}};
  // A row for tile 20 of a 16-tile schedule would be dropped: the sender would send to nobody.
  Schedule beyond_schedule = sample_exchange_schedule(
      {Transfer{0, 1, TensorId{0}, 4, std::nullopt}, Transfer{3, 20, TensorId{1}, 4, std::nullopt},
       Transfer{3, 17, TensorId{2}, 4, std::nullopt}});
  // A self transfer, which lower_exchanges rejects; the tile-program lowering returns that error
  // unchanged.
  Schedule exchange_error = sample_exchange_schedule({Transfer{0, 0, TensorId{0}, 4, {}}});

  // The row case names tile 17, although the transfer to tile 20 is listed first.
  const std::vector<Case> cases = {
      {"command outside the schedule", outside,
       CompileError::graph("compute command tile 4 exceeds tile count 4")},
      {"missing output home", missing_output,
       CompileError::memory("missing home allocation for tensor 1 on tile 2")},
      {"missing input home", missing_input,
       CompileError::memory("missing home allocation for tensor 6 on tile 3")},
      {"exchange row beyond the schedule", beyond_schedule,
       CompileError::graph("exchange phase 0 has a row for tile 17 outside the 16-tile schedule")},
      {"exchange lowering error", exchange_error, CompileError::graph("invalid exchange transfer")},
  };
  for (const Case& c : cases) {
    const auto result = lower_tile_programs(c.schedule, vantor());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << debug_string(result.error());
  }
}

TEST(LowerTilePrograms, FullCardMatchingAndCompute) {
  // Every tile of the card exchanges with its partner, then every tile computes.
  std::vector<Transfer> transfers;
  for (std::uint16_t a = 0; a < 736; ++a) {
    transfers.push_back(Transfer{static_cast<std::uint16_t>(2 * a),
                                 static_cast<std::uint16_t>(2 * a + 1),
                                 TensorId{a},
                                 64,
                                 {}});
  }
  Schedule schedule = sample_exchange_schedule(transfers);
  // All 1472 tiles of the topology take part.
  schedule.tile_count = 1472;
  std::vector<KernelCommand> commands;
  for (std::uint16_t tile = 0; tile < 1472; ++tile) {
    // Tile t exchanges tensor t / 2 with its pair, sending it when t is even and receiving it when
    // odd.
    const std::size_t received = tile / 2u;
    schedule.allocations.push_back(home(1000 + tile, tile, 0x64000, 16));
    commands.push_back(command(tile, 1000 + tile, {TensorId{received}}));
  }
  schedule.phases.push_back(Phase{Phase::Compute{OpId{1}, std::move(commands)}});
  // Allocations are checked valid first, so any failure below comes from lowering.
  ASSERT_TRUE(validate_allocations(schedule).has_value());

  const auto programs = lower_tile_programs(schedule, vantor());
  ASSERT_TRUE(programs.has_value()) << debug_string(programs.error());
  ASSERT_EQ(programs->size(), 1472u);
  const auto lowered = lower_exchanges(schedule, vantor());
  ASSERT_TRUE(lowered.has_value());
  const LoweredExchangeEpoch& epoch = lowered->at(0).epochs.at(0);
  EXPECT_EQ(epoch.groups.size(), 736u);
  // 64 bytes are 16 words per pair, so 736 pairs carry 736 * 16 words.
  EXPECT_EQ(epoch.cost.payload_words, 736u * 16);
  for (const LoweredTileProgram& program : *programs) {
    ASSERT_EQ(program.steps.size(), 2u);
    const auto& row = *program.steps[0].exchange()->row;
    EXPECT_NE(row, kInactive);
    // Each tile's row has the same planned cycles as the epoch's estimate.
    EXPECT_EQ(exchange::plan_event_cycles(row), epoch.cost.estimated_cycles);
    const auto& lowered_command = *program.steps[1].compute()->command;
    // Senders read their own home, receivers the staging buffer.
    const std::uint32_t input = program.tile % 2 == 0 ? 0x62000u : 0x52000u;
    EXPECT_EQ(lowered_command.input_addresses, std::vector<std::uint32_t>{input});
    EXPECT_EQ(lowered_command.output_address, 0x64000u);
  }
}

// Programs built from exchanges lowered once equal those of the one-call lowering, and the
// lowered phases must be exactly the schedule's exchange phases.
TEST(LowerTilePrograms, FromLoweredExchanges) {
  Schedule schedule = sample_exchange_schedule(
      {Transfer{0, 1, TensorId{0}, 16, 0x53A40}, Transfer{2, 1, TensorId{2}, 16, std::nullopt}});
  schedule.allocations.push_back(home(0, 1, 0x61000, 16));
  schedule.allocations.push_back(home(1, 1, 0x62000, 16));
  schedule.phases.push_back(Phase{Phase::Compute{OpId{4}, {command(1, 1, {TensorId{0}})}}});
  schedule.phases.push_back(Phase{Phase::Compute{OpId{5}, {command(1, 1, {TensorId{0}})}}});
  const auto lowered = lower_exchanges(schedule, vantor());
  ASSERT_TRUE(lowered.has_value()) << debug_string(lowered.error());
  const auto expected = lower_tile_programs(schedule, vantor());
  ASSERT_TRUE(expected.has_value()) << debug_string(expected.error());
  const auto programs = lower_tile_programs_from_exchanges(schedule, *lowered);
  ASSERT_TRUE(programs.has_value()) << debug_string(programs.error());
  EXPECT_EQ(*programs, *expected);

  // Phase 1 of the schedule is a compute phase, so an extra lowered entry naming it is refused.
  std::vector<LoweredExchangePhase> extra = *lowered;
  extra.push_back(LoweredExchangePhase{1, {}, {}});
  // Tile 20 fits the topology, so lower_exchanges accepts it, but the 16-tile schedule has no
  // program for tile 20.
  Schedule beyond_schedule = sample_exchange_schedule({Transfer{3, 20, TensorId{1}, 4, {}}});
  const auto beyond = lower_exchanges(beyond_schedule, vantor());
  ASSERT_TRUE(beyond.has_value()) << debug_string(beyond.error());
  struct Case {
    const char* name;
    // Held by reference; schedule and beyond_schedule outlive cases.
    const Schedule& schedule;
    std::vector<LoweredExchangePhase> exchanges;
    CompileError error;
  };
  const std::vector<Case> cases = {
      {"no lowered phases", schedule, {}, CompileError::graph("missing lowered exchange phase 0")},
      {"a phase that is not an exchange", schedule, extra,
       CompileError::graph("lowered exchange phase 1 is not an exchange phase of the schedule")},
      {"exchange row beyond the schedule", beyond_schedule, *beyond,
       CompileError::graph("exchange phase 0 has a row for tile 20 outside the 16-tile schedule")},
  };
  for (const Case& c : cases) {
    const auto result = lower_tile_programs_from_exchanges(c.schedule, c.exchanges);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << debug_string(result.error());
  }
}

// One index built by the caller serves verification and both lowerings with the same results;
// an index of another allocation list is refused.
TEST(LowerTilePrograms, SharesOneAllocationIndex) {
  Schedule schedule = sample_exchange_schedule({Transfer{0, 1, TensorId{0}, 16, std::nullopt}});
  schedule.allocations.push_back(home(1, 1, 0x62000, 16));
  schedule.phases.push_back(Phase{Phase::Compute{OpId{4}, {command(1, 1, {TensorId{0}})}}});
  // Built from this schedule's allocation list and handed to verification and both lowerings.
  const AllocationIndex index(schedule.allocations);
  const auto verified = verify_memory_with_index(schedule, index);
  ASSERT_TRUE(verified.has_value()) << debug_string(verified.error());
  EXPECT_EQ(*verified, verify_memory(schedule).value());
  const auto lowered = lower_exchanges_with_index(schedule, vantor(), index);
  ASSERT_TRUE(lowered.has_value()) << debug_string(lowered.error());
  EXPECT_EQ(*lowered, lower_exchanges(schedule, vantor()).value());
  const auto programs = lower_tile_programs_from_exchanges(schedule, *lowered, index);
  ASSERT_TRUE(programs.has_value()) << debug_string(programs.error());
  EXPECT_EQ(*programs, lower_tile_programs(schedule, vantor()).value());

  // The copy has equal allocations but is another list, so the index is refused: it is tied to the
  // list it was built from, not to equal contents.
  const Schedule copy = schedule;
  const CompileError wrong =
      CompileError::graph("the allocation index is not an index of the schedule's allocations");
  EXPECT_EQ(verify_memory_with_index(copy, index).error(), wrong);
  EXPECT_EQ(lower_exchanges_with_index(copy, vantor(), index).error(), wrong);
  EXPECT_EQ(lower_tile_programs_from_exchanges(copy, *lowered, index).error(), wrong);
}

class InfoSink : public log::Sink {
 public:
  // Keeps only Info events and formats each as its message followed by name=value pairs; std::get
  // throws if a field holds anything but a uint64.
  void receive(const log::Event& event) override {
    if (event.level != log::Level::Info) return;
    std::string line(event.message);
    for (const log::Field& field : event.fields) {
      line.append(" ");
      line.append(field.name);
      line.append("=");
      line.append(std::to_string(std::get<std::uint64_t>(field.value)));
    }
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

TEST(LowerTilePrograms, EmitsInfoEvents) {
  InfoSink sink;
  log::ScopedSink guard(sink);
  Schedule schedule = sample_exchange_schedule({Transfer{0, 1, TensorId{0}, 4, std::nullopt}});
  // An empty exchange phase counts toward phases=2 while launches stays 1.
  schedule.phases.push_back(Phase{Phase::Exchange{}});
  ASSERT_TRUE(lower_tile_programs(schedule, vantor()).has_value());
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"lowered exchange schedule phases=2 launches=1",
                                                  "lowered per-tile programs tiles=16"}));
}

}  // namespace
}  // namespace mirel
