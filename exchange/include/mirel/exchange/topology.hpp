#pragma once

// Tile topology and exchange geometry: the map from logical tile numbers to physical tile ids,
// the displacement and direction between two physical tiles, the mux time of a pair, and the
// plan builders that turn a transfer between logical tiles into exchange rows.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mirel/exchange/error.hpp"
#include "mirel/exchange/plan.hpp"

namespace mirel::exchange {

// Number of tiles of the vantor card.
inline constexpr std::size_t VANTOR_TILE_COUNT = 1472;

// Physical id of a logical tile of the vantor card (defined for 0 to VANTOR_TILE_COUNT - 1; use
// `Topology::physical` for a checked look-up).
std::uint16_t vantor_logical_to_physical(std::uint16_t logical);

// Signed displacement from source to destination physical tile (-47 to 47 on the card).
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);

// Direction in which data leaves the source towards the destination: 1 or 2.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination);

// Mux time of the pair (-78 to 112 on the card).
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

// Map from logical tile numbers to physical tile ids. Immutable after construction.
struct Topology {
  // Physical tile id of each logical tile, indexed by logical tile number.
  std::vector<std::uint16_t> logical_to_physical;

  // The vantor card: 1472 logical tiles.
  static Topology vantor();

  // A topology from a list of physical tile ids, one per logical tile, or SharedPhysicalTile
  // when two logical tiles map to one physical tile (an exchange between them would have the
  // same tile at both ends). Readers of topologies build them through this.
  static ExchangeResult<Topology> from_logical_to_physical(
      std::vector<std::uint16_t> logical_to_physical);

  // Physical id of a logical tile, or Tile error when it is not below the tile count.
  ExchangeResult<std::uint16_t> physical(std::uint16_t logical) const;

  // Number of logical tiles.
  std::size_t tile_count() const { return logical_to_physical.size(); }

  // Plan moving `count` words from one logical tile to another. Allocates nothing.
  ExchangeResult<Plan> point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                      std::uint32_t count) const;

  // Plan moving `count` words from one logical tile to each of the receivers, the send starting
  // `schedule_offset` cycles after its natural start.
  ExchangeResult<MulticastPlan> multicast(std::uint16_t sender_logical,
                                          std::span<const std::uint16_t> receiver_logical,
                                          std::uint32_t count, std::uint32_t schedule_offset) const;

  bool operator==(const Topology&) const = default;
};

}  // namespace mirel::exchange
