/*
 * Checks that arena lists stay below the tile data limit and clear of the exchange window. It also
 * checks that every input region a step needs is covered by home-addressed storage live over the
 * whole required phase range. The arena checks stop at the first offending arena and report its
 * bounds in hex, testing resident arenas before transient ones. The input check groups inputs by
 * (tensor, tile) once, marks coverage in one pass over the allocations, and then reports the first
 * input left uncovered.
 */
#include "mirel/storage_checks.hpp"

#include <vector>

#include "mirel/tensor_tile_table.hpp"
#include "mirel/text.hpp"

namespace mirel {
namespace {

std::string data_limit_message(std::string_view owner, const MemoryArena& arena) {
  return text::concat(owner, " arena 0x", text::hex(arena.base), "..0x", text::hex(arena.limit),
                      " ends past the tile data limit 0x", text::hex(MIREL21_DATA_LIMIT),
                      "; lower its limit to 0x", text::hex(MIREL21_DATA_LIMIT), " or below");
}

std::string missing_input_message(InputKind kind, const InputStorage& input) {
  return text::concat(kind.piece, " of tensor ", input.tensor.value, " on tile ", input.tile,
                      " has no live storage for its ", input.size, " bytes of ", kind.layout,
                      " at 0x", text::hex(input.address));
}

// Widened to 64 bits so an end near the top cannot wrap; for example, 0xFFFFFFF0 + 0x20 gives
// 0x100000010.
std::uint64_t end_of(std::uint32_t address, std::uint64_t size) {
  return std::uint64_t{address} + size;
}

}  // namespace

Result<void> require_arenas_within_data_limit(std::string_view owner,
                                              std::span<const MemoryArena> arenas) {
  for (const MemoryArena& arena : arenas) {
    // The limit is exclusive, so an arena that ends exactly at the data limit passes.
    if (arena.limit > MIREL21_DATA_LIMIT) return graph_error(data_limit_message(owner, arena));
  }
  return {};
}

Result<void> require_storage_arenas(std::string_view owner, std::span<const MemoryArena> arenas) {
  // A data-limit error takes precedence over an exchange-window error for the same list.
  if (auto within = require_arenas_within_data_limit(owner, arenas); !within) return within;
  return require_arenas_clear_of_exchange_window(owner, arenas);
}

Result<void> require_storage_policy(std::string_view owner, const MemoryPolicy& policy) {
  if (auto resident = require_storage_arenas(owner, policy.resident); !resident) return resident;
  return require_storage_arenas(owner, policy.transient);
}

Result<void> require_input_storage(InputKind kind, std::span<const Allocation> allocations,
                                   std::span<const InputStorage> inputs, std::size_t live_from,
                                   std::size_t live_until) {
  // With no inputs there is nothing to prove, even if there are no allocations.
  if (inputs.empty()) return {};
  // The inputs of each (tensor, tile), then one pass over the allocations.
  TensorTileTable<std::vector<std::size_t>> by_location;
  by_location.reserve(inputs.size());
  for (std::size_t index = 0; index < inputs.size(); ++index) {
    by_location.try_emplace(TensorTile{inputs[index].tensor, inputs[index].tile})
        .first->push_back(index);
  }
  std::vector<bool> stored(inputs.size(), false);
  for (const Allocation& allocation : allocations) {
    // Only home-addressed storage counts, and only when it starts no later than live_from and ends
    // no earlier than live_until. For example, if 4..7 is needed, an allocation live 2..9
    // qualifies and one live 5..9 does not.
    if (!allocation.kind.has_home_address() || allocation.live_from > live_from ||
        allocation.live_until < live_until) {
      continue;
    }
    const std::vector<std::size_t>* found =
        by_location.find(TensorTile{allocation.tensor, allocation.tile});
    if (found == nullptr) continue;
    const std::uint64_t end = end_of(allocation.address, allocation.size);
    for (const std::size_t index : *found) {
      const InputStorage& input = inputs[index];
      // An input is covered only when its whole byte range lies inside a single allocation; two
      // adjacent allocations are not combined.
      if (allocation.address <= input.address && end_of(input.address, input.size) <= end) {
        stored[index] = true;
      }
    }
  }
  for (std::size_t index = 0; index < inputs.size(); ++index) {
    // Reports the first uncovered input, in input order.
    if (!stored[index]) return graph_error(missing_input_message(kind, inputs[index]));
  }
  return {};
}

}  // namespace mirel
