/*
 * Turns the exchange phases of a schedule range into per-tile exchange programs. ExchangeLowering
 * walks the range in order: every phase enters the staging sources, and each exchange phase has
 * its transfers checked, grouped into send groups, coloured, resolved to source and landing
 * addresses, and ordered into slots. Slots run one after another. Within a slot each group gets
 * sender and receiver rows, which are appended to per-tile program builders, and the latest row
 * end sets the slot's horizon. Builders, per-tile counts and address tables belong to one phase
 * and are reset for the next; every program of a phase ends on its final horizon, which is also
 * the phase's cycle estimate.
 */
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirel/checked.hpp"
#include "mirel/compile.hpp"
#include "mirel/exchange/program.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/log.hpp"
#include "mirel/lowering.hpp"
#include "mirel/text.hpp"
#include "send_groups.hpp"
#include "transfer_addresses.hpp"

namespace mirel {

namespace {

using lowering::GroupClasses;
using lowering::GroupDestination;
using lowering::PendingGroup;

std::string too_few_tiles_message() { return "exchange topology has too few tiles"; }

std::string transfer_tile_message(std::uint16_t tile, std::size_t tile_count) {
  return text::concat("exchange transfer names tile ", tile, " outside the ", tile_count,
                      "-tile topology");
}

std::string partial_words_message(TensorId tensor) {
  return text::concat("tensor ", tensor.value, " exchange size is not whole words");
}

constexpr std::string_view SLOT_OFFSET = "exchange slot offset";

// Formats values as "[a, b]" for debug log fields; an empty span gives "[]".
template <typename T>
std::string list_text(std::span<const T> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out.append(", ");
    out.append(std::to_string(values[i]));
  }
  out.push_back(']');
  return out;
}

// Like list_text, but each word is written in hex with a 0x prefix.
std::string row_text(std::span<const std::uint32_t> row) {
  std::string out = "[";
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i != 0) out.append(", ");
    out.append(text::concat("0x", text::hex(row[i])));
  }
  out.push_back(']');
  return out;
}

std::string rows_text(std::span<const exchange::ExchangeRow> rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out.append(", ");
    out.append(row_text(rows[i]));
  }
  out.push_back(']');
  return out;
}

// Writes "{tile: [words], ...}" in the map's ascending tile order.
std::string tile_rows_text(const std::map<std::uint16_t, std::vector<std::uint32_t>>& tile_rows) {
  std::string out = "{";
  bool first = true;
  for (const auto& [tile, words] : tile_rows) {
    if (!first) out.append(", ");
    first = false;
    out.append(text::concat(tile, ": ", row_text(words)));
  }
  out.push_back('}');
  return out;
}

// Everything one lowering run keeps across exchange phases.
// The rows one send group adds to its tiles' programs.
struct GroupRows {
  // Value-initialised, so the sender row starts as all zero words until a plan fills it.
  exchange::ExchangeRow sender{};
  std::vector<exchange::ExchangeRow> receivers;
};

class ExchangeLowering {
 public:
  // The per-tile tables are sized by the topology, and start_phase rejects any tile beyond it, so
  // indexing them by a transfer's tile stays in range.
  ExchangeLowering(const Schedule& schedule, const exchange::Topology& topology,
                   const AllocationIndex& index, PhaseRange range)
      : schedule_(schedule),
        topology_(topology),
        index_(index),
        range_(range),
        sources_(schedule, range.begin),
        builder_of_tile_(topology.tile_count(), NO_BUILDER),
        rows_of_tile_(topology.tile_count(), 0) {}

  Result<std::vector<LoweredExchangePhase>> run();

 private:
  // Marks a tile that has no builder in the current phase.
  static constexpr std::uint32_t NO_BUILDER = std::numeric_limits<std::uint32_t>::max();

  Result<LoweredExchangePhase> lower_phase(std::size_t phase, std::span<const Transfer> transfers);
  // Checks the phase's transfers and records its direct staging.
  Result<void> start_phase(std::span<const Transfer> transfers);
  // Resolves every group's source and landing addresses.
  void resolve_addresses(std::size_t phase, const lowering::SendGroups& send_groups);
  // Appends a row to the tile's program; the cycle at which the row ends.
  Result<std::uint32_t> append_row(std::uint16_t tile, const exchange::ExchangeRow& row);
  // The sender's and receivers' rows of one group, `offset` cycles into the phase, with the
  // group's addresses patched in.
  Result<GroupRows> group_rows(const PendingGroup& group, std::uint32_t source,
                               std::span<const std::uint16_t> destinations,
                               std::span<const std::uint32_t> destination_addresses,
                               std::uint32_t offset) const;
  // The phase's tile programs in ascending tile order, each ending at `horizon`.
  Result<std::map<std::uint16_t, std::vector<std::uint32_t>>> finish_programs(
      std::uint32_t horizon);

