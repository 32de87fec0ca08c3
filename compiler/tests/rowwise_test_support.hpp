#pragma once

// Small schedule fixtures for the row-wise tests, and the check that a planned schedule keeps
// the storage rules and lowers onto the card.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/lowering.hpp"
#include "mirel/rowwise/row_shards.hpp"
#include "mirel/schedule.hpp"
#include "mirel/verify.hpp"

namespace mirel {

// Readable failures for expectations on errors (the same definition as the GEMM tests' one).
inline void PrintTo(const CompileError& error, std::ostream* out) { *out << debug_string(error); }

}  // namespace mirel

namespace mirel::rowwise_test {

using rowwise::RowShardPlacement;

inline Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                       std::uint32_t size, std::size_t live_from = 0,
                       std::size_t live_until = LIVE_FOREVER) {
  return Allocation{TensorId{tensor},      tile, address, size, live_from, live_until,
                    AllocationKind::home()};
}

inline Phase compute_phase(std::size_t op) { return Phase{Phase::Compute{OpId{op}, {}}}; }

// `tile_count` tiles, `compute_phases` empty compute phases and the allocations.
inline Schedule schedule_of(std::uint16_t tile_count, std::size_t compute_phases,
                            std::vector<Allocation> allocations) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  for (std::size_t phase = 0; phase < compute_phases; ++phase) {
    schedule.phases.push_back(compute_phase(phase));
  }
  schedule.allocations = std::move(allocations);
  return schedule;
}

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

// The schedule passes allocation validation and the memory replay, and lowers its exchanges and
// per-tile programs onto the full card.
inline void expect_lowers(const Schedule& schedule) {
  const Result<void> valid = validate_allocations(schedule);
  ASSERT_TRUE(valid.has_value()) << debug_string(valid.error());
  const auto verified = verify_memory(schedule);
  ASSERT_TRUE(verified.has_value()) << debug_string(verified.error());
  const auto topology = exchange::Topology::vantor();
  const auto exchanges = lower_exchanges(schedule, topology);
  ASSERT_TRUE(exchanges.has_value()) << debug_string(exchanges.error());
  EXPECT_EQ(exchanges->size(),
            static_cast<std::size_t>(std::ranges::count_if(
                schedule.phases, [](const Phase& phase) { return phase.is_exchange(); })));
  const auto programs = lower_tile_programs(schedule, topology);
  ASSERT_TRUE(programs.has_value()) << debug_string(programs.error());
  EXPECT_EQ(programs->size(), std::size_t{schedule.tile_count});
}

}  // namespace mirel::rowwise_test
