/*
 * Implements a cursor-based JSON reader over one text buffer. The cursor at_ walks the text while
 * a stack of frames, reused from one container to the next, records each open object or array, its
 * member count and its current key. path() turns that stack into the location prefixed to errors,
 * and malformed JSON also gets a line and column. Callers open a container with begin, then loop
 * on next_member or next_element, reading each value with a typed call in between; skip and
 * find_kind drive the same loop themselves. read_fields and variant_kind build record readers on
 * top, matching members to Field entries through a bitmask.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

#include "json/writer.hpp"

namespace mirel::json {

namespace {

bool is_plain_key(std::string_view key) {
  // Plain keys are ASCII letters, digits and underscores; any other key, even an empty one, is
  // shown bracketed in path().
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

void append_key(std::string& out, std::string_view key) {
  if (is_plain_key(key)) {
    // A dot joins a plain key to what precedes it, except at the start. Example: key tile inside
    // element 3 of tasks gives tasks[3].tile.
    if (!out.empty()) out.push_back('.');
    out.append(key);
  } else {
    // Other keys go through append_string inside brackets, so dots or spaces in them cannot read
    // as nesting.
    out.push_back('[');
    append_string(out, key);
    out.push_back(']');
  }
}

void append_index(std::string& out, std::size_t index) {
  out.push_back('[');
  out.append(std::to_string(index));
  out.push_back(']');
}

// Characters that end the plain run of a string: the closing quote, a backslash, a control
// character and every byte of a multi-byte UTF-8 sequence.
constexpr std::array<bool, 256> STRING_SPECIAL = [] {
  // string_literal's inner loop passes over every unmarked byte without further checks.
  std::array<bool, 256> special{};
  for (std::size_t c = 0; c < 0x20; ++c) special[c] = true;
  for (std::size_t c = 0x80; c < 0x100; ++c) special[c] = true;
  special['"'] = true;
  special['\\'] = true;
  return special;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  // UTF-8 encoding by range. Example: U+00E9 gives 0xC3 0xA9, from 0xC0 | (0xE9 >> 6) and 0x80 |
  // (0xE9 & 0x3F). unicode_escape yields at most U+10FFFF, so four bytes always suffice.
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// The length of the well-formed UTF-8 sequence starting at `text[at]` (a byte of 0x80 or
// above), or 0 when it is ill-formed (overlong forms, surrogates and code points above U+10FFFF
// included).
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    // Bytes past the end read as 0, which fails every continuation range, so a sequence cut off by
    // the end of the text is ill-formed.
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  const auto in = [](unsigned value, unsigned low, unsigned high) {
    return value >= low && value <= high;
  };
  const unsigned lead = byte(0);
  // 0xC0 and 0xC1 could only start overlong two-byte forms, so two-byte leads begin at 0xC2.
  if (in(lead, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (in(lead, 0xE0, 0xEF)) {
    // After 0xE0 the second byte must be at least 0xA0 to rule out overlong forms; after 0xED it
    // must be at most 0x9F to rule out the surrogates U+D800..U+DFFF.
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : 0xBF;
    return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(lead, 0xF0, 0xF4)) {
    // After 0xF0 the second byte starts at 0x90 to rule out overlong forms; after 0xF4 it ends at
    // 0x8F, which caps code points at U+10FFFF.
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
    return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  // Continuation bytes used as leads, 0xC0, 0xC1 and leads above 0xF4 all end up here.
  return 0;
}

}  // namespace

std::string Reader::path() const {
  std::string out;
  for (std::size_t i = 0; i < depth_; ++i) {
    const Frame& frame = frames_[i];
    // A frame with no member yet, such as a container just opened, adds nothing to the path.
    if (frame.count == 0) continue;
    if (frame.object) {
      append_key(out, frame.key);
    } else {
      // count is one-based once next_element has run, so the element being read has index count -
      // 1. Example: inside the second element of items, count is 2 and the path gets items[1].
      append_index(out, frame.count - 1);
    }
  }
  return out;
}

void Reader::fail(std::string_view message) const {
  const std::string where = path();
  // At the top level, before any container has a member, the message stands alone; otherwise it is
  // prefixed with the path and a colon.
  throw UsageError(where.empty() ? std::string(message) : where + ": " + std::string(message));
}

void Reader::fail_member(std::string_view key, std::string_view message) const {
  std::string where = path();
  // For a member that is not being read, such as a missing one: the key is appended to the
  // enclosing path, giving e.g. schedule.tile_count: missing field.
  append_key(where, key);
  throw UsageError(where + ": " + std::string(message));
}

ValueType Reader::peek() {
  skip_space();
  if (at_ == text_.size()) syntax_error("value", "'[', '{', or a literal");
  // The type is decided from the first character alone and the cursor does not move; literal and
  // number check the rest when the value is read.
  switch (text_[at_]) {
    case '{':
      return ValueType::Object;
    case '[':
      return ValueType::Array;
    case '"':
      return ValueType::String;
    case 't':
    case 'f':
      return ValueType::Boolean;
    case 'n':
      return ValueType::Null;
    default:
      if (text_[at_] == '-' || is_digit(text_[at_])) return ValueType::Number;
      syntax_error("value", "'[', '{', or a literal");
  }
}

std::string Reader::describe() {
  switch (peek()) {
    case ValueType::Null:
      // null and booleans are checked as whole literals, so a misspelt one reports a syntax error
      // rather than its type.
      literal("null");
      return "null";
    case ValueType::Boolean:
      literal(text_[at_] == 't' ? "true" : "false");
      return "a boolean";
    case ValueType::String:
      return "a string";
    case ValueType::Array:
      return "an array";
    case ValueType::Object:
      return "an object";
    case ValueType::Number:
      break;
  }
  // A number is parsed only to classify it, then the cursor is put back.
  const std::size_t start = at_;
  const Number number = this->number();
  at_ = start;
  return number.kind == Number::Kind::Fraction ? "a number with a fraction or exponent"
                                               : "an integer";
}

void Reader::type_error(std::string_view expected) {
  const std::size_t start = at_;
  const std::string got = describe();
  at_ = start;
  // Example message: expected a string, got an integer.
  fail("expected " + std::string(expected) + ", got " + got);
}

bool Reader::null() {
  skip_space();
  // Consumes only a null, so a caller can try null first and then read the value's real type.
  if (at_ < text_.size() && text_[at_] == 'n') {
    literal("null");
    return true;
  }
  return false;
}

bool Reader::boolean() {
  skip_space();
  if (at_ < text_.size()) {
    if (text_[at_] == 't') {
      literal("true");
      return true;
    }
    if (text_[at_] == 'f') {
      literal("false");
      return false;
    }
  }
  // type_error always throws, so no value is returned on this path.
  type_error("a boolean");
}

std::string_view Reader::string() {
  skip_space();
  if (at_ == text_.size() || text_[at_] != '"') type_error("a string");
  // Without escapes, the returned view points into the input text itself.
  return string_literal();
}

std::uint64_t Reader::unsigned_in(std::uint64_t maximum) {
  skip_space();
  if (at_ == text_.size() || !(is_digit(text_[at_]) || text_[at_] == '-')) {
    type_error("an unsigned integer");
  }
  const std::size_t start = at_;
  const Number number = this->number();
  // The common case: a non-negative integer within range.
  if (number.kind == Number::Kind::Unsigned && number.value <= maximum) [[likely]]
    return number.value;
  // Rewound so that, for a fraction, type_error describes the value from its first character.
  at_ = start;
  const std::string range = " is out of range (0 to " + std::to_string(maximum) + ")";
  switch (number.kind) {
    // Example with maximum 65535: 70000 fails as "70000 is out of range (0 to 65535)", and -1 as
    // "-1 is out of range (0 to 65535)". A number beyond 64 bits is quoted as written.
    case Number::Kind::Unsigned:
      fail(std::to_string(number.value) + range);
    case Number::Kind::Negative:
      fail(std::to_string(static_cast<std::int64_t>(number.value)) + range);
    case Number::Kind::Big:
      fail(std::string(number.text) + range);
    // A fraction or exponent reaches the type error: expected an unsigned integer, got a number
    // with a fraction or exponent.
    case Number::Kind::Fraction:
      break;
  }
  type_error("an unsigned integer");
}

double Reader::real() {
  skip_space();
  if (at_ == text_.size() || !(is_digit(text_[at_]) || text_[at_] == '-')) type_error("a number");
  // strtod turns a magnitude beyond double into infinity and one too small into 0 or a denormal,
  // without failing, so callers must check the result.
  const Number number = this->number();
  // The text is a valid JSON number, which strtod reads whole.
  return std::strtod(std::string(number.text).c_str(), nullptr);
}

std::int64_t Reader::signed_in(std::int64_t minimum, std::int64_t maximum) {
  skip_space();
  if (at_ == text_.size() || !(is_digit(text_[at_]) || text_[at_] == '-')) {
    type_error("an integer");
  }
  const std::size_t start = at_;
  const Number number = this->number();
  // Rewinds before building the message, like unsigned_in, and reports the full allowed range.
  const auto out_of_range = [&](std::string_view text) {
    at_ = start;
    return std::string(text) + " is out of range (" + std::to_string(minimum) + " to " +
           std::to_string(maximum) + ")";
  };
  switch (number.kind) {
    case Number::Kind::Unsigned:
      // maximum < 0 means no non-negative value fits; the last test matters only when minimum is
      // positive. Example: with range -10 to 10, 11 fails here and -11 fails in the Negative case.
      if (maximum < 0 || number.value > static_cast<std::uint64_t>(maximum) ||
          static_cast<std::int64_t>(number.value) < minimum) {
        fail(out_of_range(std::to_string(number.value)));
      }
      return static_cast<std::int64_t>(number.value);
    case Number::Kind::Negative: {
      // Negative numbers carry their two's-complement bit pattern, so the cast recovers the value.
      const auto value = static_cast<std::int64_t>(number.value);
      if (value < minimum || value > maximum) fail(out_of_range(std::to_string(value)));
      return value;
    }
    case Number::Kind::Big:
      fail(out_of_range(number.text));
    case Number::Kind::Fraction:
      break;
  }
  at_ = start;
  type_error("an integer");
}

void Reader::begin(ValueType type) {
  // peek rejects a malformed start; a well-formed value of the other type gets a type error.
  if (peek() != type) type_error(type == ValueType::Array ? "an array" : "an object");
  ++at_;
  // A frame stays allocated when its container closes and is reused by the next container at that
  // depth, so only a new depth allocates. Clearing keys keeps its capacity.
  if (frames_.size() == depth_) frames_.emplace_back();
  Frame& frame = frames_[depth_++];
  frame.object = type == ValueType::Object;
  frame.count = 0;
  frame.key = {};
  if (!frame.keys.empty()) frame.keys.clear();
  if (!frame.key_set.empty()) frame.key_set.clear();
}

bool Reader::next_element() {
  Frame& frame = frames_[depth_ - 1];
  skip_space();
  if (frame.count == 0) {
    // The first call accepts ']' for an empty array; the first value needs no separator before it.
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      --depth_;
      return false;
    }
  } else if (at_ < text_.size() && text_[at_] == ',') {
    ++at_;
  } else if (at_ < text_.size() && text_[at_] == ']') {
    ++at_;
    --depth_;
    return false;
  } else {
    // Every later element needs a comma first; anything else is a syntax error at that character.
    syntax_error("array", "',' or ']'");
  }
  // count becomes the element's one-based number, which path() turns back into a zero-based index.
  ++frame.count;
  return true;
}

std::optional<std::string_view> Reader::next_member() {
  Frame& frame = frames_[depth_ - 1];
  skip_space();
  if (frame.count == 0) {
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      --depth_;
      return std::nullopt;
    }
  } else if (at_ < text_.size() && text_[at_] == ',') {
    ++at_;
    skip_space();
  } else if (at_ < text_.size() && text_[at_] == '}') {
    ++at_;
    --depth_;
    return std::nullopt;
  } else {
    syntax_error("object", "',' or '}'");
  }
  // A comma must be followed by a member, so a trailing comma as in {"a":1,} fails here on the
  // '}'.
  if (at_ == text_.size() || text_[at_] != '"') syntax_error("object key", "string literal");
  const std::string_view key = string_literal();
  ++frame.count;
  // frame.key is the view string_literal returned, and it names this member in any error raised
  // while its value is read.
  frame.key = key;
  skip_space();
  if (at_ == text_.size() || text_[at_] != ':') syntax_error("object separator", "':'");
  ++at_;
  // The cursor is left just past the colon; the caller must read or skip the value next.
  return key;
}

void Reader::check_unique_key(std::string_view key) {
  constexpr std::size_t SCANNED = 16;
  Frame& frame = frames_[depth_ - 1];
  // The first 16 keys are found by linear search in keys. When the 16th arrives, all of them are
  // copied into key_set, and each later key costs one insert. Relies on next_member having already
  // counted the current key.
  if (frame.count <= SCANNED) {
    if (std::find(frame.keys.begin(), frame.keys.end(), key) != frame.keys.end()) {
      fail("duplicate field");
    }
    frame.keys.push_back(key);
    if (frame.count == SCANNED) frame.key_set.insert(frame.keys.begin(), frame.keys.end());
  } else if (!frame.key_set.insert(key).second) {
    fail("duplicate field");
  }
}

void Reader::skip() {
  // Uses the frame stack instead of recursion, so deeply nested values do not grow the call stack.
  const std::size_t base = depth_;
  for (;;) {
    switch (peek()) {
      case ValueType::Array:
        begin(ValueType::Array);
        break;
      case ValueType::Object:
        begin(ValueType::Object);
        break;
      case ValueType::String:
        string_literal();
        break;
      case ValueType::Number:
        number();
        break;
      case ValueType::Boolean:
        literal(text_[at_] == 't' ? "true" : "false");
        break;
      case ValueType::Null:
        literal("null");
        break;
    }
    // Moves to the next value to skip, closing the containers that end here.
    for (;;) {
      // Reaching base means the value this call started on is finished; for a scalar that happens
      // at once.
      if (depth_ == base) return;
      // Example, skipping {"a":[1]}: begin opens the object, next_member yields a and the loop
      // breaks to read the array. begin opens it, next_element admits 1, which is read.
      // next_element then closes the array, and next_member closes the object, bringing depth_
      // back to base.
      if (frames_[depth_ - 1].object ? next_member().has_value() : next_element()) break;
    }
  }
}

std::optional<std::string_view> Reader::find_kind(
    std::initializer_list<std::string_view> stop_keys) {
  // Cursor and depth are saved so the object can be read again from its opening brace; this scan
  // only looks ahead.
  const std::size_t start = at_;
  const std::size_t depth = depth_;
  std::optional<std::string_view> kind;
  begin(ValueType::Object);
  while (const std::optional<std::string_view> key = next_member()) {
    if (*key == "kind") {
      // A kind that is not a string fails as a type error at this member.
      kind = string();
      break;
    }
    // A stop key ends the search without a kind, sparing a scan of the whole object.
    if (std::find(stop_keys.begin(), stop_keys.end(), *key) != stop_keys.end()) break;
    // Members before kind are skipped here and read again later by the caller.
    skip();
  }
  // Frames opened by the scan are dropped by resetting depth_; nothing of the object has been
  // consumed.
  at_ = start;
  depth_ = depth;
  return kind;
}

void Reader::finish() {
  skip_space();
  // Only whitespace may follow the top-level value.
  if (at_ != text_.size()) syntax_error("value", "end of input");
}

void Reader::literal(std::string_view word) {
  // Example: at "nul" followed by end of input, the cursor moves 3 bytes to the end, so the column
  // points just past the partial word.
  if (text_.substr(at_, word.size()) != word) {
    // Points at the first character that differs.
    std::size_t i = 0;
    while (at_ + i < text_.size() && i < word.size() && text_[at_ + i] == word[i]) ++i;
    at_ += i;
    malformed("syntax error while parsing value - invalid literal");
  }
  at_ += word.size();
}

Reader::Number Reader::number() {
  const std::size_t start = at_;
  const bool negative = text_[at_] == '-';
  if (negative) ++at_;
  // Follows the JSON grammar: an optional minus, then 0 or a digit run not starting with 0, then
  // an optional fraction and exponent. A leading zero ends the integer part, leaving any digits
  // after it to the caller.
  const auto invalid = [&] { malformed("syntax error while parsing value - invalid number"); };
  if (at_ == text_.size() || !is_digit(text_[at_])) invalid();
  std::uint64_t magnitude = 0;
  bool big = false;
  if (text_[at_] == '0') {
    ++at_;
  } else {
    while (at_ < text_.size() && is_digit(text_[at_])) {
      const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
      // Overflow test before multiplying: once magnitude * 10 + digit would exceed 2^64 - 1, the
      // number is marked Big, though later digits still advance the cursor. Example:
      // 18446744073709551615 fits and 18446744073709551616 is Big.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) big = true;
      magnitude = magnitude * 10 + digit;
      ++at_;
    }
  }
  bool fraction = false;
  if (at_ < text_.size() && text_[at_] == '.') {
    fraction = true;
    ++at_;
    if (at_ == text_.size() || !is_digit(text_[at_])) invalid();
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
  }
  if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
    fraction = true;
    ++at_;
    if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
    if (at_ == text_.size() || !is_digit(text_[at_])) invalid();
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
  }
  const std::string_view text = text_.substr(start, at_ - start);
  // Any fraction or exponent makes the number a Fraction with no integer value, even 1.0 or 1e2.
  if (fraction) return Number{Number::Kind::Fraction, 0, text};
  if (big) return Number{Number::Kind::Big, 0, text};
  // -0 comes back as unsigned 0.
  if (!negative || magnitude == 0) return Number{Number::Kind::Unsigned, magnitude, text};
  // Magnitudes up to 2^63 fit a negative int64, so -9223372036854775808 is the lowest accepted.
  if (magnitude > std::uint64_t{1} << 63) return Number{Number::Kind::Big, 0, text};
  // value holds the two's-complement pattern: -5 becomes 2^64 - 5, which casts back to -5 as
  // int64.
  return Number{Number::Kind::Negative, ~magnitude + 1, text};
}

// Reads a string literal starting at its opening quote. Without escapes it is a view of the
// text; with escapes it is decoded into the reader's storage.
std::string_view Reader::string_literal() {
  ++at_;
  const std::size_t start = at_;
  bool escaped = false;
  std::string decoded;
  std::size_t run = start;  // the start of the characters not yet copied into `decoded`
  // Runs of ordinary ASCII are passed over in a tight loop and, in a string without escapes, never
  // copied.
  for (;;) {
    while (at_ < text_.size() && !STRING_SPECIAL[static_cast<unsigned char>(text_[at_])]) ++at_;
    if (at_ == text_.size()) {
      malformed("syntax error while parsing value - invalid string: missing closing quote");
    }
    const auto c = static_cast<unsigned char>(text_[at_]);
    if (c == '"') break;
    // A valid multi-byte UTF-8 sequence is passed over whole and kept as it is; only an ill-formed
    // one stops parsing.
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence(text_, at_);
      if (length == 0) {
        malformed("syntax error while parsing value - invalid string: ill-formed UTF-8 byte");
      }
      at_ += length;
      continue;
    }
    // Raw control bytes are refused, and the message names the byte; a raw newline, for example,
    // gives U+000A.
    if (c < 0x20) {
      static constexpr char HEX[] = "0123456789ABCDEF";
      std::string message =
          "syntax error while parsing value - invalid string: control character U+00";
      message.push_back(HEX[c >> 4]);
      message.push_back(HEX[c & 0xF]);
      malformed(message + " must be escaped");
    }
    // A backslash.
    escaped = true;
    // Copying starts only here: first the plain run before the backslash, then the decoded escape,
    // after which run restarts past the escape.
    decoded.append(text_.substr(run, at_ - run));
    ++at_;
    if (at_ == text_.size()) {
      malformed("syntax error while parsing value - invalid string: missing closing quote");
    }
    switch (text_[at_]) {
      case '"':
        decoded.push_back('"');
        break;
      case '\\':
        decoded.push_back('\\');
        break;
      case '/':
        decoded.push_back('/');
        break;
      case 'b':
        decoded.push_back('\b');
        break;
      case 'f':
        decoded.push_back('\f');
        break;
      case 'n':
        decoded.push_back('\n');
        break;
      case 'r':
        decoded.push_back('\r');
        break;
      case 't':
        decoded.push_back('\t');
        break;
      case 'u':
        // unicode_escape leaves the cursor on the last hex digit, so the ++at_ below steps past
        // the whole escape, as it does for the one-letter escapes.
        append_utf8(decoded, unicode_escape());
        break;
      default:
        malformed(
            "syntax error while parsing value - invalid string: forbidden character after "
            "backslash");
    }
    ++at_;
    run = at_;
  }
  const std::size_t end = at_;
  ++at_;
  // Example: for the literal a\nb, a is copied, a newline is appended and, at the closing quote,
  // the remaining b is appended. A literal with no backslash is returned as a view of the input.
  if (!escaped) return text_.substr(start, end - start);
  decoded.append(text_.substr(run, end - run));
  // decoded_ holds the decoded text for the reader, and the returned view refers to that stored
  // string.
  return decoded_.emplace_back(std::move(decoded));
}

// Reads the code point of a `\uXXXX` escape (with the cursor on the `u`), joining a surrogate
// pair; leaves the cursor on its last hex digit.
std::uint32_t Reader::unicode_escape() {
  static constexpr std::string_view UNPAIRED =
      "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be "
      "followed by U+DC00..U+DFFF";
  const std::uint32_t first = hex4();
  // A low surrogate cannot start an escape; it is only valid as the second half of a pair.
  if (first >= 0xDC00 && first <= 0xDFFF) {
    malformed(
        "syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must "
        "follow U+D800..U+DBFF");
  }
  // Any code point outside the high-surrogate range, U+0000 included, stands alone.
  if (first < 0xD800 || first > 0xDBFF) return first;
  // The cursor is on the first escape's last hex digit, so the pair's backslash must be at at_ +
  // 1.
  if (text_.substr(at_ + 1, 2) != "\\u") {
    // Moved onto the character after the escape, so the error points where the second escape
    // should start.
    ++at_;
    malformed(UNPAIRED);
  }
  at_ += 2;
  const std::uint32_t second = hex4();
  if (second < 0xDC00 || second > 0xDFFF) malformed(UNPAIRED);
  return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
}

// Reads four hex digits after the `u` at the cursor, leaving the cursor on the last one.
std::uint32_t Reader::hex4() {
  std::uint32_t code = 0;
  for (int i = 0; i < 4; ++i) {
    ++at_;
    // Running past the end counts as a bad digit; on error the cursor is on the offending
    // character.
    const int digit = at_ < text_.size() ? hex_digit(text_[at_]) : -1;
    if (digit < 0) {
      malformed(
          "syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex "
          "digits");
    }
    code = code * 16 + static_cast<std::uint32_t>(digit);
  }
  return code;
}

// "unexpected '}'; expected ..." for the character at the cursor.
void Reader::syntax_error(std::string_view context, std::string_view expected) {
  std::string message = "syntax error while parsing ";
  message.append(context).append(" - unexpected ");
  if (at_ == text_.size()) {
    message.append("end of input");
  } else {
    // Printable ASCII other than space is quoted as itself. Any byte outside that range, including
    // 0x80 and above whatever the sign of char, is shown in hex, e.g. byte 0x0A.
    const char c = text_[at_];
    if (c == '"') {
      message.append("string literal");
    } else if (c == '-' || is_digit(c)) {
      message.append("number literal");
    } else if (c == 't' || c == 'f' || c == 'n') {
      message.append("literal");
    } else if (c > 0x20 && c < 0x7F) {
      message.append("'").append(1, c).append("'");
    } else {
      static constexpr char HEX[] = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(c);
      message.append("byte 0x").append(1, HEX[byte >> 4]).append(1, HEX[byte & 0xF]);
    }
  }
  message.append("; expected ").append(expected);
  malformed(message);
}

// Malformed JSON at the cursor: line and column count from 1, the column in bytes.
void Reader::malformed(std::string_view message) {
  const std::string_view before = text_.substr(0, at_);
  const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? at_ + 1 : at_ - line_start;
  const std::string where = path();
  // The path is added when the error lies inside a member, e.g. malformed JSON in
  // schedule.phases[2]: parse error at line ...
  throw UsageError("malformed JSON" + (where.empty() ? std::string() : " in " + where) +
                   ": parse error at line " + std::to_string(line) + ", column " +
                   std::to_string(column) + ": " + std::string(message));
}

// ---------------------------------------------------------------------------------------------

namespace {

// The value is read and discarded: by the time read_fields runs, the caller has already chosen the
// variant from it with find_kind.
void read_kind(Reader& in, void*) { in.string(); }

}  // namespace

// Required, so a record read with kind_field must carry kind even though it was already found.
Field kind_field() { return Field{"kind", read_kind, nullptr, true}; }

void read_fields(Reader& in, std::initializer_list<Field> fields) {
  const Field* const first = fields.begin();
  const std::size_t count = fields.size();
  // seen is a 64-bit mask with one bit per field, so one record can describe at most 64 fields;
  // more is a programming error, not bad input.
  if (count > 64) throw std::logic_error("too many fields for one JSON object");
  std::uint64_t seen = 0;
  std::size_t next = 0;  // fields are looked for from the one after the last found
  in.object([&](std::string_view key) {
    std::size_t index = count;
    for (std::size_t i = 0; i < count; ++i) {
      // The search starts at the field after the last one found and wraps around, so members
      // written in field order cost one comparison each. Example: with fields a, b, c and b last
      // found, key a is tried against c, then a.
      const std::size_t candidate = next + i < count ? next + i : next + i - count;
      if (first[candidate].name == key) {
        index = candidate;
        break;
      }
    }
    // Every member must match a field; an unknown key fails with that key in the path.
    if (index == count) in.fail("unknown field");
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) in.fail("duplicate field");
    seen |= bit;
    next = index + 1 == count ? 0 : index + 1;
    // The field's reader gets the Reader positioned at the value, along with the target pointer
    // stored in the Field.
    first[index].read(in, first[index].target);
  });
  // Missing required fields are reported only after the whole object is read, in field order, so a
  // syntax error or unknown field anywhere in the object is reported first.
  for (std::size_t i = 0; i < count; ++i) {
    if (first[i].required && (seen & (std::uint64_t{1} << i)) == 0) {
      in.fail_member(first[i].name, "missing field");
    }
  }
}

std::size_t variant_kind(Reader& in, std::initializer_list<std::string_view> kinds) {
  const std::optional<std::string_view> kind = in.find_kind();
  // find_kind rewinds, so the caller's read_fields then reads the object from its start, kind
  // included.
  if (!kind) in.fail_member("kind", "missing field");
  const auto found = std::find(kinds.begin(), kinds.end(), *kind);
  if (found == kinds.end()) {
    std::string expected;
    for (const std::string_view k : kinds) {
      if (!expected.empty()) expected.append(", ");
      expected.append(k);
    }
    std::string quoted;
    append_string(quoted, *kind);
    in.fail_member("kind", "unknown kind " + quoted + " (expected one of " + expected + ")");
  }
  // The kind's position in kinds, which the caller switches on.
  return static_cast<std::size_t>(found - kinds.begin());
}

void read(Reader& in, bool& out) { out = in.boolean(); }

void read(Reader& in, std::string& out) { out = in.string(); }

void read(Reader& in, TensorId& out) { read(in, out.value); }

void read(Reader& in, OpId& out) { read(in, out.value); }

std::uint16_t tile_key(Reader& in, std::string_view key) {
  // Only canonical keys pass: 1 to 5 digits with no leading zero except for 0 itself, so 007 and
  // +7 are refused rather than read.
  const bool canonical = !key.empty() && key.size() <= 5 &&
                         std::all_of(key.begin(), key.end(), is_digit) &&
                         (key.size() == 1 || key[0] != '0');
  if (!canonical) in.fail("expected a tile number in decimal as the key");
  unsigned number = 0;
  std::from_chars(key.data(), key.data() + key.size(), number);
  // Five digits can reach 99999, so the uint16 range is checked after parsing. Example: 70000
  // fails as out of range.
  if (number > std::numeric_limits<std::uint16_t>::max()) {
    in.fail("tile " + std::string(key) + " is out of range (0 to 65535)");
  }
  return static_cast<std::uint16_t>(number);
}

}  // namespace mirel::json
