/*
 * Builds the resident and transient arena lists of a tile-memory policy and validates them. A
 * policy is either one contiguous range used from both ends, or the MIREL21 regions in an order
 * the caller gives. It also finds, for each tile, the merged address ranges that a schedule's live
 * allocations take inside a window. That result is kept in a mutex-guarded cache reached through
 * the policy's shared state pointer. A later call with the same schedule identity, tile count and
 * window folds in only the allocations appended since the last call. resident_bytes_taken uses
 * that occupancy to count each tile's resident bytes.
 */
#include <algorithm>
#include <mutex>

#include "mirel/memory.hpp"
#include "mirel/text.hpp"
#include "mirel/tile_memory.hpp"
#include "occupancy.hpp"

namespace mirel {

namespace {

constexpr std::string_view INVALID_MIREL21_BOUNDS = "invalid allocatable MIREL21 SRAM bounds";
constexpr std::string_view INVALID_POLICY = "invalid tile-memory policy";

// Whether the fold takes the allocation: storage that is never live holds no space.
bool ever_live(const Allocation& allocation) {
  // An allocation is skipped when its end is phase 0 or its start is LIVE_FOREVER; for example,
  // live_from 0 with live_until LIVE_FOREVER is taken, and live_from 3 with live_until 0 is not.
  return allocation.live_until != 0 && allocation.live_from != LIVE_FOREVER;
}

// The same storage as far as the all-time occupancy goes: planners end and lengthen lifetimes of
// storage already folded in, which leaves its space taken.
bool same_footprint(const Allocation& a, const Allocation& b) {
  // Lifetimes are compared only through ever_live. So an entry whose live_until moved from 5 to 9
  // still matches its folded copy, and the cached prefix stays reusable.
  return a.tensor == b.tensor && a.tile == b.tile && a.address == b.address && a.size == b.size &&
         a.kind == b.kind && ever_live(a) == ever_live(b);
}

bool same_handle(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
  // Two weak pointers are the same handle exactly when neither orders before the other by owner;
  // this holds for two empty handles too, and still holds after the owner has expired.
  return !a.owner_before(b) && !b.owner_before(a);
}

// Formats the arenas as "[a, b]" using each arena's debug_string; an empty list gives "[]".
std::string arena_list(const std::vector<MemoryArena>& arenas) {
  std::string out = "[";
  for (std::size_t i = 0; i < arenas.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_string(arenas[i]);
  }
  return out + "]";
}

}  // namespace

// Any value other than Balanced prints as "Fixed".
std::string to_string(ResidentTileAssignment assignment) {
  return assignment == ResidentTileAssignment::Balanced ? "Balanced" : "Fixed";
}

std::string to_string(Mirel21MemoryRegion region) {
  switch (region) {
    case Mirel21MemoryRegion::OrdinaryLow:
      return "OrdinaryLow";
    case Mirel21MemoryRegion::Interleaved:
      return "Interleaved";
    case Mirel21MemoryRegion::OrdinaryHigh:
      return "OrdinaryHigh";
  }
  // Reached only for a value outside the three named enumerators, such as one cast from an
  // integer.
  return "?";
}

std::string debug_string(ResidentTileAssignment assignment) { return to_string(assignment); }

std::string debug_string(Mirel21MemoryRegion region) { return to_string(region); }

// The low region is [ordinary_low_base, interleaved base), and the placement argument is ignored
// for it. The interleaved region is the fixed interleaved range. The high region is [interleaved
// limit, data_limit).
MemoryArena arena(Mirel21MemoryRegion region, std::uint32_t ordinary_low_base,
                  std::uint32_t data_limit, MemoryPlacement placement) {
  switch (region) {
    case Mirel21MemoryRegion::OrdinaryLow:
      // The low region sits below the interleaved memory and always fills from its top.
      return MemoryArena::high(ordinary_low_base, MIREL21_INTERLEAVED_MEMORY_BASE);
    case Mirel21MemoryRegion::Interleaved:
      return {MIREL21_INTERLEAVED_MEMORY_BASE, MIREL21_INTERLEAVED_MEMORY_LIMIT, placement};
    case Mirel21MemoryRegion::OrdinaryHigh:
      break;
  }
  // OrdinaryHigh falls through to here, and so does any out-of-range value.
  return {MIREL21_INTERLEAVED_MEMORY_LIMIT, data_limit, placement};
}

// Requires a non-empty list that names each region at most once. For example, {Interleaved,
// OrdinaryLow} passes, while {} and {OrdinaryHigh, OrdinaryHigh} fail.
bool unique_mirel21_regions(std::span<const Mirel21MemoryRegion> regions) {
  if (regions.empty()) return false;
  bool seen[3] = {false, false, false};
  for (Mirel21MemoryRegion region : regions) {
    // The cast value indexes seen, so only cast values 0 to 2 are accepted.
    const auto index = static_cast<std::size_t>(region);
    if (index >= 3 || seen[index]) return false;
    seen[index] = true;
  }
  return true;
}

// The cached schedule is compared by owner identity; every other cached field is compared by
// value.
bool CachedAllocationOccupancy::operator==(const CachedAllocationOccupancy& other) const {
  return same_handle(schedule, other.schedule) && allocation_count == other.allocation_count &&
         tile_count == other.tile_count && base == other.base && limit == other.limit &&
         occupied == other.occupied && last_folded == other.last_folded;
}

// The cache reaches this state through a shared pointer, which lets its const methods lock the
// mutex and change the entry.
struct AllocationOccupancyCache::State {
  std::mutex mutex;
  std::optional<CachedAllocationOccupancy> entry;
};

AllocationOccupancyCache::AllocationOccupancyCache() : state_(std::make_shared<State>()) {}

// Returns a copy taken under the lock, so the caller never sees a fold that is half done.
std::optional<CachedAllocationOccupancy> AllocationOccupancyCache::entry() const {
  std::lock_guard lock(state_->mutex);
  return state_->entry;
}

// After this, the next occupied_all call rebuilds starting from the first allocation.
void AllocationOccupancyCache::clear() const {
  std::lock_guard lock(state_->mutex);
  state_->entry.reset();
}

// Both lists cover the one range. Resident storage fills downward from limit and transient storage
// fills upward from base, so the two grow toward each other.
MemoryPolicy MemoryPolicy::contiguous(std::uint32_t base, std::uint32_t limit) {
  MemoryPolicy policy;
  policy.resident = {MemoryArena::high(base, limit)};
  policy.transient = {MemoryArena::low(base, limit)};
  policy.resident_tile_assignment = ResidentTileAssignment::Balanced;
  return policy;
}

Result<MemoryPolicy> MemoryPolicy::mirel21(
    std::uint32_t ordinary_low_base, std::uint32_t data_limit,
    const std::vector<Mirel21MemoryRegion>& resident_order,
    const std::vector<Mirel21MemoryRegion>& transient_order) {
  // The low region must be non-empty and the high region must be non-empty and not above
  // MIREL21_DATA_LIMIT. Each order list must be non-empty, with no repeated region.
  if (ordinary_low_base >= MIREL21_INTERLEAVED_MEMORY_BASE ||
      data_limit <= MIREL21_INTERLEAVED_MEMORY_LIMIT || data_limit > MIREL21_DATA_LIMIT ||
      !unique_mirel21_regions(resident_order) || !unique_mirel21_regions(transient_order)) {
    return memory_error(std::string(INVALID_MIREL21_BOUNDS));
  }
  MemoryPolicy policy;
  policy.resident.reserve(resident_order.size());
  for (Mirel21MemoryRegion region : resident_order) {
    // Resident arenas fill from the top and transient arenas from the bottom, except the low
    // region, which arena always makes high.
    policy.resident.push_back(arena(region, ordinary_low_base, data_limit, MemoryPlacement::High));
  }
  policy.transient.reserve(transient_order.size());
  for (Mirel21MemoryRegion region : transient_order) {
    policy.transient.push_back(arena(region, ordinary_low_base, data_limit, MemoryPlacement::Low));
  }
  policy.resident_tile_assignment = ResidentTileAssignment::Balanced;
  // Catches any arena that is not usable, reporting the policy error instead of the bounds error.
  if (auto valid = validate(policy); !valid) return std::unexpected(valid.error());
  return policy;
}

Result<void> MemoryPolicy::require_clear_of_exchange_window(const MemoryPolicy& policy,
                                                            std::string_view owner) {
  // Resident arenas are checked first, so when both lists overlap the window, the resident overlap
  // is the one reported.
  if (auto clear = require_arenas_clear_of_exchange_window(owner, policy.resident); !clear) {
    return clear;
  }
  return require_arenas_clear_of_exchange_window(owner, policy.transient);
}

Result<void> MemoryPolicy::validate(const MemoryPolicy& policy) {
  const auto usable = [](const MemoryArena& arena) { return arena.usable(); };
  // The error does not say which list or arena failed.
  if (policy.resident.empty() || policy.transient.empty() ||
      !std::ranges::all_of(policy.resident, usable) ||
      !std::ranges::all_of(policy.transient, usable)) {
    return memory_error(std::string(INVALID_POLICY));
  }
  return {};
}

std::vector<OccupancyList> MemoryPolicy::occupied_all(const MemoryPolicy& policy,
                                                      const Schedule& schedule, std::uint32_t base,
                                                      std::uint32_t limit) {
  AllocationOccupancyCache::State& state = *policy.allocation_occupancy.state_;
  // The lock is held for the whole fold, so callers sharing this policy's cache take turns. The
  // vector returned at the end is a copy of the cached lists.
  std::lock_guard lock(state.mutex);

  const std::vector<Allocation>& allocations = schedule.allocations;
  std::optional<CachedAllocationOccupancy>& entry = state.entry;
  // The entry is reused only for the very schedule object it was made for (the identity token
  // is renewed by every copy and assignment, so a new schedule at the same address never
  // matches), the same window, and a list that still starts with the folded prefix.
  const bool reusable =
      entry && schedule.identity.is(entry->schedule) && entry->tile_count == schedule.tile_count &&
      entry->base == base && entry->limit == limit &&
      allocations.size() >= entry->allocation_count &&
      (entry->allocation_count == 0 ||
       (entry->last_folded &&
        same_footprint(allocations[entry->allocation_count - 1], *entry->last_folded)));
  // A rebuild starts with one empty list per tile and no folded prefix.
  if (!reusable) {
    entry = CachedAllocationOccupancy{
        .schedule = schedule.identity.handle(),
        .allocation_count = 0,
        .tile_count = schedule.tile_count,
        .base = base,
        .limit = limit,
        .occupied = std::vector<OccupancyList>(schedule.tile_count),
        .last_folded = std::nullopt,
    };
  }

  std::vector<OccupancyList>& occupied = entry->occupied;
  // Only tiles that received new ranges need merging again; the flags cost no more than the
  // copy returned below.
  std::vector<bool> touched(occupied.size(), false);
  // Folds only the allocations past the cached prefix. For example, with a cached count of 10 and
  // a list now of 14, indexes 10 to 13 are clipped to [base, limit) and appended to their tiles.
  for (std::size_t i = entry->allocation_count; i < allocations.size(); ++i) {
    const Allocation& allocation = allocations[i];
    if (!ever_live(allocation)) continue;
    // Allocations on tiles beyond the schedule's tile count are ignored.
    if (allocation.tile >= occupied.size()) continue;
    if (const auto clipped = detail::clip(allocation, base, limit)) {
      occupied[allocation.tile].push_back(*clipped);
      touched[allocation.tile] = true;
    }
  }
  // Remembers the last folded allocation so the next call can tell whether the prefix was
  // replaced. A list that did not grow leaves the entry unchanged.
  if (entry->allocation_count < allocations.size()) {
    entry->last_folded = allocations.back();
    entry->allocation_count = allocations.size();
  }
  for (std::size_t tile = 0; tile < occupied.size(); ++tile) {
    // Merging sorts the list and joins overlapping or touching ranges; for example, [0,8) and
    // [8,16) become [0,16).
    if (touched[tile]) detail::merge_sorted_in_place(occupied[tile]);
  }
  return occupied;
}

// Folds once over the resident arenas' bounding window, then intersects each merged range with
// each arena. For example, the range [0x100,0x300) against arenas [0x0,0x200) and [0x280,0x400)
// adds 0x100 + 0x80 = 0x180.
std::vector<std::uint64_t> resident_bytes_taken(const MemoryPolicy& policy,
                                                const Schedule& schedule) {
  std::vector<std::uint64_t> taken(schedule.tile_count, 0);
  const MemoryArena window = bounding_window(policy.resident);
  // An empty resident list gives base at the maximum and limit 0. Every tile then reports zero and
  // the cache is not touched.
  if (window.base >= window.limit) return taken;
  const std::vector<OccupancyList> occupied =
      MemoryPolicy::occupied_all(policy, schedule, window.base, window.limit);
  for (std::size_t tile = 0; tile < taken.size() && tile < occupied.size(); ++tile) {
    for (const auto& [start, end] : occupied[tile]) {
      for (const MemoryArena& arena : policy.resident) {
        const std::uint32_t low = std::max(start, arena.base);
        const std::uint32_t high = std::min(end, arena.limit);
        if (low < high) taken[tile] += high - low;
      }
    }
  }
  return taken;
}

std::string debug_string(const MemoryPolicy& policy) {
  return text::concat("MemoryPolicy { resident: ", arena_list(policy.resident),
                      ", transient: ", arena_list(policy.transient),
                      ", resident_tile_assignment: ", to_string(policy.resident_tile_assignment),
                      " }");
}

}  // namespace mirel
