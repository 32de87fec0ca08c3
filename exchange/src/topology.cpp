/*
 * Maps logical tile numbers to physical tile ids and derives routing quantities from bit fields of
 * physical ids. A Topology holds a vector indexed by logical tile: vantor fills it from
 * vantor_logical_to_physical, while from_logical_to_physical takes a caller's map after rejecting
 * two logical tiles on one physical id. physical() reads that vector with a bounds check.
 * route_displacement, direction and time_to_mux take physical ids, not logical ones.
 */
#include "mirel/exchange/topology.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

namespace mirel::exchange {

namespace {

// Fields of a physical tile id.
constexpr std::int32_t column_of(std::uint32_t id) {
  // Bits 2-5. Bit 5 is also side_of's bit, so side is 1 exactly when the column is 8 or more;
  // fold_of then folds columns 8..15 back onto 7..0.
  return static_cast<std::int32_t>((id >> 2) & 0xF);
}
constexpr std::int32_t fold_of(std::uint32_t id) {
  const std::int32_t column = column_of(id);
  return column <= 7 ? column : 15 - column;
}
constexpr std::int32_t side_of(std::uint32_t id) {
  return static_cast<std::int32_t>((id >> 5) & 1);
}
constexpr std::int32_t bit0_of(std::uint32_t id) { return static_cast<std::int32_t>(id & 1); }
constexpr std::int32_t bit1_of(std::uint32_t id) {
  return static_cast<std::int32_t>((id >> 1) & 1);
}
constexpr std::int32_t row_of(std::uint32_t id) {
  // Bits 6-10.
  return static_cast<std::int32_t>((id >> 6) & 0x1F);
}

}  // namespace

// Block parity lands in bit 0, block / 2 in the column field from bit 2, the lane in bit 1 and the
// row from bit 6. Logical 45 gives pair 22, lane 1, block 0, so 22 * 64 + 0 + 2 = 1410; logical
// 1427 gives pair 713, block 31, reversed row 22, column 61, so 1471.
std::uint16_t vantor_logical_to_physical(std::uint16_t logical) {
  const std::uint32_t pair = logical / 2u;
  const std::uint32_t lane = logical % 2u;
  const std::uint32_t block = pair / 23u;
  std::uint32_t row = pair % 23u;
  // Odd blocks run the rows in the opposite direction.
  if (block % 2u == 1u) row = 22u - row;
  const std::uint32_t column = (block / 2u) * 4u + (block % 2u);
  // At most 22 * 64 + 4095 * 4 + 1 + 2 for any 16-bit input, so the result fits 16 bits.
  return static_cast<std::uint16_t>(row * 64u + column + lane * 2u);
}

// Physical 0 to physical 2: the source term is 0, the destination has aligned side and bit 0 and
// bit 1 set, so 0 * 6 + 2 = 2.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_mux = fold_of(source) + (side_of(source) ^ bit0_of(source));
  const std::int32_t base = (fold_of(destination) - source_mux) * 6;
  const bool aligned = side_of(destination) == bit0_of(destination);
  const std::int32_t offset = bit1_of(destination) == 0 ? (aligned ? 1 : 5) : (aligned ? 2 : 4);
  return base + offset;
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  // Any displacement of 0 or less gives 2.
  return route_displacement(source, destination) >= 1 ? 1u : 2u;
}

// Physical 0 to 2: crossing 3, both edges 0, same side so turn 1, group delta 0, distance 2,
// giving 3 + 1 + 2 - 34 = -28; the result can be negative.
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t crossing = 8 * side_of(source) + 3 - column_of(destination);
  const std::int32_t source_edge = 4 * fold_of(source);
  const std::int32_t destination_edge = 4 * fold_of(destination);
  const std::int32_t turn = side_of(source) == side_of(destination) ? (column_of(source) % 8) + 1
                                                                    : 16 - (column_of(source) % 8);
  const std::int32_t group_delta = 2 * (row_of(source) - row_of(destination));
  const std::int32_t distance = std::abs(route_displacement(source, destination));
  return crossing + source_edge + turn - destination_edge + group_delta + distance - 34;
}

Topology Topology::vantor() {
  Topology topology;
  topology.logical_to_physical.reserve(VANTOR_TILE_COUNT);
  for (std::size_t logical = 0; logical < VANTOR_TILE_COUNT; ++logical) {
    topology.logical_to_physical.push_back(
        vantor_logical_to_physical(static_cast<std::uint16_t>(logical)));
  }
  return topology;
}

ExchangeResult<Topology> Topology::from_logical_to_physical(
    std::vector<std::uint16_t> logical_to_physical) {
  // The first logical tile of each physical tile, indexed by physical id.
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  // The scratch table is sized by the largest id so every physical id indexes it; an empty map
  // gives a zero-size table, skips the loop and yields an empty topology.
  const auto largest = std::ranges::max_element(logical_to_physical);
  std::vector<std::size_t> first_logical(
      largest == logical_to_physical.end() ? 0 : std::size_t{*largest} + 1, NONE);
  for (std::size_t logical = 0; logical < logical_to_physical.size(); ++logical) {
    const std::uint16_t physical = logical_to_physical[logical];
    // Reports the earlier logical tile, the current one and the shared id.
    if (first_logical[physical] != NONE) {
      return std::unexpected(ExchangeError{
          ExchangeError::SharedPhysicalTile{first_logical[physical], logical, physical}});
    }
    first_logical[physical] = logical;
  }
  return Topology{std::move(logical_to_physical)};
}

ExchangeResult<std::uint16_t> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical.size()) {
    // The error carries the rejected logical number.
    return std::unexpected(ExchangeError{ExchangeError::Tile{logical}});
  }
  return logical_to_physical[logical];
}

}  // namespace mirel::exchange
