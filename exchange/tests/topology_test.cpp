/*
 * Tests the tile topology: the fixed card's logical-to-physical map, the errors for logical tiles
 * outside a map, building a topology from any map whose physical tiles are not shared, and the
 * route geometry between physical tiles. The geometry checks pair worked values with a sweep over
 * every ordered pair of card tiles, which pins the exact ranges of displacement and mux time.
 */
#include "mirel/exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace mirel::exchange {
namespace {

TEST(Topology, CardMapExamples) {
  struct Case {
    std::uint16_t logical, physical;
  };
  const Case cases[] = {{0, 0},     {1, 2},  {2, 64}, {45, 1410},
                        {46, 1409}, {91, 3}, {92, 4}, {1471, 63}};
  const Topology card = Topology::vantor();
  // The card has 1472 tiles, so logical ids run 0..1471.
  ASSERT_EQ(card.tile_count(), 1472u);
  for (const Case& c : cases) {
    // The free function and the topology's lookup must agree on every example.
    EXPECT_EQ(vantor_logical_to_physical(c.logical), c.physical) << c.logical;
    EXPECT_EQ(card.physical(c.logical), c.physical) << c.logical;
  }
}

TEST(Topology, UnknownLogicalTile) {
  const Topology card = Topology::vantor();
  // The first id past the card and the largest 16-bit id both fail, and the error carries the
  // offending logical id.
  for (const std::uint16_t logical : {std::uint16_t{1472}, std::uint16_t{0xFFFF}}) {
    const auto result = card.physical(logical);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ExchangeError{ExchangeError::Tile{logical}});
  }
  EXPECT_EQ(to_string(card.physical(1472).error()), "logical tile 1472 is out of range");
  // A topology can also be built directly from a map; its tile count is the map's length.
  const Topology custom{{7, 9}};
  EXPECT_EQ(custom.tile_count(), 2u);
  EXPECT_EQ(custom.physical(1), std::uint16_t{9});
  EXPECT_FALSE(custom.physical(2).has_value());
}

TEST(Topology, BuiltFromAListOnlyWhenEveryLogicalTileHasItsOwnPhysicalTile) {
  const Topology card = Topology::vantor();
  EXPECT_EQ(Topology::from_logical_to_physical(card.logical_to_physical), card);
  // An empty map gives an empty topology, and 0xFFFF is an ordinary physical id as long as it is
  // not repeated.
  EXPECT_EQ(Topology::from_logical_to_physical({}), Topology{});
  EXPECT_EQ(Topology::from_logical_to_physical({0xFFFF, 0}), (Topology{{0xFFFF, 0}}));
  struct Case {
    std::vector<std::uint16_t> map;
    ExchangeError::SharedPhysicalTile error;
  };
  // Errors carry the earlier logical tile, the later one and the shared physical id. {7, 9, 9, 7}
  // reports {1, 2, 9}: logical tile 2 is the first to repeat a physical tile, even though 7
  // repeats later.
  const Case cases[] = {
      {{5, 5}, {0, 1, 5}},
      {{4, 2, 4}, {0, 2, 4}},
      // The first logical tile that repeats a physical tile is named.
      {{7, 9, 9, 7}, {1, 2, 9}},
      {{0xFFFF, 1, 0xFFFF}, {0, 2, 0xFFFF}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Topology::from_logical_to_physical(c.map), std::unexpected(ExchangeError{c.error}));
  }
}

TEST(Geometry, WorkedValues) {
  struct Case {
    std::uint32_t source, destination;
    std::int32_t displacement;
    std::uint32_t direction;
    std::int32_t mux_time;
  };
  // Direction is 1 for a positive displacement and 2 otherwise, as -5 from 4 to 0 gives 2. Mux
  // times can be negative, as -28 from 0 to 2.
  const Case cases[] = {
      {0, 2, 2, 1, -28},   {0, 64, 1, 1, -31},     {4, 0, -5, 2, -20},    {0, 1471, 2, 1, -72},
      {1471, 0, 1, 1, 31}, {100, 900, -35, 2, 20}, {900, 100, 35, 1, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement)
        << c.source << " -> " << c.destination;
    EXPECT_EQ(direction(c.source, c.destination), c.direction)
        << c.source << " -> " << c.destination;
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.mux_time)
        << c.source << " -> " << c.destination;
  }
}

// Every ordered pair of card tiles: the physical ids are a permutation of 0..1471, displacements
// lie in -47..47 with the direction following their sign, mux times in -78..112. Failures are
// counted in plain loops and asserted once, so the table stays fast under sanitizers.
TEST(Geometry, AllCardPairsStayInRange) {
  const Topology card = Topology::vantor();
  ASSERT_EQ(card.tile_count(), VANTOR_TILE_COUNT);
  // Sorting the physical ids and comparing each with its index checks that they form a permutation
  // of 0..1471.
  std::vector<std::uint16_t> sorted = card.logical_to_physical;
  std::sort(sorted.begin(), sorted.end());
  std::size_t misplaced = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i] != i) ++misplaced;
  }
  EXPECT_EQ(misplaced, 0u) << "physical ids are not a permutation of 0..1471";

  // The bounds start at 0, so the exact checks below also need values of each sign to occur.
  std::int32_t min_displacement = 0, max_displacement = 0, min_mux = 0, max_mux = 0;
  std::size_t bad_direction = 0;
  // About 2.2 million ordered pairs, including each tile with itself. There the displacement is 0,
  // so the direction must be 2.
  for (const std::uint16_t s : card.logical_to_physical) {
    for (const std::uint16_t d : card.logical_to_physical) {
      const std::int32_t displacement = route_displacement(s, d);
      const std::int32_t mux = time_to_mux(s, d);
      min_displacement = std::min(min_displacement, displacement);
      max_displacement = std::max(max_displacement, displacement);
      min_mux = std::min(min_mux, mux);
      max_mux = std::max(max_mux, mux);
      if (direction(s, d) != (displacement >= 1 ? 1u : 2u)) ++bad_direction;
    }
  }
  EXPECT_EQ(bad_direction, 0u);
  EXPECT_GE(min_displacement, -47);
  EXPECT_LE(max_displacement, 47);
  EXPECT_GE(min_mux, -78);
  EXPECT_LE(max_mux, 112);
  // The bounds are reached, so the loop really covered the card.
  EXPECT_EQ(min_displacement, -47);
  EXPECT_EQ(max_displacement, 47);
  EXPECT_EQ(min_mux, -78);
  EXPECT_EQ(max_mux, 112);
}

}  // namespace
}  // namespace mirel::exchange
