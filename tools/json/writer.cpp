/*
 * Renders JSON text into an owned string as calls arrive, with a layout that depends only on the
 * calls made. A stack of frames, one per open container, records whether the container is inline
 * and whether it has had an element yet. `before_value` reads the top frame to write the comma
 * and, for block containers, a newline indented two spaces per open container. A key sets a flag
 * so that its value follows on the same line without a separator. `take` appends a final newline,
 * clears the frames and hands over the text.
 */
#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace mirel::json {

namespace {

template <typename T>
void append_number(std::string& out, T number) {
  // 24 bytes always suffice: a 64-bit unsigned number has at most 20 digits, and a signed one at
  // most 19 digits plus a minus sign.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, result.ptr);
}

}  // namespace

namespace {

// Characters written escaped in a string literal: the quote, the backslash and control
// characters.
constexpr std::array<bool, 256> NEEDS_ESCAPE = [] {
  std::array<bool, 256> escape{};
  // Bytes 0x00 through 0x1F; bytes from 0x80 up pass through unescaped.
  for (std::size_t c = 0; c < 0x20; ++c) escape[c] = true;
  escape['"'] = true;
  escape['\\'] = true;
  return escape;
}();

}  // namespace

void append_string(std::string& out, std::string_view text) {
  // A short string without escapes (every key, nearly every value) is appended in one piece.
  if (text.size() <= 254) {
    char buffer[256];
    buffer[0] = '"';
    std::size_t length = 1;
    for (const char c : text) {
      // On the first byte that needs escaping the copy stops short, the length check below fails,
      // and the loop after it escapes the text from the start.
      if (NEEDS_ESCAPE[static_cast<unsigned char>(c)]) break;
      buffer[length++] = c;
    }
    // For "ab", length is 3 (quote plus two bytes), which equals 2 + 1, so nothing was escaped.
    if (length == text.size() + 1) {
      buffer[length++] = '"';
      out.append(buffer, length);
      return;
    }
  }
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  // Plain bytes between escapes are appended as one substring rather than one by one.
  std::size_t run = 0;  // the start of the characters not yet written
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!NEEDS_ESCAPE[byte]) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (byte) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        out.append("\\u00");
        out.push_back(HEX[byte >> 4]);
        out.push_back(HEX[byte & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no container, so it gets no separator.
  if (frames_.empty()) return;
  Frame& frame = frames_.back();
  if (frame.inline_style) {
    if (!frame.empty) out_.append(", ");
  } else {
    if (!frame.empty) out_.push_back(',');
    // The depth is the number of open frames, so elements of the outermost block container are
    // indented by two spaces.
    newline_indent(frames_.size());
  }
  frame.empty = false;
}

void Writer::open(char bracket, bool object, Style style) {
  before_value();
  // An inline parent forces the child inline whatever style is asked for.
  const bool parent_inline = !frames_.empty() && frames_.back().inline_style;
  frames_.push_back(Frame{parent_inline || style == Style::Inline, object, true});
  out_.push_back(bracket);
}

void Writer::close(char bracket) {
  const Frame frame = frames_.back();
  frames_.pop_back();
  // An empty block container closes on the same line, as "{}"; otherwise its bracket goes on a new
  // line at the parent's indentation.
  if (!frame.inline_style && !frame.empty) newline_indent(frames_.size());
  out_.push_back(bracket);
}

void Writer::begin_object(Style style) { open('{', true, style); }
void Writer::end_object() { close('}'); }
void Writer::begin_array(Style style) { open('[', false, style); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_.append(": ");
  after_key_ = true;
}

void Writer::value(std::uint64_t number) {
  before_value();
  append_number(out_, number);
}

void Writer::value(std::int64_t number) {
  before_value();
  append_number(out_, number);
}

void Writer::value(bool flag) {
  before_value();
  out_.append(flag ? "true" : "false");
}

void Writer::value(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void Writer::null() {
  before_value();
  out_.append("null");
}

std::string Writer::take() {
  out_.push_back('\n');
  frames_.clear();
  after_key_ = false;
  return std::exchange(out_, std::string());
}

}  // namespace mirel::json
