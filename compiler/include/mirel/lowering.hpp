#pragma once

// Lowering of a finished schedule: allocation validation, the allocation index that resolves
// tensor addresses, exchange lowering into timed per-tile exchange programs, and per-tile step
// programs with every kernel operand address resolved.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/exchange/plan.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/ids.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tensor_tile_table.hpp"

namespace mirel {

// ---------------------------------------------------------------------------------------------
// Allocation validation and allocation index

// Checks the storage rules of a finished schedule: every allocation on a tile of the schedule,
// no address overflow, every range ending at or below MIREL21_DATA_LIMIT, no live_from after its
// live_until, every alias backed by its source's storage (an alias covered by a Home of another
// tensor, directly or through a chain of aliases; never by itself or a cycle of aliases; an alias
// with an empty span only needs to lie inside that storage's addresses), and no two
// simultaneously live Home or ExchangeStaging ranges overlapping on a tile. Reports the first
// violation as a Memory error.
Result<void> validate_allocations(const Schedule& schedule);

// "No position": the end of a chain of allocation positions.
inline constexpr std::size_t NO_POSITION = std::numeric_limits<std::size_t>::max();

// A map from location to the lowest allocation position there, laid out tensor by tensor: the
// locations of one tensor sit next to each other, sorted by tile, and tensors follow each other in
// number order. Planners number the tensors they create together consecutively and phases work on
// such tensors, so the lookups of one phase touch neighbouring memory instead of one random slot
// each in a table of every location. The highest tensor numbers, as many as twice the allocations
// (and 1024 more), index the runs directly; numbers below them (the old tensors a long schedule
// keeps) go through a hash table from tensor to run.
class LocationMap {
 public:
  LocationMap() = default;
  // Maps every location of `allocations` to its lowest position and sets `next` (one entry per
  // allocation) to the next higher position of the same location, or NO_POSITION.
  LocationMap(std::span<const Allocation> allocations, std::span<std::size_t> next);

  // Number of locations.
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The lowest position of an allocation at the location, or NO_POSITION.
  std::size_t find(const TensorTile& location) const {
    const std::size_t run = run_of(location.tensor);
    if (run == NO_POSITION) return NO_POSITION;
    const std::uint64_t* first = entries_.data() + run_begin_[run];
    const std::uint64_t* last = entries_.data() + run_begin_[run + 1];
    const std::uint64_t key = static_cast<std::uint64_t>(location.tile) << POSITION_BITS;
    // Runs are mostly a few entries long; long runs (a tensor on many tiles) are searched.
    if (last - first > 8) first = std::lower_bound(first, last, key);
    for (; first != last; ++first) {
      if ((*first >> POSITION_BITS) == location.tile) return *first & POSITION_MASK;
      if (*first > key) break;
    }
    return NO_POSITION;
  }

  // Starts loading what `find` reads first for the location.
  void prefetch(const TensorTile& location) const {
    if (location.tensor.value >= first_tensor_) {
      if (const std::size_t run = dense_run(location.tensor); run != NO_POSITION) {
        __builtin_prefetch(&run_begin_[run]);
      }
    } else {
      sparse_runs_.prefetch(TensorTile{location.tensor, 0});
    }
  }

  bool operator==(const LocationMap&) const = delete;

 private:
  // An entry holds the tile above the position bits; sorting entries sorts by tile. Positions
  // stay far below 2^48: that many allocations would not fit in memory.
  static constexpr unsigned POSITION_BITS = 48;
  static constexpr std::uint64_t POSITION_MASK = (std::uint64_t{1} << POSITION_BITS) - 1;

  // The run of a tensor numbered from first_tensor_ on, or NO_POSITION.
  std::size_t dense_run(TensorId tensor) const {
    if (tensor.value < first_tensor_) return NO_POSITION;
    const std::size_t run = tensor.value - first_tensor_;
    return run < dense_runs_ ? run : NO_POSITION;
  }

