/*
 * Exercises allocate_region on two separate arenas of one tile and registers that check in the
 * compile catalogue.
 */
#include <algorithm>

#include "catalogue.hpp"
#include "mirel/compile.hpp"

namespace mirel::check {

namespace {

MIREL_CHECK(segmented_allocator_never_spans_holes_and_reuses_lifetimes) {
  const MemoryArena arenas[] = {MemoryArena::low(0x58000, 0x58100),
                                MemoryArena::low(0x60000, 0x60400)};
  std::vector<Allocation> allocations;
  AllocationsByTile by_tile;
  // 512 bytes at alignment 32: in the first arena the end, 0x58200, passes the limit 0x58100, so
  // placement moves on to 0x60000 in the second.
  CHECK_OK(allocate_region(allocations, by_tile, TensorId{0}, 3, 512, 0, 2, 32,
                           AllocationKind::home(), arenas, "large tensor"));
  // Lifetime [2, 4) starts where [0, 2) ends; expecting the same address below requires
  // lifetimes_overlap to count touching ranges as disjoint.
  CHECK_OK(allocate_region(allocations, by_tile, TensorId{1}, 3, 512, 2, 4, 32,
                           AllocationKind::home(), arenas, "later tensor"));
  CHECK_EQ(allocations.size(), std::size_t{2});
  // The first arena holds only 256 bytes: the allocation never straddles the hole after it.
  CHECK_EQ(allocations[0].address, 0x60000u);
  // Disjoint lifetimes share the address.
  CHECK_EQ(allocations[1].address, 0x60000u);
  // Each allocation must lie wholly inside a single arena.
  for (const Allocation& allocation : allocations) {
    CHECK_EQ(allocation.tile, 3);
    const bool inside_one_arena = std::ranges::any_of(arenas, [&](const MemoryArena& arena) {
      return allocation.address >= arena.base &&
             allocation.address + allocation.size <= arena.limit;
    });
    CHECK_TRUE(inside_one_arena);
  }
}

}  // namespace

Catalogue compile_checks() {
  return {MIREL_CHECK_ENTRY("tests::", segmented_allocator_never_spans_holes_and_reuses_lifetimes)};
}

}  // namespace mirel::check
