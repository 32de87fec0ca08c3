#pragma once

// The whole-graph compile driver: every tensor spread over a prefix of the tiles, one compute
// phase per operation preceded by an exchange phase where inputs live elsewhere, and first-fit
// home and staging storage.

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/graph.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel {

struct CompilerOptions {
  std::uint16_t tile_count = 64;
  std::uint32_t exchange_base = 0x50000;
  std::uint32_t exchange_limit = 0x58000;
  std::vector<MemoryArena> data_arenas = {MemoryArena::high(0x58000, 0x80000),
                                          MemoryArena::low(0x88000, 0xE0000)};

  bool operator==(const CompilerOptions&) const = default;
};

// Compiles a graph into a schedule; reads the graph and options and modifies neither.
Result<Schedule> compile(const Graph& graph, const CompilerOptions& options);

// The layout of a tensor over a prefix of `tile_count` tiles (one tile per started KiB). A tensor
// whose byte size does not fit a machine word is an error.
Result<Layout> choose_layout(const Tensor& tensor, std::uint16_t tile_count);

// Home storage for every tensor piece and staging storage for every exchanged piece.
Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases,
                                            const CompilerOptions& options);

// Indices into an allocation list, per tile, in placement order.
using AllocationsByTile = std::unordered_map<std::uint16_t, std::vector<std::size_t>>;

// Places one allocation first-fit by address, arena by arena, and appends it to `allocations`
// and to the tile's entry of `by_tile`.
Result<void> allocate_region(std::vector<Allocation>& allocations, AllocationsByTile& by_tile,
                             TensorId tensor, std::uint16_t tile, std::uint32_t size,
                             std::size_t live_from, std::size_t live_until, std::uint32_t alignment,
                             AllocationKind kind, std::span<const MemoryArena> arenas,
                             std::string_view label);

// Checks the transfers of one exchange phase: distinct endpoints, non-empty payloads, word-aligned
// and non-overlapping direct staging ranges, one send per (destination, tensor).
Result<void> validate_transfers(std::span<const Transfer> transfers);

}  // namespace mirel