  std::size_t run_of(TensorId tensor) const {
    if (tensor.value >= first_tensor_) return dense_run(tensor);
    const std::size_t* run = sparse_runs_.find(TensorTile{tensor, 0});
    return run == nullptr ? NO_POSITION : *run;
  }

  // Tensors numbered from first_tensor_ on index runs 0 .. dense_runs_ - 1 directly: the top of
  // the numbers, where a long schedule's recent tensors crowd, as densely as the allocations
  // allow.
  std::size_t first_tensor_ = 0;
  std::size_t dense_runs_ = 0;
  // Tensors numbered below first_tensor_: the run of each (keyed on tile 0), after the dense ones.
  TensorTileTable<std::size_t> sparse_runs_;
  // Run r holds entries [run_begin_[r], run_begin_[r + 1]).
  std::vector<std::size_t> run_begin_;
  // Per location: tile << POSITION_BITS | lowest position, by run and then by tile.
  std::vector<std::uint64_t> entries_;
};

// The allocations of one (tensor, tile), in ascending position (creation) order. A copy restarts
// the search from the same point.
struct AllocationCandidates {
  std::span<const Allocation> allocations;
  std::span<const std::size_t> next;
  std::size_t current = NO_POSITION;

  // The next allocation, or null when the candidates are exhausted.
  const Allocation* advance() {
    if (current == NO_POSITION) return nullptr;
    const Allocation* allocation = &allocations[current];
    current = next[current];
    return allocation;
  }

  // Self-contained: an iterator stays valid after the candidates object that made it is gone.
  class iterator {
   public:
    using value_type = Allocation;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    iterator(std::span<const Allocation> allocations, std::span<const std::size_t> next,
             std::size_t position)
        : allocations_(allocations), next_(next), position_(position) {}

    const Allocation& operator*() const { return allocations_[position_]; }
    const Allocation* operator->() const { return &allocations_[position_]; }
    // The allocation's position in the indexed list.
    std::size_t position() const { return position_; }
    iterator& operator++() {
      position_ = next_[position_];
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return position_ == other.position_; }

   private:
    std::span<const Allocation> allocations_;
    std::span<const std::size_t> next_;
    std::size_t position_ = NO_POSITION;
  };

  iterator begin() const { return iterator(allocations, next, current); }
  iterator end() const { return iterator(allocations, next, NO_POSITION); }
};

// The allocations of a schedule by (tensor, tile). Borrows the allocation list, which must
// outlive the index.
struct AllocationIndex {
  std::span<const Allocation> allocations;
  // The lowest position of an allocation of each (tensor, tile).
  LocationMap by_location;
  // Per position, the next higher position with the same (tensor, tile), or NO_POSITION.
  std::vector<std::size_t> next;

  explicit AllocationIndex(std::span<const Allocation> allocations);
  // An index must not borrow a temporary list.
  explicit AllocationIndex(std::vector<Allocation>&&) = delete;

  // The allocations of `tensor` on `tile` in creation order; empty when there are none.
  AllocationCandidates at(TensorId tensor, std::uint16_t tile) const;
  // For a caller that knows its lookups ahead: `prefetch` starts loading the table entry that
  // `at` looks up; some time later, `prefetch_candidates` starts loading the first candidate it
  // yields.
  void prefetch(TensorId tensor, std::uint16_t tile) const {
    by_location.prefetch(TensorTile{tensor, tile});
  }
  void prefetch_candidates(TensorId tensor, std::uint16_t tile) const {
    if (const std::size_t first = by_location.find(TensorTile{tensor, tile});
        first != NO_POSITION) {
      __builtin_prefetch(&allocations[first]);
      __builtin_prefetch(&next[first]);
    }
  }
  // A Graph error unless the index borrows exactly the schedule's allocation list: the entry points
  // that take an index built by their caller check it first.
  Result<void> require_index_of(const Schedule& schedule) const;
  // The first Home or HomeAlias allocation of the tensor on the tile.
  Result<const Allocation*> home_allocation(TensorId tensor, std::uint16_t tile) const;
  // Its address.
  Result<std::uint32_t> home_address(TensorId tensor, std::uint16_t tile) const;
  // The storage a compute command in `compute_phase` reads the tensor from on the tile: a live
  // staging buffer filled before that phase, otherwise the tensor's home.
  Result<const Allocation*> compute_input_allocation(TensorId tensor, std::uint16_t tile,
                                                     std::size_t compute_phase) const;
  // Its address.
  Result<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile,
                                              std::size_t compute_phase) const;
};

