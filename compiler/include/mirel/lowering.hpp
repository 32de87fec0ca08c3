#pragma once

// Lowering of a finished schedule: allocation validation, the allocation index that resolves
// tensor addresses, exchange lowering into timed per-tile exchange programs, and per-tile step
// programs with every kernel operand address resolved.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/ids.hpp"
#include "mirel/schedule.hpp"

namespace mirel {

// ---------------------------------------------------------------------------------------------
// Allocation validation and allocation index

// Checks the storage rules of a finished schedule: every allocation on a tile of the schedule,
// no address overflow, every alias backed by its source's storage, and no two simultaneously
// live Home or ExchangeStaging ranges overlapping on a tile. Reports the first violation as a
// Memory error.
Result<void> validate_allocations(const Schedule& schedule);

// A tensor piece's location: a tensor on one tile.
struct TensorTile {
  TensorId tensor;
  std::uint16_t tile = 0;

  bool operator==(const TensorTile&) const = default;
};

// A fast non-cryptographic hash of a location, for lookups only.
struct TensorTileHash {
  std::size_t operator()(const TensorTile& location) const noexcept {
    std::uint64_t x = static_cast<std::uint64_t>(location.tensor.value) * 0x9E3779B97F4A7C15ULL;
    x ^= static_cast<std::uint64_t>(location.tile) + (x >> 29);
    x *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::size_t>(x ^ (x >> 32));
  }
};

// "No position": the end of a chain of allocation positions.
inline constexpr std::size_t NO_POSITION = std::numeric_limits<std::size_t>::max();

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

  class iterator {
   public:
    using value_type = Allocation;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    explicit iterator(const AllocationCandidates* candidates, std::size_t position)
        : candidates_(candidates), position_(position) {}

    const Allocation& operator*() const { return candidates_->allocations[position_]; }
    const Allocation* operator->() const { return &candidates_->allocations[position_]; }
    // The allocation's position in the indexed list.
    std::size_t position() const { return position_; }
    iterator& operator++() {
      position_ = candidates_->next[position_];
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return position_ == other.position_; }

   private:
    const AllocationCandidates* candidates_ = nullptr;
    std::size_t position_ = NO_POSITION;
  };

  iterator begin() const { return iterator(this, current); }
  iterator end() const { return iterator(this, NO_POSITION); }
};

// The allocations of a schedule by (tensor, tile). Borrows the allocation list, which must
// outlive the index.
struct AllocationIndex {
  std::span<const Allocation> allocations;
  // The lowest position of an allocation of each (tensor, tile).
  std::unordered_map<TensorTile, std::size_t, TensorTileHash> by_location;
  // Per position, the next higher position with the same (tensor, tile), or NO_POSITION.
  std::vector<std::size_t> next;

  explicit AllocationIndex(std::span<const Allocation> allocations);
  // An index must not borrow a temporary list.
  explicit AllocationIndex(std::vector<Allocation>&&) = delete;

  // The allocations of `tensor` on `tile` in creation order; empty when there are none.
  AllocationCandidates at(TensorId tensor, std::uint16_t tile) const;
  // The address of the first Home or HomeAlias allocation of the tensor on the tile.
  Result<std::uint32_t> home_address(TensorId tensor, std::uint16_t tile) const;
  // Where a compute command in `compute_phase` reads the tensor on the tile: a live staging
  // buffer filled before that phase, otherwise the tensor's home.
  Result<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile,
                                              std::size_t compute_phase) const;
};

}  // namespace mirel
