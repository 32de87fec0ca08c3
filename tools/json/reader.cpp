#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "json/writer.hpp"

namespace mirel::json {

namespace {

bool is_plain_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

void append_key(std::string& out, std::string_view key) {
  if (is_plain_key(key)) {
    if (!out.empty()) out.push_back('.');
    out.append(key);
  } else {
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

std::string type_name(ValueType type) {
  switch (type) {
    case ValueType::Null:
      return "null";
    case ValueType::Object:
      return "an object";
    case ValueType::Array:
      return "an array";
    case ValueType::String:
      return "a string";
    case ValueType::Boolean:
      return "a boolean";
    case ValueType::Fraction:
      return "a number with a fraction or exponent";
    default:
      return "an integer";
  }
}

// Characters that end the plain run of a string: the closing quote, a backslash, a control
// character and every byte of a multi-byte UTF-8 sequence.
constexpr std::array<bool, 256> STRING_SPECIAL = [] {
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
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  const auto in = [](unsigned value, unsigned low, unsigned high) {
    return value >= low && value <= high;
  };
  const unsigned lead = byte(0);
  if (in(lead, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (in(lead, 0xE0, 0xEF)) {
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : 0xBF;
    return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(lead, 0xF0, 0xF4)) {
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
    return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

}  // namespace

// A single pass over the text that appends each value to the document's table and keeps, for
// error messages, the path of the value being read.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Document parse() {
    document_.values_.reserve(text_.size() / 8 + 4);
    State state = State::Value;
    for (;;) {
      switch (state) {
        case State::Value:
          state = value();
          break;
        case State::Key:
          key();
          state = State::Value;
          break;
        case State::AfterValue:
          if (depth_ == 0) {
            skip_space();
            if (at_ != text_.size()) syntax_error("value", "end of input");
            return std::move(document_);
          }
          state = after_value();
          break;
      }
    }
  }

 private:
  enum class State { Value, Key, AfterValue };

  struct Frame {
    bool object = false;
    std::size_t value = 0;
    std::size_t count = 0;
    std::string_view last_key;
    // The first keys of an object, scanned for duplicates.
    std::vector<std::string_view> keys;
    // The keys of a large object, for finding duplicates without a quadratic scan.
    std::unordered_set<std::string_view> key_set;
  };

  static constexpr std::size_t SCAN_KEYS = 16;

  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++at_;
    }
  }

  Document::Value& append(ValueType type) {
    if (depth_ > 0 && !frames_[depth_ - 1].object) ++frames_[depth_ - 1].count;
    Document::Value& value = document_.values_.emplace_back();
    value.type = type;
    return value;
  }

  State value() {
    skip_space();
    if (at_ == text_.size()) syntax_error("value", "'[', '{', or a literal");
    switch (text_[at_]) {
      case '{':
        open(ValueType::Object);
        skip_space();
        if (at_ < text_.size() && text_[at_] == '}') {
          ++at_;
          close();
          return State::AfterValue;
        }
        return State::Key;
      case '[':
        open(ValueType::Array);
        skip_space();
        if (at_ < text_.size() && text_[at_] == ']') {
          ++at_;
          close();
          return State::AfterValue;
        }
        return State::Value;
      case '"': {
        const std::string_view text = string();
        Document::Value& value = append(ValueType::String);
        value.chars = text.data();
        value.size = static_cast<std::uint32_t>(text.size());
        return State::AfterValue;
      }
      case 't':
        literal("true", ValueType::Boolean, true);
        return State::AfterValue;
      case 'f':
        literal("false", ValueType::Boolean, false);
        return State::AfterValue;
      case 'n':
        literal("null", ValueType::Null, false);
        return State::AfterValue;
      default:
        if (text_[at_] == '-' || is_digit(text_[at_])) {
          number();
          return State::AfterValue;
        }
        syntax_error("value", "'[', '{', or a literal");
    }
  }

  void open(ValueType type) {
    const std::size_t index = document_.values_.size();
    append(type);
    ++at_;
    if (frames_.size() == depth_) frames_.emplace_back();
    Frame& frame = frames_[depth_++];
    frame.object = type == ValueType::Object;
    frame.value = index;
    frame.count = 0;
    frame.keys.clear();
    frame.key_set.clear();
  }

  void close() {
    Frame& frame = frames_[depth_ - 1];
    if (frame.count > std::numeric_limits<std::uint32_t>::max()) {
      fail_here(frame.object ? "object has too many members" : "array has too many elements");
    }
    Document::Value& value = document_.values_[frame.value];
    value.size = static_cast<std::uint32_t>(frame.count);
    value.end = document_.values_.size();
    --depth_;
  }

  void key() {
    skip_space();
    if (at_ == text_.size() || text_[at_] != '"') syntax_error("object key", "string literal");
    const std::string_view name = string();
    Frame& frame = frames_[depth_ - 1];
    ++frame.count;
    frame.last_key = name;
    if (frame.count <= SCAN_KEYS) {
      if (std::find(frame.keys.begin(), frame.keys.end(), name) != frame.keys.end()) duplicate();
      frame.keys.push_back(name);
      if (frame.count == SCAN_KEYS) frame.key_set.insert(frame.keys.begin(), frame.keys.end());
    } else if (!frame.key_set.insert(name).second) {
      duplicate();
    }
    Document::Value& value = document_.values_.emplace_back();
    value.type = ValueType::String;
    value.chars = name.data();
    value.size = static_cast<std::uint32_t>(name.size());
    skip_space();
    if (at_ == text_.size() || text_[at_] != ':') syntax_error("object separator", "':'");
    ++at_;
  }

  [[noreturn]] void duplicate() const { throw UsageError(path() + ": duplicate field"); }

  State after_value() {
    skip_space();
    const Frame& frame = frames_[depth_ - 1];
    const char close_bracket = frame.object ? '}' : ']';
    if (at_ < text_.size()) {
      if (text_[at_] == ',') {
        ++at_;
        return frame.object ? State::Key : State::Value;
      }
      if (text_[at_] == close_bracket) {
        ++at_;
        close();
        return State::AfterValue;
      }
    }
    syntax_error(frame.object ? "object" : "array", frame.object ? "',' or '}'" : "',' or ']'");
  }

  void literal(std::string_view word, ValueType type, bool flag) {
    if (text_.substr(at_, word.size()) != word) {
      // Point at the first character that differs.
      std::size_t i = 0;
      while (at_ + i < text_.size() && i < word.size() && text_[at_ + i] == word[i]) ++i;
      at_ += i;
      fail_here("syntax error while parsing value - invalid literal");
    }
    at_ += word.size();
    append(type).flag = flag;
  }

  void number() {
    const std::size_t start = at_;
    const bool negative = text_[at_] == '-';
    if (negative) ++at_;
    if (at_ == text_.size() || !is_digit(text_[at_])) invalid_number();
    std::uint64_t magnitude = 0;
    bool big = false;
    if (text_[at_] == '0') {
      ++at_;
    } else {
      while (at_ < text_.size() && is_digit(text_[at_])) {
        const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) big = true;
        magnitude = magnitude * 10 + digit;
        ++at_;
      }
    }
    bool fraction = false;
    if (at_ < text_.size() && text_[at_] == '.') {
      fraction = true;
      ++at_;
      if (at_ == text_.size() || !is_digit(text_[at_])) invalid_number();
      while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      fraction = true;
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (at_ == text_.size() || !is_digit(text_[at_])) invalid_number();
      while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    }
    constexpr std::uint64_t NEGATIVE_LIMIT = std::uint64_t{1} << 63;
    if (!fraction && !big && (!negative || magnitude <= NEGATIVE_LIMIT)) {
      if (negative && magnitude != 0) {
        append(ValueType::Negative).number = ~magnitude + 1;
      } else {
        append(ValueType::Unsigned).number = magnitude;
      }
      return;
    }
    const std::size_t length = at_ - start;
    if (length > std::numeric_limits<std::uint32_t>::max()) fail_here("number is too long");
    Document::Value& value = append(fraction ? ValueType::Fraction : ValueType::BigInteger);
    value.chars = text_.data() + start;
    value.size = static_cast<std::uint32_t>(length);
  }

  [[noreturn]] void invalid_number() {
    fail_here("syntax error while parsing value - invalid number");
  }

  // Reads a string literal starting at its opening quote. Without escapes it is a view of the
  // text; with escapes it is decoded into the document's storage.
  std::string_view string() {
    ++at_;
    const std::size_t start = at_;
    bool escaped = false;
    std::string decoded;
    std::size_t run = start;  // the start of the characters not yet copied into `decoded`
    for (;;) {
      while (at_ < text_.size() && !STRING_SPECIAL[static_cast<unsigned char>(text_[at_])]) ++at_;
      if (at_ == text_.size())
        fail_here(
            "syntax error while parsing value - invalid string: "
            "missing closing quote");
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') break;
      if (c >= 0x80) {
        const std::size_t length = utf8_sequence(text_, at_);
        if (length == 0) {
          fail_here("syntax error while parsing value - invalid string: ill-formed UTF-8 byte");
        }
        at_ += length;
        continue;
      }
      if (c < 0x20) {
        static constexpr char HEX[] = "0123456789ABCDEF";
        std::string message =
            "syntax error while parsing value - invalid string: control character U+00";
        message.push_back(HEX[c >> 4]);
        message.push_back(HEX[c & 0xF]);
        fail_here(message + " must be escaped");
      }
      // A backslash.
      escaped = true;
      decoded.append(text_.substr(run, at_ - run));
      ++at_;
      if (at_ == text_.size()) {
        fail_here("syntax error while parsing value - invalid string: missing closing quote");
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
          append_utf8(decoded, unicode_escape());
          break;
        default:
          fail_here(
              "syntax error while parsing value - invalid string: forbidden character after "
              "backslash");
      }
      ++at_;
      run = at_;
    }
    const std::size_t end = at_;
    ++at_;
    std::string_view result = text_.substr(start, end - start);
    if (escaped) {
      decoded.append(text_.substr(run, end - run));
      result = document_.decoded_.emplace_back(std::move(decoded));
    }
    if (result.size() > std::numeric_limits<std::uint32_t>::max()) fail_here("string is too long");
    return result;
  }

  // Reads the code point of a `\uXXXX` escape (with `at_` on the `u`), joining a surrogate
  // pair; leaves `at_` on its last hex digit.
  std::uint32_t unicode_escape() {
    const std::uint32_t first = hex4();
    if (first >= 0xDC00 && first <= 0xDFFF) {
      fail_here(
          "syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must "
          "follow U+D800..U+DBFF");
    }
    if (first < 0xD800 || first > 0xDBFF) return first;
    if (text_.substr(at_ + 1, 2) != "\\u") {
      ++at_;
      fail_here(
          "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be "
          "followed by U+DC00..U+DFFF");
    }
    at_ += 2;
    const std::uint32_t second = hex4();
    if (second < 0xDC00 || second > 0xDFFF) {
      fail_here(
          "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be "
          "followed by U+DC00..U+DFFF");
    }
    return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  }

  // Reads four hex digits after the `u` at `at_`, leaving `at_` on the last one.
  std::uint32_t hex4() {
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      ++at_;
      const int digit = at_ < text_.size() ? hex_digit(text_[at_]) : -1;
      if (digit < 0) {
        fail_here(
            "syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex "
            "digits");
      }
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    return code;
  }

  // "unexpected '}'; expected ..." for the character at the current position.
  [[noreturn]] void syntax_error(std::string_view context, std::string_view expected) {
    std::string message = "syntax error while parsing ";
    message.append(context).append(" - unexpected ");
    if (at_ == text_.size()) {
      message.append("end of input");
    } else {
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
    fail_here(message);
  }

  // A malformed-JSON error at the current position: line and column count from 1, the column
  // in bytes.
  [[noreturn]] void fail_here(std::string_view message) {
    const std::string_view before = text_.substr(0, at_);
    const std::size_t line =
        static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? at_ + 1 : at_ - line_start;
    const std::string where = path();
    throw UsageError("malformed JSON" + (where.empty() ? std::string() : " in " + where) +
                     ": parse error at line " + std::to_string(line) + ", column " +
                     std::to_string(column) + ": " + std::string(message));
  }

  // The path of the value being read: the last key of each object, the index of the last
  // element started in each array.
  std::string path() const {
    std::string out;
    for (std::size_t i = 0; i < depth_; ++i) {
      const Frame& frame = frames_[i];
      if (frame.count == 0) continue;
      if (frame.object) {
        append_key(out, frame.last_key);
      } else {
        append_index(out, frame.count - 1);
      }
    }
    return out;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  Document document_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
};

Document parse_document(std::string_view text) { return Parser(text).parse(); }

void Node::append_path(std::string& out) const {
  if (parent_ == nullptr) return;
  parent_->append_path(out);
  if (parent_->type() == ValueType::Array) {
    append_index(out, element_);
  } else {
    append_key(out, key_);
  }
}

std::string Node::path() const {
  std::string out;
  append_path(out);
  return out;
}

void Node::fail(std::string_view message) const {
  const std::string where = path();
  throw UsageError(where.empty() ? std::string(message) : where + ": " + std::string(message));
}

std::size_t Node::array_size() const {
  if (type() != ValueType::Array) fail("expected an array, got " + type_name(type()));
  return value().size;
}

void Node::expect_object() const {
  if (type() != ValueType::Object) fail("expected an object, got " + type_name(type()));
}

std::optional<Node> Node::find_member(std::string_view key) const {
  expect_object();
  const std::size_t size = value().size;
  std::size_t at = index_ + 1;
  for (std::size_t i = 0; i < size; ++i) {
    const std::string_view name = document_->at(at).text();
    if (name == key) return Node(*document_, at + 1, this, name, 0);
    at = document_->next(at + 1);
  }
  return std::nullopt;
}

std::string_view Node::string() const {
  if (type() != ValueType::String) fail("expected a string, got " + type_name(type()));
  return value().text();
}

bool Node::boolean() const {
  if (type() != ValueType::Boolean) fail("expected a boolean, got " + type_name(type()));
  return value().flag;
}

void Node::unsigned_failure(std::uint64_t maximum) const {
  const std::string range = " is out of range (0 to " + std::to_string(maximum) + ")";
  const Document::Value& v = value();
  switch (v.type) {
    case ValueType::Unsigned:
      fail(std::to_string(v.number) + range);
    case ValueType::Negative:
      fail(std::to_string(static_cast<std::int64_t>(v.number)) + range);
    case ValueType::BigInteger:
      fail(std::string(v.text()) + range);
    default:
      fail("expected an unsigned integer, got " + type_name(v.type));
  }
}

std::int64_t Node::signed_in(std::int64_t minimum, std::int64_t maximum) const {
  const Document::Value& v = value();
  const auto out_of_range = [&](std::string_view number) {
    return (std::string(number) + " is out of range (" + std::to_string(minimum) + " to " +
            std::to_string(maximum) + ")");
  };
  switch (v.type) {
    case ValueType::Unsigned:
      if (maximum < 0 || v.number > static_cast<std::uint64_t>(maximum)) {
        fail(out_of_range(std::to_string(v.number)));
      }
      if (static_cast<std::int64_t>(v.number) < minimum)
        fail(out_of_range(std::to_string(v.number)));
      return static_cast<std::int64_t>(v.number);
    case ValueType::Negative: {
      const auto number = static_cast<std::int64_t>(v.number);
      if (number < minimum || number > maximum) fail(out_of_range(std::to_string(number)));
      return number;
    }
    case ValueType::BigInteger:
      fail(out_of_range(v.text()));
    default:
      fail("expected an integer, got " + type_name(v.type));
  }
}

Object::Object(const Node& node, std::initializer_list<std::string_view> fields, bool)
    : node_(node), count_(fields.size()) {
  if (count_ > MAX_FIELDS) throw std::logic_error("too many fields for a JSON object reader");
  std::copy(fields.begin(), fields.end(), names_.begin());
  node.for_each_member([&](std::string_view key, const Node& member) {
    const std::size_t field = field_index(key);
    if (field == count_) member.fail("unknown field");
    members_[field] = member.index_;
  });
  hint_ = 0;
}

std::size_t Object::field_index(std::string_view field) const {
  for (std::size_t i = hint_; i < count_; ++i) {
    if (names_[i] == field) {
      hint_ = i + 1;
      return i;
    }
  }
  for (std::size_t i = 0; i < hint_ && i < count_; ++i) {
    if (names_[i] == field) {
      hint_ = i + 1;
      return i;
    }
  }
  return count_;
}

std::optional<Node> Object::find(std::string_view field) const {
  const std::size_t index = field_index(field);
  if (index == count_ || members_[index] == 0) return std::nullopt;
  return Node(*node_.document_, members_[index], &node_, names_[index], 0);
}

Node Object::operator[](std::string_view field) const {
  if (auto found = find(field)) return *found;
  std::string where = node_.path();
  append_key(where, field);
  throw UsageError(where + ": missing field");
}

void read(const Node& node, bool& out) { out = node.boolean(); }

void read(const Node& node, std::string& out) { out = node.string(); }

void read(const Node& node, TensorId& out) { read(node, out.value); }

void read(const Node& node, OpId& out) { read(node, out.value); }

std::uint16_t tile_key(const Node& member, std::string_view key) {
  const bool canonical = !key.empty() && key.size() <= 5 &&
                         std::all_of(key.begin(), key.end(), is_digit) &&
                         (key.size() == 1 || key[0] != '0');
  if (!canonical) member.fail("expected a tile number in decimal as the key");
  unsigned number = 0;
  std::from_chars(key.data(), key.data() + key.size(), number);
  if (number > std::numeric_limits<std::uint16_t>::max()) {
    member.fail("tile " + std::string(key) + " is out of range (0 to 65535)");
  }
  return static_cast<std::uint16_t>(number);
}

std::size_t variant_kind(const Node& node, std::initializer_list<std::string_view> kinds) {
  const std::optional<Node> kind = node.find_member("kind");
  if (!kind) {
    std::string where = node.path();
    append_key(where, "kind");
    throw UsageError(where + ": missing field");
  }
  const std::string_view name = kind->string();
  const auto found = std::find(kinds.begin(), kinds.end(), name);
  if (found == kinds.end()) {
    std::string expected;
    for (const std::string_view k : kinds) {
      if (!expected.empty()) expected.append(", ");
      expected.append(k);
    }
    std::string quoted;
    append_string(quoted, name);
    kind->fail("unknown kind " + quoted + " (expected one of " + expected + ")");
  }
  return static_cast<std::size_t>(found - kinds.begin());
}

}  // namespace mirel::json
