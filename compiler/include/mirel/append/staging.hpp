#pragma once

// Laying out staged bytes in a tile's exchange window: ranges one after the other from the
// window's start, each starting at a multiple of STAGING_ALIGNMENT bytes.

#include <cstdint>
#include <expected>

#include "mirel/tile_memory.hpp"

namespace mirel::append {

// Where each staged range starts: a multiple of this many bytes.
inline constexpr std::uint32_t STAGING_ALIGNMENT = 32;

// Bytes [start, end) of an exchange window.
struct StagingRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  bool operator==(const StagingRange&) const = default;
};

// Why bytes could not be staged: their end lies past 32-bit addresses, or past the window.
enum class StagingFailure { AddressOverflow, WindowExhausted };

// The next free staging address of one tile's exchange window.
class StagingCursor {
 public:
  // Whether `bytes` more fit before the window's end.
  bool fits(std::uint64_t bytes) const { return std::uint64_t{next_} + bytes <= WINDOW_END; }

  // Takes the next `bytes` of the window; the cursor moves to the next aligned address after
  // them. On failure the cursor stays.
  std::expected<StagingRange, StagingFailure> take(std::uint64_t bytes) {
    const std::uint64_t end = std::uint64_t{next_} + bytes;
    if (end > UINT32_MAX) return std::unexpected(StagingFailure::AddressOverflow);
    if (end > WINDOW_END) return std::unexpected(StagingFailure::WindowExhausted);
    const StagingRange range{next_, static_cast<std::uint32_t>(end)};
    // The window's end is aligned, so the rounded end stays inside it.
    next_ = static_cast<std::uint32_t>((end + STAGING_ALIGNMENT - 1) / STAGING_ALIGNMENT *
                                       STAGING_ALIGNMENT);
    return range;
  }

  // Whether nothing has been taken since the start or the last reset.
  bool unused() const { return next_ == EXCHANGE_WINDOW_BASE; }
  void reset() { next_ = EXCHANGE_WINDOW_BASE; }

 private:
  static constexpr std::uint64_t WINDOW_END =
      std::uint64_t{EXCHANGE_WINDOW_BASE} + EXCHANGE_WINDOW_BYTES;
  std::uint32_t next_ = EXCHANGE_WINDOW_BASE;
};

}  // namespace mirel::append
