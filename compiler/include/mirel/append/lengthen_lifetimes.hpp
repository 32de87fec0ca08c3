#pragma once

// Lengthening lifetimes of storage already in a schedule, checked against whatever holds the same
// bytes in the phases added.

#include <cstddef>
#include <cstdint>
#include <span>

#include "mirel/error.hpp"
#include "mirel/schedule.hpp"

namespace mirel::append {

// One allocation to keep live longer: its position in the list and its new end.
struct Lengthening {
  std::size_t position = 0;
  std::size_t live_until = 0;
};

// Ends every listed allocation of `allocations` at its new `live_until` when that is later than
// its own, after checking that in no phase it gains does another allocation hold any of its bytes
// on its tile: an allocation of `holders` (which must hold every allocation of the list live in
// a gained phase, in list order; the listed ones may be among them with their old lifetimes), or
// another listed allocation with its new lifetime. Aliases are views into their source's bytes:
// they hold nothing of their own, and a listed alias is lengthened unchecked. On a conflict
// nothing changes and the Memory error names the tile, both ranges, both tensors and the phases.
Result<void> lengthen_lifetimes(std::span<Allocation> allocations,
                                std::span<const Lengthening> lengthenings,
                                std::span<const std::span<const Allocation>> holders,
                                std::uint16_t tile_count);

}  // namespace mirel::append
