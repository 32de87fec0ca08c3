#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "mirel/exchange/error.hpp"

namespace mirel {

// The one error type of the compiler library; exchange errors pass through it unchanged.
struct CompileError {
  struct Graph {
    std::string message;
    bool operator==(const Graph&) const = default;
  };
  struct Memory {
    std::string message;
    bool operator==(const Memory&) const = default;
  };
  struct Exchange {
    exchange::ExchangeError error;
    bool operator==(const Exchange&) const = default;
  };

  std::variant<Graph, Memory, Exchange> value;

  CompileError(Graph error) : value(std::move(error)) {}
  CompileError(Memory error) : value(std::move(error)) {}
  CompileError(Exchange error) : value(std::move(error)) {}
  CompileError(exchange::ExchangeError error) : value(Exchange{error}) {}

  static CompileError graph(std::string message) { return Graph{std::move(message)}; }
  static CompileError memory(std::string message) { return Memory{std::move(message)}; }

  bool is_graph() const { return std::holds_alternative<Graph>(value); }
  bool is_memory() const { return std::holds_alternative<Memory>(value); }
  bool is_exchange() const { return std::holds_alternative<Exchange>(value); }
  // The message of a Graph or Memory error; the exchange error's display text otherwise.
  std::string message() const;

  bool operator==(const CompileError&) const = default;
};

template <typename T>
using Result = std::expected<T, CompileError>;

// Shorthands for returning an error from a function that returns Result<T>.
inline std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}
inline std::unexpected<CompileError> memory_error(std::string message) {
  return std::unexpected(CompileError::memory(std::move(message)));
}

// Converts an exchange-library result into a compiler result.
template <typename T>
Result<T> lift(exchange::ExchangeResult<T> result) {
  if (!result) return std::unexpected(CompileError(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Display text, for example "invalid graph: graph has no outputs".
std::string to_string(const CompileError& error);
// Debug form, for example `Graph("graph has no outputs")`.
std::string debug_string(const CompileError& error);

}  // namespace mirel
