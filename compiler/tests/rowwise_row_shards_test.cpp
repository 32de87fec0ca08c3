// Choosing the row-shard height that fits every shard tile's free SRAM.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mirel/rowwise/row_shards.hpp"
#include "rowwise_test_support.hpp"

namespace mirel::rowwise {
namespace {

using test::home;
using test::schedule_of;

// An empty expected value means no shard height fits.
struct ChoiceCase {
  std::string name;
  std::uint16_t tile_count = 0;
  std::vector<Allocation> allocations;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  std::uint16_t maximum_rows = 0;
  std::size_t copies = 0;
  std::vector<MemoryArena> arenas;
  std::optional<std::uint16_t> expected;
};

TEST(RowwiseShardChoice, ChoosesTheFewestShardsThatFit) {
  // 4480 - 4096 = 384 bytes per tile, exactly 12 rows * 16 columns * 2 bytes; 8 live bytes at 4096
  // leave 376, short of two 6-row copies.
  const std::vector<MemoryArena> small = {MemoryArena::low(4096, 4480)};
  // 40000 * 65535 * 2 = 5242800000 overflows 32 bits, while halves of 20000 rows need 2621400000
  // bytes.
  const std::vector<MemoryArena> wide = {MemoryArena::low(0, 0xFFFFFFFF)};
  // Two copies of 6-row shards need 2 * 6 * 32 = 384 bytes, so they fit and three copies do not;
  // with maximum 5, twelve rows take three shards of 4; thirteen rows over two tiles balance to 7;
  // two copies of all twelve rows fill both 384-byte arenas.
  const ChoiceCase cases[] = {
      {"zero rows", 2, {}, 0, 16, 12, 1, small, std::nullopt},
      {"zero columns", 2, {}, 12, 0, 12, 1, small, std::nullopt},
      {"zero maximum", 2, {}, 12, 16, 0, 1, small, std::nullopt},
      {"zero copies", 2, {}, 12, 16, 12, 0, small, std::nullopt},
      {"no arenas", 2, {}, 12, 16, 12, 1, {}, std::nullopt},
      {"two copies of two shards", 2, {}, 12, 16, 12, 2, small, 6},
      {"three copies fit no grid", 2, {}, 12, 16, 12, 3, small, std::nullopt},
      {"one copy of everything", 2, {}, 12, 16, 12, 1, small, 12},
      {"maximum caps the shard", 4, {}, 12, 16, 5, 1, small, 4},
      {"uneven rows balance", 2, {}, 13, 16, 12, 1, small, 7},
      {"more rows than maximum", 1, {}, 12, 16, 20, 1, small, 12},
      {"second arena",
       1,
       {},
       12,
       16,
       12,
       2,
       {MemoryArena::low(4096, 4480), MemoryArena::high(8192, 8576)},
       12},
      {"an unusable arena", 1, {}, 12, 16, 12, 1, {MemoryArena::low(4480, 4096)}, std::nullopt},
      {"live storage on the second tile",
       2,
       {home(0, 1, 4096, 8)},
       12,
       16,
       12,
       2,
       small,
       std::nullopt},
      {"storage that ends with the next phase",
       2,
       {home(0, 1, 4096, 8, 0, 2)},
       12,
       16,
       12,
       2,
       small,
       6},
      {"storage live in the next phase",
       2,
       {home(0, 1, 4096, 8, 0, 3)},
       12,
       16,
       12,
       2,
       small,
       std::nullopt},
      // 40000 x 65535 x 2 bytes does not fit 32 bits; wrapped, it would seem to fit.
      {"byte count beyond 32 bits", 1, {}, 40000, 65535, 40000, 1, wide, std::nullopt},
      {"halves fit", 2, {}, 40000, 65535, 40000, 1, wide, 20000},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Schedule schedule = schedule_of(c.tile_count, 1, c.allocations);
    EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, c.rows, c.columns,
                                                         c.maximum_rows, c.copies, c.arenas),
              c.expected);
  }
}

// With SIZE_MAX copies any shard's total overflows, so no height can fit.
TEST(RowwiseShardChoice, HugeCopyCountsFailQuickly) {
  const Schedule schedule = schedule_of(4, 0, {});
  const std::vector<MemoryArena> arenas = {MemoryArena::low(0, 0x100000)};
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 64, 16, 64, SIZE_MAX, arenas),
            std::nullopt);
}

}  // namespace
}  // namespace mirel::rowwise
