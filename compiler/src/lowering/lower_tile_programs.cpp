#include <array>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mirel/log.hpp"
#include "mirel/lowering.hpp"
#include "mirel/text.hpp"
#include "transfer_addresses.hpp"

namespace mirel {

namespace {

std::string missing_lowered_phase_message(std::size_t phase) {
  return text::concat("missing lowered exchange phase ", phase);
}

std::string unmatched_lowered_phase_message(std::size_t phase) {
  return text::concat("lowered exchange phase ", phase,
                      " is not an exchange phase of the schedule");
}

std::string command_tile_message(std::uint16_t tile, std::uint16_t tile_count) {
  return text::concat("compute command tile ", tile, " exceeds tile count ", tile_count);
}

std::string exchange_tile_message(std::size_t phase, std::uint16_t tile, std::uint16_t tile_count) {
  return text::concat("exchange phase ", phase, " has a row for tile ", tile, " outside the ",
                      tile_count, "-tile schedule");
}

// Recently resolved addresses. The commands of a tile read and write a handful of tensors over
// and over, so a small direct-mapped table spares most index lookups. An input address holds
// only within its compute phase; a home address holds for the whole schedule.
class AddressMemo {
 public:
  explicit AddressMemo(const AllocationIndex& index) : index_(index) {}

  Result<std::uint32_t> home(TensorId tensor, std::uint16_t tile) {
    Entry& entry = homes_[slot(tensor, tile)];
    if (entry.tensor == tensor.value && entry.tile == tile) return entry.address;
    auto address = index_.home_address(tensor, tile);
    if (address) entry = Entry{tensor.value, tile, 0, *address};
    return address;
  }

  Result<std::uint32_t> input(TensorId tensor, std::uint16_t tile, std::size_t phase) {
    Entry& entry = inputs_[slot(tensor, tile)];
    if (entry.tensor == tensor.value && entry.tile == tile && entry.phase == phase) {
      return entry.address;
    }
    auto address = index_.compute_input_address(tensor, tile, phase);
    if (address) entry = Entry{tensor.value, tile, phase, *address};
    return address;
  }

 private:
  struct Entry {
    std::size_t tensor = NO_POSITION;
    std::uint16_t tile = 0;
    std::size_t phase = NO_POSITION;
    std::uint32_t address = 0;
  };
  static constexpr std::size_t SLOTS = 256;

  static std::size_t slot(TensorId tensor, std::uint16_t tile) {
    return (TensorTileHash{}(TensorTile{tensor, tile})) & (SLOTS - 1);
  }

  const AllocationIndex& index_;
  std::array<Entry, SLOTS> homes_{};
  std::array<Entry, SLOTS> inputs_{};
};

// How many commands ahead the copy loop starts loading what a copy touches.
constexpr std::size_t PREFETCH_DISTANCE = 8;

using SharedRow = std::shared_ptr<const std::vector<std::uint32_t>>;
// One tile's exchange program in one epoch.
struct TileRow {
  std::uint16_t tile = 0;
  std::vector<std::uint32_t> words;
};

// Every epoch's rows, in epoch order and within an epoch in tile order, in one shared store that
// the exchange steps point into, so a step holds its row without a copy and all steps of one row
// share it.
struct EpochRows {
  std::shared_ptr<std::vector<TileRow>> store = std::make_shared<std::vector<TileRow>>();
  // Per epoch, the position of its first row in the store; one more entry ends the last epoch.
  std::vector<std::size_t> first_row{0};
  // Per phase index, the position of its first epoch, or NO_POSITION.
  std::vector<std::size_t> first_epoch;
  std::vector<std::size_t> epoch_count;

  explicit EpochRows(std::size_t phase_count)
      : first_epoch(phase_count, NO_POSITION), epoch_count(phase_count, 0) {}

  // Reserves room for the lowered phases' epochs and rows.
  void reserve(std::span<const LoweredExchangePhase> phases) {
    std::size_t epochs = 0;
    std::size_t rows = 0;
    for (const LoweredExchangePhase& phase : phases) {
      epochs += phase.epochs.size();
      for (const LoweredExchangeEpoch& epoch : phase.epochs) rows += epoch.tile_rows.size();
    }
    first_row.reserve(epochs + 1);
    store->reserve(rows);
  }

