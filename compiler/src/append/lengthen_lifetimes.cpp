// Lengthening lifetimes without running over storage that reuses the bytes.

#include "mirel/append/lengthen_lifetimes.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "mirel/append/storage_conflicts.hpp"
#include "mirel/text.hpp"

namespace mirel::append {
namespace {

std::string phases_text(std::size_t live_from, std::size_t live_until) {
  if (live_until == LIVE_FOREVER) return text::concat("from phase ", live_from, " on");
  return text::concat("at phases ", live_from, "..", live_until);
}

// The conflict's range is the phases gained: from the old end to the new one.
std::string lengthened_overlap_message(const StorageConflict& conflict) {
  const FixedRange& range = conflict.range;
  const Allocation& other = conflict.allocation;
  return text::concat("cannot keep tensor ", range.tensor ? range.tensor->value : 0, " at 0x",
                      text::hex(range.start), "..0x", text::hex(range.end), " on tile ", range.tile,
                      " live from phase ", range.live_from, " to ", range.live_until, ": tensor ",
                      other.tensor.value, " holds 0x", text::hex(other.address), "..0x",
                      text::hex(end_of(other)), " ",
                      phases_text(other.live_from, other.live_until));
}

}  // namespace

Result<void> lengthen_lifetimes(std::span<Allocation> allocations,
                                std::span<const Lengthening> lengthenings,
                                std::span<const std::span<const Allocation>> holders,
                                std::uint16_t tile_count) {
  // The phases each allocation gains, and the allocations as they will be.
  std::vector<FixedRange> gained;
  std::vector<Allocation> lengthened;
  gained.reserve(lengthenings.size());
  lengthened.reserve(lengthenings.size());
  for (const Lengthening& lengthening : lengthenings) {
    const Allocation& allocation = allocations[lengthening.position];
    // An alias's bytes are its source's, which holds them for as long as the alias is live.
    if (lengthening.live_until <= allocation.live_until || allocation.kind.is_home_alias()) {
      continue;
    }
    gained.push_back(FixedRange{allocation.tile, allocation.address, end_of(allocation),
                                std::max(allocation.live_from, allocation.live_until),
                                lengthening.live_until, allocation.tensor});
    lengthened.push_back(allocation);
    lengthened.back().live_until = lengthening.live_until;
  }
  if (!gained.empty()) {
    std::vector<std::span<const Allocation>> lists(holders.begin(), holders.end());
    lists.push_back(lengthened);
    if (const auto conflict = first_storage_conflict(lists, tile_count, gained, AliasesHold::No)) {
      return memory_error(lengthened_overlap_message(*conflict));
    }
  }
  for (const Lengthening& lengthening : lengthenings) {
    Allocation& allocation = allocations[lengthening.position];
    if (lengthening.live_until > allocation.live_until) {
      allocation.live_until = lengthening.live_until;
    }
  }
  return {};
}

}  // namespace mirel::append
