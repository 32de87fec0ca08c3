#pragma once

// Row shards looked up by a key of their fields, for planners that pair the shards of two
// inputs.

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "mirel/rowwise/row_shards.hpp"

namespace mirel::rowwise::detail {

// The shards of a list by `KeyOf{}(shard)`, a totally ordered key; of shards with equal keys
// the first in list order is found.
template <typename KeyOf>
class ShardLookup {
 public:
  explicit ShardLookup(std::span<const RowShardPlacement> shards) : shards_(shards) {
    order_.resize(shards.size());
    for (std::size_t position = 0; position < shards.size(); ++position) {
      order_[position] = position;
    }
    std::ranges::sort(order_, {}, [&](std::size_t position) {
      return std::pair(KeyOf{}(shards_[position]), position);
    });
  }

  // The first shard with the key of `shard`, or null.
  const RowShardPlacement* find(const RowShardPlacement& shard) const {
    const auto key = KeyOf{}(shard);
    const auto found = std::ranges::lower_bound(
        order_, key, {}, [&](std::size_t position) { return KeyOf{}(shards_[position]); });
    if (found == order_.end() || KeyOf{}(shards_[*found]) != key) return nullptr;
    return &shards_[*found];
  }

 private:
  std::span<const RowShardPlacement> shards_;
  std::vector<std::size_t> order_;
};

}  // namespace mirel::rowwise::detail