// ---------------------------------------------------------------------------------------------
// Exchange lowering

// How the rows of a lowered group address memory. Lowering always produces Absolute.
enum class ExchangeAddressing { Relative, Absolute };

std::string to_string(ExchangeAddressing addressing);
std::string debug_string(ExchangeAddressing addressing);

// One lowered send group: one sender row and one receiver row per destination.
struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  // Ascending.
  std::vector<std::uint16_t> destination_tiles;
  TensorId tensor;
  // Payload length per receiver.
  std::uint32_t bytes = 0;
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  // Addresses bound.
  exchange::ExchangeRow sender{};
  // Executable and address-bound, in the order of `destination_tiles`.
  std::vector<exchange::ExchangeRow> receivers;

  bool operator==(const LoweredExchangeGroup&) const = default;
};

struct ExchangeCost {
  // 1 when the phase has at least one group, else 0.
  std::uint32_t launches = 0;
  // The phase horizon: the cycle at which every tile's exchange program ends.
  std::uint64_t estimated_cycles = 0;
  // Sum over groups of the group's word count (a multicast counts once).
  std::uint64_t payload_words = 0;

  bool operator==(const ExchangeCost&) const = default;
};

// The program of a tile that takes no part in an exchange phase.
inline constexpr std::array<std::uint32_t, exchange::ROW_WORDS> INACTIVE_EXCHANGE_ROW = {
    0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};

struct LoweredExchangeEpoch {
  // In lowering order: slot order, then group order within a slot.
  std::vector<LoweredExchangeGroup> groups;
  // The finished exchange program of every tile that sends or receives in the phase.
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
  ExchangeCost cost;

  // A copy of the tile's program, or the inactive row when the tile takes no part.
  std::vector<std::uint32_t> row_for(std::uint16_t tile) const;

  bool operator==(const LoweredExchangeEpoch&) const = default;
};

struct LoweredExchangePhase {
  // Position of the exchange phase in `Schedule::phases`.
  std::size_t phase = 0;
  // Exactly one epoch when the phase has transfers, none otherwise.
  std::vector<LoweredExchangeEpoch> epochs;
  // Equal to the epoch's cost; all zeros without an epoch.
  ExchangeCost cost;

  bool operator==(const LoweredExchangePhase&) const = default;
};

// Lowers every exchange phase of the schedule into one epoch of conflict-free, cycle-timed
// exchange programs on the topology, in phase order. The schedule is only read.
Result<std::vector<LoweredExchangePhase>> lower_exchanges(const Schedule& schedule,
                                                          const exchange::Topology& topology);

// As `lower_exchanges`, with an index of the schedule's allocations built by the caller (so that
// verification and both lowerings share one).
Result<std::vector<LoweredExchangePhase>> lower_exchanges_with_index(
    const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index);

// As `lower_exchanges_with_index`, for the exchange phases of phases [range.begin, range.end)
// only, so that a schedule can be lowered range by range: phases before the range may be empty,
// and the allocations need only include those live in or after the range.
Result<std::vector<LoweredExchangePhase>> lower_exchanges_in_range(
    const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index,
    PhaseRange range);

