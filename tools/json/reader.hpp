#pragma once

// Checked reading of JSON documents: every value is looked at through a `Node` that knows its
// path in the document, so that a wrong type, an unknown or missing field or a number outside
// its field's range is reported as a usage error naming that path
// (`phases[3].transfers[0].bytes: ...`).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirel/ids.hpp"

namespace mirel::json {

using Json = nlohmann::json;

// A malformed or ill-typed input: the message names the JSON path where it was found.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a whole document. Malformed JSON and duplicate object keys are usage errors.
Json parse_document(std::string_view text);

class Node {
 public:
  explicit Node(const Json& value) : value_(&value) {}

  const Json& value() const { return *value_; }
  // "phases[3].transfers[0].bytes"; empty at the root.
  std::string path() const;
  [[noreturn]] void fail(std::string_view message) const;

  bool is_null() const { return value_->is_null(); }
  // The value's array elements, after checking that it is an array.
  std::size_t array_size() const;
  Node element(std::size_t index) const { return Node(value_->at(index), this, {}, index); }
  // A member of an object value (the caller checked the object and the key).
  Node member(std::string_view key, const Json& value) const { return Node(value, this, key, 0); }
  void expect_object() const;
  const std::string& string() const;

  // The integer value, checked against [minimum, maximum].
  std::uint64_t unsigned_in(std::uint64_t maximum) const;
  std::int64_t signed_in(std::int64_t minimum, std::int64_t maximum) const;

 private:
  Node(const Json& value, const Node* parent, std::string_view key, std::size_t index)
      : value_(&value), parent_(parent), key_(key), index_(index) {}

  void append_path(std::string& out) const;

  const Json* value_;
  const Node* parent_ = nullptr;
  // Empty for an array element.
  std::string_view key_;
  std::size_t index_ = 0;
};

// The members of one JSON object, checked against the record's field names: a member that is
// not a field is an error; with `required`, so is a field that is missing.
class Object {
 public:
  Object(const Node& node, std::initializer_list<std::string_view> fields, bool required = true);

  // The field's node; a missing field is an error when fields are required.
  Node operator[](std::string_view field) const;
  // The field's node, or nothing when it is absent.
  std::optional<Node> find(std::string_view field) const;
  const Node& node() const { return node_; }

 private:
  const Node& node_;
  bool required_;
};

// ---------------------------------------------------------------------------------------------
// Scalars and lists

template <std::unsigned_integral T>
void read(const Node& node, T& out) {
  out = static_cast<T>(node.unsigned_in(std::numeric_limits<T>::max()));
}

template <std::signed_integral T>
void read(const Node& node, T& out) {
  out =
      static_cast<T>(node.signed_in(std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

void read(const Node& node, bool& out);
void read(const Node& node, std::string& out);
void read(const Node& node, TensorId& out);
void read(const Node& node, OpId& out);

template <typename T>
void read(const Node& node, std::optional<T>& out) {
  if (node.is_null()) {
    out.reset();
    return;
  }
  T value{};
  read(node, value);
  out = std::move(value);
}

// Any list type with clear, reserve and push_back.
template <typename List>
requires requires(List list) { list.push_back(std::declval<typename List::value_type>()); }
void read(const Node& node, List& out) {
  const std::size_t size = node.array_size();
  out.clear();
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    typename List::value_type value{};
    read(node.element(i), value);
    out.push_back(std::move(value));
  }
}

template <typename T, std::size_t N>
void read(const Node& node, std::array<T, N>& out) {
  const std::size_t size = node.array_size();
  if (size != N)
    node.fail("expected " + std::to_string(N) + " elements, got " + std::to_string(size));
  for (std::size_t i = 0; i < N; ++i) read(node.element(i), out[i]);
}

// An object keyed by a tile number in decimal (no sign, no leading zeros).
template <typename T>
void read(const Node& node, std::map<std::uint16_t, T>& out);

// The tile number a key of a tile-keyed object names.
std::uint16_t tile_key(const Node& member, const std::string& key);

template <typename T>
void read(const Node& node, std::map<std::uint16_t, T>& out) {
  node.expect_object();
  out.clear();
  for (const auto& [key, value] : node.value().items()) {
    const Node member = node.member(key, value);
    T element{};
    read(member, element);
    out.emplace(tile_key(member, key), std::move(element));
  }
}

// Reads a record's field into `out`.
template <typename T>
void read_field(const Object& object, std::string_view field, T& out) {
  read(object[field], out);
}

// Reads a field when present, leaving `out` as it is otherwise.
template <typename T>
void read_optional_field(const Object& object, std::string_view field, T& out) {
  if (auto node = object.find(field)) read(*node, out);
}

// The `kind` member of a variant object, checked against the variant names.
std::size_t variant_kind(const Node& node, std::initializer_list<std::string_view> kinds);

}  // namespace mirel::json