  // Adds the epochs of a lowered phase, their rows copied (or moved when `phase` is an rvalue).
  template <typename Phase>
  void add(Phase&& phase) {
    first_epoch[phase.phase] = first_row.size() - 1;
    epoch_count[phase.phase] = phase.epochs.size();
    for (auto& epoch : phase.epochs) {
      for (auto& [tile, words] : epoch.tile_rows) {
        if constexpr (std::is_const_v<std::remove_reference_t<Phase>>) {
          store->push_back(TileRow{tile, words});
        } else {
          store->push_back(TileRow{tile, std::move(words)});
        }
      }
      first_row.push_back(store->size());
    }
  }
};

// Programs exist only for the schedule's tiles: a row for any other tile would be lost, its
// sender sending to nobody, so such a schedule is rejected.
Result<void> require_rows_on_schedule_tiles(std::span<const LoweredExchangePhase> lowered,
                                            std::uint16_t tile_count) {
  for (const LoweredExchangePhase& phase : lowered) {
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      if (!epoch.tile_rows.empty() && epoch.tile_rows.rbegin()->first >= tile_count) {
        // The lowest tile outside the schedule.
        const auto outside = epoch.tile_rows.lower_bound(tile_count);
        return graph_error(exchange_tile_message(phase.phase, outside->first, tile_count));
      }
    }
  }
  return {};
}

Result<std::vector<LoweredTileProgram>> assemble_programs(const Schedule& schedule,
                                                          const AllocationIndex& index,
                                                          const EpochRows& epochs,
                                                          PhaseRange range);

}  // namespace

