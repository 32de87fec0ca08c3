/*
 * Formats values for messages: lowercase hex without prefix or padding, a bracketed
 * comma-separated list of sizes, and a double-quoted string with quotes and backslashes escaped.
 */
#include "mirel/text.hpp"

namespace mirel::text {

std::string hex(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buffer[16];
  std::size_t length = 0;
  // The do-while emits one digit even for zero, so hex(0) is "0"; digits are collected least
  // significant first and reversed on output, and 16 slots hold any 64-bit value.
  do {
    buffer[length++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  std::string out;
  out.reserve(length);
  while (length > 0) out.push_back(buffer[--length]);
  return out;
}

std::string size_list(std::span<const std::size_t> sizes) {
  std::string out = "[";
  // An empty span gives "[]".
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i != 0) out.append(", ");
    out.append(std::to_string(sizes[i]));
  }
  out.push_back(']');
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace mirel::text
