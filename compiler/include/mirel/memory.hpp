#pragma once

// Tile memory: arenas, constraints and policies that say where resident and transient storage
// goes, the named SRAM regions of the 21-generation tile, the shared occupancy cache, and the
// free-region allocators every planner places its storage through.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel {

// One occupied address range [first, second) on a tile.
using OccupiedInterval = std::pair<std::uint32_t, std::uint32_t>;
// A tile's occupied ranges, sorted by start; merged lists also never touch or overlap.
using OccupancyList = std::vector<OccupiedInterval>;

// One window [base, limit) for a single search; `alignment` must be a power of two.
struct MemoryConstraint {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  std::uint32_t alignment = 1;
  MemoryPlacement placement = MemoryPlacement::Low;

  bool operator==(const MemoryConstraint&) const = default;
};

// Whether planners that append resident storage may rotate tile numbering to spread it.
enum class ResidentTileAssignment { Balanced, Fixed };

std::string to_string(ResidentTileAssignment assignment);
std::string debug_string(ResidentTileAssignment assignment);

// The named SRAM regions of the 21-generation tile.
enum class Mirel21MemoryRegion { OrdinaryLow, Interleaved, OrdinaryHigh };

std::string to_string(Mirel21MemoryRegion region);
std::string debug_string(Mirel21MemoryRegion region);

// The arena of a named region: OrdinaryLow is [ordinary_low_base, 0x80000) and always filled
// from the top; Interleaved is [0x80000, 0x88000) and OrdinaryHigh [0x88000, data_limit), both
// with the requested placement.
MemoryArena arena(Mirel21MemoryRegion region, std::uint32_t ordinary_low_base,
                  std::uint32_t data_limit, MemoryPlacement placement);

// True when the list is non-empty and names no region twice.
bool unique_mirel21_regions(std::span<const Mirel21MemoryRegion> regions);

// The all-time occupancy of a prefix of one schedule's allocations inside one window.
struct CachedAllocationOccupancy {
  // The identity of the schedule object the entry describes (its ScheduleIdentity handle).
  std::weak_ptr<const void> schedule;
  // How many of the schedule's allocations (a prefix of its list) are folded in.
  std::size_t allocation_count = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  // Per tile, the merged ranges inside [base, limit) used by any folded allocation at any time.
  std::vector<OccupancyList> occupied;
  // A copy of the last folded allocation: a schedule that shrank and grew back past the folded
  // prefix almost always differs there (in anything but a lifetime that still takes space), and
  // then the entry is rebuilt.
  std::optional<Allocation> last_folded;

  // Handles compare by the token they refer to.
  bool operator==(const CachedAllocationOccupancy& other) const;
};

// At most one cached occupancy entry behind a lock. Copies share the one cache (reference
// counted), so copies of a policy share it too. The cache is not part of a policy's value:
// every two caches compare equal.
class AllocationOccupancyCache {
 public:
  // A new, empty cache.
  AllocationOccupancyCache();
  // Copies share the cache. Moving copies too, so a moved-from policy still has its cache.
  AllocationOccupancyCache(const AllocationOccupancyCache&) = default;
  AllocationOccupancyCache& operator=(const AllocationOccupancyCache&) = default;

  // A copy of the current entry, if any.
  std::optional<CachedAllocationOccupancy> entry() const;
  // Drops the entry.
  void clear() const;
  // Whether this and `other` are the same shared cache.
  bool shares_with(const AllocationOccupancyCache& other) const { return state_ == other.state_; }

  bool operator==(const AllocationOccupancyCache&) const { return true; }

 private:
  friend struct MemoryPolicy;
  struct State;
  std::shared_ptr<State> state_;
};

// Which arenas hold resident storage (live to the end of the schedule) and which hold transient
// storage (finite lifetime), each in order of preference.
struct MemoryPolicy {
  std::vector<MemoryArena> resident;
  std::vector<MemoryArena> transient;
  ResidentTileAssignment resident_tile_assignment = ResidentTileAssignment::Balanced;
  AllocationOccupancyCache allocation_occupancy;

