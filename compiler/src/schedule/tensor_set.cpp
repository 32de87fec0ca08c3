/*
 * Stores a set of tensor numbers either as a bitmap starting at the lowest number or, when that
 * would be sparse, as a sorted list without repeats.
 */
#include "mirel/tensor_set.hpp"

namespace mirel {

TensorSet::TensorSet(std::span<const TensorId> tensors) {
  if (tensors.empty()) return;
  lowest_ = highest_ = tensors.front().value;
  for (const TensorId tensor : tensors) {
    lowest_ = std::min(lowest_, tensor.value);
    highest_ = std::max(highest_, tensor.value);
  }
  // A bitmap of at most a few words per member (or a few kilobytes).
  const std::size_t words = (highest_ - lowest_) / 64 + 1;
  // Example: the numbers 0, 5 and 1,000,000 need 15,626 words, above 16*3+1024 = 1,072, so they go
  // to the sorted list.
  if (words <= 16 * tensors.size() + 1024) {
    bits_.assign(words, 0);
    for (const TensorId tensor : tensors) {
      const std::size_t bit = tensor.value - lowest_;
      bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    return;
  }
  sorted_.reserve(tensors.size());
  for (const TensorId tensor : tensors) sorted_.push_back(tensor.value);
  std::ranges::sort(sorted_);
  const auto repeated = std::ranges::unique(sorted_);
  sorted_.erase(repeated.begin(), repeated.end());
}

}  // namespace mirel
