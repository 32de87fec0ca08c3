#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interval_map.hpp"
#include "mirel/lowering.hpp"
#include "mirel/small_vector.hpp"
#include "mirel/tensor_set.hpp"
#include "mirel/text.hpp"
#include "mirel/verify.hpp"
#include "transfer_endpoints.hpp"

namespace mirel {

namespace {

// How many commands or transfers ahead of the replay each stage of prefetching works.
constexpr std::size_t PREFETCH_DISTANCE = 8;

// Transfers that carry their own receive address: a phase's table of them is reserved up front so
// that filling it never rehashes.
std::size_t staged_transfer_count(std::span<const Transfer> transfers) {
  return static_cast<std::size_t>(std::ranges::count_if(
      transfers, [](const Transfer& transfer) { return transfer.staging_address.has_value(); }));
}

// "No read yet" for the last phase that read a range.
constexpr std::size_t NEVER_READ = LIVE_FOREVER;

// The data one range of a tile's SRAM holds.
struct Holding {
  TensorId tensor;
  // The phase that placed the data.
  std::size_t written = 0;
  // The last phase whose read found it, or NEVER_READ.
  std::size_t last_read = NEVER_READ;
};

std::string command_text(std::size_t position, const KernelCommand& command) {
  return text::concat("command ", position, " (",
                      std::string_view(command.specialization.operation), ":",
                      std::string_view(command.specialization.role), ")");
}

std::string transfer_text(std::size_t position, const Transfer& transfer) {
  return text::concat("transfer ", position, " (tile ", transfer.source_tile, " to ",
                      transfer.destination_tile, ")");
}

std::string outside_tile_message(std::size_t phase, const std::string& actor, std::uint16_t tile,
                                 std::uint16_t tile_count) {
  return text::concat("phase ", phase, ": ", actor, " uses tile ", tile, " outside the ",
                      tile_count, "-tile schedule");
}

// `holding` null: the offending bytes were never written.
std::string read_message(std::uint16_t tile, std::size_t phase, const std::string& actor,
                         TensorId tensor, std::uint64_t start, std::uint64_t end,
                         std::uint64_t bad_start, std::uint64_t bad_end, const Holding* holding) {
  std::string message =
      text::concat("tile ", tile, ", phase ", phase, ": ", actor, " reads tensor ", tensor.value,
                   " at 0x", text::hex(start), "..0x", text::hex(end), ", but 0x",
                   text::hex(bad_start), "..0x", text::hex(bad_end));
  if (holding == nullptr) {
    message.append(" was never written");
  } else {
    message.append(text::concat(" holds tensor ", holding->tensor.value, " written in phase ",
                                holding->written));
  }
  return message;
}

// A byte range of a tile's SRAM.
struct Span {
  std::uint32_t address = 0;
  std::uint64_t bytes = 0;
};

// The first home of a tensor on a tile that has no staging buffer of it, so that every compute
// command reads and writes it there.
struct KnownHome {
  std::size_t tensor = LIVE_FOREVER;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
};

// Where a compute command of `phase` reads `tensor` on a tile, worked out when an exchange
// delivered it there, while the allocations it takes were at hand.
struct Arrival {
  std::size_t tensor = LIVE_FOREVER;
  std::size_t phase = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
};

struct TileShadow;
void prefetch_shadow(const TileShadow& shadow);
bool knows_storage(const TileShadow& shadow, TensorId tensor);

struct TileShadow {
  // What the SRAM holds.
  verify::IntervalMap<Holding> memory;
  // Per phase, the change of the tile's live bytes from the phase before.
  std::vector<std::int64_t> live_changes;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
  // Homes of recently used tensors, by tensor number modulo the size: a tile's commands use a
  // few tensors over and over, and this spares most allocation-index lookups.
  std::array<KnownHome, 16> homes;
  // Recent deliveries, by tensor number modulo the size.
  std::array<Arrival, 8> arrivals;

  void change_live(std::size_t phase, std::int64_t bytes) {
    add_change(live_changes, phase, bytes);
  }

  // Data leaving the shadow: live from its write through its last read.
  void retire(std::uint64_t start, std::uint64_t end, const Holding& holding) {
    add_lifetime(live_changes, start, end, holding);
  }

  void write(std::uint64_t start, std::uint64_t end, TensorId tensor, std::size_t phase) {
    memory.assign(start, end, Holding{tensor, phase, NEVER_READ},
                  [&](std::uint64_t s, std::uint64_t e, const Holding& old) { retire(s, e, old); });
  }

  // The peak so far, counting the data still held as live through its last read.
  std::uint64_t peak_live_bytes() const {
    std::vector<std::int64_t> changes = live_changes;
    memory.for_each([&](std::uint64_t s, std::uint64_t e, const Holding& holding) {
      add_lifetime(changes, s, e, holding);
    });
    std::int64_t live = 0;
    std::int64_t peak = 0;
    for (const std::int64_t change : changes) {
      live += change;
      peak = std::max(peak, live);
    }
    return static_cast<std::uint64_t>(peak);
  }

