#pragma once

// Checked reading of JSON documents: every value is looked at through a `Node` that knows its
// path in the document, so that a wrong type, an unknown or missing field or a number outside
// its field's range is reported as a usage error naming that path
// (`phases[3].transfers[0].bytes: ...`).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirel/ids.hpp"

namespace mirel::json {

// A malformed or ill-typed input: the message names the JSON path where it was found.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ValueType : std::uint8_t {
  Null,
  Boolean,
  // A non-negative integer that fits 64 bits.
  Unsigned,
  // A negative integer that fits 64 bits.
  Negative,
  // An integer beyond 64 bits, kept as its text.
  BigInteger,
  // A number with a fraction or an exponent, kept as its text.
  Fraction,
  String,
  Array,
  Object,
};

// A parsed JSON document: every value (and every object key, before its value) in document
// order in one flat table, so that reading is a walk over an array. Strings without escapes and
// number texts are views of the parsed text, which must outlive the document; strings with
// escapes are decoded into storage the document owns.
class Document {
 public:
  struct Value {
    ValueType type = ValueType::Null;
    bool flag = false;  // a boolean's value
    // A string's or number text's length; the element or member count of a container.
    std::uint32_t size = 0;
    union {
      std::uint64_t number = 0;  // Unsigned; Negative as two's complement
      const char* chars;         // String, BigInteger, Fraction
      std::size_t end;           // Array, Object: the index after its last descendant
    };

    // The characters of a string or of a number kept as text.
    std::string_view text() const { return {chars, size}; }
  };

  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Value& at(std::size_t index) const { return values_[index]; }
  // The index of the value after the one at `index` and everything inside it.
  std::size_t next(std::size_t index) const {
    const Value& value = values_[index];
    return value.type >= ValueType::Array ? value.end : index + 1;
  }

 private:
  friend class Parser;
  std::vector<Value> values_;
  // Decoded strings; a deque keeps their characters in place as it grows.
  std::deque<std::string> decoded_;
};

// Parses a whole document. Malformed JSON, text that is not UTF-8 and duplicate object keys are
// usage errors. The document refers to `text`.
Document parse_document(std::string_view text);
Document parse_document(std::string&& text) = delete;

class Node {
 public:
  explicit Node(const Document& document) : document_(&document) {}

  ValueType type() const { return value().type; }
  // "phases[3].transfers[0].bytes"; empty at the root.
  std::string path() const;
  [[noreturn]] void fail(std::string_view message) const;

  bool is_null() const { return type() == ValueType::Null; }
  bool is_string() const { return type() == ValueType::String; }
  // The number of elements, after checking that the value is an array.
  std::size_t array_size() const;
  // Calls `visit(element)` for each element of an array value, in order.
  template <typename Visit>
  void for_each_element(Visit&& visit) const {
    const std::size_t size = array_size();
    std::size_t at = index_ + 1;
    for (std::size_t i = 0; i < size; ++i) {
      const Node element(*document_, at, this, {}, i);
      visit(element);
      at = document_->next(at);
    }
  }
  // Calls `visit(key, member)` for each member of an object value, in document order.
  template <typename Visit>
  void for_each_member(Visit&& visit) const {
    expect_object();
    const std::size_t size = value().size;
    std::size_t at = index_ + 1;
    for (std::size_t i = 0; i < size; ++i) {
      const std::string_view key = document_->at(at).text();
      const Node member(*document_, at + 1, this, key, 0);
      visit(key, member);
      at = document_->next(at + 1);
    }
  }
  // The member named `key` of an object value, or nothing.
  std::optional<Node> find_member(std::string_view key) const;
  void expect_object() const;
  std::string_view string() const;
  bool boolean() const;

  // The integer value, checked against [minimum, maximum].
  std::uint64_t unsigned_in(std::uint64_t maximum) const {
    const Document::Value& v = value();
    if (v.type == ValueType::Unsigned && v.number <= maximum) [[likely]]
      return v.number;
    unsigned_failure(maximum);
  }
  std::int64_t signed_in(std::int64_t minimum, std::int64_t maximum) const;

 private:
  friend class Object;

  Node(const Document& document, std::size_t index, const Node* parent, std::string_view key,
       std::size_t element)
      : document_(&document), parent_(parent), key_(key), index_(index), element_(element) {}

  const Document::Value& value() const { return document_->at(index_); }
  void append_path(std::string& out) const;
  [[noreturn]] void unsigned_failure(std::uint64_t maximum) const;

  const Document* document_;
  const Node* parent_ = nullptr;
  // The member's key; empty for an array element and the root.
  std::string_view key_;
  std::size_t index_ = 0;
  std::size_t element_ = 0;
};

// The members of one JSON object, checked against the record's field names: a member that is
// not a field is an error. `operator[]` makes a missing field an error; `find` allows it.
class Object {
 public:
  static constexpr std::size_t MAX_FIELDS = 24;

  Object(const Node& node, std::initializer_list<std::string_view> fields, bool required = true);

  // The field's node; a missing field is an error.
  Node operator[](std::string_view field) const;
  // The field's node, or nothing when it is absent.
  std::optional<Node> find(std::string_view field) const;
  const Node& node() const { return node_; }

 private:
  // The position of `field` among the fields (looked for from the last one found, as fields are
  // mostly read in order).
  std::size_t field_index(std::string_view field) const;

  const Node& node_;
  std::size_t count_ = 0;
  mutable std::size_t hint_ = 0;
  std::array<std::string_view, MAX_FIELDS> names_;
  // The member's value index in the document for each field; 0 when absent (0 is the root).
  std::array<std::size_t, MAX_FIELDS> members_{};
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
  out.clear();
  out.reserve(node.array_size());
  node.for_each_element([&](const Node& element) {
    typename List::value_type value{};
    read(element, value);
    out.push_back(std::move(value));
  });
}

template <typename T, std::size_t N>
void read(const Node& node, std::array<T, N>& out) {
  const std::size_t size = node.array_size();
  if (size != N)
    node.fail("expected " + std::to_string(N) + " elements, got " + std::to_string(size));
  std::size_t i = 0;
  node.for_each_element([&](const Node& element) { read(element, out[i++]); });
}

// An object keyed by a tile number in decimal (no sign, no leading zeros).
template <typename T>
void read(const Node& node, std::map<std::uint16_t, T>& out);

// The tile number a key of a tile-keyed object names.
std::uint16_t tile_key(const Node& member, std::string_view key);

template <typename T>
void read(const Node& node, std::map<std::uint16_t, T>& out) {
  out.clear();
  node.for_each_member([&](std::string_view key, const Node& member) {
    T element{};
    read(member, element);
    out.emplace_hint(out.end(), tile_key(member, key), std::move(element));
  });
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
