#pragma once

// Checked arithmetic: every quantity that can overflow goes through these helpers, and an
// overflow becomes an error naming the quantity ("GEMM data address overflow").

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirel/error.hpp"
#include "mirel/text.hpp"

namespace mirel {

template <std::unsigned_integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T out{};
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T out{};
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  if (b > a) return std::nullopt;
  return static_cast<T>(a - b);
}

// The value converted to T when it is representable, nothing otherwise.
template <std::integral To, std::integral From>
constexpr std::optional<To> narrow(From value) {
  if (!std::in_range<To>(value)) return std::nullopt;
  return static_cast<To>(value);
}

// "<quantity> overflow" as a Memory error.
inline CompileError overflow_error(std::string_view quantity) {
  return CompileError::memory(text::concat(quantity, " overflow"));
}

template <std::unsigned_integral T>
Result<T> checked_add(T a, T b, std::string_view quantity) {
  if (auto out = checked_add(a, b)) return *out;
  return std::unexpected(overflow_error(quantity));
}

template <std::unsigned_integral T>
Result<T> checked_mul(T a, T b, std::string_view quantity) {
  if (auto out = checked_mul(a, b)) return *out;
  return std::unexpected(overflow_error(quantity));
}

template <std::integral To, std::integral From>
Result<To> narrow(From value, std::string_view quantity) {
  if (auto out = narrow<To>(value)) return *out;
  return std::unexpected(overflow_error(quantity));
}

}  // namespace mirel