 private:
  static void add_change(std::vector<std::int64_t>& changes, std::size_t phase,
                         std::int64_t bytes) {
    // Grown to the phase only: capacity grows geometrically; untouched capacity costs no memory.
    if (phase >= changes.size()) changes.resize(phase + 1, 0);
    changes[phase] += bytes;
  }

  static void add_lifetime(std::vector<std::int64_t>& changes, std::uint64_t start,
                           std::uint64_t end, const Holding& holding) {
    const auto bytes = static_cast<std::int64_t>(end - start);
    const std::size_t last = holding.last_read == NEVER_READ
                                 ? holding.written
                                 : std::max(holding.written, holding.last_read);
    add_change(changes, holding.written, bytes);
    add_change(changes, last + 1, -bytes);
  }
};

void prefetch_shadow(const TileShadow& shadow) {
  const char* bytes = reinterpret_cast<const char*>(&shadow);
  for (std::size_t offset = 0; offset < sizeof(TileShadow); offset += 64) {
    __builtin_prefetch(bytes + offset);
  }
}

bool knows_storage(const TileShadow& shadow, TensorId tensor) {
  return shadow.homes[tensor.value % shadow.homes.size()].tensor == tensor.value ||
         shadow.arrivals[tensor.value % shadow.arrivals.size()].tensor == tensor.value;
}

// Which tensors share storage on a tile through aliases, as the allocation index lists them.
class AliasRelations {
 public:
  // `has_aliases`: whether the schedule has any HomeAlias allocation.
  AliasRelations(const AllocationIndex& index, bool has_aliases)
      : index_(index), has_aliases_(has_aliases) {}

  // The tensor itself and every tensor it reaches through a chain of aliases on the tile.
  // Chains are short, so the list stays inline.
  SmallVector<TensorId, 8> viewed(TensorId view, std::uint16_t tile) const {
    SmallVector<TensorId, 8> seen;
    seen.push_back(view);
    for (std::size_t next = 0; next < seen.size(); ++next) {
      for (const Allocation& allocation : index_.at(seen[next], tile)) {
        const auto* alias = allocation.kind.home_alias_of();
        if (alias != nullptr && std::ranges::find(seen, alias->source) == seen.end()) {
          seen.push_back(alias->source);
        }
      }
    }
    return seen;
  }

  // Reading `wanted` finds its data in bytes holding `held`: one is a view of the other, or both
  // are views of the same storage (one view wrote the bytes another reads; both name the same
  // bytes of their common source).
  bool related(TensorId held, TensorId wanted, std::uint16_t tile) const {
    if (held == wanted) return true;
    if (!has_aliases_) return false;
    const SmallVector<TensorId, 8> wanted_views = viewed(wanted, tile);
    for (const TensorId tensor : viewed(held, tile)) {
      if (std::ranges::find(wanted_views, tensor) != wanted_views.end()) return true;
    }
    return false;
  }

 private:
  const AllocationIndex& index_;
  bool has_aliases_ = false;
};

// Groups of tensor pieces on one tile that share storage through aliases (union-find). A piece is
// numbered by the position of its location in the allocation index, so that neighbouring pieces
// have neighbouring nodes; the rare alias source with no allocation on the tile gets a number past
// those.
class AliasGroups {
 public:
  // `aliases`: the HomeAlias allocations of the schedule.
  AliasGroups(const AllocationIndex& index, std::span<const Allocation* const> aliases)
      : index_(index) {
    if (aliases.empty()) return;
    parent_.resize(index.allocations.size());
    std::iota(parent_.begin(), parent_.end(), std::size_t{0});
    for (const Allocation* allocation : aliases) {
      join(node(TensorTile{allocation->tensor, allocation->tile}),
           node(TensorTile{allocation->kind.home_alias_of()->source, allocation->tile}));
    }
  }

  // The group of the location: a group of its own when no alias involves it, none when the
  // schedule has no aliases or the location is unknown.
  std::optional<std::size_t> group(const TensorTile& location) const {
    if (parent_.empty()) return std::nullopt;
    const std::size_t position = index_.by_location.find(location);
    if (position != NO_POSITION) return root(position);
    const std::size_t* found = unplaced_.find(location);
    if (found == nullptr) return std::nullopt;
    return root(*found);
  }

  std::size_t node_count() const { return parent_.size(); }

 private:
  std::size_t node(const TensorTile& location) {
    const std::size_t position = index_.by_location.find(location);
    if (position != NO_POSITION) return position;
    auto [found, inserted] = unplaced_.try_emplace(location, parent_.size());
    if (inserted) parent_.push_back(*found);
    return *found;
  }

  std::size_t root(std::size_t n) const {
    while (parent_[n] != n) n = parent_[n];
    return n;
  }

  void join(std::size_t a, std::size_t b) {
    a = root(a);
    b = root(b);
    // The lower node stays the root, so the grouping does not depend on hash order.
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }

