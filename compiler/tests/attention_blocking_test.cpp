// Block size selection and size formulas of the flash attention planner.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "mirel/attention/attention.hpp"
#include "support/print.hpp"

namespace mirel::attention {
namespace {

TEST(AttentionBlocking, SelectQueryBlockRows) {
  struct Case {
    std::uint16_t sequence_length;
    std::size_t head_count;
    std::uint16_t tile_count;
    std::uint16_t worker_count;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {
      // 11 blocks of 24 rows: 4 rows per worker; no split of 256 reaches that with fewer blocks.
      {256, 128, 1472, 6, 24},
      // 81 blocks split 729 evenly at 2 rows per worker.
      {729, 16, 1472, 6, 9},
      // No even split at 2 rows per worker: the fewest blocks (86) win.
      {1024, 16, 1472, 6, 12},
      // One block per head when the tiles allow nothing more.
      {128, 16, 16, 6, 128},
      {128, 17, 16, 6, std::nullopt},
      {128, 16, 1472, 0, std::nullopt},
      {0, 16, 1472, 6, std::nullopt},
      // A head count whose product with the block count overflows is never feasible.
      {8, SIZE_MAX, 65535, 6, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        select_query_block_rows(c.sequence_length, c.head_count, c.tile_count, c.worker_count),
        c.expected)
        << c.sequence_length << " rows, " << c.head_count << " heads, " << c.tile_count << " tiles";
  }
}

TEST(AttentionBlocking, KeyBlockScheduleCost) {
  struct Case {
    std::uint16_t sequence_length;
    std::uint16_t rows;
    std::uint16_t padded_dimension;
    std::optional<KeyBlockScheduleCost> expected;
  };
  const Case cases[] = {
      {128, 128, 48, KeyBlockScheduleCost{160, 1, 128}},
      {128, 64, 48, KeyBlockScheduleCost{176, 2, 64}},
      // One 30720-byte pair per exchange: 8 blocks in 8 batches.
      {729, 92, 80, KeyBlockScheduleCost{1024, 8, 92}},
      {729, 96, 80, KeyBlockScheduleCost{1024, 8, 96}},
      // 57 blocks of 16 storage rows, 6 pairs per exchange, 10 batches.
      {729, 13, 80, KeyBlockScheduleCost{57 * 16 + (57 + 10) * 16, 57, 13}},
      // A pair larger than the exchange window has no cost, nor have zero arguments.
      {729, 100, 96, std::nullopt},
      {0, 16, 64, std::nullopt},
      {128, 0, 64, std::nullopt},
      {128, 16, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_block_schedule_cost(c.sequence_length, c.rows, c.padded_dimension), c.expected)
        << c.sequence_length << " rows in blocks of " << c.rows;
  }
  EXPECT_LT((KeyBlockScheduleCost{1024, 8, 92}), (KeyBlockScheduleCost{1024, 8, 96}));
  EXPECT_LT((KeyBlockScheduleCost{1023, 9, 96}), (KeyBlockScheduleCost{1024, 8, 92}));
}

TEST(AttentionBlocking, SelectKeyBlockRows) {
  struct Case {
    std::uint16_t sequence_length;
    std::uint16_t maximum_rows;
    std::uint16_t padded_dimension;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {
      {128, 128, 48, 128},
      // 92 and 96 rows tie on cost and blocks; fewer rows win.
      {729, 96, 80, 92},
      {16, 16, 64, 16},
      {128, 0, 64, std::nullopt},
      // Not even one row's pair fits the window.
      {128, 8, 1040, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_key_block_rows(c.sequence_length, c.maximum_rows, c.padded_dimension),
              c.expected)
        << c.sequence_length << " rows, at most " << c.maximum_rows;
  }
}

TEST(AttentionBlocking, BalancedPartition) {
  struct Case {
    std::uint16_t total;
    std::uint16_t parts;
    std::uint16_t index;
    std::optional<RowRange> expected;
  };
  const Case cases[] = {
      {729, 16, 0, RowRange{0, 46}},     {729, 16, 8, RowRange{368, 46}},
      {729, 16, 9, RowRange{414, 45}},   {729, 16, 15, RowRange{684, 45}},
      {65535, 1, 0, RowRange{0, 65535}}, {65535, 65535, 65534, RowRange{65534, 1}},
      {3, 5, 4, RowRange{3, 0}},         {10, 0, 0, std::nullopt},
      {10, 3, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(balanced_partition(c.total, c.parts, c.index), c.expected)
        << c.total << " / " << c.parts << " part " << c.index;
  }
}

TEST(AttentionBlocking, StorageSizes) {
  EXPECT_EQ(matrix_storage_bytes(96, 80), 15360u);
  EXPECT_EQ(matrix_storage_bytes(65536, 32768), std::nullopt);
  EXPECT_EQ(matrix_storage_bytes(65536, 32767), 65536u * 32767u * 2u);
  EXPECT_EQ(key_value_block_bytes(92, 80), 15360u);
  EXPECT_EQ(key_value_block_bytes(1, 64), 2048u);
  EXPECT_EQ(key_value_block_bytes(UINT32_MAX, 1), std::nullopt);
  EXPECT_EQ(attention_scratch_bytes(12, 16, 80), 12u * 80u * 2u);
  EXPECT_EQ(attention_scratch_bytes(12, 128, 64), 12u * 128u * 2u);
  EXPECT_EQ(attention_scratch_bytes(UINT32_MAX, 16, 16), std::nullopt);
}

TEST(AttentionBlocking, AllocateAlignsAndMovesTheCursor) {
  std::uint32_t cursor = 0xA0001;
  EXPECT_EQ(allocate(cursor, 16, 8), 0xA0008u);
  EXPECT_EQ(cursor, 0xA0018u);
  EXPECT_EQ(allocate(cursor, 0, 8), 0xA0018u);
  EXPECT_EQ(cursor, 0xA0018u);

  struct Case {
    std::uint32_t cursor;
    std::uint32_t size;
    std::uint32_t alignment;
    CompileError error;
  };
  const Case failures[] = {
      {0xFFFFFFF0, 0x20, 8, CompileError::memory("attention allocation overflow")},
      {0xFFFFFFF9, 0, 8, CompileError::memory("attention allocation overflow")},
      {0xA0000, 16, 0, CompileError::graph("attention allocation alignment must be non-zero")},
  };
  for (const Case& c : failures) {
    std::uint32_t moved = c.cursor;
    const auto result = allocate(moved, c.size, c.alignment);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error) << debug_string(result.error());
    EXPECT_EQ(moved, c.cursor);
  }
}

TEST(AttentionBlocking, HomeBuildsAHomeAllocation) {
  EXPECT_EQ(home(TensorId{7}, 3, 0xA0000, 64, 0, 5),
            (Allocation{TensorId{7}, 3, 0xA0000, 64, 0, 5, AllocationKind::home()}));
}

}  // namespace
}  // namespace mirel::attention
