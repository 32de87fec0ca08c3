#pragma once

// A set of tensors built once for membership tests inside scans of every allocation or command.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mirel/ids.hpp"

namespace mirel {

// A bit per tensor number between the smallest and the largest member when they are close
// together (planners number the tensors they create together consecutively), a sorted list
// otherwise. Members may repeat.
class TensorSet {
 public:
  TensorSet() = default;
  explicit TensorSet(std::span<const TensorId> tensors);

  bool contains(TensorId tensor) const {
    if (tensor.value < lowest_ || tensor.value > highest_) return false;
    if (!bits_.empty()) {
      const std::size_t bit = tensor.value - lowest_;
      return (bits_[bit / 64] >> (bit % 64) & 1U) != 0;
    }
    return std::ranges::binary_search(sorted_, tensor.value);
  }

 private:
  // An empty set: no number lies in [1, 0].
  std::size_t lowest_ = 1;
  std::size_t highest_ = 0;
  std::vector<std::uint64_t> bits_;
  std::vector<std::size_t> sorted_;
};

}  // namespace mirel
