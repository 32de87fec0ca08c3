/*
 * Resolves, from the allocation index alone, the address an exchange transfer reads on its source
 * tile and where it lands, and words the errors when either is missing. Three helpers each scan a
 * tile's allocation candidates in order and return the first match. The two public functions try
 * them in priority order.
 */
#include "transfer_endpoints.hpp"

#include "mirel/text.hpp"

namespace mirel::verify {

std::string missing_source_message(TensorId tensor, std::uint16_t tile) {
  return text::concat("missing source allocation for tensor ", tensor.value, " on tile ", tile);
}

std::string missing_staging_message(TensorId tensor, std::uint16_t tile) {
  return text::concat("missing staging address for tensor ", tensor.value, " on tile ", tile);
}

namespace {

// A staging buffer filled in an exchange phase before `phase` that is live now, that is live_from
// <= phase < live_until.
const Allocation* first_earlier_staging(const AllocationCandidates& candidates, std::size_t phase) {
  for (const Allocation& allocation : candidates) {
    const auto* staging = allocation.kind.staging();
    if (staging != nullptr && staging->phase < phase && allocation.live_from <= phase &&
        phase < allocation.live_until) {
      return &allocation;
    }
  }
  return nullptr;
}

// Any allocation that is not staging counts as a home.
const Allocation* first_home(const AllocationCandidates& candidates) {
  for (const Allocation& allocation : candidates) {
    if (allocation.kind.staging() == nullptr) return &allocation;
  }
  return nullptr;
}

// The staging buffer filled in exactly this phase, whatever its lifetime.
const Allocation* first_staging_of_phase(const AllocationCandidates& candidates,
                                         std::size_t phase) {
  for (const Allocation& allocation : candidates) {
    const auto* staging = allocation.kind.staging();
    if (staging != nullptr && staging->phase == phase) return &allocation;
  }
  return nullptr;
}

}  // namespace

std::optional<std::uint32_t> transfer_source_address(
    const AllocationIndex& index, std::size_t phase, TensorId tensor, std::uint16_t tile,
    const TensorTileTable<std::uint32_t>& delivered) {
  const AllocationCandidates candidates = index.at(tensor, tile);
  if (const Allocation* staged = first_earlier_staging(candidates, phase)) return staged->address;
  if (const Allocation* home = first_home(candidates)) return home->address;
  // `delivered` maps a (tensor, tile) pair to the address a transfer of this phase carries the
  // tensor to.
  if (const std::uint32_t* address = delivered.find(TensorTile{tensor, tile})) return *address;
  if (const Allocation* staging = first_staging_of_phase(candidates, phase)) {
    return staging->address;
  }
  return std::nullopt;
}

std::optional<Landing> transfer_landing(const AllocationIndex& index, std::size_t phase,
                                        TensorId tensor, std::uint16_t tile,
                                        std::optional<std::uint32_t> staging_address) {
  // A transfer-owned address names no allocation, so this landing carries no staging.
  if (staging_address) return Landing{*staging_address, nullptr};
  // A null result means the destination has no staging for this phase, and the caller reports it
  // as missing.
  const Allocation* staging = first_staging_of_phase(index.at(tensor, tile), phase);
  if (staging == nullptr) return std::nullopt;
  return Landing{staging->address, staging};
}

}  // namespace mirel::verify
