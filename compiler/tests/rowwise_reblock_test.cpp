// Row reblocking into balanced A16 row shards.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mirel/rowwise/reblock.hpp"
#include "rowwise_test_support.hpp"

namespace mirel::rowwise {
namespace {

const std::string ROW_PAIR = "row reblocking supports per-shard dimensions and offsets below 1024";

TEST(RowwiseReblock, PacksRowPairsBelowTheLimit) {
  struct Case {
    std::uint32_t first;
    std::uint32_t second;
    std::uint32_t word;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 0},
                                         {12, 24, 24588},
                                         {1023, 0, 1023},
                                         {0, 1023, 1047552},
                                         {1023, 1023, 1048575}}) {
    const Result<std::uint32_t> word = pack_reblock_row_pair(c.first, c.second);
    ASSERT_TRUE(word.has_value()) << c.first << ", " << c.second;
    EXPECT_EQ(*word, c.word) << c.first << ", " << c.second;
  }
}

TEST(RowwiseReblock, RejectsRowPairsAtOrAboveTheLimit) {
  struct Case {
    std::uint32_t first;
    std::uint32_t second;
  };
  for (const Case& c : std::vector<Case>{{1024, 0}, {0, 1024}, {4096, 4096}, {0xFFFFFFFF, 1}}) {
    EXPECT_EQ(pack_reblock_row_pair(c.first, c.second),
              Result<std::uint32_t>(graph_error(ROW_PAIR)))
        << c.first << ", " << c.second;
  }
}

}  // namespace
}  // namespace mirel::rowwise
