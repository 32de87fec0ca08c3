// The planner's bump allocation and home allocations.

#include "mirel/attention/attention.hpp"
#include "mirel/checked.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel::attention {
namespace {

constexpr std::string_view ALLOCATION = "attention allocation";

std::string zero_alignment_message() { return "attention allocation alignment must be non-zero"; }

}  // namespace

// Bumps the cursor: rounds it up to the alignment, reserves size bytes there and returns the
// start. The cursor moves only on success, so a failed call leaves it unchanged. Example: cursor
// 10, size 8, alignment 16 returns 16 and leaves the cursor at 24.
Result<std::uint32_t> allocate(std::uint32_t& cursor, std::uint32_t size, std::uint32_t alignment) {
  if (alignment == 0) return graph_error(zero_alignment_message());
  const auto address = align_u32(cursor, alignment);
  if (!address) return std::unexpected(overflow_error(ALLOCATION));
  const auto end = checked_add(*address, size, ALLOCATION);
  if (!end) return std::unexpected(end.error());
  cursor = *end;
  return *address;
}

// Builds a home-kind record with the given lifetime bounds; it places nothing and checks no
// overlap.
Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from, std::size_t live_until) {
  return Allocation{tensor, tile, address, size, live_from, live_until, AllocationKind::home()};
}

}  // namespace mirel::attention
