#pragma once

// Where a transfer of an exchange phase reads its data on the sending tile and where it lands on
// the receiving tile, and which staging buffers can serve as sources in each phase. Exchange
// lowering binds these addresses into the exchange rows; the memory verifier replays the same
// reads and writes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/lowering.hpp"
#include "mirel/schedule.hpp"
#include "send_groups.hpp"

namespace mirel::lowering {

std::string missing_source_message(TensorId tensor, std::uint16_t tile);

// The number of transfers that carry their own receive address: the size of a phase's table of
// them, reserved up front so that filling it never rehashes.
inline std::size_t staged_transfer_count(std::span<const Transfer> transfers) {
  return static_cast<std::size_t>(std::ranges::count_if(
      transfers, [](const Transfer& transfer) { return transfer.staging_address.has_value(); }));
}
std::string missing_staging_message(TensorId tensor, std::uint16_t tile);

// The staging buffers usable as transfer sources, phase by phase: a buffer filled in exchange
// phase p serves from phase p + 1 (or from its live_from, if later) until its live_until.
class StagingSources {
 public:
  // From phase `first` on: buffers that serve from an earlier phase and still serve at `first`
  // are available there.
  explicit StagingSources(const Schedule& schedule, std::size_t first = 0);

  // Moves to `phase`; call it once for every phase, in ascending order from `first`.
  Result<void> enter(std::size_t phase);

  // The locations usable at the start of the current phase, with the number of live buffers
  // behind each.
  const LocationCounts& available() const { return available_; }

 private:
  std::vector<std::vector<TensorTile>> additions_;
  std::vector<std::vector<TensorTile>> removals_;
  LocationCounts available_;
};

// The address a transfer of `tensor` in exchange phase `phase` reads on its `source` tile. When
// the data is there at the start of the phase (a home, or a staging buffer of an earlier phase
// in `staged`), the earlier staging buffer, else the home, else this phase's staging; otherwise
// (a relay of data arriving in this phase) the address this phase's transfer delivers it to
// (`direct`), else this phase's staging, else earlier staging, else the home. No address when
// the tile has no storage of the tensor.
SourceLookup transfer_source(const AllocationIndex& index, std::size_t phase, TensorId tensor,
                             std::uint16_t source, const LocationCounts& staged,
                             const TensorTileTable<std::uint32_t>& direct);
// Its address alone.
std::optional<std::uint32_t> transfer_source_address(const AllocationIndex& index,
                                                     std::size_t phase, TensorId tensor,
                                                     std::uint16_t source,
                                                     const LocationCounts& staged,
                                                     const TensorTileTable<std::uint32_t>& direct);

// Where a transfer lands: an address, and the staging allocation there unless the transfer
// carries its own address.
struct Landing {
  std::uint32_t address = 0;
  const Allocation* staging = nullptr;
};

// Where a transfer of `tensor` in exchange phase `phase` lands on its `destination` tile: its
// own staging address, else the tensor's staging allocation for the phase there.
std::optional<Landing> transfer_landing(const AllocationIndex& index, std::size_t phase,
                                        TensorId tensor, std::uint16_t destination,
                                        std::optional<std::uint32_t> staging_address);

}  // namespace mirel::lowering
