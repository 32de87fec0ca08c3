/*
 * Renders a CompileError as the tool's one-object JSON error report. variant_name gives the
 * wrapped exchange error's variant name, or else Graph or Memory. error_to_json writes type,
 * variant and display, and takes type and display from the exchange error when one is wrapped.
 */
#include "json/errors.hpp"

#include <array>
#include <string_view>

#include "json/writer.hpp"

namespace mirel::json {

std::string variant_name(const exchange::ExchangeError& error) {
  // Names are looked up by the active alternative's index, so their order must follow the
  // variant's declaration. The static_assert checks only the count.
  static constexpr std::array<std::string_view, 8> NAMES = {
      "Tile",     "DuplicateTile", "Count",      "ReceiverSet",
      "Schedule", "Address",       "HostPacket", "SharedPhysicalTile"};
  static_assert(NAMES.size() == std::variant_size_v<decltype(error.value)>);
  return std::string(NAMES[error.value.index()]);
}

std::string variant_name(const CompileError& error) {
  if (const auto* exchange = std::get_if<CompileError::Exchange>(&error.value)) {
    return variant_name(exchange->error);
  }
  return error.is_graph() ? "Graph" : "Memory";
}

std::string error_to_json(const CompileError& error) {
  Writer writer;
  writer.begin_object();
  writer.key("error");
  writer.begin_object();
  writer.key("type");
  const auto* exchange = std::get_if<CompileError::Exchange>(&error.value);
  writer.value(std::string_view(exchange ? "ExchangeError" : "CompileError"));
  writer.key("variant");
  writer.value(std::string_view(variant_name(error)));
  writer.key("display");
  writer.value(
      std::string_view(exchange ? exchange::to_string(exchange->error) : to_string(error)));
  writer.end_object();
  writer.end_object();
  return writer.take();
}

}  // namespace mirel::json
