#pragma once

// Argument checks every planner runs at its entry, before it plans anything: the storage windows
// it is handed lie in the tile's SRAM and keep clear of the exchange window, and the input
// placements it reads name storage the schedule holds.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/ids.hpp"
#include "mirel/memory.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel {

// Addresses at or above MIREL21_DATA_LIMIT are not encodable: Graph "{owner} arena
// 0x{base}..0x{limit} ends past the tile data limit 0xe8000; lower its limit to 0xe8000 or below"
// for the first arena whose limit lies above it.
Result<void> require_arenas_within_data_limit(std::string_view owner,
                                              std::span<const MemoryArena> arenas);

// Home storage of a planner: `require_arenas_within_data_limit`, then
// `require_arenas_clear_of_exchange_window` (the staged payloads of every exchange phase land in
// the exchange window and would overwrite storage placed there).
Result<void> require_storage_arenas(std::string_view owner, std::span<const MemoryArena> arenas);
// The same over the policy's resident arenas, then its transient ones.
Result<void> require_storage_policy(std::string_view owner, const MemoryPolicy& policy);

// The bytes [address, address + size) of a tensor that a planner reads on a tile.
struct InputStorage {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint64_t size = 0;

  bool operator==(const InputStorage&) const = default;
};

// The storage of row shards or blocks (any placement with `tensor`, `tile`, `address`, `rows`
// and `columns`) of `element_bytes`-byte elements, in list order.
template <typename Placement>
std::vector<InputStorage> input_storage(std::span<const Placement> placements,
                                        std::uint32_t element_bytes) {
  std::vector<InputStorage> storage;
  storage.reserve(placements.size());
  for (const Placement& placement : placements) {
    storage.push_back({placement.tensor, placement.tile, placement.address,
                       std::uint64_t{placement.rows} * placement.columns * element_bytes});
  }
  return storage;
}

// What a planner reads its inputs as, for messages: a "row shard" of "A16 panels", say.
struct InputKind {
  std::string_view piece;
  std::string_view layout;
};
inline constexpr InputKind A16_ROW_SHARD{"row shard", "A16 panels"};
inline constexpr InputKind A16_BLOCK{"block", "A16 panels"};
inline constexpr InputKind C16_BLOCK{"block", "C16 rows"};

// Every input must lie inside one home or home-alias allocation of its tensor on its tile that is
// live throughout [live_from, live_until). Otherwise Graph "{piece} of tensor {tensor} on tile
// {tile} has no live storage for its {size} bytes of {layout} at 0x{address}" for the first such
// input. `allocations` must hold every allocation of the schedule that lives until after
// `live_from` (the whole list, or the allocations live after it); one pass reads it.
Result<void> require_input_storage(InputKind kind, std::span<const Allocation> allocations,
                                   std::span<const InputStorage> inputs, std::size_t live_from,
                                   std::size_t live_until);

}  // namespace mirel
