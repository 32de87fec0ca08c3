#pragma once

// Small text helpers shared by every message and debug form of the libraries.

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace mirel::text {

// Lower-case hexadecimal without leading zeros and without the "0x" prefix.
std::string hex(std::uint64_t value);

// A list of sizes as "[128, 256]".
std::string size_list(std::span<const std::size_t> sizes);

// A string literal with escaped quotes and backslashes, as debug forms print text.
std::string quoted(std::string_view text);

namespace detail {
inline void append(std::string& out, std::string_view piece) { out.append(piece); }
inline void append(std::string& out, const char* piece) { out.append(piece); }
inline void append(std::string& out, const std::string& piece) { out.append(piece); }
inline void append(std::string& out, char piece) { out.push_back(piece); }
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void append(std::string& out, T value) {
  out.append(std::to_string(value));
}
}  // namespace detail

// Concatenates strings and integers into one message.
template <typename... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  (detail::append(out, parts), ...);
  return out;
}

}  // namespace mirel::text