  // Resident storage fills [base, limit) from the top, transient storage from the bottom.
  // Does not validate.
  static MemoryPolicy contiguous(std::uint32_t base, std::uint32_t limit);

  // Resident arenas from `resident_order` filled from the top, transient arenas from
  // `transient_order` filled from the bottom (OrdinaryLow always from the top).
  static Result<MemoryPolicy> mirel21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                      const std::vector<Mirel21MemoryRegion>& resident_order,
                                      const std::vector<Mirel21MemoryRegion>& transient_order);

  // Both lists non-empty and every arena with base < limit.
  static Result<void> validate(const MemoryPolicy& policy);

  // `require_arenas_clear_of_exchange_window` over the resident arenas, then the transient ones.
  static Result<void> require_clear_of_exchange_window(const MemoryPolicy& policy,
                                                       std::string_view owner);

  // For every tile below the schedule's tile count, the merged ranges inside [base, limit) that
  // any allocation of the schedule occupies at any time. Served from the policy's cache, which
  // folds in only the allocations appended since the previous query on the same schedule
  // object and window. Allocations are assumed append-only while one schedule is queried.
  static std::vector<OccupancyList> occupied_all(const MemoryPolicy& policy,
                                                 const Schedule& schedule, std::uint32_t base,
                                                 std::uint32_t limit);

  bool operator==(const MemoryPolicy&) const = default;
};

std::string debug_string(const MemoryPolicy& policy);

// Per tile below the schedule's tile count, the bytes of the policy's resident arenas that any
// allocation of the schedule occupies at any time (counted once for every arena that holds them):
// how much room for resident storage, which goes only where nothing ever was, each tile has lost.
// From `MemoryPolicy::occupied_all` over the arenas' bounding window; zeros without arenas.
std::vector<std::uint64_t> resident_bytes_taken(const MemoryPolicy& policy,
                                                const Schedule& schedule);

// Sorts every list by (start, end) and merges overlapping or touching ranges.
void merge_occupied_intervals(std::span<OccupancyList> lists);

// One merged list per tile below `tile_count` of the allocations live during
// [live_from, live_until), clipped to [base, limit). Allocations on other tiles are ignored.
std::vector<OccupancyList> occupied_intervals_by_tile(std::span<const Allocation> allocations,
                                                      std::uint16_t tile_count,
                                                      std::size_t live_from, std::size_t live_until,
                                                      std::uint32_t base, std::uint32_t limit);

// An aligned address for `size` bytes on `tile` inside the constraint's window that no
// allocation live during [live_from, live_until) uses, filled from the constraint's end.
Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile,
                                       std::uint32_t size, std::size_t live_from,
                                       std::size_t live_until, const MemoryConstraint& constraint);

// Places `size` bytes in the constraint's window outside `occupied` (sorted by start, ranges
// pairwise disjoint; ranges reaching outside the window are clipped to it) and records the new
// range in `occupied`, which stays sorted and disjoint: a new range that touches a neighbour
// extends it, so lists filled edge to edge stay short. A failed search leaves the list unchanged.
Result<std::uint32_t> allocate_from_occupied(OccupancyList& occupied, std::uint32_t size,
                                             const MemoryConstraint& constraint);

// Tries every arena in order with its own placement; the result lies inside one arena. On
// success the new range is recorded in `occupied` (sorted by start, ranges pairwise disjoint)
// as `allocate_from_occupied` records it.
Result<std::uint32_t> allocate_from_occupied_arenas(OccupancyList& occupied, std::uint32_t size,
                                                    std::span<const MemoryArena> arenas,
                                                    std::uint32_t alignment);

// `allocate_from_occupied_arenas` on the occupancy of `tile` during [live_from, live_until).
Result<std::uint32_t> find_free_region_in_arenas(std::span<const Allocation> allocations,
                                                 std::uint16_t tile, std::uint32_t size,
                                                 std::size_t live_from, std::size_t live_until,
                                                 std::span<const MemoryArena> arenas,
                                                 std::uint32_t alignment);

}  // namespace mirel
