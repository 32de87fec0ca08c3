#pragma once

// The tile memory map shared by every planner, and the arena type that names one SRAM window.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mirel/error.hpp"
#include "mirel/exchange/words.hpp"

namespace mirel {

// Every received exchange payload lands in [EXCHANGE_WINDOW_BASE, +EXCHANGE_WINDOW_BYTES).
using exchange::EXCHANGE_WINDOW_BASE;
using exchange::EXCHANGE_WINDOW_BYTES;
// GEMM accumulators, expanded FP8 weights and attention score scratch.
inline constexpr std::uint32_t MIREL21_INTERLEAVED_MEMORY_BASE = 0x80000;
inline constexpr std::uint32_t MIREL21_INTERLEAVED_MEMORY_LIMIT = 0x88000;
// The highest data limit a tile offers.
inline constexpr std::uint32_t MIREL21_DATA_LIMIT = 0xE8000;

enum class MemoryPlacement { Low, High };

std::string to_string(MemoryPlacement placement);
std::string debug_string(MemoryPlacement placement);

// A window of SRAM addresses [base, limit) filled from its low or its high end.
struct MemoryArena {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  MemoryPlacement placement = MemoryPlacement::Low;

  static constexpr MemoryArena low(std::uint32_t base, std::uint32_t limit) {
    return {base, limit, MemoryPlacement::Low};
  }
  static constexpr MemoryArena high(std::uint32_t base, std::uint32_t limit) {
    return {base, limit, MemoryPlacement::High};
  }
  static constexpr MemoryArena with_placement(MemoryArena arena, MemoryPlacement placement) {
    arena.placement = placement;
    return arena;
  }
  constexpr bool usable() const { return base < limit; }

  bool operator==(const MemoryArena&) const = default;
};

std::string debug_string(const MemoryArena& arena);

// The smallest window holding every arena listed, filled from its low end: the window a planner
// reads the occupancy of before placing in any of the arenas. With no arena it is the empty
// window [0xFFFFFFFF, 0), which holds no address.
MemoryArena bounding_window(std::span<const MemoryArena> arenas);
// The same over every arena of several lists.
MemoryArena bounding_window(std::span<const std::span<const MemoryArena>> lists);

// Planners that stage transfers keep their storage out of the exchange window, where every
// staged payload lands. `CompileError::Graph` "{owner} arena 0x{base}..0x{limit} intersects the
// exchange window 0x50000..0x58000" for the first arena that shares a byte with it.
Result<void> require_arenas_clear_of_exchange_window(std::string_view owner,
                                                     std::span<const MemoryArena> arenas);

// The smallest multiple of a non-zero `alignment` not below `value`, or nothing when that does
// not fit 32 bits (or the alignment is zero).
constexpr std::optional<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment) {
  if (alignment == 0) return std::nullopt;
  const std::uint64_t rounded =
      (static_cast<std::uint64_t>(value) + alignment - 1) / alignment * alignment;
  if (rounded > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace mirel
