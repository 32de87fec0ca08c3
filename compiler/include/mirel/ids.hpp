#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace mirel {

// Index of a tensor in its graph, or in a schedule's tensor numbering.
struct TensorId {
  std::size_t value = 0;
  bool operator==(const TensorId&) const = default;
  auto operator<=>(const TensorId&) const = default;
};

// Index of an operation in its graph.
struct OpId {
  std::size_t value = 0;
  bool operator==(const OpId&) const = default;
  auto operator<=>(const OpId&) const = default;
};

std::string debug_string(TensorId id);
std::string debug_string(OpId id);

}  // namespace mirel

template <>
struct std::hash<mirel::TensorId> {
  std::size_t operator()(mirel::TensorId id) const noexcept {
    return std::hash<std::size_t>{}(id.value);
  }
};

template <>
struct std::hash<mirel::OpId> {
  std::size_t operator()(mirel::OpId id) const noexcept {
    return std::hash<std::size_t>{}(id.value);
  }
};
