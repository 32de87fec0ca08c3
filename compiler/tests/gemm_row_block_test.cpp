/*
 * Checks the row-block functions of the blocked GEMM: the candidate lists, the single choice with
 * and without a row limit and for a deeper inner dimension, the cost-ordered list a planner walks,
 * and the raw cost components. The tests link the functions to each other. Each choice must appear
 * in its candidate list, and the head of the cost ordering must equal the limited choice. Expected
 * values are exact for the tile counts given, so any change to the cost model shows up here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "mirel/gemm.hpp"
#include "support/print.hpp"

namespace mirel {
namespace {

// Tile count used by most cases; the expected choices below are exact for this value and change
// with another count.
constexpr std::uint16_t CARD_TILES = 1472;

TEST(GemmRowBlock, CandidatesOfTheWorkedExamples) {
  // Listed ascending; here each value is 64 rows split into k shards and rounded up, for k = 5, 4,
  // 3, 2, 1 (ceil(64/5) = 13, ceil(64/3) = 22).
  EXPECT_EQ(gemm_row_block_candidates(64, 32, 64, 64, CARD_TILES),
            (std::vector<std::uint16_t>{13, 16, 22, 32, 64}));
  // For this shape the choice is the smallest candidate, 13.
  EXPECT_EQ(choose_gemm_row_block(64, 32, 64, 64, CARD_TILES), std::optional<std::uint16_t>(13));
  // 65 columns do not split into 64-column blocks.
  EXPECT_TRUE(gemm_row_block_candidates(65, 32, 65, 64, CARD_TILES).empty());
  // With no candidate the chooser yields nullopt, not a fallback value.
  EXPECT_EQ(choose_gemm_row_block(65, 32, 65, 64, CARD_TILES), std::nullopt);
}

TEST(GemmRowBlock, ZeroDimensionsHaveNoCandidates) {
  struct Row {
    std::uint16_t rows, inner_block, columns, block, tiles;
  };
  // Each of the first five cases zeroes one argument; the last keeps every argument nonzero, yet
  // 11 rows still give no candidate.
  for (const Row& row : std::vector<Row>{{0, 32, 64, 64, 4},
                                         {64, 0, 64, 64, 4},
                                         {64, 32, 0, 64, 4},
                                         {64, 32, 64, 0, 4},
                                         {64, 32, 64, 64, 0},
                                         {11, 32, 64, 64, 4}}) {
    EXPECT_TRUE(
        gemm_row_block_candidates(row.rows, row.inner_block, row.columns, row.block, row.tiles)
            .empty());
    EXPECT_EQ(choose_gemm_row_block(row.rows, row.inner_block, row.columns, row.block, row.tiles),
              std::nullopt);
  }
}

TEST(GemmRowBlock, SquareChoicesAreCandidates) {
  struct Row {
    std::uint16_t size;
    std::uint16_t chosen;
  };
  for (const Row& row : std::vector<Row>{{64, 13},
                                         {128, 13},
                                         {256, 13},
                                         {1024, 13},
                                         {1920, 40},
                                         {2048, 45},
                                         {2304, 19},
                                         {4096, 90}}) {
    SCOPED_TRACE(row.size);
    const auto candidates = gemm_row_block_candidates(row.size, 32, row.size, 64, CARD_TILES);
    ASSERT_FALSE(candidates.empty());
    // adjacent_find with greater_equal stops at any neighbour pair a >= b, so reaching end proves
    // the list strictly ascending and free of duplicates.
    EXPECT_TRUE(std::ranges::adjacent_find(candidates, std::greater_equal<>{}) == candidates.end());
    EXPECT_EQ(choose_gemm_row_block(row.size, 32, row.size, 64, CARD_TILES),
              std::optional<std::uint16_t>(row.chosen));
    // The choice must be one of the listed candidates, so the two functions cannot drift apart.
    EXPECT_NE(std::ranges::find(candidates, row.chosen), candidates.end());
  }
}

TEST(GemmRowBlock, MaterializedRowLimit) {
  const auto type = GemmDataType::f16();
  // Without a limit, the f16 choice for 1458 rows by 3456 columns is 54.
  EXPECT_EQ(choose_gemm_row_block_for(1458, 64, 3456, 64, CARD_TILES, type),
            std::optional<std::uint16_t>(54));
  // A limit of 35 rows excludes 54 and the choice falls to 27, which the next lines confirm is in
  // the unlimited candidate list.
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(1458, 64, 3456, 64, CARD_TILES, type, 35),
            std::optional<std::uint16_t>(27));
  const auto candidates = gemm_row_block_candidates_for(1458, 64, 3456, 64, CARD_TILES, type);
  EXPECT_NE(std::ranges::find(candidates, 27), candidates.end());
  // No candidate at or below 11 rows.
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(1458, 64, 3456, 64, CARD_TILES, type, 11),
            std::nullopt);
}

TEST(GemmRowBlock, DeeperInnerDimensionsChooseLargerRowBlocks) {
  const auto type = GemmDataType::f16_f8_weights(0);
  // The shape variant takes the inner dimension before the inner block; 1152 inner in blocks of 64
  // gives 13.
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 1152, 64, 1152, 64, CARD_TILES, type),
            std::optional<std::uint16_t>(13));
  // A deeper inner dimension, 4352 in blocks of 128, raises the choice to 19 for the same rows and
  // columns.
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 4352, 128, 1152, 64, CARD_TILES, type),
            std::optional<std::uint16_t>(19));
  // Not a multiple of the inner block (and of a zero inner block): no choice.
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 1000, 64, 1152, 64, CARD_TILES, type),
            std::nullopt);
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 64, 0, 1152, 64, CARD_TILES, type), std::nullopt);
  // A limit of 12, just under the unlimited choice of 13, leaves no candidate for this shape.
  EXPECT_EQ(choose_gemm_row_block_for_shape_max_rows(729, 1152, 64, 1152, 64, CARD_TILES, type, 12),
            std::nullopt);
}

// The order a planner tries row blocks in: every candidate within the row limit once, by cost
// (the smaller of equal costs first), so that the first is the choice.
TEST(GemmRowBlock, CandidatesByCostStartWithTheChoice) {
  // One ordering case; block and inner block are fixed at 64, and a maximum of 65535, the largest
  // uint16_t, excludes no candidate.
  struct Row {
    std::uint16_t rows, inner, columns, tiles, maximum;
    GemmDataType type;
  };
  for (const Row& row :
       std::vector<Row>{{64, 64, 64, 4, 65535, GemmDataType::f32()},
                        {729, 1152, 1152, CARD_TILES, 65535, GemmDataType::f16()},
                        {1458, 1024, 3456, 92, 35, GemmDataType::f16()},
                        {5250, 4096, 1024, 736, 128, GemmDataType::f8_f143(0, 0)},
                        {2209, 1024, 1024, 368, 128, GemmDataType::f16_f8_weights(0)}}) {
    SCOPED_TRACE(row.rows);
    const auto ordered = gemm_row_blocks_by_cost_for_shape(row.rows, row.inner, 64, row.columns, 64,
                                                           row.tiles, row.type, row.maximum);
    ASSERT_FALSE(ordered.empty());
    EXPECT_EQ(std::optional<std::uint16_t>(ordered.front()),
              choose_gemm_row_block_for_shape_max_rows(row.rows, row.inner, 64, row.columns, 64,
                                                       row.tiles, row.type, row.maximum));
    // Sorting the ordered list and comparing it with the candidates filtered by the limit proves
    // the ordering is a permutation of exactly those candidates.
    std::vector<std::uint16_t> expected;
    for (const std::uint16_t candidate :
         gemm_row_block_candidates_for(row.rows, 64, row.columns, 64, row.tiles, row.type)) {
      if (candidate <= row.maximum) expected.push_back(candidate);
    }
    std::vector<std::uint16_t> sorted = ordered;
    std::ranges::sort(sorted);
    EXPECT_EQ(sorted, expected);
    // Inner-block count for the cost function, e.g. 1152 / 64 = 18; every inner dimension in the
    // table is a multiple of 64.
    const auto units = static_cast<std::uint16_t>(row.inner / 64);
    const auto cost = [&](std::uint16_t candidate) {
      return *gemm_row_block_cost_components(row.rows, candidate, units, row.columns, 64,
                                             row.tiles);
    };
    // Cost must never fall along the list, and equal costs must put the smaller row block first;
    // this relies on GemmRowBlockCost's ordering and equality.
    for (std::size_t index = 1; index < ordered.size(); ++index) {
      const auto before = cost(ordered[index - 1]);
      const auto after = cost(ordered[index]);
      EXPECT_TRUE(before < after || (before == after && ordered[index - 1] < ordered[index]))
          << ordered[index - 1] << " before " << ordered[index];
    }
  }
  // A shape no row block splits, or an inner dimension off the inner block: nothing to try.
  EXPECT_TRUE(
      gemm_row_blocks_by_cost_for_shape(11, 64, 64, 64, 64, 4, GemmDataType::f16(), 65535).empty());
  // 1000 is not a multiple of the 64 inner block, so no list is produced.
  EXPECT_TRUE(
      gemm_row_blocks_by_cost_for_shape(729, 1000, 64, 64, 64, 4, GemmDataType::f16(), 65535)
          .empty());
}

TEST(GemmRowBlock, CostComponents) {
  // 64 rows by 13: 5 shards of at most 13 rows, one column block, one wave of 5 blocks.
  EXPECT_EQ(gemm_row_block_cost_components(64, 13, 0, 64, 64, CARD_TILES),
            (GemmRowBlockCost{13, 1, 1467}));
  // Inner work: 2 units x 5 blocks x 4 = 40 over 4 x 5 = 20 -> 2; 13 rows x 2 waves (5 blocks
  // on 4 tiles) -> 28.
  EXPECT_EQ(gemm_row_block_cost_components(64, 13, 2, 64, 64, 4), (GemmRowBlockCost{28, 2, 3}));
  // A zero block, row block, tile count or row count each gives nullopt, while zero inner units
  // (first case above) are accepted.
  EXPECT_EQ(gemm_row_block_cost_components(64, 13, 0, 64, 0, 4), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(64, 0, 0, 64, 64, 4), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(64, 13, 0, 64, 64, 0), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(0, 13, 0, 64, 64, 4), std::nullopt);
  // The widest inputs stay exact.
  EXPECT_EQ(gemm_row_block_cost_components(65535, 1, 65535, 65535, 1, 1),
            (GemmRowBlockCost{
                (std::size_t{65535} * 65535 * 65535 * 4 + 4) / 5 + std::size_t{65535} * 65535,
                std::size_t{65535} * 65535, 0}));
}

}  // namespace
}  // namespace mirel
