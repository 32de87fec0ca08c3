/*
 * Checks the encoder compile and exchange lowering end to end, registered in the catalogue that
 * lowering_checks returns. Most checks build a one-phase exchange schedule from a transfer list
 * with sample_exchange_schedule, lower it against the vantor topology, and compare the groups,
 * rows, costs and tile programs with expected values. The helpers take the single epoch, count
 * destinations and colour classes, read a sender's send address, and require that every tile
 * program has one entry and one return word and ends on the cost horizon. The randomised checks
 * use fixed seeds, so each run sees the same cases, and each case is lowered twice and must give
 * equal output.
 */
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "catalogue.hpp"
#include "mirel/compile.hpp"
#include "mirel/encoder.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/lowering.hpp"
#include "mirel/verify.hpp"
#include "sample_schedule.hpp"
#include "send_groups.hpp"

namespace mirel::check {

namespace {

using exchange::ExchangeRow;
using exchange::ROW_ENTRY_WORD;
using exchange::ROW_RETURN_WORD;
using exchange::Topology;
using lowering::sample_exchange_schedule;

// The transfer carries no staging address, so lowering has to find the landing storage through the
// schedule's allocations.
Transfer transfer(std::uint16_t source, std::uint16_t destination, std::size_t tensor,
                  std::uint32_t bytes) {
  return Transfer{source, destination, TensorId{tensor}, bytes, std::nullopt};
}

// The single epoch of a schedule's single exchange phase.
LoweredExchangeEpoch single_epoch(const std::vector<LoweredExchangePhase>& phases) {
  // The phase cost must equal its one epoch's cost, which a phase with a single epoch gives.
  CHECK_EQ(phases.size(), std::size_t{1});
  CHECK_EQ(phases[0].epochs.size(), std::size_t{1});
  CHECK_TRUE(phases[0].cost == phases[0].epochs[0].cost);
  return phases[0].epochs[0];
}

// Every program has one entry and one return word, ends on the horizon, and the horizon is the
// cost estimate.
void check_programs_end_on_the_horizon(const LoweredExchangeEpoch& epoch) {
  // Every tile program must take exactly the estimated cycles. With no tile rows at all, `largest`
  // stays 0, so the estimate itself must then be 0.
  std::uint32_t largest = 0;
  for (const auto& [tile, words] : epoch.tile_rows) {
    CHECK_EQ(std::ranges::count(words, ROW_ENTRY_WORD), 1);
    CHECK_EQ(std::ranges::count(words, ROW_RETURN_WORD), 1);
    CHECK_EQ(words.front(), ROW_ENTRY_WORD);
    CHECK_EQ(words.back(), ROW_RETURN_WORD);
    const std::uint32_t cycles = CHECK_OK(exchange::plan_event_cycles(words));
    CHECK_EQ(std::uint64_t{cycles}, epoch.cost.estimated_cycles);
    largest = std::max(largest, cycles);
  }
  CHECK_EQ(std::uint64_t{largest}, epoch.cost.estimated_cycles);
}

// The word address a sender row's send word reads from.
std::uint32_t send_base_word(const ExchangeRow& sender) {
  // The first word that matches the mask is taken as the send word and its address field is
  // returned in words; a row with no such word fails the check.
  const auto send = std::ranges::find_if(
      sender, [](std::uint32_t word) { return (word & 0xF8000000u) == 0x78000000u; });
  CHECK_TRUE(send != sender.end());
  return (*send >> 3) & 0x3FFFFu;
}

// Sums destination tiles over all groups; lowering that keeps every transfer gives one per
// transfer.
std::size_t destination_count(const LoweredExchangeEpoch& epoch) {
  std::size_t count = 0;
  for (const LoweredExchangeGroup& group : epoch.groups) count += group.destination_tiles.size();
  return count;
}

// Counts the colour classes the send-group colouring gives; one class means every group can share
// one slot.
std::size_t colour_count(const std::vector<Transfer>& transfers) {
  const auto send_groups = lowering::build_send_groups(transfers);
  return CHECK_OK(lowering::colour_send_groups(send_groups.groups, exchange::VANTOR_TILE_COUNT))
      .size();
}

// Compiles the default encoder twice and requires equal schedules, equal exchange lowering and
// equal tile programs. It also bounds every tile's peak SRAM, needs at least one staging
// allocation, and requires that memory verification passes.
MIREL_CHECK(encoder_graph_compiles_deterministically) {
  const Graph graph = CHECK_OK(encoder_graph(EncoderConfig{}));
  CHECK_EQ(graph.ops.size(), std::size_t{15});
  const Schedule first = CHECK_OK(compile(graph, CompilerOptions{}));
  const Schedule second = CHECK_OK(compile(graph, CompilerOptions{}));
  CHECK_TRUE(first == second);
  CHECK_TRUE(first.phases.size() >= 15);
  for (const auto& [tile, peak] : first.peak_sram) CHECK_TRUE(peak < 0x8E000u);
  CHECK_TRUE(std::ranges::any_of(first.allocations, [](const Allocation& allocation) {
    return allocation.kind.is_exchange_staging();
  }));

  CHECK_OK(verify_memory(first));
  const Topology topology = Topology::vantor();
  const auto lowered = CHECK_OK(lower_exchanges(first, topology));
  CHECK_TRUE(!lowered.empty());
  for (const LoweredExchangePhase& phase : lowered) CHECK_TRUE(phase.cost.launches >= 1);
  CHECK_TRUE(lowered == CHECK_OK(lower_exchanges(second, topology)));

  const auto programs = CHECK_OK(lower_tile_programs(first, topology));
  // The tile programs come out one per tile, indexed by tile, and none is empty.
  CHECK_EQ(programs.size(), std::size_t{64});
  for (std::size_t tile = 0; tile < programs.size(); ++tile) {
    CHECK_EQ(programs[tile].tile, tile);
    CHECK_TRUE(!programs[tile].steps.empty());
  }
}

// Compares every pair of allocations on a tile: when their lifetimes overlap, their byte ranges
// must not. Home aliases and zero-sized allocations are left out of the comparison.
MIREL_CHECK(live_allocations_do_not_overlap) {
  const Graph graph = CHECK_OK(encoder_graph(EncoderConfig{}));
  const Schedule schedule = CHECK_OK(compile(graph, CompilerOptions{}));
  CHECK_OK(validate_allocations(schedule));
  std::map<std::uint16_t, std::vector<const Allocation*>> by_tile;
  for (const Allocation& allocation : schedule.allocations) {
    by_tile[allocation.tile].push_back(&allocation);
  }
  for (const auto& [tile, allocations] : by_tile) {
    for (std::size_t a = 0; a < allocations.size(); ++a) {
      for (std::size_t b = a + 1; b < allocations.size(); ++b) {
        const Allocation& x = *allocations[a];
        const Allocation& y = *allocations[b];
        if (x.kind.is_home_alias() || y.kind.is_home_alias()) continue;
        if (!lifetimes_overlap(x.live_from, x.live_until, y.live_from, y.live_until)) continue;
        if (x.size == 0 || y.size == 0) continue;
        // Widened to 64 bits so that address plus size cannot wrap.
        const bool disjoint = std::uint64_t{x.address} + x.size <= y.address ||
                              std::uint64_t{y.address} + y.size <= x.address;
        CHECK_TRUE(disjoint);
      }
    }
  }
}

// One transfer to one tile with no offset takes the point-to-point path. Its sender and receiver
// rows must equal fixed words, and 64 bytes give 16 payload words in one launch.
MIREL_CHECK(lowering_uses_point_schedule_for_an_independent_single_destination) {
  const Schedule schedule = sample_exchange_schedule({transfer(0, 1, 0, 64)});
  const auto epoch = single_epoch(CHECK_OK(lower_exchanges(schedule, Topology::vantor())));
  CHECK_EQ(epoch.groups.size(), std::size_t{1});
  const LoweredExchangeGroup& group = epoch.groups[0];
  CHECK_EQ(group.source_tile, 0);
  CHECK_TRUE(group.destination_tiles == std::vector<std::uint16_t>{1});
  CHECK_TRUE(group.addressing == ExchangeAddressing::Absolute);
  CHECK_TRUE(group.sender ==
             (ExchangeRow{0x41800003, 0x40A0008B, 0x79EC4001, 0x43A00000, 0, 0, 0, 0, 0}));
  CHECK_EQ(group.receivers.size(), std::size_t{1});
  CHECK_TRUE(group.receivers[0] == (ExchangeRow{0x41800003, 0x641C0000, 0x6403C640, 0x61194800,
                                                0x40A00014, 0x43A00000, 0, 0, 0}));
  CHECK_EQ(epoch.cost.launches, 1u);
  CHECK_EQ(epoch.cost.payload_words, 16u);
  check_programs_end_on_the_horizon(epoch);
}

// The transfer names its own staging address and the schedule holds no staging allocation, so the
// receiver must land at 0x53A40 and a later compute phase on tile 1 must read its input from
// there.
MIREL_CHECK(lowering_uses_transfer_owned_staging_addresses) {
  Schedule schedule =
      sample_exchange_schedule({Transfer{0, 1, TensorId{0}, 64, std::uint32_t{0x53A40}}});
  CHECK_TRUE(std::ranges::none_of(schedule.allocations, [](const Allocation& allocation) {
    return allocation.kind.is_exchange_staging();
  }));
  // A compute phase on tile 1 reads the delivered piece.
  schedule.allocations.push_back(
      Allocation{TensorId{1}, 1, 0x60000, 64, 0, 3, AllocationKind::home()});
  KernelCommand command;
  command.tile = 1;
  command.output = TensorId{1};
  command.inputs = {TensorId{0}};
  schedule.phases.push_back(Phase{Phase::Compute{OpId{1}, {command}}});

  const Topology topology = Topology::vantor();
  const auto epoch = single_epoch(CHECK_OK(lower_exchanges(schedule, topology)));
  // The receiver's PIC delay carries the word offset of 0x53A40 inside the exchange window.
  CHECK_EQ(epoch.groups.size(), std::size_t{1});
  // The low 13 bits of receiver word 3 must hold the word offset: (0x53A40 - 0x50000) / 4 = 3728.
  CHECK_EQ(epoch.groups[0].receivers[0][3] & 0x1FFFu, (0x53A40u - 0x50000u) / 4);

  const auto programs = CHECK_OK(lower_tile_programs(schedule, topology));
  // Sixteen programs, one per tile of the sample schedule, and each has two steps: the exchange
  // step, then the compute step.
  CHECK_EQ(programs.size(), std::size_t{16});
  const std::vector<std::uint32_t> inactive(INACTIVE_EXCHANGE_ROW.begin(),
                                            INACTIVE_EXCHANGE_ROW.end());
  for (const LoweredTileProgram& program : programs) {
    CHECK_EQ(program.steps.size(), std::size_t{2});
    const auto* step = program.steps[0].exchange();
    CHECK_TRUE(step != nullptr);
    CHECK_EQ(*step->row, epoch.row_for(program.tile));
    // Only tiles 0 and 1 take part in the exchange, so each tile above 1 must get the inactive
    // row.
    CHECK_EQ(*step->row == inactive, program.tile > 1);
  }
  const auto* compute = programs[1].steps[1].compute();
  CHECK_TRUE(compute != nullptr);
  CHECK_EQ(compute->command->output_address, 0x60000u);
  CHECK_TRUE(compute->command->input_addresses == std::vector<std::uint32_t>{0x53A40});
  // Tile 0 has no command in the compute phase, so its step is idle.
  CHECK_TRUE(programs[0].steps[1].is_idle_compute());
}

// Tile 1 both receives from tile 0 and sends to tile 2, and tile 2 receives from 1 and sends to 3,
// so the three groups go to distinct times. The expected order starts with tile 1's group, the
// horizon is 265 cycles, and tiles 1 and 2 each carry two groups' rows in one program.
MIREL_CHECK(lowering_assigns_distinct_times_to_tile_role_conflicts) {
  const Schedule schedule = sample_exchange_schedule(
      {transfer(0, 1, 0, 64), transfer(2, 3, 1, 64), transfer(1, 2, 2, 64)});
  const auto epoch = single_epoch(CHECK_OK(lower_exchanges(schedule, Topology::vantor())));
  CHECK_EQ(epoch.groups.size(), std::size_t{3});
  CHECK_EQ(epoch.groups[0].source_tile, 1);
  CHECK_EQ(epoch.groups[1].source_tile, 0);
  CHECK_EQ(epoch.groups[2].source_tile, 2);
  CHECK_EQ(epoch.cost.estimated_cycles, 265u);
  CHECK_TRUE(epoch.row_for(1) == (std::vector<std::uint32_t>{
                                     0x41800003, 0x40A0008E, 0x79EC4001, 0x40A0001D, 0x64000000,
                                     0x6403C640, 0x61194800, 0x40A00014, 0x40A00001, 0x43A00000}));
  CHECK_TRUE(epoch.row_for(2) == (std::vector<std::uint32_t>{
                                     0x41800003, 0x641C0002, 0x6403C640, 0x61294800, 0x40A00014,
                                     0x40A00000, 0x40A0001B, 0x79EC4001, 0x40A0001F, 0x43A00000}));
  check_programs_end_on_the_horizon(epoch);
}

// Tile 3 sends to tile 1 and tile 1 sends the same tensor back. Tile 1's only storage is its
// staging buffer, so its group must come after tile 3's and read from that buffer; only these two
// tiles get rows.
MIREL_CHECK(lowering_places_dependent_relay_rows_on_one_timeline) {
  // Tile 1 holds no home of tensor 0, only this phase's staging buffer: it relays what tile 3
  // sends it.
  Schedule schedule;
  schedule.tile_count = 16;
  schedule.phases.push_back(
      Phase{Phase::Exchange{{transfer(3, 1, 0, 256), transfer(1, 3, 0, 256)}}});
  schedule.allocations = {
      Allocation{TensorId{0}, 3, 0x62000, 256, 0, 1, AllocationKind::home()},
      Allocation{TensorId{0}, 1, 0x50400, 256, 0, 1, AllocationKind::exchange_staging(0)},
      Allocation{TensorId{0}, 3, 0x50800, 256, 0, 1, AllocationKind::exchange_staging(0)},
  };
  const auto epoch = single_epoch(CHECK_OK(lower_exchanges(schedule, Topology::vantor())));
  CHECK_EQ(epoch.groups.size(), std::size_t{2});
  CHECK_EQ(epoch.groups[0].source_tile, 3);
  CHECK_EQ(epoch.groups[1].source_tile, 1);
  // The relay's send word reads the staging buffer.
  CHECK_EQ(send_base_word(epoch.groups[1].sender), 0x50400u / 4);
  CHECK_EQ(epoch.tile_rows.size(), std::size_t{2});
  check_programs_end_on_the_horizon(epoch);
}

// Two transfers of tensor 0 from tile 0 coalesce into one group with two receivers, and the
// transfer from 3 to 4 forms a second group. The payload is 16 + 32 = 48 words, because the
// fanout's 64 bytes count once.
MIREL_CHECK(lowering_coalesces_fanout_and_packs_disjoint_groups) {
  const Schedule schedule = sample_exchange_schedule(
      {transfer(0, 1, 0, 64), transfer(0, 2, 0, 64), transfer(3, 4, 1, 128)});
  const auto epoch = single_epoch(CHECK_OK(lower_exchanges(schedule, Topology::vantor())));
  CHECK_EQ(epoch.groups.size(), std::size_t{2});
  CHECK_TRUE(epoch.groups[0].destination_tiles == (std::vector<std::uint16_t>{1, 2}));
  CHECK_EQ(epoch.groups[0].receivers.size(), std::size_t{2});
  CHECK_TRUE(epoch.groups[1].destination_tiles == std::vector<std::uint16_t>{4});
  for (const LoweredExchangeGroup& group : epoch.groups) {
    CHECK_TRUE(group.addressing == ExchangeAddressing::Absolute);
  }
  CHECK_TRUE(epoch.cost.launches == 1 && epoch.cost.payload_words == 48);
  CHECK_EQ(epoch.tile_rows.size(), std::size_t{5});
  // tile_rows is ordered by tile, so its last key is 4. Tile 15 takes no part and gets the
  // inactive row, which takes zero cycles.
  CHECK_TRUE(epoch.tile_rows.rbegin()->first == 4);
  CHECK_TRUE(epoch.row_for(15) == std::vector<std::uint32_t>(INACTIVE_EXCHANGE_ROW.begin(),
                                                             INACTIVE_EXCHANGE_ROW.end()));
  CHECK_EQ(CHECK_OK(exchange::plan_event_cycles(epoch.row_for(15))), 0u);
  // The two groups share no tile: one colour, one slot.
  CHECK_EQ(colour_count({transfer(0, 1, 0, 64), transfer(0, 2, 0, 64), transfer(3, 4, 1, 128)}),
           std::size_t{1});
  check_programs_end_on_the_horizon(epoch);
}

// In phase 1 the source must be tile 1's staging buffer from phase 0, which is live until phase 2.
// So the send word reads 0x52000 / 4, and tile 2's receiver lands at word offset 0x2100 / 4.
MIREL_CHECK(lowering_selects_live_staging_as_a_later_phase_source) {
  // Phase 0 delivers tensor 0 to tile 1, whose buffer stays live to phase 2; phase 1 forwards it.
  Schedule schedule;
  schedule.tile_count = 16;
  schedule.phases = {Phase{Phase::Exchange{{transfer(0, 1, 0, 64)}}},
                     Phase{Phase::Exchange{{transfer(1, 2, 0, 64)}}}};
  schedule.allocations = {
      Allocation{TensorId{0}, 0, 0x62000, 64, 0, 1, AllocationKind::home()},
      Allocation{TensorId{0}, 1, 0x52000, 64, 0, 2, AllocationKind::exchange_staging(0)},
      Allocation{TensorId{0}, 2, 0x52100, 64, 1, 2, AllocationKind::exchange_staging(1)},
  };
  const auto lowered = CHECK_OK(lower_exchanges(schedule, Topology::vantor()));
  CHECK_EQ(lowered.size(), std::size_t{2});
  CHECK_TRUE(lowered[0].phase == 0 && lowered[1].phase == 1);
  CHECK_TRUE(lowered[0].epochs.size() == 1 && lowered[1].epochs.size() == 1);
  const LoweredExchangeEpoch& later = lowered[1].epochs[0];
  CHECK_TRUE(later.tile_rows.contains(1));
  CHECK_EQ(later.groups[0].source_tile, 1);
  CHECK_EQ(send_base_word(later.groups[0].sender), 0x52000u / 4);
  CHECK_EQ(later.groups[0].receivers[0][3] & 0x1FFFu, 0x2100u / 4);
}

// 64 random graphs of 12 transfers among 16 tiles; a destination equal to its source moves to the
// next tile mod 16. Sizes are 4 to 256 bytes in whole words. Each transfer has its own tensor, so
// all 12 destinations must survive lowering.
MIREL_CHECK(scheduler_is_deterministic_for_varied_transfer_graphs) {
  std::mt19937 generator(305419896u);
  std::uniform_int_distribution<std::uint16_t> tile(0, 15);
  std::uniform_int_distribution<std::uint32_t> words(1, 64);
  const Topology topology = Topology::vantor();
  for (int c = 0; c < 64; ++c) {
    std::vector<Transfer> transfers;
    for (std::size_t k = 0; k < 12; ++k) {
      const std::uint16_t source = tile(generator);
      std::uint16_t destination = tile(generator);
      if (destination == source) destination = static_cast<std::uint16_t>((destination + 1) % 16);
      transfers.push_back(transfer(source, destination, k, 4 * words(generator)));
    }
    const Schedule schedule = sample_exchange_schedule(transfers);
    const auto first = CHECK_OK(lower_exchanges(schedule, topology));
    const auto second = CHECK_OK(lower_exchanges(schedule, topology));
    CHECK_TRUE(first == second);
    CHECK_EQ(destination_count(single_epoch(first)), std::size_t{12});
  }
}

MIREL_CHECK(lowering_encodes_an_all_tile_matching_in_one_epoch) {
  std::vector<Transfer> transfers;
  // 736 disjoint pairs (2a, 2a + 1) over 1472 tiles, so no tile is in two groups. That gives one
  // colour, one launch, 736 groups, 736 payload words and 1472 tile rows.
  for (std::uint16_t a = 0; a < 736; ++a) {
    transfers.push_back(
        transfer(static_cast<std::uint16_t>(2 * a), static_cast<std::uint16_t>(2 * a + 1), a, 4));
  }
  CHECK_EQ(colour_count(transfers), std::size_t{1});
  const Schedule schedule = sample_exchange_schedule(transfers);
  const auto epoch = single_epoch(CHECK_OK(lower_exchanges(schedule, Topology::vantor())));
  CHECK_EQ(epoch.groups.size(), std::size_t{736});
  CHECK_EQ(epoch.cost.payload_words, 736u);
  CHECK_EQ(epoch.cost.launches, 1u);
  CHECK_EQ(epoch.tile_rows.size(), std::size_t{1472});
  check_programs_end_on_the_horizon(epoch);
}

MIREL_CHECK(lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch) {
  const Topology topology = Topology::vantor();
  std::vector<Transfer> ring;
  // A 16-tile ring in which every tile both sends and receives needs two colours, yet its 16
  // groups must still lower into one epoch with one launch.
  for (std::uint16_t a = 0; a < 16; ++a) {
    ring.push_back(transfer(a, static_cast<std::uint16_t>((a + 1) % 16), a, 4));
  }
  CHECK_EQ(colour_count(ring), std::size_t{2});
  const auto ring_epoch =
      single_epoch(CHECK_OK(lower_exchanges(sample_exchange_schedule(ring), topology)));
  CHECK_EQ(ring_epoch.groups.size(), std::size_t{16});
  CHECK_EQ(ring_epoch.cost.launches, 1u);
  CHECK_EQ(ring_epoch.tile_rows.size(), std::size_t{16});
  check_programs_end_on_the_horizon(ring_epoch);

  std::vector<Transfer> all_to_all;
  // Eight tiles each send their own tensor to the other seven. The 56 transfers coalesce into 8
  // groups with 8 colours and 8 payload words, and all 56 destinations must be kept.
  for (std::uint16_t a = 0; a < 8; ++a) {
    for (std::uint16_t b = 0; b < 8; ++b) {
      if (a != b) all_to_all.push_back(transfer(a, b, a, 4));
    }
  }
  CHECK_EQ(colour_count(all_to_all), std::size_t{8});
  const auto fanout_epoch =
      single_epoch(CHECK_OK(lower_exchanges(sample_exchange_schedule(all_to_all), topology)));
  CHECK_EQ(fanout_epoch.groups.size(), std::size_t{8});
  CHECK_EQ(fanout_epoch.cost.launches, 1u);
  CHECK_EQ(fanout_epoch.cost.payload_words, 8u);
  CHECK_EQ(destination_count(fanout_epoch), std::size_t{56});
  check_programs_end_on_the_horizon(fanout_epoch);
}

MIREL_CHECK(randomized_exchange_encoding_preserves_static_invariants) {
  constexpr std::uint32_t kWordCounts[] = {1, 2, 15, 16, 17, 63, 64, 65, 127, 256};
  std::mt19937_64 generator(0xD1B54A32D192ED03ULL);
  std::uniform_int_distribution<std::uint16_t> tile(0, 95);
  std::uniform_int_distribution<std::size_t> word_choice(0, std::size(kWordCounts) - 1);
  std::uniform_int_distribution<std::size_t> fanout(1, 4);
  const Topology topology = Topology::vantor();
  // 64 cases of 24 tensors on tiles 0 to 95, each sent to 1 to 4 distinct destinations other than
  // its source. Each case must lower the same way twice, in one launch, with every destination
  // kept and programs ending on the horizon.
  for (int c = 0; c < 64; ++c) {
    std::vector<Transfer> transfers;
    for (std::size_t tensor = 0; tensor < 24; ++tensor) {
      const std::uint16_t source = tile(generator);
      const std::uint32_t words = kWordCounts[word_choice(generator)];
      const std::size_t count = fanout(generator);
      std::vector<std::uint16_t> destinations;
      // Draws again until `count` distinct destinations other than the source are found; 95 other
      // tiles for at most 4 destinations.
      while (destinations.size() < count) {
        const std::uint16_t destination = tile(generator);
        if (destination == source ||
            std::ranges::find(destinations, destination) != destinations.end()) {
          continue;
        }
        destinations.push_back(destination);
      }
      for (const std::uint16_t destination : destinations) {
        transfers.push_back(transfer(source, destination, tensor, 4 * words));
      }
    }
    const Schedule schedule = sample_exchange_schedule(transfers);
    const auto first = CHECK_OK(lower_exchanges(schedule, topology));
    const auto second = CHECK_OK(lower_exchanges(schedule, topology));
    CHECK_TRUE(first == second);
    const LoweredExchangeEpoch epoch = single_epoch(first);
    CHECK_EQ(epoch.cost.launches, 1u);
    CHECK_EQ(destination_count(epoch), transfers.size());
    check_programs_end_on_the_horizon(epoch);
  }
}

}  // namespace

// Lists every lowering check under the "tests::" prefix.
Catalogue lowering_checks() {
  return {
      MIREL_CHECK_ENTRY("tests::", encoder_graph_compiles_deterministically),
      MIREL_CHECK_ENTRY("tests::", live_allocations_do_not_overlap),
      MIREL_CHECK_ENTRY("tests::",
                        lowering_uses_point_schedule_for_an_independent_single_destination),
      MIREL_CHECK_ENTRY("tests::", lowering_uses_transfer_owned_staging_addresses),
      MIREL_CHECK_ENTRY("tests::", lowering_assigns_distinct_times_to_tile_role_conflicts),
      MIREL_CHECK_ENTRY("tests::", lowering_places_dependent_relay_rows_on_one_timeline),
      MIREL_CHECK_ENTRY("tests::", lowering_coalesces_fanout_and_packs_disjoint_groups),
      MIREL_CHECK_ENTRY("tests::", lowering_selects_live_staging_as_a_later_phase_source),
      MIREL_CHECK_ENTRY("tests::", scheduler_is_deterministic_for_varied_transfer_graphs),
      MIREL_CHECK_ENTRY("tests::", lowering_encodes_an_all_tile_matching_in_one_epoch),
      MIREL_CHECK_ENTRY("tests::", lowering_encodes_ring_and_all_to_all_fanout_in_one_epoch),
      MIREL_CHECK_ENTRY("tests::", randomized_exchange_encoding_preserves_static_invariants),
  };
}

}  // namespace mirel::check
