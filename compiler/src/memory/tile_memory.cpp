#include "mirel/tile_memory.hpp"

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

}  // namespace mirel
