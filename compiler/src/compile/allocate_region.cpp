/*
 * Places one allocation first-fit. Arenas are tried in the given order, and within each arena
 * candidate addresses climb from the aligned base until a spot clears every earlier allocation on
 * the same tile whose lifetime overlaps. The allocations list and by_tile are shared state:
 * by_tile holds each tile's indices into allocations, and both grow together only on success.
 * Allocations on different tiles never constrain each other.
 */
#include "mirel/checked.hpp"
#include "mirel/compile.hpp"
#include "mirel/text.hpp"

namespace mirel {

namespace {

CompileError no_arena(std::uint16_t tile, std::uint32_t size, std::string_view label) {
  return CompileError::memory(
      text::concat("tile ", tile, " has no arena for ", size, " bytes allocating ", label));
}

CompileError address_overflow() { return CompileError::memory("address overflow"); }

}  // namespace

Result<void> allocate_region(std::vector<Allocation>& allocations, AllocationsByTile& by_tile,
                             TensorId tensor, std::uint16_t tile, std::uint32_t size,
                             std::size_t live_from, std::size_t live_until, std::uint32_t alignment,
                             AllocationKind kind, std::span<const MemoryArena> arenas,
                             std::string_view label) {
  if (alignment == 0) {
    return memory_error(text::concat("alignment 0 is invalid allocating ", label));
  }
  std::vector<std::size_t>& placed = by_tile[tile];
  for (const MemoryArena& arena : arenas) {
    auto candidate = align_u32(arena.base, alignment);
    if (!candidate) return std::unexpected(address_overflow());
    while (*candidate < arena.limit) {
      const auto end = checked_add(*candidate, size);
      if (!end) return std::unexpected(address_overflow());
      // A region never crosses an arena's limit into the next arena, even when the bytes beyond it
      // are free.
      if (*end > arena.limit) break;

      // The first conflicting allocation in placement order, not the lowest by address.
      const Allocation* conflict = nullptr;
      for (std::size_t index : placed) {
        const Allocation& other = allocations[index];
        const std::uint64_t other_end = std::uint64_t{other.address} + other.size;
        if (lifetimes_overlap(live_from, live_until, other.live_from, other.live_until) &&
            *candidate < other_end && other.address < *end) {
          conflict = &other;
          break;
        }
      }
      if (conflict == nullptr) {
        placed.push_back(allocations.size());
        allocations.push_back(
            Allocation{tensor, tile, *candidate, size, live_from, live_until, std::move(kind)});
        return {};
      }
      // Skip past the conflicting allocation and realign. The conflict ends above the candidate,
      // so each retry moves strictly upward and the loop ends. Example: candidate 0x100 clashes
      // with [0x100, 0x150) at alignment 32, so the next candidate is 0x160.
      const auto past = checked_add(conflict->address, conflict->size);
      candidate = past ? align_u32(*past, alignment) : std::nullopt;
      if (!candidate) return std::unexpected(address_overflow());
    }
  }
  // Reached once every arena is exhausted, and also when the arena list is empty.
  return std::unexpected(no_arena(tile, size, label));
}

}  // namespace mirel
