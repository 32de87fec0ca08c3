#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace mirel::exchange {

// The one error type of the exchange library.
struct ExchangeError {
  struct Tile {
    std::uint16_t tile;
    bool operator==(const Tile&) const = default;
  };
  struct DuplicateTile {
    bool operator==(const DuplicateTile&) const = default;
  };
  struct Count {
    std::uint32_t count;
    bool operator==(const Count&) const = default;
  };
  struct ReceiverSet {
    bool operator==(const ReceiverSet&) const = default;
  };
  // `field` is static text naming the quantity that did not fit its instruction field.
  struct Schedule {
    std::string_view field;
    bool operator==(const Schedule&) const = default;
  };
  struct Address {
    std::uint32_t address;
    bool operator==(const Address&) const = default;
  };
  struct HostPacket {
    bool operator==(const HostPacket&) const = default;
  };
  // Two logical tiles of a topology map to one physical tile: `logical` is the first that
  // repeats an earlier one's physical tile.
  struct SharedPhysicalTile {
    std::size_t earlier_logical;
    std::size_t logical;
    std::uint16_t physical;
    bool operator==(const SharedPhysicalTile&) const = default;
  };

  std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket,
               SharedPhysicalTile>
      value;

  bool operator==(const ExchangeError&) const = default;
};

template <typename T>
using ExchangeResult = std::expected<T, ExchangeError>;

// Display text, for example "logical tile 1472 is out of range".
std::string to_string(const ExchangeError& error);
// Debug form, for example `Tile(1472)`.
std::string debug_string(const ExchangeError& error);

}  // namespace mirel::exchange
