/*
 * Works out, phase by phase, which staging buffers can serve as transfer sources, and where each
 * transfer reads and lands. StagingSources is built once from the schedule's staging allocations
 * into per-phase lists of additions and removals. `enter` must then run for each phase in
 * ascending order, and its running counts are passed to `transfer_source` as `staged`.
 * `transfer_source` scans the allocations of one (tensor, tile) and picks an address by whether
 * the data is present at the start of the phase. `transfer_landing` picks the receiving address.
 */
#include "transfer_addresses.hpp"

#include <algorithm>

#include "mirel/checked.hpp"
#include "mirel/text.hpp"

namespace mirel::lowering {

namespace {

std::string removal_underflow_message() { return "staging lifetime removal underflow"; }

}  // namespace

std::string missing_source_message(TensorId tensor, std::uint16_t tile) {
  return text::concat("missing source allocation for tensor ", tensor.value, " on tile ", tile);
}

std::string missing_staging_message(TensorId tensor, std::uint16_t tile) {
  return text::concat("missing staging address for tensor ", tensor.value, " on tile ", tile);
}

StagingSources::StagingSources(const Schedule& schedule, std::size_t first)
    : additions_(schedule.phases.size() + 1), removals_(schedule.phases.size() + 1) {
  const std::size_t phase_count = schedule.phases.size();
  for (const Allocation& allocation : schedule.allocations) {
    const auto* staging = allocation.kind.staging();
    if (staging == nullptr) continue;
    // If phase + 1 overflows, the buffer is treated as filled at LIVE_FOREVER.
    const std::size_t after_fill =
        checked_add(staging->phase, std::size_t{1}).value_or(LIVE_FOREVER);
    // For example, a buffer filled in phase 2 with live_from 1 and first 0 serves from phase 3.
    // With first 5 it is counted from phase 5, if still live there.
    const std::size_t available_from = std::max({allocation.live_from, after_fill, first});
    // Buffers that would start serving after their lifetime or after the last phase are never
    // added. A removal is recorded only alongside an addition, and only when live_until indexes
    // the phase_count + 1 entries.
    if (available_from < allocation.live_until && available_from < phase_count) {
      const TensorTile location{allocation.tensor, allocation.tile};
      additions_[available_from].push_back(location);
      if (allocation.live_until <= phase_count) {
        removals_[allocation.live_until].push_back(location);
      }
    }
  }
}

Result<void> StagingSources::enter(std::size_t phase) {
  for (const TensorTile& location : removals_[phase]) {
    std::size_t* count = available_.find(location);
    // Every removal pairs with an earlier addition, so a missing count is reported instead of
    // decrementing past zero.
    if (count == nullptr) return graph_error(removal_underflow_message());
    if (--*count == 0) available_.erase(location);
  }
  for (const TensorTile& location : additions_[phase]) {
    ++*available_.try_emplace(location, 0).first;
  }
  return {};
}

SourceLookup transfer_source(const AllocationIndex& index, std::size_t phase, TensorId tensor,
                             std::uint16_t source, const LocationCounts& staged,
                             const TensorTileTable<std::uint32_t>& direct) {
  std::optional<std::uint32_t> same_phase;
  std::optional<std::uint32_t> earlier;
  std::optional<std::uint32_t> home;
  // Only the first staging allocation of each kind, in index order, is kept. Any non-staging
  // allocation counts as the home.
  for (const Allocation& allocation : index.at(tensor, source)) {
    if (const auto* staging = allocation.kind.staging()) {
      if (staging->phase == phase) {
        if (!same_phase) same_phase = allocation.address;
      } else if (staging->phase < phase && allocation.live_from <= phase &&
                 phase < allocation.live_until) {
        if (!earlier) earlier = allocation.address;
      }
    } else if (!home) {
      home = allocation.address;
    }
  }
  const TensorTile location{tensor, source};
  std::optional<std::uint32_t> delivered;
  if (const std::uint32_t* address = direct.find(location)) delivered = *address;
  // Usable at the start of the phase: a live staging buffer from an earlier phase, or a home.
  if (home || staged.contains(location)) {
    return {earlier      ? earlier
            : home       ? home
            : same_phase ? same_phase
                         : delivered,
            home.has_value()};
  }
  // A relay: the data arrives in this phase.
  return {delivered ? delivered : same_phase ? same_phase : earlier ? earlier : home, false};
}

std::optional<std::uint32_t> transfer_source_address(const AllocationIndex& index,
                                                     std::size_t phase, TensorId tensor,
                                                     std::uint16_t source,
                                                     const LocationCounts& staged,
                                                     const TensorTileTable<std::uint32_t>& direct) {
  return transfer_source(index, phase, tensor, source, staged, direct).address;
}

std::optional<Landing> transfer_landing(const AllocationIndex& index, std::size_t phase,
                                        TensorId tensor, std::uint16_t destination,
                                        std::optional<std::uint32_t> staging_address) {
  // A carried address wins, and no allocation is reported with it.
  if (staging_address) return Landing{*staging_address, nullptr};
  for (const Allocation& allocation : index.at(tensor, destination)) {
    const auto* staging = allocation.kind.staging();
    // Only the allocation filled in this very phase can receive; earlier staging buffers are
    // skipped.
    if (staging != nullptr && staging->phase == phase)
      return Landing{allocation.address, &allocation};
  }
  return std::nullopt;
}

}  // namespace mirel::lowering
