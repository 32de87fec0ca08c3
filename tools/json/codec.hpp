#pragma once

// JSON forms of the library's values. Field names are the library's field names, records are
// objects, lists are arrays, numbers are integers; a variant is an object whose `kind` names the
// variant, beside the variant's own fields. Writing is canonical: reading a written document and
// writing it again gives the same bytes.

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/ids.hpp"
#include "mirel/schedule.hpp"

namespace mirel::json {

// ---------------------------------------------------------------------------------------------
// Scalars, lists and maps

template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) void write(Writer& writer, T value) {
  writer.value(static_cast<std::uint64_t>(value));
}
template <std::signed_integral T>
void write(Writer& writer, T value) {
  writer.value(static_cast<std::int64_t>(value));
}
inline void write(Writer& writer, bool value) { writer.value(value); }
inline void write(Writer& writer, const std::string& value) { writer.value(value); }
inline void write(Writer& writer, TensorId id) {
  writer.value(static_cast<std::uint64_t>(id.value));
}
inline void write(Writer& writer, OpId id) { writer.value(static_cast<std::uint64_t>(id.value)); }

template <typename T>
void write(Writer& writer, const std::optional<T>& value) {
  if (value) {
    write(writer, *value);
  } else {
    writer.null();
  }
}

// Any range of values, as an array.
template <typename List>
void write_list(Writer& writer, const List& list, Style style = Style::Inline) {
  writer.begin_array(style);
  for (const auto& element : list) write(writer, element);
  writer.end_array();
}

template <typename T, std::size_t N>
void write(Writer& writer, const std::array<T, N>& values) {
  write_list(writer, values);
}

// A map keyed by tile number, as an object keyed by the number in decimal.
template <typename T>
void write(Writer& writer, const std::map<std::uint16_t, T>& map, Style style = Style::Inline) {
  writer.begin_object(style);
  for (const auto& [tile, value] : map) {
    writer.key(std::to_string(tile));
    write(writer, value);
  }
  writer.end_object();
}

template <typename T>
void write_field(Writer& writer, std::string_view name, const T& value) {
  writer.key(name);
  write(writer, value);
}

template <typename List>
void write_list_field(Writer& writer, std::string_view name, const List& list,
                      Style style = Style::Inline) {
  writer.key(name);
  write_list(writer, list, style);
}

// ---------------------------------------------------------------------------------------------
// Schedule model

void write(Writer& writer, const Layout& layout);
void write(Writer& writer, const Transfer& transfer);
void write(Writer& writer, const Phase& phase);
void write(Writer& writer, const AllocationKind& kind);
void write(Writer& writer, const Allocation& allocation);
void write(Writer& writer, const Schedule& schedule);

void read(Reader& in, Sharding& out);
void read(Reader& in, Layout& out);
void read(Reader& in, Transfer& out);
void read(Reader& in, Phase& out);
void read(Reader& in, AllocationKind& out);
void read(Reader& in, Allocation& out);
void read(Reader& in, Schedule& out);

// Kernel commands (kernel_command.cpp holds everything that depends on how a command stores its
// lists, specialisation and metadata).
void write(Writer& writer, const SpecializationKey& key);
void write(Writer& writer, const KernelCommand& command);
void read(Reader& in, SharedString& out);
void read(Reader& in, Metadata& out);
void read(Reader& in, SpecializationKey& out);
void read(Reader& in, KernelCommand& out);

// Writes the members of a command shared with a lowered command, in field order.
template <typename Metadata>
void write_metadata(Writer& writer, const Metadata& metadata) {
  writer.begin_object();
  for (const auto& [key, value] : metadata) {
    writer.key(key);
    writer.value(std::string_view(value));
  }
  writer.end_object();
}

// ---------------------------------------------------------------------------------------------
// Topology: "vantor" or {"logical_to_physical": [...]}.

void write(Writer& writer, const exchange::Topology& topology);
void read(Reader& in, exchange::Topology& out);

// ---------------------------------------------------------------------------------------------
// Whole documents

std::string to_json(const Schedule& schedule);
// A generous estimate of the length of the schedule's JSON form, to reserve the text's room.
std::size_t estimated_json_size(const Schedule& schedule);
// Reads a whole document; usage errors name the path.
template <typename T>
T from_json(std::string_view text) {
  Reader in(text);
  T value{};
  read(in, value);
  in.finish();
  return value;
}

}  // namespace mirel::json