// Graph "phases {begin}..{end} do not lie within the schedule's {n} phases" unless
// begin <= end <= the schedule's phase count.
Result<void> require_phase_range(const Schedule& schedule, PhaseRange range);

// ---------------------------------------------------------------------------------------------
// Per-tile programs

// A kernel command with its operand addresses resolved.
struct LoweredComputeCommand {
  OpId op;
  std::size_t phase = 0;
  TensorId output;
  CommandInputs inputs;
  std::uint32_t output_address = 0;
  // Same order as `inputs`.
  SmallVector<std::uint32_t, 3> input_addresses;
  CommandArguments arguments;
  // Shares its strings and metadata with the schedule's command; still a value that outlives it.
  SpecializationKey specialization;
  Metadata metadata;

  bool operator==(const LoweredComputeCommand&) const = default;
};

// One step of a tile program. Rows and commands are shared, immutable values; equality compares
// what they hold.
struct LoweredTileStep {
  struct Exchange {
    std::size_t phase = 0;
    // Position of the epoch in the lowered phase.
    std::size_t epoch = 0;
    // The tile's exchange program, or the inactive row.
    std::shared_ptr<const std::vector<std::uint32_t>> row;

    bool operator==(const Exchange& other) const {
      return phase == other.phase && epoch == other.epoch &&
             (row == other.row || (row && other.row && *row == *other.row));
    }
  };
  struct Compute {
    std::shared_ptr<const LoweredComputeCommand> command;

    bool operator==(const Compute& other) const {
      return command == other.command || (command && other.command && *command == *other.command);
    }
  };
  struct IdleCompute {
    OpId op;
    std::size_t phase = 0;

    bool operator==(const IdleCompute&) const = default;
  };

  std::variant<Exchange, Compute, IdleCompute> value;

  bool is_exchange() const { return std::holds_alternative<Exchange>(value); }
  bool is_compute() const { return std::holds_alternative<Compute>(value); }
  bool is_idle_compute() const { return std::holds_alternative<IdleCompute>(value); }
  // Null when the step is of another kind.
  const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
  const Compute* compute() const { return std::get_if<Compute>(&value); }
  const IdleCompute* idle_compute() const { return std::get_if<IdleCompute>(&value); }

  bool operator==(const LoweredTileStep&) const = default;
};

struct LoweredTileProgram {
  std::uint16_t tile = 0;
  // In execution order.
  std::vector<LoweredTileStep> steps;

  bool operator==(const LoweredTileProgram&) const = default;
};

// One step program per logical tile 0 to `tile_count` - 1, in tile order: the exchange programs
// of every exchange phase and the resolved kernel commands (or idle steps) of every compute phase.
Result<std::vector<LoweredTileProgram>> lower_tile_programs(const Schedule& schedule,
                                                            const exchange::Topology& topology);

// As `lower_tile_programs`, from the schedule's exchange phases as `lower_exchanges` lowered them,
// so that a caller who needs both lowers the exchanges once. The phases must be the schedule's
// exchange phases in order; they are only read (their rows are copied into the programs).
Result<std::vector<LoweredTileProgram>> lower_tile_programs_from_exchanges(
    const Schedule& schedule, std::span<const LoweredExchangePhase> exchanges);
// As above, with an index of the schedule's allocations built by the caller.
Result<std::vector<LoweredTileProgram>> lower_tile_programs_from_exchanges(
    const Schedule& schedule, std::span<const LoweredExchangePhase> exchanges,
    const AllocationIndex& index);
// The steps of phases [range.begin, range.end) only, from the range's exchange phases as
// `lower_exchanges_in_range` lowered them: the programs of consecutive ranges, joined tile by
// tile, are the programs of the whole schedule.
Result<std::vector<LoweredTileProgram>> lower_tile_programs_in_range(
    const Schedule& schedule, std::span<const LoweredExchangePhase> exchanges,
    const AllocationIndex& index, PhaseRange range);

}  // namespace mirel