  const AllocationIndex& index_;
  TensorTileTable<std::size_t> unplaced_;
  std::vector<std::size_t> parent_;
};

// A delivery into a staging allocation: its exchange phase, address and length.
struct Delivery {
  std::size_t phase = 0;
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
};

// An allocation as the replay tells allocations apart from one range to the next.
struct StorageKey {
  std::size_t tensor = 0;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::size_t live_from = 0;

  auto operator<=>(const StorageKey&) const = default;
};

StorageKey storage_key(const Allocation& allocation) {
  return StorageKey{allocation.tensor.value, allocation.tile, allocation.address, allocation.size,
                    allocation.live_from};
}

// Bytes a transfer delivered to its own staging address, for the compute phase right after.
struct DirectCopy {
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
};

}  // namespace

// What the replay keeps from one range of phases to the next.
struct MemoryVerifier::State {
  explicit State(std::uint16_t tile_count) : tiles(tile_count) {}

  std::vector<TileShadow> tiles;
  // What the last exchange phase delivered to transfer-owned staging addresses.
  TensorTileTable<DirectCopy> direct;
  // The latest delivery to each location that filled less than its staging allocation.
  TensorTileTable<Delivery> short_deliveries;
  // By tensor number: whether a command of a replayed range computes the tensor.
  std::vector<bool> computed;
  // The allocations an earlier range saw that live on past it, sorted: storage that starts before
  // a range and is not among them is new to the replay.
  std::vector<StorageKey> carried;
  // The first phase the next range must start at.
  std::size_t next_phase = 0;
};

namespace {

class MemoryReplay {
 public:
  MemoryReplay(const Schedule& schedule, const AllocationIndex& index, MemoryVerifier::State& state,
               PhaseRange range)
      : schedule_(schedule),
        index_(index),
        range_(range),
        alias_allocations_(alias_allocations(schedule.allocations, largest_tensor_)),
        aliases_(index, !alias_allocations_.empty()),
        tiles_(state.tiles),
        direct_(state.direct),
        short_deliveries_(state.short_deliveries),
        computed_(state.computed),
        carried_(state.carried) {}

  // Replays the range's phases.
  Result<void> run();

 private:
  // The command reads its output tensor from the very storage it writes it to: it transforms
  // data that is already there rather than producing it.
  // `direct` holds the addresses that transfers of the exchange phase just before gave their
  // data, by destination (the last such transfer wins, as in per-tile lowering).
  bool updates_in_place(std::size_t phase, const KernelCommand& command,
                        const TensorTileTable<std::uint32_t>& direct) const;
  // Marks the tensors that commands of the range compute.
  void mark_computed();
  bool computed(TensorId tensor) const {
    return tensor.value < computed_.size() && computed_[tensor.value];
  }
  // Buckets, by phase of the range, the storage of every input piece that starts in it; the last
  // bucket holds the input storage that starts before the range and is new to the replay.
  std::vector<std::vector<const Allocation*>> input_placements() const;
  // Places input storage that starts before the range as if it had been placed at its live_from:
  // over the bytes that nothing wrote since. Data written before and read since is a conflict
  // that a replay from phase 0 would have found at that read.
  Result<void> place_late_input(const Allocation& allocation);
  // Remembers the allocations that live on past the range.
  void carry_live_storage();
  // Keeps only the short deliveries into staging that the range's allocations still hold.
  void forget_retired_deliveries();
  Result<void> exchange(std::size_t phase, std::span<const Transfer> transfers);
  Result<void> compute(std::size_t phase, const Phase::Compute& compute);
  // Where a command of `phase` on the tile reads `tensor` (absent a transfer-owned address) and
  // where it writes it, as the allocation index resolves them.
  Result<Span> input_storage(TileShadow& shadow, TensorId tensor, std::uint16_t tile,
                             std::size_t phase) const;
  Result<Span> output_storage(TileShadow& shadow, TensorId tensor, std::uint16_t tile) const;
  // The bytes a read of a staging allocation covers: what its exchange delivered there, which
  // may stop short of the allocation's (rounded-up) size. Other storage is read whole.
  std::uint32_t staged_bytes(const Allocation& allocation) const;
  // Checks that [start, start + bytes) on the tile holds `tensor` and marks it read.
  Result<void> read(std::uint16_t tile, std::size_t phase, TensorId tensor, std::uint32_t start,
                    std::uint64_t bytes, const auto& actor);

  // The HomeAlias allocations, and the largest tensor number of any allocation, in one pass.
  static std::vector<const Allocation*> alias_allocations(std::span<const Allocation> allocations,
                                                          std::size_t& largest);

