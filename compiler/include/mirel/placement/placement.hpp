#pragma once

// Splitting per-tile buffer needs into passes that each fit one fixed address window.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "mirel/error.hpp"

namespace mirel::placement {

// What one operation needs on one tile: buffers of these byte sizes placed one after another.
struct WindowRequirement {
  std::uint16_t tile = 0;
  std::vector<std::uint32_t> regions;

  bool operator==(const WindowRequirement&) const = default;
};

// One pass: requirement indices in ascending order.
using WindowPass = std::vector<std::size_t>;

// `value` rounded up to a multiple of `alignment`, a power of two; nothing when the alignment is
// not a power of two or the result does not fit 32 bits.
constexpr std::optional<std::uint32_t> align_up(std::uint32_t value, std::uint32_t alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return std::nullopt;
  const std::uint32_t mask = alignment - 1;
  if (value > std::numeric_limits<std::uint32_t>::max() - mask) return std::nullopt;
  return (value + mask) & ~mask;
}

// Greedy first-fit packing of the requirements into passes, tile by tile: within a pass every
// tile's buffers, each end rounded up to `alignment`, fit [base, limit). Every index appears in
// exactly one pass.
Result<std::vector<WindowPass>> partition_address_window(
    std::span<const WindowRequirement> requirements, std::uint16_t tile_count, std::uint32_t base,
    std::uint32_t limit, std::uint32_t alignment);

}  // namespace mirel::placement
