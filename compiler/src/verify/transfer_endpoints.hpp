#pragma once

// Where the memory verifier takes a transfer's data from and where it lets it land, derived from
// the allocations alone. Exchange lowering binds the same addresses by its own, faster path; the
// verifier keeps this plain one so that a fault in lowering's cannot hide from the check meant to
// catch it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "mirel/ids.hpp"
#include "mirel/lowering.hpp"
#include "mirel/tensor_tile_table.hpp"

namespace mirel::verify {

std::string missing_source_message(TensorId tensor, std::uint16_t tile);
std::string missing_staging_message(TensorId tensor, std::uint16_t tile);

// The address a transfer of `tensor` in exchange phase `phase` reads on its source tile:
//   1. a staging buffer of the tensor there, filled in an earlier exchange phase and live now;
//   2. else the tensor's home there;
//   3. else (the data arrives on the tile in this very phase, to be relayed) the address a
//      transfer of this phase delivers it to, from `delivered`;
//   4. else the tensor's staging buffer there for this phase.
// Within each rule the allocation created first wins. None when the tile holds no storage.
std::optional<std::uint32_t> transfer_source_address(
    const AllocationIndex& index, std::size_t phase, TensorId tensor, std::uint16_t tile,
    const TensorTileTable<std::uint32_t>& delivered);

// Where a transfer lands: an address, and the staging allocation there unless the transfer
// carries its own address.
struct Landing {
  std::uint32_t address = 0;
  const Allocation* staging = nullptr;
};

// The transfer's own staging address, else the first staging buffer of the tensor on the
// destination tile for this phase. None when there is neither.
std::optional<Landing> transfer_landing(const AllocationIndex& index, std::size_t phase,
                                        TensorId tensor, std::uint16_t tile,
                                        std::optional<std::uint32_t> staging_address);

}  // namespace mirel::verify
