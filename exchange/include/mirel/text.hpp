#pragma once

// Small text helpers shared by every message and debug form of the libraries.

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstddef>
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
// Decimal digits of any integer up to 64 bits, sign included.
inline constexpr std::size_t MAX_DIGITS = 20;

// The most characters a part can take.
inline std::size_t size_bound(std::string_view piece) { return piece.size(); }
inline std::size_t size_bound(const char* piece) { return std::string_view(piece).size(); }
inline std::size_t size_bound(const std::string& piece) { return piece.size(); }
inline std::size_t size_bound(char) { return 1; }
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) std::size_t size_bound(T) {
  return MAX_DIGITS;
}

// Writes a part at `out`, which has room for its size bound, and returns the end.
inline char* write(char* out, std::string_view piece) {
  return std::copy(piece.begin(), piece.end(), out);
}
inline char* write(char* out, const char* piece) { return write(out, std::string_view(piece)); }
inline char* write(char* out, const std::string& piece) {
  return write(out, std::string_view(piece));
}
inline char* write(char* out, char piece) {
  *out = piece;
  return out + 1;
}
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) char* write(char* out, T value) {
  return std::to_chars(out, out + MAX_DIGITS, value).ptr;
}
}  // namespace detail

// Concatenates strings and integers into one message, with one allocation at most.
template <typename... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  out.reserve((std::size_t{0} + ... + detail::size_bound(parts)));
  // Characters and integers are written to a small buffer first, strings appended as they are.
  char digits[detail::MAX_DIGITS];
  const auto append = [&](const auto& part) {
    if constexpr (std::is_convertible_v<decltype(part), std::string_view>) {
      out.append(std::string_view(part));
    } else {
      out.append(digits, static_cast<std::size_t>(detail::write(digits, part) - digits));
    }
  };
  (append(parts), ...);
  return out;
}

}  // namespace mirel::text