  const Schedule& schedule_;
  const exchange::Topology& topology_;
  const AllocationIndex& index_;
  PhaseRange range_;
  // The staging locations usable as sources at the start of the current phase.
  lowering::StagingSources sources_;
  // The current phase's direct staging: (tensor, destination tile) -> transfer's address.
  TensorTileTable<std::uint32_t> direct_;
  // The current phase's program builders, and per tile the position of its builder.
  std::vector<exchange::PlanProgramBuilder> builders_;
  // builder_tiles_[k] is the tile of builders_[k]; builder_of_tile_ maps each tile back to its
  // builder's position, or holds NO_BUILDER.
  std::vector<std::uint16_t> builder_tiles_;
  std::vector<std::uint32_t> builder_of_tile_;
  // The current phase's number of rows per tile.
  std::vector<std::uint32_t> rows_of_tile_;
  // The current phase's sources, per group, and landing addresses, per entry of its groups'
  // destination storage (none where storage is missing).
  std::vector<lowering::SourceLookup> sources_of_group_;
  std::vector<std::optional<std::uint32_t>> landing_addresses_;
};

// Fails first when the topology has fewer tiles than the schedule. Every phase in the range enters
// the staging sources, compute phases too, so availability stays current, but only exchange phases
// are lowered; the first error ends the whole run.
Result<std::vector<LoweredExchangePhase>> ExchangeLowering::run() {
  if (topology_.tile_count() < schedule_.tile_count) return graph_error(too_few_tiles_message());
  std::vector<LoweredExchangePhase> lowered;
  std::uint64_t launches = 0;
  for (std::size_t i = range_.begin; i < range_.end; ++i) {
    if (auto entered = sources_.enter(i); !entered) return std::unexpected(entered.error());
    const Phase::Exchange* exchange = schedule_.phases[i].exchange();
    if (exchange == nullptr) continue;
    auto phase = lower_phase(i, exchange->transfers);
    if (!phase) return std::unexpected(std::move(phase.error()));
    launches += phase->cost.launches;
    lowered.push_back(std::move(*phase));
  }

  log::emit(log::Level::Info, log::COMPILER_TARGET, "lowered exchange schedule", [&] {
    return std::array{log::Field{"phases", std::uint64_t{lowered.size()}},
                      log::Field{"launches", launches}};
  });
  return lowered;
}

void ExchangeLowering::resolve_addresses(std::size_t phase,
                                         const lowering::SendGroups& send_groups) {
  // Groups follow the order of their first transfers, and planners emit transfers tensor by
  // tensor, so resolving in group order walks the allocation index mostly forwards. Each lookup
  // waits on memory; loading a few groups ahead, in two stages, overlaps the waits. Groups are
  // lowered later in slot order, where missing storage is reported.
  constexpr std::size_t AHEAD = 8;
  const std::span<const PendingGroup> groups = send_groups.groups;
  const GroupDestination* const storage = send_groups.destination_storage.data();
  // `g` is two groups' distance ahead: group g + 16 gets the first stage and group g + 8 the
  // candidate stage, so both loads for a group start before it is resolved.
  const auto prefetch = [&](std::size_t g, bool candidates) {
    const PendingGroup& group = groups[g];
    const auto load = [&](std::uint16_t tile) {
      if (candidates) {
        index_.prefetch_candidates(group.tensor, tile);
      } else {
        index_.prefetch(group.tensor, tile);
      }
    };
    load(group.source);
    // A multicast's destinations are many; the first stands for them.
    if (!group.destinations.empty() && !group.destinations.front().staging_address) {
      load(group.destinations.front().tile);
    }
  };
  sources_of_group_.resize(groups.size());
  landing_addresses_.resize(send_groups.destination_storage.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g + 2 * AHEAD < groups.size()) prefetch(g + 2 * AHEAD, false);
    if (g + AHEAD < groups.size()) prefetch(g + AHEAD, true);
    const PendingGroup& group = groups[g];
    sources_of_group_[g] = lowering::transfer_source(index_, phase, group.tensor, group.source,
                                                     sources_.available(), direct_);
    for (const GroupDestination& destination : group.destinations) {
      const auto landing = lowering::transfer_landing(index_, phase, group.tensor, destination.tile,
                                                      destination.staging_address);
      // Landing addresses are indexed by the destination's offset in destination_storage, so all
      // groups share one flat table; a landing that cannot be resolved is stored as empty and
      // reported later.
      landing_addresses_[static_cast<std::size_t>(&destination - storage)] =
          landing ? std::optional(landing->address) : std::nullopt;
    }
  }
}

