#pragma once

// The self-check catalogue: descriptors of named checks and the assertions their bodies use.
// A failed assertion ends the check by throwing; the runner catches it, so one failing check
// never stops the others.

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirel::check {

struct SourceSpan {
  std::uint32_t start_line = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
};

struct Descriptor {
  std::string name;
  // Relative to the repository root.
  std::string source_file;
  // The span of the check's name in the source file.
  SourceSpan span;
  void (*body)() = nullptr;
};

using Catalogue = std::vector<Descriptor>;

// Thrown by a failed assertion; carries the failure message.
class Failure : public std::runtime_error {
 public:
  explicit Failure(std::string message) : std::runtime_error(std::move(message)) {}
};

[[noreturn]] inline void fail(std::string message) { throw Failure(std::move(message)); }

// The value of a result that must have succeeded; an error fails the check with its debug form.
template <typename T, typename E>
T ok(std::expected<T, E> result) {
  if (!result) fail(debug_string(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The error of a result that must have failed.
template <typename T, typename E>
E err(std::expected<T, E> result, std::string_view what) {
  if (result) fail("assertion failed: " + std::string(what) + " returned an error");
  return std::move(result.error());
}

}  // namespace mirel::check

#define MIREL_CHECK_STRINGIFY(x) #x

// Fails the check with "assertion failed: " and the condition's text.
#define CHECK_TRUE(condition)                                                \
  do {                                                                       \
    if (!(condition)) ::mirel::check::fail("assertion failed: " #condition); \
  } while (false)

#define CHECK_EQ(left, right) CHECK_TRUE((left) == (right))

// Evaluates a Result expression that must succeed and yields its value.
#define CHECK_OK(expression) ::mirel::check::ok(expression)

// Evaluates a Result expression that must fail and yields its error.
#define CHECK_ERR(expression) ::mirel::check::err(expression, #expression)

// Defines a check body. The column of the name (13) follows from "MIREL_CHECK(" at line start.
#define MIREL_CHECK(name)                                                \
  [[maybe_unused]] constexpr std::uint32_t name##_check_line = __LINE__; \
  void name()

// One catalogue entry for a body defined with MIREL_CHECK; `prefix` is "tests::" or
// "<module>::tests::".
#define MIREL_CHECK_ENTRY(prefix, name)                                                 \
  ::mirel::check::Descriptor {                                                          \
    prefix #name, __FILE__,                                                             \
        ::mirel::check::SourceSpan{name##_check_line, 13, name##_check_line,            \
                                   static_cast<std::uint32_t>(13 + sizeof(#name) - 1)}, \
        &name                                                                           \
  }
