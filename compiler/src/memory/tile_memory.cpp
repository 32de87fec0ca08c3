/*
 * Formats placements and arenas for diagnostics. It also works out facts about arena lists: the
 * smallest window spanning one or several lists, and whether any arena overlaps the exchange
 * window.
 */
#include "mirel/tile_memory.hpp"

#include <algorithm>
#include <limits>

#include "mirel/text.hpp"

namespace mirel {

std::string to_string(MemoryPlacement placement) {
  return placement == MemoryPlacement::Low ? "Low" : "High";
}

std::string debug_string(MemoryPlacement placement) { return to_string(placement); }

std::string debug_string(const MemoryArena& arena) {
  return text::concat("MemoryArena { base: 0x", text::hex(arena.base), ", limit: 0x",
                      text::hex(arena.limit), ", placement: ", to_string(arena.placement), " }");
}

MemoryArena bounding_window(std::span<const MemoryArena> arenas) {
  const std::span<const MemoryArena> lists[] = {arenas};
  return bounding_window(lists);
}

MemoryArena bounding_window(std::span<const std::span<const MemoryArena>> lists) {
  // Starts inverted, with base at the 32-bit maximum and limit 0, so the first arena sets both
  // ends. With no arenas the result stays inverted, and callers can test for that as base >=
  // limit.
  MemoryArena window = MemoryArena::low(std::numeric_limits<std::uint32_t>::max(), 0);
  for (const std::span<const MemoryArena> arenas : lists) {
    for (const MemoryArena& arena : arenas) {
      window.base = std::min(window.base, arena.base);
      window.limit = std::max(window.limit, arena.limit);
    }
  }
  return window;
}

Result<void> require_arenas_clear_of_exchange_window(std::string_view owner,
                                                     std::span<const MemoryArena> arenas) {
  // Computed in 64 bits so the window end cannot wrap.
  constexpr std::uint64_t window_end = std::uint64_t{EXCHANGE_WINDOW_BASE} + EXCHANGE_WINDOW_BYTES;
  for (const MemoryArena& arena : arenas) {
    // Uses a half-open overlap test, so an arena that ends exactly at the window base, or starts
    // at the window end, passes.
    if (arena.base < window_end && EXCHANGE_WINDOW_BASE < arena.limit) {
      return graph_error(text::concat(owner, " arena 0x", text::hex(arena.base), "..0x",
                                      text::hex(arena.limit), " intersects the exchange window 0x",
                                      text::hex(EXCHANGE_WINDOW_BASE), "..0x",
                                      text::hex(window_end)));
    }
  }
  return {};
}

}  // namespace mirel
