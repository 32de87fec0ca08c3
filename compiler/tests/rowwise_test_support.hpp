#pragma once

// Small schedule fixtures for the row-wise tests.

#include <cstddef>
#include <cstdint>
#include <map>
#include <ranges>
#include <string>
#include <vector>

#include "mirel/rowwise/row_shards.hpp"
#include "mirel/schedule.hpp"
#include "support/builders.hpp"
#include "support/print.hpp"
#include "support/sound.hpp"

namespace mirel::rowwise_test {

using rowwise::RowShardPlacement;
using test::home;
using test::schedule_of;

// A shard with a Home allocation for it, resident from phase 0.
inline RowShardPlacement shard(std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                               std::uint16_t columns, std::size_t tensor, std::uint32_t address) {
  return RowShardPlacement{tile, row_start, rows, columns, TensorId{tensor}, address};
}

inline Allocation home_of(const RowShardPlacement& placement) {
  return home(placement.tensor.value, placement.tile, placement.address,
              std::uint32_t{placement.rows} * placement.columns * 2);
}

// Plain copies of a command's lists and annotations, whatever containers the command uses.
template <typename Range>
auto as_vector(const Range& range) {
  return std::vector<std::ranges::range_value_t<Range>>(std::ranges::begin(range),
                                                        std::ranges::end(range));
}

template <typename Metadata>
std::map<std::string, std::string> as_map(const Metadata& metadata) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : metadata) out.emplace(std::string(key), std::string(value));
  return out;
}

// A specialisation key as plain values.
struct Key {
  std::string operation;
  std::vector<std::size_t> shape;
  std::uint8_t worker_count = 0;
  std::string role;
  std::uint32_t alignment = 0;

  bool operator==(const Key&) const = default;
};

inline Key key_of(const SpecializationKey& key) {
  return Key{std::string(key.operation), as_vector(key.shape), key.worker_count,
             std::string(key.role), key.alignment};
}

}  // namespace mirel::rowwise_test
