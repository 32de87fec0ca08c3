#include <utility>

#include "mirel/lowering.hpp"
#include "mirel/text.hpp"

namespace mirel {

namespace {

std::string missing_home_message(TensorId tensor, std::uint16_t tile) {
  return text::concat("missing home allocation for tensor ", tensor.value, " on tile ", tile);
}

}  // namespace

AllocationIndex::AllocationIndex(std::span<const Allocation> list)
    : allocations(list), next(list.size(), NO_POSITION) {
  by_location.reserve(list.size());
  // Visiting from the last position down leaves the lowest position of each location in the map
  // and chains every position to the next higher one of its location.
  for (std::size_t position = list.size(); position-- > 0;) {
    const Allocation& allocation = list[position];
    auto [first, inserted] =
        by_location.try_emplace(TensorTile{allocation.tensor, allocation.tile}, position);
    if (!inserted) {
      next[position] = *first;
      *first = position;
    }
  }
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  const std::size_t* first = by_location.find(TensorTile{tensor, tile});
  return AllocationCandidates{allocations, next, first == nullptr ? NO_POSITION : *first};
}

Result<const Allocation*> AllocationIndex::home_allocation(TensorId tensor,
                                                           std::uint16_t tile) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.has_home_address()) return &allocation;
  }
  return memory_error(missing_home_message(tensor, tile));
}

Result<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  auto allocation = home_allocation(tensor, tile);
  if (!allocation) return std::unexpected(std::move(allocation.error()));
  return (*allocation)->address;
}

Result<const Allocation*> AllocationIndex::compute_input_allocation(
    TensorId tensor, std::uint16_t tile, std::size_t compute_phase) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.is_exchange_staging() && allocation.live_from < compute_phase &&
        compute_phase <= allocation.live_until) {
      return &allocation;
    }
  }
  return home_allocation(tensor, tile);
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::size_t compute_phase) const {
  auto allocation = compute_input_allocation(tensor, tile, compute_phase);
  if (!allocation) return std::unexpected(std::move(allocation.error()));
  return (*allocation)->address;
}

}  // namespace mirel
