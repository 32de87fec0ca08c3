/*
 * Turns an ExchangeError into text in two forms: a display message for users and a compact debug
 * form. Each function visits the error's variant with one lambda per alternative, joined by
 * Overloaded, so every alternative needs a handler and every handler must return std::string for
 * std::visit to compile. Messages are built with text::concat, which reserves once and appends
 * numbers as decimal.
 */
#include "mirel/exchange/error.hpp"

#include "mirel/exchange/words.hpp"
#include "mirel/overloaded.hpp"
#include "mirel/text.hpp"

namespace mirel::exchange {

std::string to_string(const ExchangeError& error) {
  using E = ExchangeError;
  return std::visit(
      Overloaded{
          [](const E::Tile& e) {
            return text::concat("logical tile ", e.tile, " is out of range");
          },
          [](const E::DuplicateTile&) {
            return std::string("exchange endpoints must be distinct");
          },
          [](const E::Count& e) {
            // The limit comes from MAX_TRANSFER_WORDS, so a Count{0} error reads "exchange count 0
            // is outside 1..=4148".
            return text::concat("exchange count ", e.count, " is outside 1..=", MAX_TRANSFER_WORDS);
          },
          [](const E::ReceiverSet&) { return std::string("invalid multicast receiver set"); },
          [](const E::Schedule& e) {
            return text::concat("exchange schedule is not encodable: ", e.field);
          },
          [](const E::Address& e) {
            // text::hex writes lower-case digits without a prefix, so the literal supplies "0x":
            // Address{0x50001} gives "tile address 0x50001 is not encodable".
            return text::concat("tile address 0x", text::hex(e.address), " is not encodable");
          },
          [](const E::HostPacket&) {
            return std::string("host exchange address or length is not encodable");
          },
          [](const E::SharedPhysicalTile& e) {
            // The earlier logical tile is named first.
            return text::concat("logical tiles ", e.earlier_logical, " and ", e.logical,
                                " both map to physical tile ", e.physical,
                                ": map every logical tile to its own physical tile");
          },
      },
      error.value);
}

std::string debug_string(const ExchangeError& error) {
  using E = ExchangeError;
  return std::visit(
      Overloaded{
          [](const E::Tile& e) { return text::concat("Tile(", e.tile, ")"); },
          [](const E::DuplicateTile&) { return std::string("DuplicateTile"); },
          [](const E::Count& e) { return text::concat("Count(", e.count, ")"); },
          [](const E::ReceiverSet&) { return std::string("ReceiverSet"); },
          [](const E::Schedule& e) {
            // The field text is escaped and quoted, so Schedule{"sender delay"} prints as
            // Schedule("sender delay").
            return text::concat("Schedule(", text::quoted(e.field), ")");
          },
          [](const E::Address& e) { return text::concat("Address(", e.address, ")"); },
          [](const E::HostPacket&) { return std::string("HostPacket"); },
          [](const E::SharedPhysicalTile& e) {
            return text::concat("SharedPhysicalTile(", e.earlier_logical, ", ", e.logical, ", ",
                                e.physical, ")");
          },
      },
      error.value);
}

}  // namespace mirel::exchange
