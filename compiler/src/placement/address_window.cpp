/*
 * Splits operations into passes so that, within each pass, every tile's address-window use fits in
 * the range from base up to limit. Each round restarts every tile's cursor at base and walks the
 * still-pending operations in order. It places each operation whose aligned regions fit and defers
 * the rest to the next round. Because deferral preserves order, each pass lists its operations in
 * ascending index order.
 */
#include <algorithm>

#include "mirel/checked.hpp"
#include "mirel/placement/placement.hpp"
#include "mirel/text.hpp"

namespace mirel::placement {

namespace {

constexpr std::string_view INVALID_REQUIREMENTS = "invalid per-tile address-window requirements";
constexpr std::string_view WINDOW_OVERFLOW = "address-window allocation overflow";

std::string operation_too_large(std::uint32_t window_bytes, std::uint16_t tile) {
  return text::concat("one operation requires more than ", window_bytes, " bytes in tile ", tile,
                      " address window");
}

}  // namespace

Result<std::vector<WindowPass>> partition_address_window(
    std::span<const WindowRequirement> requirements, std::uint16_t tile_count, std::uint32_t base,
    std::uint32_t limit, std::uint32_t alignment) {
  // A power of two has exactly one bit set, so clearing its lowest set bit leaves zero.
  const bool power_of_two = alignment != 0 && (alignment & (alignment - 1)) == 0;
  if (tile_count == 0 || base >= limit || !power_of_two ||
      std::ranges::any_of(requirements, [&](const WindowRequirement& requirement) {
        return requirement.tile >= tile_count;
      })) {
    return memory_error(std::string(INVALID_REQUIREMENTS));
  }

  std::vector<WindowPass> passes;
  WindowPass pending(requirements.size());
  for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  // Cursors are kept per tile, so operations on different tiles never compete for space.
  std::vector<std::uint32_t> cursors(tile_count);
  WindowPass deferred;
  while (!pending.empty()) {
    std::ranges::fill(cursors, base);
    WindowPass selected;
    deferred.clear();
    for (std::size_t index : pending) {
      const WindowRequirement& requirement = requirements[index];
      std::uint32_t candidate = cursors[requirement.tile];
      // Each region's end is rounded up to the alignment before the next region starts. With base
      // 0x1000 and alignment 16, regions of 40 and 24 bytes end at 0x1030 and then 0x1050.
      for (std::uint32_t size : requirement.regions) {
        // Both the sum and its rounding must fit 32 bits; neither may wrap.
        const auto sum = checked_add(candidate, size);
        const auto end = sum ? align_up(*sum, alignment) : std::nullopt;
        if (!end) return memory_error(std::string(WINDOW_OVERFLOW));
        candidate = *end;
      }
      // The limit is an exclusive end, so a run ending exactly at the limit fits. An operation
      // with no regions always fits.
      const bool fits = candidate <= limit;
      if (fits) {
        cursors[requirement.tile] = candidate;
        selected.push_back(index);
      } else {
        deferred.push_back(index);
      }
    }
    // Nothing fit even though every cursor started at base. The first deferred operation therefore
    // cannot fit alone, so it is the one reported.
    if (selected.empty()) {
      return memory_error(operation_too_large(limit - base, requirements[deferred.front()].tile));
    }
    passes.push_back(std::move(selected));
    // The swap reuses both buffers; deferred is cleared at the top of the next round.
    std::swap(pending, deferred);
  }
  return passes;
}

}  // namespace mirel::placement
