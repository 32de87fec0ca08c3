#pragma once

// Checked reading of JSON documents in one pass over the text, straight into the values read:
// no tree of the document is built. The reader knows the path of the value at its cursor, so
// that malformed JSON, a wrong type, an unknown, duplicate or missing field or a number outside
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
#include <unordered_set>
#include <utility>
#include <vector>

#include "mirel/ids.hpp"

namespace mirel::json {

// A malformed or ill-typed input: the message names the JSON path where it was found.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ValueType : std::uint8_t { Null, Boolean, Number, String, Array, Object };

class Reader {
 public:
  // The reader refers to `text`, and the strings it returns to `text` or to the reader.
  explicit Reader(std::string_view text) : text_(text) {}
  // Not from a temporary string, which would end before the reader.
  template <typename Text>
  requires std::same_as<Text, std::string>
  explicit Reader(Text&& text) = delete;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The path of the value at the cursor: "phases[3].transfers[0].bytes"; empty at the root.
  std::string path() const;
  // A usage error at the value at the cursor.
  [[noreturn]] void fail(std::string_view message) const;
  // A usage error at the member `key` of the object just read (or about to be read).
  [[noreturn]] void fail_member(std::string_view key, std::string_view message) const;

  // The type of the value at the cursor, which stays where it is; not a value is malformed JSON.
  ValueType peek();
  // Reads a null if one is at the cursor.
  bool null();
  bool boolean();
  // A string value; the view stays valid as long as the reader.
  std::string_view string();
  // An integer value, checked against [minimum, maximum].
  std::uint64_t unsigned_in(std::uint64_t maximum);
  std::int64_t signed_in(std::int64_t minimum, std::int64_t maximum);
  // Any number, as the nearest double.
  double real();

  // Reads an array: calls `element()` for each element with the cursor on it; `element` reads
  // it.
  template <typename Element>
  void array(Element&& element) {
    begin(ValueType::Array);
    while (next_element()) element();
  }
  // Reads an object: calls `member(key)` for each member with the cursor on its value; `member`
  // reads it. Duplicate keys are left to the caller.
  template <typename Member>
  void object(Member&& member) {
    begin(ValueType::Object);
    while (const std::optional<std::string_view> key = next_member()) member(*key);
  }
  // Reads an object with arbitrary keys, like `object`; a duplicate key is an error.
  template <typename Member>
  void map(Member&& member) {
    begin(ValueType::Object);
    while (const std::optional<std::string_view> key = next_member()) {
      check_unique_key(*key);
      member(*key);
    }
  }
  // Reads a value of any shape and discards it.
  void skip();
  // The string value of the `kind` member of the object at the cursor, which stays where it is;
  // nothing when the object has no such member. With `stop_keys`, the search ends (finding
  // nothing) at the first member with one of those keys.
  std::optional<std::string_view> find_kind(std::initializer_list<std::string_view> stop_keys = {});
  // Checks that nothing but whitespace follows the document's value.
  void finish();

 private:
  struct Frame {
    bool object = false;
    std::size_t count = 0;
    std::string_view key;
    // The first keys of a map, scanned for duplicates; beyond those, a set of all its keys.
    std::vector<std::string_view> keys;
    std::unordered_set<std::string_view> key_set;
  };
  struct Number {
    enum class Kind { Unsigned, Negative, Big, Fraction } kind;
    std::uint64_t value;  // Unsigned; Negative as two's complement
    std::string_view text;
  };

  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++at_;
    }
  }
  // Opens a container of `type` at the cursor.
  void begin(ValueType type);
  bool next_element();
  std::optional<std::string_view> next_member();
  void check_unique_key(std::string_view key);
  std::string_view string_literal();
  Number number();
  void literal(std::string_view word);
  std::uint32_t unicode_escape();
  std::uint32_t hex4();
  // "an integer", "a string", ... for the value at the cursor.
  std::string describe();
  [[noreturn]] void type_error(std::string_view expected);
  [[noreturn]] void syntax_error(std::string_view context, std::string_view expected);
  [[noreturn]] void malformed(std::string_view message);

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  // Strings with escapes, decoded; a deque keeps them in place as it grows.
  std::deque<std::string> decoded_;
};

// ---------------------------------------------------------------------------------------------
// Records: a field table names each member an object may have and where to read it.

struct Field {
  std::string_view name;
  void (*read)(Reader& in, void* target);
  void* target;
  bool required;
};

// A field read with `read(in, target)`; with `required`, a missing member is an error,
// otherwise the target keeps its value.
template <typename T>
Field field(std::string_view name, T& target, bool required = true) {
  return Field{name, [](Reader& in, void* out) { read(in, *static_cast<T*>(out)); }, &target,
               required};
}

// The `kind` member of a variant object, whose value `variant_kind` has checked.
Field kind_field();

// Reads an object into the table's targets, in the document's member order: a member that is
// not a field, a duplicate member and a missing required field are errors.
void read_fields(Reader& in, std::initializer_list<Field> fields);

// The `kind` member of the variant object at the cursor (left unread), checked against the
// variant names: its position among them.
std::size_t variant_kind(Reader& in, std::initializer_list<std::string_view> kinds);

// ---------------------------------------------------------------------------------------------
// Scalars and lists

template <std::unsigned_integral T>
void read(Reader& in, T& out) {
  out = static_cast<T>(in.unsigned_in(std::numeric_limits<T>::max()));
}

template <std::signed_integral T>
void read(Reader& in, T& out) {
  out = static_cast<T>(in.signed_in(std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

void read(Reader& in, bool& out);
void read(Reader& in, std::string& out);
void read(Reader& in, TensorId& out);
void read(Reader& in, OpId& out);

template <typename T>
void read(Reader& in, std::optional<T>& out) {
  if (in.null()) {
    out.reset();
    return;
  }
  T value{};
  read(in, value);
  out = std::move(value);
}

// Any list type with clear and push_back.
template <typename List>
requires requires(List list) { list.push_back(std::declval<typename List::value_type>()); }
void read(Reader& in, List& out) {
  out.clear();
  in.array([&] {
    typename List::value_type value{};
    read(in, value);
    out.push_back(std::move(value));
  });
}

template <typename T, std::size_t N>
void read(Reader& in, std::array<T, N>& out) {
  std::size_t size = 0;
  in.array([&] {
    if (size < N) {
      read(in, out[size]);
    } else {
      in.skip();
    }
    ++size;
  });
  if (size != N)
    in.fail("expected " + std::to_string(N) + " elements, got " + std::to_string(size));
}

// The tile number a key of a tile-keyed object names (decimal, no sign, no leading zeros).
std::uint16_t tile_key(Reader& in, std::string_view key);

// An object keyed by a tile number in decimal.
template <typename T>
void read(Reader& in, std::map<std::uint16_t, T>& out) {
  out.clear();
  in.map([&](std::string_view key) {
    const std::uint16_t tile = tile_key(in, key);
    T element{};
    read(in, element);
    out.emplace(tile, std::move(element));
  });
}

}  // namespace mirel::json