  const Schedule& schedule_;
  const AllocationIndex& index_;
  PhaseRange range_;
  std::size_t largest_tensor_ = 0;
  std::vector<const Allocation*> alias_allocations_;
  AliasRelations aliases_;
  std::vector<TileShadow>& tiles_;
  TensorTileTable<DirectCopy>& direct_;
  TensorTileTable<Delivery>& short_deliveries_;
  std::vector<bool>& computed_;
  std::vector<StorageKey>& carried_;
};

std::vector<const Allocation*> MemoryReplay::alias_allocations(
    std::span<const Allocation> allocations, std::size_t& largest) {
  std::vector<const Allocation*> aliases;
  for (const Allocation& allocation : allocations) {
    largest = std::max(largest, allocation.tensor.value);
    if (allocation.kind.is_home_alias()) aliases.push_back(&allocation);
  }
  return aliases;
}

bool MemoryReplay::updates_in_place(std::size_t phase, const KernelCommand& command,
                                    const TensorTileTable<std::uint32_t>& direct) const {
  const auto home = index_.home_allocation(command.output, command.tile);
  if (!home) return false;
  std::uint32_t read_at = 0;
  if (const std::uint32_t* delivered = direct.find(TensorTile{command.output, command.tile})) {
    read_at = *delivered;
  } else {
    const auto storage = index_.compute_input_allocation(command.output, command.tile, phase);
    if (!storage) return false;
    read_at = (*storage)->address;
  }
  return read_at == (*home)->address;
}

void MemoryReplay::mark_computed() {
  // Tensors that some command computes, on whatever tile. Only tensors with storage matter: a
  // command whose output has none fails in the replay.
  if (computed_.size() <= largest_tensor_) computed_.resize(largest_tensor_ + 1, false);
  TensorTileTable<std::uint32_t> direct;
  for (std::size_t p = range_.begin; p < range_.end; ++p) {
    const auto* compute = schedule_.phases[p].compute();
    if (compute == nullptr) continue;
    const std::span<const KernelCommand> commands = compute->commands;
    // Built on the phase's first command that reads its own output.
    bool direct_built = false;
    for (std::size_t k = 0; k < commands.size(); ++k) {
      // Only the first line of each record is read; fetch ahead of the stride.
      if (k + 4 * PREFETCH_DISTANCE < commands.size()) {
        __builtin_prefetch(&commands[k + 4 * PREFETCH_DISTANCE]);
      }
      const KernelCommand& command = commands[k];
      if (command.output.value > largest_tensor_) continue;
      if (std::ranges::find(command.inputs, command.output) != command.inputs.end()) {
        if (!direct_built) {
          direct_built = true;
          direct = {};
          const auto* exchange = p > 0 ? schedule_.phases[p - 1].exchange() : nullptr;
          if (exchange != nullptr) direct.reserve(staged_transfer_count(exchange->transfers));
          for (std::size_t t = 0; exchange != nullptr && t < exchange->transfers.size(); ++t) {
            const Transfer& transfer = exchange->transfers[t];
            if (transfer.staging_address) {
              *direct.try_emplace(TensorTile{transfer.tensor, transfer.destination_tile}).first =
                  *transfer.staging_address;
            }
          }
        }
        if (updates_in_place(p, command, direct)) continue;
      }
      computed_[command.output.value] = true;
    }
  }
}

std::vector<std::vector<const Allocation*>> MemoryReplay::input_placements() const {
  // The storage of tensors no command computes, and where it is. Locations are numbered by their
  // first position in the allocation index.
  std::vector<const Allocation*> uncomputed;
  std::vector<bool> uncomputed_location(schedule_.allocations.size(), false);
  std::vector<TensorId> uncomputed_tensors;
  for (const Allocation& allocation : schedule_.allocations) {
    if (!allocation.kind.has_home_address() || computed(allocation.tensor)) continue;
    uncomputed_location[index_.by_location.find(TensorTile{allocation.tensor, allocation.tile})] =
        true;
    uncomputed.push_back(&allocation);
    uncomputed_tensors.push_back(allocation.tensor);
  }
  // Most transfers carry computed tensors; the set spares them the location lookup.
  const TensorSet uncomputed_set(uncomputed_tensors);
  uncomputed_tensors = {};
  // Where transfers land in those locations, by location.
  struct Landed {
    std::size_t location;
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<Landed> landings;
  for (std::size_t p = range_.begin; p < range_.end && !uncomputed.empty(); ++p) {
    const auto* exchange = schedule_.phases[p].exchange();
    if (exchange == nullptr) continue;
    for (const Transfer& transfer : exchange->transfers) {
      if (!uncomputed_set.contains(transfer.tensor)) continue;
      const std::size_t location =
          index_.by_location.find(TensorTile{transfer.tensor, transfer.destination_tile});
      if (location == NO_POSITION || !uncomputed_location[location]) continue;
      const auto landing = verify::transfer_landing(
          index_, p, transfer.tensor, transfer.destination_tile, transfer.staging_address);
      if (!landing) continue;
      landings.push_back(
          Landed{location, landing->address, std::uint64_t{landing->address} + transfer.bytes});
    }
  }
  std::ranges::stable_sort(landings, {}, &Landed::location);
  // The alias lies inside home storage of its source on its tile that is live when it starts.
  const auto inside_live_source = [&](const Allocation& view, TensorId source) {
    const std::uint64_t end = std::uint64_t{view.address} + view.size;
    return std::ranges::any_of(index_.at(source, view.tile), [&](const Allocation& candidate) {
      return candidate.kind.has_home_address() && candidate.address <= view.address &&
             end <= std::uint64_t{candidate.address} + candidate.size &&
             candidate.live_from <= view.live_from && view.live_from < candidate.live_until;
    });
  };
  // Storage is written when a command computes its tensor or a transfer lands in it.
  const auto written = [&](const Allocation& allocation) {
    if (computed(allocation.tensor)) return true;
    const std::size_t location =
        index_.by_location.find(TensorTile{allocation.tensor, allocation.tile});
    const auto ranges = std::ranges::equal_range(landings, location, {}, &Landed::location);
    const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
    return std::ranges::any_of(ranges, [&](const Landed& range) {
      return range.start < end && allocation.address < range.end;
    });
  };
  // Pieces that share storage through aliases are written when any of them is.
  const AliasGroups groups(index_, alias_allocations_);
  std::vector<bool> group_written(groups.node_count(), false);
  for (const Allocation* alias : alias_allocations_) {
    for (const TensorId tensor : {alias->tensor, alias->kind.home_alias_of()->source}) {
      const std::size_t group = *groups.group(TensorTile{tensor, alias->tile});
      for (const Allocation& allocation : index_.at(tensor, alias->tile)) {
        if (group_written[group]) break;
        if (allocation.kind.has_home_address() && written(allocation)) group_written[group] = true;
      }
    }
  }

  std::vector<std::vector<const Allocation*>> placements(range_.end - range_.begin + 1);
  for (const Allocation* allocation : uncomputed) {
    if (allocation->is_empty() || allocation->tile >= schedule_.tile_count ||
        allocation->live_from >= range_.end || written(*allocation) ||
        (allocation->live_from < range_.begin &&
         (allocation->live_until < range_.begin ||
          std::ranges::binary_search(carried_, storage_key(*allocation))))) {
      continue;
    }
    const auto group = groups.group(TensorTile{allocation->tensor, allocation->tile});
    if (group && group_written[*group]) continue;
    // A view inside storage its source already holds brings no data of its own: its bytes keep
    // the source's data, which a read of the view accepts. Seeding it would let overlapping
    // views of one source (several pieces cut from one shard) overwrite each other.
    if (const auto* alias = allocation->kind.home_alias_of();
        alias != nullptr && inside_live_source(*allocation, alias->source)) {
      continue;
    }
    const bool late = allocation->live_from < range_.begin;
    placements[late ? placements.size() - 1 : allocation->live_from - range_.begin].push_back(
        allocation);
  }
  return placements;
}

Result<void> MemoryReplay::place_late_input(const Allocation& allocation) {
  TileShadow& shadow = tiles_[allocation.tile];
  const std::size_t from = allocation.live_from;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> free;
  std::optional<std::pair<Holding, std::uint64_t>> conflict;
  shadow.memory.visit(allocation.address, std::uint64_t{allocation.address} + allocation.size,
                      [&](std::uint64_t s, std::uint64_t e, Holding* holding) {
                        if (holding != nullptr && holding->written >= from) return true;
                        if (holding != nullptr && holding->last_read != NEVER_READ &&
                            holding->last_read >= from && !conflict) {
                          conflict = {*holding, s};
                        }
                        free.emplace_back(s, e);
                        return true;
                      });
  if (conflict) {
    return memory_error(
        text::concat("tile ", allocation.tile, ", phase ", conflict->first.last_read, ": tensor ",
                     conflict->first.tensor.value, " at ", text::hex(conflict->second),
                     " is read after input tensor ", allocation.tensor.value,
                     " took its storage from phase ", from));
  }
  for (const auto& [start, end] : free) shadow.write(start, end, allocation.tensor, from);
  return {};
}

void MemoryReplay::carry_live_storage() {
  carried_.clear();
  for (const Allocation& allocation : schedule_.allocations) {
    if (allocation.live_until >= range_.end) carried_.push_back(storage_key(allocation));
  }
  std::ranges::sort(carried_);
}

void MemoryReplay::forget_retired_deliveries() {
  if (short_deliveries_.empty()) return;
  TensorTileTable<Delivery> kept;
  for (const Allocation& allocation : schedule_.allocations) {
    const auto* staging = allocation.kind.staging();
    // A staging buffer is read up to and including its live_until phase.
    if (staging == nullptr || allocation.live_until < range_.begin) continue;
    const TensorTile location{allocation.tensor, allocation.tile};
    const Delivery* delivery = short_deliveries_.find(location);
    if (delivery != nullptr && delivery->phase == staging->phase &&
        delivery->address == allocation.address) {
      *kept.try_emplace(location).first = *delivery;
    }
  }
  short_deliveries_ = std::move(kept);
}

Result<Span> MemoryReplay::input_storage(TileShadow& shadow, TensorId tensor, std::uint16_t tile,
                                         std::size_t phase) const {
  KnownHome& known = shadow.homes[tensor.value % shadow.homes.size()];
  if (known.tensor == tensor.value) return Span{known.address, known.size};
  const Arrival& arrival = shadow.arrivals[tensor.value % shadow.arrivals.size()];
  if (arrival.tensor == tensor.value && arrival.phase == phase) {
    return Span{arrival.address, arrival.size};
  }
  const Allocation* home = nullptr;
  bool staged = false;
  for (const Allocation& allocation : index_.at(tensor, tile)) {
    if (allocation.kind.is_exchange_staging()) {
      staged = true;
      if (allocation.live_from < phase && phase <= allocation.live_until) {
        return Span{allocation.address, staged_bytes(allocation)};
      }
    } else if (home == nullptr) {
      home = &allocation;
    }
  }
  if (home == nullptr) {
    // The index words the error.
    return std::unexpected(index_.compute_input_allocation(tensor, tile, phase).error());
  }
  if (!staged) known = KnownHome{tensor.value, home->address, home->size};
  return Span{home->address, home->size};
}

std::uint32_t MemoryReplay::staged_bytes(const Allocation& allocation) const {
  const auto* staging = allocation.kind.staging();
  if (staging == nullptr || short_deliveries_.empty()) return allocation.size;
  const Delivery* delivery = short_deliveries_.find(TensorTile{allocation.tensor, allocation.tile});
  if (delivery == nullptr || delivery->phase != staging->phase ||
      delivery->address != allocation.address) {
    return allocation.size;
  }
  return std::min(allocation.size, delivery->bytes);
}

Result<Span> MemoryReplay::output_storage(TileShadow& shadow, TensorId tensor,
                                          std::uint16_t tile) const {
  KnownHome& known = shadow.homes[tensor.value % shadow.homes.size()];
  if (known.tensor == tensor.value) return Span{known.address, known.size};
  const Allocation* home = nullptr;
  bool staged = false;
  for (const Allocation& allocation : index_.at(tensor, tile)) {
    if (allocation.kind.is_exchange_staging()) {
      staged = true;
    } else if (home == nullptr) {
      home = &allocation;
    }
  }
  if (home == nullptr) return std::unexpected(index_.home_allocation(tensor, tile).error());
  if (!staged) known = KnownHome{tensor.value, home->address, home->size};
  return Span{home->address, home->size};
}

Result<void> MemoryReplay::read(std::uint16_t tile, std::size_t phase, TensorId tensor,
                                std::uint32_t start, std::uint64_t bytes, const auto& actor) {
  TileShadow& shadow = tiles_[tile];
  shadow.bytes_read += bytes;
  const std::uint64_t end = std::uint64_t{start} + bytes;
  // The first offending run: consecutive pieces with the same wrong content.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> bad;
  std::optional<Holding> bad_holding;
  shadow.memory.visit(start, end, [&](std::uint64_t s, std::uint64_t e, Holding* holding) {
    const bool found = holding != nullptr && aliases_.related(holding->tensor, tensor, tile);
    if (bad) {
      const bool same = holding == nullptr
                            ? !bad_holding
                            : bad_holding && bad_holding->tensor == holding->tensor &&
                                  bad_holding->written == holding->written;
      if (found || !same || s != bad->second) return false;
      bad->second = e;
      return true;
    }
    if (found) {
      holding->last_read = phase;
      return true;
    }
    bad = {s, e};
    if (holding != nullptr) bad_holding = *holding;
    return true;
  });
  if (!bad) return {};
  return memory_error(read_message(tile, phase, actor(), tensor, start, end, bad->first,
                                   bad->second, bad_holding ? &*bad_holding : nullptr));
}

Result<void> MemoryReplay::exchange(std::size_t phase, std::span<const Transfer> transfers) {
  const std::uint16_t tile_count = schedule_.tile_count;
  TensorTileTable<std::uint32_t> direct;
  direct.reserve(staged_transfer_count(transfers));
  for (std::size_t k = 0; k < transfers.size(); ++k) {
    const Transfer& transfer = transfers[k];
    for (const std::uint16_t tile : {transfer.source_tile, transfer.destination_tile}) {
      if (tile >= tile_count) {
        return graph_error(
            outside_tile_message(phase, transfer_text(k, transfer), tile, tile_count));
      }
    }
    if (transfer.staging_address) {
      direct.try_emplace(TensorTile{transfer.tensor, transfer.destination_tile},
                         *transfer.staging_address);
    }
  }

  // Every transfer's source, resolved before anything lands.
  std::vector<std::uint32_t> source_addresses;
  source_addresses.reserve(transfers.size());
  for (std::size_t k = 0; k < transfers.size(); ++k) {
    if (k + 2 * PREFETCH_DISTANCE < transfers.size()) {
      const Transfer& ahead = transfers[k + 2 * PREFETCH_DISTANCE];
      index_.prefetch(ahead.tensor, ahead.source_tile);
    }
    if (k + PREFETCH_DISTANCE < transfers.size()) {
      const Transfer& ahead = transfers[k + PREFETCH_DISTANCE];
      index_.prefetch_candidates(ahead.tensor, ahead.source_tile);
    }
    const Transfer& transfer = transfers[k];
    const auto address = verify::transfer_source_address(index_, phase, transfer.tensor,
                                                         transfer.source_tile, direct);
    if (!address) {
      return memory_error(verify::missing_source_message(transfer.tensor, transfer.source_tile));
    }
    source_addresses.push_back(*address);
  }

  direct_ = {};
  direct_.reserve(staged_transfer_count(transfers));
  for (std::size_t k = 0; k < transfers.size(); ++k) {
    if (k + 2 * PREFETCH_DISTANCE < transfers.size()) {
      const Transfer& ahead = transfers[k + 2 * PREFETCH_DISTANCE];
      index_.prefetch(ahead.tensor, ahead.destination_tile);
      prefetch_shadow(tiles_[ahead.destination_tile]);
    }
    if (k + PREFETCH_DISTANCE < transfers.size()) {
      const Transfer& ahead = transfers[k + PREFETCH_DISTANCE];
      index_.prefetch_candidates(ahead.tensor, ahead.destination_tile);
      tiles_[ahead.destination_tile].memory.prefetch();
    }
    const Transfer& transfer = transfers[k];
    const TensorTile location{transfer.tensor, transfer.destination_tile};
    const auto landing = verify::transfer_landing(
        index_, phase, transfer.tensor, transfer.destination_tile, transfer.staging_address);
    if (!landing) {
      return memory_error(
          verify::missing_staging_message(transfer.tensor, transfer.destination_tile));
    }
    const std::uint32_t address = landing->address;
    if (landing->staging != nullptr && landing->staging->size > transfer.bytes) {
      *short_deliveries_.try_emplace(location).first =
          Delivery{phase, landing->address, transfer.bytes};
    }
    TileShadow& shadow = tiles_[transfer.destination_tile];
    if (!transfer.staging_address && phase + 1 < schedule_.phases.size()) {
      // The phase after reads the delivery where the index resolves it; the allocations that
      // resolution visits were just loaded.
      const auto read_from =
          index_.compute_input_allocation(transfer.tensor, transfer.destination_tile, phase + 1);
      if (read_from) {
        shadow.arrivals[transfer.tensor.value % shadow.arrivals.size()] = Arrival{
            transfer.tensor.value, phase + 1, (*read_from)->address, staged_bytes(**read_from)};
      }
    }
    shadow.write(address, std::uint64_t{address} + transfer.bytes, transfer.tensor, phase);
    shadow.bytes_written += transfer.bytes;
    if (transfer.staging_address) {
      *direct_.try_emplace(location).first = DirectCopy{address, transfer.bytes};
    }
  }

  for (std::size_t k = 0; k < transfers.size(); ++k) {
    if (k + 2 * PREFETCH_DISTANCE < transfers.size()) {
      prefetch_shadow(tiles_[transfers[k + 2 * PREFETCH_DISTANCE].source_tile]);
    }
    if (k + PREFETCH_DISTANCE < transfers.size()) {
      tiles_[transfers[k + PREFETCH_DISTANCE].source_tile].memory.prefetch();
    }
    const Transfer& transfer = transfers[k];
    auto found = read(transfer.source_tile, phase, transfer.tensor, source_addresses[k],
                      transfer.bytes, [&] { return transfer_text(k, transfer); });
    if (!found) return found;
  }
  return {};
}

Result<void> MemoryReplay::compute(std::size_t phase, const Phase::Compute& compute) {
  const std::uint16_t tile_count = schedule_.tile_count;
  // Only the compute phase right after an exchange reads transfer-owned addresses directly.
  const bool direct = phase > 0 && schedule_.phases[phase - 1].is_exchange();
  const std::span<const KernelCommand> commands = compute.commands;
  for (std::size_t k = 0; k < commands.size(); ++k) {
    // The replay waits on memory, not on arithmetic: consecutive commands run on different
    // tiles, each with its own operand list, shadow and allocations. Loading those a few
    // commands ahead, in stages, overlaps the waits.
    if (k + 4 * PREFETCH_DISTANCE < commands.size()) {
      __builtin_prefetch(&commands[k + 4 * PREFETCH_DISTANCE]);
    }
    if (k + 3 * PREFETCH_DISTANCE < commands.size()) {
      const KernelCommand& ahead = commands[k + 3 * PREFETCH_DISTANCE];
      if (ahead.tile < tiles_.size()) prefetch_shadow(tiles_[ahead.tile]);
    }
    if (k + 2 * PREFETCH_DISTANCE < commands.size()) {
      const KernelCommand& ahead = commands[k + 2 * PREFETCH_DISTANCE];
      if (ahead.tile < tiles_.size()) {
        tiles_[ahead.tile].memory.prefetch();
        for (const TensorId input : ahead.inputs) {
          if (!knows_storage(tiles_[ahead.tile], input)) index_.prefetch(input, ahead.tile);
        }
      }
    }
    if (k + PREFETCH_DISTANCE < commands.size()) {
      const KernelCommand& ahead = commands[k + PREFETCH_DISTANCE];
      if (ahead.tile < tiles_.size()) {
        for (const TensorId input : ahead.inputs) {
          if (!knows_storage(tiles_[ahead.tile], input)) {
            index_.prefetch_candidates(input, ahead.tile);
          }
        }
      }
    }
    const KernelCommand& command = commands[k];
    const auto actor = [&] { return command_text(k, command); };
    if (command.tile >= tile_count) {
      return graph_error(outside_tile_message(phase, actor(), command.tile, tile_count));
    }
    TileShadow& shadow = tiles_[command.tile];
    const auto output = output_storage(shadow, command.output, command.tile);
    if (!output) return std::unexpected(output.error());

    for (std::size_t i = 0; i < command.inputs.size(); ++i) {
      const TensorId input = command.inputs[i];
      // An operand named twice is read once.
      bool repeated = false;
      for (std::size_t j = 0; j < i && !repeated; ++j) repeated = command.inputs[j] == input;
      if (repeated) continue;

      Span span;
      if (const DirectCopy* copy =
              direct ? direct_.find(TensorTile{input, command.tile}) : nullptr) {
        span = Span{copy->address, copy->bytes};
      } else {
        auto found = input_storage(shadow, input, command.tile, phase);
        if (!found) return std::unexpected(found.error());
        span = *found;
      }
      auto found = read(command.tile, phase, input, span.address, span.bytes, actor);
      if (!found) return found;
    }

    shadow.write(output->address, std::uint64_t{output->address} + output->bytes, command.output,
                 phase);
    shadow.bytes_written += output->bytes;
  }
  return {};
}

Result<void> MemoryReplay::run() {
  // Tensor numbers are never reused, but a later range may bring staging for a tensor whose home
  // a tile remembers: the remembered storage is looked up afresh.
  for (TileShadow& shadow : tiles_) {
    shadow.homes.fill(KnownHome{});
    shadow.arrivals.fill(Arrival{});
  }
  forget_retired_deliveries();
  mark_computed();
  const std::vector<std::vector<const Allocation*>> inputs = input_placements();
  for (const Allocation* allocation : inputs.back()) {
    if (auto placed = place_late_input(*allocation); !placed) return placed;
  }
  for (std::size_t phase = range_.begin; phase < range_.end; ++phase) {
    // Inputs are in place before anything of their first phase runs.
    for (const Allocation* allocation : inputs[phase - range_.begin]) {
      tiles_[allocation->tile].write(allocation->address,
                                     std::uint64_t{allocation->address} + allocation->size,
                                     allocation->tensor, phase);
    }
    const Phase& current = schedule_.phases[phase];
    auto replayed = current.is_exchange() ? exchange(phase, current.exchange()->transfers)
                                          : compute(phase, *current.compute());
    if (!replayed) return replayed;
  }
  carry_live_storage();
  return {};
}

std::string range_order_message(PhaseRange range, std::size_t expected) {
  return text::concat("memory verification of phases ", range.begin, "..", range.end,
                      " must continue at phase ", expected);
}

std::string verifier_tiles_message(std::uint16_t schedule_tiles, std::size_t verifier_tiles) {
  return text::concat("memory verification of a schedule of ", schedule_tiles,
                      " tiles continues one of ", verifier_tiles, " tiles");
}

}  // namespace

MemoryVerifier::MemoryVerifier(std::uint16_t tile_count)
    : state_(std::make_unique<State>(tile_count)) {}
MemoryVerifier::MemoryVerifier(MemoryVerifier&&) noexcept = default;
MemoryVerifier& MemoryVerifier::operator=(MemoryVerifier&&) noexcept = default;
MemoryVerifier::~MemoryVerifier() = default;

Result<void> MemoryVerifier::verify(const Schedule& schedule, const AllocationIndex& index,
                                    PhaseRange range) {
  if (auto same = index.require_index_of(schedule); !same) return same;
  if (schedule.tile_count != state_->tiles.size()) {
    return graph_error(verifier_tiles_message(schedule.tile_count, state_->tiles.size()));
  }
  if (auto valid = require_phase_range(schedule, range); !valid) return valid;
  if (range.begin != state_->next_phase) {
    return graph_error(range_order_message(range, state_->next_phase));
  }
  if (auto replayed = MemoryReplay(schedule, index, *state_, range).run(); !replayed) {
    return replayed;
  }
  state_->next_phase = range.end;
  return {};
}

MemoryReport MemoryVerifier::report() const {
  MemoryReport report;
  report.tiles.reserve(state_->tiles.size());
  for (std::size_t tile = 0; tile < state_->tiles.size(); ++tile) {
    const TileShadow& shadow = state_->tiles[tile];
    report.tiles.push_back(TileMemoryUse{static_cast<std::uint16_t>(tile), shadow.bytes_read,
                                         shadow.bytes_written, shadow.peak_live_bytes()});
  }
  return report;
}

Result<MemoryReport> verify_memory(const Schedule& schedule) {
  const AllocationIndex index(schedule.allocations);
  return verify_memory_with_index(schedule, index);
}

Result<MemoryReport> verify_memory_with_index(const Schedule& schedule,
                                              const AllocationIndex& index) {
  MemoryVerifier verifier(schedule.tile_count);
  if (auto verified = verifier.verify(schedule, index, PhaseRange{0, schedule.phases.size()});
      !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return verifier.report();
}

}  // namespace mirel