Result<std::vector<LoweredTileProgram>> lower_tile_programs(const Schedule& schedule,
                                                            const exchange::Topology& topology) {
  const AllocationIndex index(schedule.allocations);
  auto lowered = lower_exchanges_with_index(schedule, topology, index);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  if (auto valid = require_rows_on_schedule_tiles(*lowered, schedule.tile_count); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  EpochRows epochs(schedule.phases.size());
  epochs.reserve(*lowered);
  for (LoweredExchangePhase& phase : *lowered) {
    if (phase.phase < epochs.first_epoch.size()) epochs.add(std::move(phase));
  }
  lowered->clear();
  return assemble_programs(schedule, index, epochs, PhaseRange{0, schedule.phases.size()});
}

Result<std::vector<LoweredTileProgram>> lower_tile_programs_from_exchanges(
    const Schedule& schedule, std::span<const LoweredExchangePhase> exchanges) {
  const AllocationIndex index(schedule.allocations);
  return lower_tile_programs_from_exchanges(schedule, exchanges, index);
}

Result<std::vector<LoweredTileProgram>> lower_tile_programs_from_exchanges(
    const Schedule& schedule, std::span<const LoweredExchangePhase> exchanges,
    const AllocationIndex& index) {
  return lower_tile_programs_in_range(schedule, exchanges, index,
                                      PhaseRange{0, schedule.phases.size()});
}

Result<std::vector<LoweredTileProgram>> lower_tile_programs_in_range(
    const Schedule& schedule, std::span<const LoweredExchangePhase> exchanges,
    const AllocationIndex& index, PhaseRange range) {
  if (auto same = index.require_index_of(schedule); !same) return std::unexpected(same.error());
  if (auto valid = require_phase_range(schedule, range); !valid)
    return std::unexpected(valid.error());
  // The lowered phases must be the range's exchange phases, in order.
  std::size_t next = 0;
  for (std::size_t i = range.begin; i < range.end; ++i) {
    if (!schedule.phases[i].is_exchange()) continue;
    if (next == exchanges.size() || exchanges[next].phase != i) {
      return graph_error(missing_lowered_phase_message(i));
    }
    ++next;
  }
  if (next != exchanges.size()) {
    return graph_error(unmatched_lowered_phase_message(exchanges[next].phase));
  }
  if (auto valid = require_rows_on_schedule_tiles(exchanges, schedule.tile_count); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  EpochRows epochs(schedule.phases.size());
  epochs.reserve(exchanges);
  for (const LoweredExchangePhase& phase : exchanges) epochs.add(phase);
  return assemble_programs(schedule, index, epochs, range);
}

namespace {

Result<std::vector<LoweredTileProgram>> assemble_programs(const Schedule& schedule,
                                                          const AllocationIndex& index,
                                                          const EpochRows& epochs,
                                                          PhaseRange range) {
  const std::uint16_t tile_count = schedule.tile_count;
  const std::vector<std::size_t>& first_epoch = epochs.first_epoch;
  const std::vector<std::size_t>& epoch_count = epochs.epoch_count;
  const SharedRow inactive = std::make_shared<const std::vector<std::uint32_t>>(
      INACTIVE_EXCHANGE_ROW.begin(), INACTIVE_EXCHANGE_ROW.end());
  // Exact step counts, so that every program is allocated once: each tile has a step per epoch
  // and per compute phase, plus one per further command of a phase on the tile.
  std::size_t base_steps = 0;
  std::size_t command_total = 0;
  std::vector<std::size_t> extra_steps(tile_count, 0);
  std::vector<std::size_t> last_phase(tile_count, NO_POSITION);
  for (std::size_t i = range.begin; i < range.end; ++i) {
    if (schedule.phases[i].is_exchange()) {
      base_steps += epoch_count[i];
      continue;
    }
    ++base_steps;
    const auto& commands = schedule.phases[i].compute()->commands;
    command_total += commands.size();
    for (const KernelCommand& command : commands) {
      if (command.tile >= tile_count) continue;  // Reported in phase order below.
      if (last_phase[command.tile] == i) {
        ++extra_steps[command.tile];
      } else {
        last_phase[command.tile] = i;
      }
    }
  }
  std::vector<LoweredTileProgram> programs(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    programs[tile].tile = tile;
    programs[tile].steps.reserve(base_steps + extra_steps[tile]);
  }
  // All lowered commands live in one shared store that the compute steps point into.
  auto command_store = std::make_shared<std::vector<LoweredComputeCommand>>();
  command_store->reserve(command_total);

  TensorTileTable<std::uint32_t> direct;
  // A range that starts with a compute phase reads what the exchange phase before delivered.
  if (range.begin > 0 && range.begin < range.end) {
    if (const Phase::Exchange* exchange = schedule.phases[range.begin - 1].exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        if (transfer.staging_address) {
          *direct.try_emplace(TensorTile{transfer.tensor, transfer.destination_tile}).first =
              *transfer.staging_address;
        }
      }
    }
  }
  AddressMemo memo(index);
  std::vector<bool> active(tile_count, false);
  for (std::size_t i = range.begin; i < range.end; ++i) {
    if (const Phase::Exchange* exchange = schedule.phases[i].exchange()) {
      direct = {};
      direct.reserve(lowering::staged_transfer_count(exchange->transfers));
      for (const Transfer& transfer : exchange->transfers) {
        if (transfer.staging_address) {
          *direct.try_emplace(TensorTile{transfer.tensor, transfer.destination_tile}).first =
              *transfer.staging_address;
        }
      }
      if (first_epoch[i] == NO_POSITION) return graph_error(missing_lowered_phase_message(i));
      for (std::size_t e = 0; e < epoch_count[i]; ++e) {
        const std::size_t epoch = first_epoch[i] + e;
        std::size_t row = epochs.first_row[epoch];
        const std::size_t rows_end = epochs.first_row[epoch + 1];
        for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
          SharedRow shared = inactive;
          if (row != rows_end && (*epochs.store)[row].tile == tile) {
            shared = SharedRow(epochs.store, &(*epochs.store)[row].words);
            ++row;
          }
          programs[tile].steps.push_back(
              LoweredTileStep{LoweredTileStep::Exchange{i, e, std::move(shared)}});
        }
      }
      continue;
    }

    const Phase::Compute& compute = *schedule.phases[i].compute();
    std::fill(active.begin(), active.end(), false);
    const std::span<const KernelCommand> commands = compute.commands;
    for (std::size_t k = 0; k < commands.size(); ++k) {
      // Copying a command writes the reference counts of its shared strings and metadata, which
      // lie all over the heap; loading them (and the records before them) ahead overlaps waits.
      if (k + 2 * PREFETCH_DISTANCE < commands.size()) {
        const auto* ahead = reinterpret_cast<const char*>(&commands[k + 2 * PREFETCH_DISTANCE]);
        for (std::size_t offset = 0; offset < sizeof(KernelCommand); offset += 64) {
          __builtin_prefetch(ahead + offset);
        }
      }
      if (k + PREFETCH_DISTANCE < commands.size()) {
        const KernelCommand& ahead = commands[k + PREFETCH_DISTANCE];
        ahead.metadata.prefetch();
        ahead.specialization.operation.prefetch();
        ahead.specialization.role.prefetch();
      }
      const KernelCommand& command = commands[k];
      if (command.tile >= tile_count) {
        return graph_error(command_tile_message(command.tile, tile_count));
      }
      active[command.tile] = true;
      auto output_address = memo.home(command.output, command.tile);
      if (!output_address) return std::unexpected(std::move(output_address.error()));
      SmallVector<std::uint32_t, 3> input_addresses;
      input_addresses.reserve(command.inputs.size());
      for (const TensorId input : command.inputs) {
        if (const std::uint32_t* address = direct.find(TensorTile{input, command.tile})) {
          input_addresses.push_back(*address);
          continue;
        }
        auto address = memo.input(input, command.tile, i);
        if (!address) return std::unexpected(std::move(address.error()));
        input_addresses.push_back(*address);
      }
      // Built in place: the record is large.
      command_store->emplace_back(compute.op, i, command.output, command.inputs, *output_address,
                                  std::move(input_addresses), command.arguments,
                                  command.specialization, command.metadata);
      programs[command.tile].steps.push_back(LoweredTileStep{LoweredTileStep::Compute{
          std::shared_ptr<const LoweredComputeCommand>(command_store, &command_store->back())}});
    }
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
      if (!active[tile]) {
        programs[tile].steps.push_back(
            LoweredTileStep{LoweredTileStep::IdleCompute{compute.op, i}});
      }
    }
    // Only the compute phase right after an exchange reads transfer-owned addresses directly.
    direct = {};
  }

  log::emit(log::Level::Info, log::COMPILER_TARGET, "lowered per-tile programs", [&] {
    return std::array{log::Field{"tiles", std::uint64_t{programs.size()}}};
  });
  return programs;
}

}  // namespace

}  // namespace mirel