// A tile's first row in the phase creates its builder and reserves words from the precounted row
// count. The result is the tile's program end, in cycles, after this row.
Result<std::uint32_t> ExchangeLowering::append_row(std::uint16_t tile,
                                                   const exchange::ExchangeRow& row) {
  std::uint32_t& position = builder_of_tile_[tile];
  if (position == NO_BUILDER) {
    position = static_cast<std::uint32_t>(builders_.size());
    builders_.emplace_back();
    // The entry word, at most seven timed words per row, padding and the return word.
    builders_.back().words.reserve(std::size_t{rows_of_tile_[tile]} * 7 + 3);
    builder_tiles_.push_back(tile);
  }
  exchange::PlanProgramBuilder& builder = builders_[position];
  if (auto appended = lift(builder.append_scheduled_row(row)); !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  // The row keeps its planned cycles, so the tile's program now ends where the row ends: its
  // total advance.
  return builder.event_cycles;
}

Result<GroupRows> ExchangeLowering::group_rows(const PendingGroup& group, std::uint32_t source,
                                               std::span<const std::uint16_t> destinations,
                                               std::span<const std::uint32_t> destination_addresses,
                                               std::uint32_t offset) const {
  // lower_phase has already rejected zero and partial-word sizes, so this division is exact.
  const std::uint32_t words = group.bytes / 4;
  GroupRows rows;
  // Only a single destination at offset 0 takes the point-to-point plan, whose receiver row is
  // finished with the source's physical tile. Every other group, including a single destination in
  // a later slot, uses a multicast plan shifted by `offset` cycles.
  if (destinations.size() == 1 && offset == 0) {
    auto plan = lift(topology_.point_to_point(group.source, destinations[0], words));
    if (!plan) return std::unexpected(std::move(plan.error()));
    auto source_physical = lift(topology_.physical(group.source));
    if (!source_physical) return std::unexpected(std::move(source_physical.error()));
    auto receiver = lift(exchange::finalize_point_receiver(plan->receiver, *source_physical));
    if (!receiver) return std::unexpected(std::move(receiver.error()));
    rows.sender = plan->sender;
    rows.receivers.push_back(*receiver);
  } else {
    auto plan = lift(topology_.multicast(group.source, destinations, words, 0));
    if (!plan) return std::unexpected(std::move(plan.error()));
    rows.sender = plan->sender;
    rows.receivers = std::move(plan->receivers);
    if (auto shifted = lift(exchange::offset_plan(rows.sender, offset)); !shifted) {
      return std::unexpected(std::move(shifted.error()));
    }
    for (exchange::ExchangeRow& row : rows.receivers) {
      if (auto shifted = lift(exchange::offset_plan(row, offset)); !shifted) {
        return std::unexpected(std::move(shifted.error()));
      }
    }
  }

  // Addresses are patched after any shift. receivers[j] gets destination_addresses[j], so both
  // must be in the same order as `destinations`.
  if (auto bound = lift(exchange::patch_sender_address(rows.sender, source)); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  for (std::size_t j = 0; j < rows.receivers.size(); ++j) {
    auto bound =
        lift(exchange::patch_receiver_address(rows.receivers[j], destination_addresses[j]));
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  return rows;
}

Result<std::map<std::uint16_t, std::vector<std::uint32_t>>> ExchangeLowering::finish_programs(
    std::uint32_t horizon) {
  // Builder positions are sorted by tile, so programs come out in ascending tile order and each
  // emplace_hint at the map's end lands in place. Each builder is moved into finish, so builders_
  // is used up here.
  std::vector<std::uint32_t> order(builders_.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::ranges::sort(order, {}, [&](std::uint32_t k) { return builder_tiles_[k]; });
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
  for (const std::uint32_t k : order) {
    auto program = lift(std::move(builders_[k]).finish(horizon));
    if (!program) return std::unexpected(std::move(program.error()));
    tile_rows.emplace_hint(tile_rows.end(), builder_tiles_[k], std::move(*program));
  }
  return tile_rows;
}

// Validates the transfers, bounds each source and destination tile by the topology, then rebuilds
// direct_ from the transfers that carry their own staging address. For a repeated (tensor,
// destination tile), try_emplace keeps the first transfer's address.
Result<void> ExchangeLowering::start_phase(std::span<const Transfer> transfers) {
  if (auto valid = validate_transfers(transfers); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Every per-tile table below is sized by the topology.
  const std::size_t tile_count = topology_.tile_count();
  for (const Transfer& transfer : transfers) {
    for (const std::uint16_t tile : {transfer.source_tile, transfer.destination_tile}) {
      if (tile >= tile_count) return graph_error(transfer_tile_message(tile, tile_count));
    }
  }

  direct_ = {};
  direct_.reserve(lowering::staged_transfer_count(transfers));
  for (const Transfer& transfer : transfers) {
    if (transfer.staging_address) {
      direct_.try_emplace(TensorTile{transfer.tensor, transfer.destination_tile},
                          *transfer.staging_address);
    }
  }
  return {};
}

Result<LoweredExchangePhase> ExchangeLowering::lower_phase(std::size_t phase,
                                                           std::span<const Transfer> transfers) {
  if (auto started = start_phase(transfers); !started) return std::unexpected(started.error());
  const std::size_t tile_count = topology_.tile_count();

  const lowering::SendGroups send_groups = lowering::build_send_groups(transfers);
  const std::vector<PendingGroup>& groups = send_groups.groups;
  // Colouring is sized by the topology's tile count, not the schedule's.
  auto classes = lowering::colour_send_groups(groups, tile_count);
  if (!classes) return std::unexpected(std::move(classes.error()));
  resolve_addresses(phase, send_groups);
  // The available staging stays unchanged during the phase: it is the available-before-phase
  // set, and slot ordering tracks this phase's deliveries apart.
  auto slots = lowering::order_slots(phase, groups, std::move(*classes), sources_.available(),
                                     sources_of_group_);
  if (!slots) return std::unexpected(std::move(slots.error()));

  // builder_of_tile_ and rows_of_tile_ were reset by the previous phase's ReleaseTiles, so only
  // the two builder lists need clearing here.
  builders_.clear();
  builder_tiles_.clear();
  // Releases the builders' tile slots on every way out of this phase. (After an error the whole
  // lowering ends, so counts left for tiles that never got a builder are never read.)
  struct ReleaseTiles {
    ExchangeLowering& self;
    ~ReleaseTiles() {
      for (const std::uint16_t tile : self.builder_tiles_) {
        self.builder_of_tile_[tile] = NO_BUILDER;
        self.rows_of_tile_[tile] = 0;
      }
    }
  } release{*this};

  // One row per group a tile sends and one per destination it receives. For example, a tile that
  // is the source of two groups and a destination of one gets 3; append_row reserves from this
  // count.
  for (const PendingGroup& group : groups) {
    ++rows_of_tile_[group.source];
    for (const GroupDestination& destination : group.destinations) {
      ++rows_of_tile_[destination.tile];
    }
  }

  ExchangeCost cost;
  // A phase with no slots costs no launch; otherwise one launch covers all of its slots.
  cost.launches = slots->empty() ? 0 : 1;
  std::vector<LoweredExchangeGroup> lowered_groups;
  lowered_groups.reserve(groups.size());
  std::vector<std::uint16_t> destinations;
  std::vector<std::uint32_t> destination_addresses;
  std::uint32_t horizon = 0;
  for (const std::vector<std::uint32_t>& slot : *slots) {
    // The first slot starts at cycle 0, and each later slot one cycle after the previous slot's
    // horizon: a first slot ending at 120 puts the next at 121. checked_add reports an overflow
    // instead of wrapping.
    std::uint32_t schedule_offset = 0;
    if (horizon != 0) {
      auto offset = checked_add(horizon, std::uint32_t{1}, SLOT_OFFSET);
      if (!offset) return std::unexpected(std::move(offset.error()));
      schedule_offset = *offset;
    }
    std::uint32_t slot_horizon = horizon;
    for (const std::uint32_t g : slot) {
      const PendingGroup& group = groups[g];
      // A zero or partial-word size fails the phase before any rows are built for the group.
      if (group.bytes == 0 || group.bytes % 4 != 0) {
        return graph_error(partial_words_message(group.tensor));
      }
      const std::uint32_t words = group.bytes / 4;

      // Missing storage, left unreported during address resolution, is reported here in slot
      // order: the source first, then each landing.
      const std::optional<std::uint32_t> source = sources_of_group_[g].address;
      if (!source) {
        return memory_error(lowering::missing_source_message(group.tensor, group.source));
      }
      destinations.clear();
      destination_addresses.clear();
      for (const GroupDestination& destination : group.destinations) {
        const std::optional<std::uint32_t> address = landing_addresses_[static_cast<std::size_t>(
            &destination - send_groups.destination_storage.data())];
        if (!address) {
          return memory_error(lowering::missing_staging_message(group.tensor, destination.tile));
        }
        destinations.push_back(destination.tile);
        destination_addresses.push_back(*address);
      }

      auto rows = group_rows(group, *source, destinations, destination_addresses, schedule_offset);
      if (!rows) return std::unexpected(std::move(rows.error()));
      exchange::ExchangeRow& sender = rows->sender;
      std::vector<exchange::ExchangeRow>& receivers = rows->receivers;

      log::emit(log::Level::Debug, log::COMPILER_TARGET, "lowered multicast rows", [&] {
        return std::array{
            log::Field{"source", std::uint64_t{group.source}},
            log::Field{"destinations", list_text<std::uint16_t>(destinations)},
            log::Field{"destination_addresses", list_text<std::uint32_t>(destination_addresses)},
            log::Field{"sender", row_text(sender)},
            log::Field{"receivers", rows_text(receivers)},
        };
      });

      // The group ends with the latest of its rows.
      auto group_cycles = append_row(group.source, sender);
      if (!group_cycles) return std::unexpected(std::move(group_cycles.error()));
      for (std::size_t j = 0; j < receivers.size(); ++j) {
        auto receiver_cycles = append_row(destinations[j], receivers[j]);
        if (!receiver_cycles) return std::unexpected(std::move(receiver_cycles.error()));
        *group_cycles = std::max(*group_cycles, *receiver_cycles);
      }
      // The slot's horizon is the latest end among its groups; the next slot starts after it.
      slot_horizon = std::max(slot_horizon, *group_cycles);
      // A group's words count once, however many destinations it reaches.
      cost.payload_words += words;

      // `destinations` is copied because the buffer is reused for the next group; the receivers
      // are moved out.
      lowered_groups.push_back(LoweredExchangeGroup{group.source, destinations, group.tensor,
                                                    group.bytes, ExchangeAddressing::Absolute,
                                                    sender, std::move(receivers)});
    }
    horizon = slot_horizon;
  }
  // The last slot's horizon; with no slots it stays 0.
  cost.estimated_cycles = horizon;

  auto finished = finish_programs(horizon);
  if (!finished) return std::unexpected(std::move(finished.error()));
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows = std::move(*finished);

  log::emit(log::Level::Debug, log::COMPILER_TARGET, "composed exchange programs", [&] {
    return std::array{log::Field{"horizon", std::uint64_t{horizon}},
                      log::Field{"tile_rows", tile_rows_text(tile_rows)}};
  });

  // An epoch is added only when the phase had groups, so an exchange phase with no transfers gives
  // a phase entry with no epochs and zero cost.
  LoweredExchangePhase lowered{phase, {}, cost};
  if (!lowered_groups.empty()) {
    lowered.epochs.push_back(
        LoweredExchangeEpoch{std::move(lowered_groups), std::move(tile_rows), cost});
  }
  return lowered;
}

}  // namespace

// A value outside the two listed enumerators gives "?".
std::string to_string(ExchangeAddressing addressing) {
  switch (addressing) {
    case ExchangeAddressing::Relative:
      return "Relative";
    case ExchangeAddressing::Absolute:
      return "Absolute";
  }
  return "?";
}

std::string debug_string(ExchangeAddressing addressing) { return to_string(addressing); }

// Returns a copy; a tile without rows in this epoch gets the inactive row.
std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  if (const auto it = tile_rows.find(tile); it != tile_rows.end()) return it->second;
  return {INACTIVE_EXCHANGE_ROW.begin(), INACTIVE_EXCHANGE_ROW.end()};
}

Result<std::vector<LoweredExchangePhase>> lower_exchanges_with_index(
    const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index) {
  return lower_exchanges_in_range(schedule, topology, index, PhaseRange{0, schedule.phases.size()});
}

// The index must belong to this very schedule and the range must be valid before any phase is
// lowered.
Result<std::vector<LoweredExchangePhase>> lower_exchanges_in_range(
    const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index,
    PhaseRange range) {
  if (auto same = index.require_index_of(schedule); !same) return std::unexpected(same.error());
  if (auto valid = require_phase_range(schedule, range); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return ExchangeLowering(schedule, topology, index, range).run();
}

Result<std::vector<LoweredExchangePhase>> lower_exchanges(const Schedule& schedule,
                                                          const exchange::Topology& topology) {
  // The index is built over the schedule's own list, so require_index_of passes for it.
  const AllocationIndex index(schedule.allocations);
  return lower_exchanges_with_index(schedule, topology, index);
}

}  // namespace mirel
