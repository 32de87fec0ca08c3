#pragma once

// A streaming JSON writer with a fixed layout, so that equal values always give equal bytes.
// Block containers put every element on its own indented line; inline containers keep their
// elements on one line separated by ", ". Everything inside an inline container is inline.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::json {

enum class Style { Block, Inline };

class Writer {
 public:
  void begin_object(Style style = Style::Inline);
  void end_object();
  void begin_array(Style style = Style::Inline);
  void end_array();
  // The name of the next member of the current object.
  void key(std::string_view name);

  void value(std::uint64_t number);
  void value(std::int64_t number);
  void value(bool flag);
  void value(std::string_view text);
  void null();

  // Makes room for `bytes` of text, so that a large document is not copied as it grows.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  // The finished text, ending with a newline; the writer is empty afterwards.
  std::string take();
  std::string& buffer() { return out_; }

 private:
  struct Frame {
    bool inline_style = true;
    bool object = false;
    bool empty = true;
  };

  // Writes the separator and indentation before a value (not after a key).
  void before_value();
  void open(char bracket, bool object, Style style);
  void close(char bracket);
  void newline_indent(std::size_t depth);

  std::string out_;
  std::vector<Frame> frames_;
  bool after_key_ = false;
};

// Appends `text` as a JSON string literal.
void append_string(std::string& out, std::string_view text);

}  // namespace mirel::json
