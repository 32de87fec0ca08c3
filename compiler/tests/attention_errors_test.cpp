// Every rejection of plan_flash_attention, with its exact message.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "mirel/attention/attention.hpp"
#include "support/print.hpp"

namespace mirel::attention {
namespace {

// 16 heads of 64 columns, 128 rows in blocks of 16, on the full card in the usual window.
FlashAttentionConfig base_config() {
  // Head dimension here is 1024 / 16 = 64. query_sequence_length and key_block_rows stay 0, and
  // the second test shows validate accepts this config, so a zero in those two fields is not
  // itself a rejection.
  return FlashAttentionConfig{.batch_size = 1,
                              .query_sequence_length = 0,
                              .sequence_length = 128,
                              .hidden_size = 1024,
                              .attention_heads = 16,
                              .query_block_rows = 16,
                              .key_block_rows = 0,
                              .tile_count = 1472,
                              .data_base = 0xA0000,
                              .data_limit = 0xE8000};
}

template <typename Edit>
FlashAttentionConfig edited(Edit edit) {
  // Each case starts from the accepted base and changes only what its lambda sets, so its message
  // is caused by that edit alone.
  FlashAttentionConfig config = base_config();
  edit(config);
  return config;
}

// Lowercase digits with no prefix, as in the expected messages; 16 characters hold the eight
// digits of any 32-bit value plus the terminator.
std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// Shared by every rejection the shape and window checks make, so those cases cannot be told apart
// by their messages.
const std::string INVALID =
    "flash attention requires non-zero dimensions, integral heads, and aligned memory";

struct Case {
  std::string name;
  FlashAttentionConfig config;
  CompileError error;
};

TEST(AttentionErrors, RejectedConfigurationsReportExactMessages) {
  using C = FlashAttentionConfig;
  const Case cases[] = {
      {"zero batch", edited([](C& c) { c.batch_size = 0; }), CompileError::graph(INVALID)},
      {"zero key length", edited([](C& c) { c.sequence_length = 0; }),
       CompileError::graph(INVALID)},
      {"zero hidden size", edited([](C& c) { c.hidden_size = 0; }), CompileError::graph(INVALID)},
      {"zero heads", edited([](C& c) { c.attention_heads = 0; }), CompileError::graph(INVALID)},
      {"zero tiles", edited([](C& c) { c.tile_count = 0; }), CompileError::graph(INVALID)},
      {"query length 1", edited([](C& c) { c.query_sequence_length = 1; }),
       CompileError::graph(INVALID)},
      {"query length 5", edited([](C& c) { c.query_sequence_length = 5; }),
       CompileError::graph(INVALID)},
      {"heads do not divide hidden size", edited([](C& c) { c.hidden_size = 1000; }),
       CompileError::graph(INVALID)},
      {"head dimension 0", edited([](C& c) { c.hidden_size = 8; }), CompileError::graph(INVALID)},
      {"data base equals data limit", edited([](C& c) { c.data_limit = c.data_base; }),
       CompileError::graph(INVALID)},
      {"data base above data limit", edited([](C& c) { c.data_limit = 0x90000; }),
       CompileError::graph(INVALID)},
      {"unaligned data base", edited([](C& c) { c.data_base = 0xA0004; }),
       CompileError::graph(INVALID)},
      {"odd head dimension", edited([](C& c) { c.hidden_size = 48; }),
       CompileError::graph("FP16 attention finalization requires an even head dimension")},
      {"fewer tiles than heads", edited([](C& c) {
         // 8 batches of 16 heads make 128 batch/head pairs, more than the 100 tiles.
         c.batch_size = 8;
         c.query_block_rows = 0;
         // With the base config and only 100 tiles, 128 rows in blocks of 16 make 8 query tasks
         // per head, so 16 heads need 128 tasks.
         c.tile_count = 100;
       }),
       CompileError::graph("attention needs at least 128 tiles, one for each batch/head")},
      {"fewer tiles than tasks", edited([](C& c) { c.tile_count = 100; }),
       CompileError::graph("attention needs 128 query tasks but only 100 tiles are available; "
                           "increase query_block_rows")},
      {"one key row beyond a transfer", edited([](C& c) {
         c.hidden_size = 1040;
         c.attention_heads = 1;
       }),
       CompileError::graph("one attention key row exceeds the exchange limit")},
      // A padded head dimension of 65536 must not wrap to 0 in 16 bits.
      {"padded head dimension beyond 16 bits", edited([](C& c) {
         // 65534 is even, so the odd-dimension check passes and the case reaches the key-row
         // limit.
         c.hidden_size = 65534;
         c.attention_heads = 1;
       }),
       CompileError::graph("one attention key row exceeds the exchange limit")},
      {"key block beyond a transfer", edited([](C& c) {
         // 1152 / 16 gives head dimension 72, which allows at most 96 key rows, so 100 is
         // rejected.
         c.hidden_size = 1152;
         c.key_block_rows = 100;
       }),
       CompileError::graph(
           "attention key blocks may contain at most 96 rows for head dimension 72")},
      {"scores beyond interleaved SRAM at 16384 rows", edited([](C& c) {
         // This is a memory error for tile 0, not a graph error from validation.
         c.sequence_length = 16384;
         c.query_block_rows = 0;
       }),
       CompileError::memory("attention score block for tile 0 exceeds interleaved SRAM")},
      {"window too small for one task", edited([](C& c) {
         c.batch_size = 1;
         c.sequence_length = 16;
         c.hidden_size = 64;
         c.attention_heads = 1;
         c.tile_count = 1;
         // The window is 8 bytes, but the message names 0xa3300, an end 0x3300 bytes above the
         // base.
         c.data_limit = 0xA0008;
       }),
       CompileError::memory("attention data exhausts tile 0: 0xa3300 exceeds 0xa0008")},
      {"window too small for the key/value blocks", edited([](C& c) {
         c.batch_size = 1;
         c.sequence_length = 16;
         c.hidden_size = 64;
         c.attention_heads = 1;
         c.tile_count = 1;
         // The window grows to 0x3000 bytes and the same end 0xa3300 is reported. So the message
         // gives the tile's final cursor, not the point where the limit was first crossed.
         c.data_limit = 0xA3000;
       }),
       CompileError::memory("attention data exhausts tile 0: 0xa3300 exceeds 0xa3000")},
      // A window past the tile's data limit has no encodable address.
      {"data window at the top of the address space", edited([](C& c) {
         // The check compares the arena's end with 0xe8000 and suggests that value as the highest
         // allowed limit.
         c.data_base = 0xFFFFF000;
         c.data_limit = 0xFFFFFFFF;
       }),
       CompileError::graph("attention arena 0xfffff000..0xffffffff ends past the tile data limit "
                           "0xe8000; lower its limit to 0xe8000 or below")},
      {"data limit one byte above the tile's memory", edited([](C& c) { c.data_limit = 0xE8001; }),
       CompileError::graph("attention arena 0xa0000..0xe8001 ends past the tile data limit "
                           "0xe8000; lower its limit to 0xe8000 or below")},
      // 65535 single-task heads of 65535 one-row key blocks: 2^32 blocks of 512 bytes, 65535 on
      // every tile. Rejected from the block counts before any block is recorded.
      {"billions of key/value blocks", edited([](C& c) {
         c.batch_size = 65535;
         c.attention_heads = 1;
         c.hidden_size = 2;
         // 6 is the query length the boundary test below shows validate accepts; 1 and 5 are
         // rejected above.
         c.query_sequence_length = 6;
         c.sequence_length = 65535;
         c.query_block_rows = 0;
         c.key_block_rows = 1;
         c.tile_count = 65535;
       }),
       CompileError::memory("attention data exhausts tile 0: 0x409fe28 exceeds 0xe8000")},
  };
  // ASSERT_FALSE ends the test at the first case that plans; debug_string prints the actual error
  // next to a mismatch.
  for (const Case& c : cases) {
    const auto plan = plan_flash_attention(c.config);
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error(), c.error) << c.name << ": " << debug_string(plan.error());
  }
}

TEST(AttentionErrors, ValidateAcceptsTheBoundaries) {
  using C = FlashAttentionConfig;
  // These configs pass validate only. They need not plan successfully.
  const FlashAttentionConfig accepted[] = {
      base_config(),
      edited([](C& c) { c.query_sequence_length = 6; }),
      edited([](C& c) { c.data_limit = c.data_base + 1; }),
      // Block sizes are not validated.
      edited([](C& c) { c.query_block_rows = 60000; }),
  };
  for (const auto& config : accepted) EXPECT_TRUE(validate(config).has_value());
}

TEST(AttentionErrors, ExhaustionFromBlockCountsMatchesThePlacedCursors) {
  // Single-task heads (blocks round-robin over all tiles) and multi-task heads (blocks
  // round-robin over the head's task tiles), with uneven block counts and idle tiles. A window
  // one byte short of the fullest tile reports that tile with the cursor the plan reached.
  const FlashAttentionConfig configs[] = {
      {.batch_size = 1,
       .sequence_length = 80,
       .hidden_size = 128,
       .attention_heads = 2,
       .query_block_rows = 80,
       .key_block_rows = 16,
       .tile_count = 3,
       .data_base = 0xA0000,
       .data_limit = 0xE8000},
      {.batch_size = 2,
       .query_sequence_length = 60,
       .sequence_length = 90,
       .hidden_size = 64,
       .attention_heads = 2,
       .query_block_rows = 16,
       .key_block_rows = 13,
       .tile_count = 20,
       .data_base = 0xA0000,
       .data_limit = 0xE8000},
  };
  for (const auto& config : configs) {
    const auto plan = plan_flash_attention(config);
    ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
    // The strict comparison over the map's ascending tile keys keeps the lowest tile among tiles
    // with equal peaks.
    std::uint16_t fullest = 0;
    std::uint32_t most = 0;
    for (const auto& [tile, bytes] : plan->schedule.peak_sram) {
      if (bytes > most) {
        fullest = tile;
        most = bytes;
      }
    }
    FlashAttentionConfig short_window = config;
    // This limit sits one byte below the fullest tile's end, so that tile must be the one
    // rejected. The expected message reports base + most, the end the cursor reaches.
    short_window.data_limit = config.data_base + most - 1;
    const auto rejected = plan_flash_attention(short_window);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error(),
              CompileError::memory("attention data exhausts tile " + std::to_string(fullest) +
                                   ": 0x" + hex(config.data_base + most) + " exceeds 0x" +
                                   hex(short_window.data_limit)));
  }
}

TEST(AttentionErrors, ExhaustionIsMeasuredAgainstTheEndOfEachTileCursor) {
  // Two single-task heads on three tiles with two key blocks each: owners go round-robin over
  // all tiles, so tile 2 holds one key/value block and nothing else.
  FlashAttentionConfig config{.batch_size = 1,
                              .query_sequence_length = 16,
                              .sequence_length = 32,
                              .hidden_size = 128,
                              .attention_heads = 2,
                              .query_block_rows = 16,
                              .key_block_rows = 16,
                              .tile_count = 3,
                              .data_base = 0xA0000,
                              .data_limit = 0xE8000};
  const auto plan = plan_flash_attention(config);
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  // Tile 0: its task (0x2300 bytes) and two key/value blocks; tile 1: task and one block;
  // tile 2: one block.
  EXPECT_EQ(plan->schedule.peak_sram,
            (std::map<std::uint16_t, std::uint32_t>{{0, 0x4300}, {1, 0x3300}, {2, 0x1000}}));
  // 0xA3000 is below both tile 0's end (0xa4300) and tile 1's end (0xa3300), and the message names
  // tile 0.
  config.data_limit = 0xA3000;
  const auto rejected = plan_flash_attention(config);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error(),
            CompileError::memory("attention data exhausts tile 0: 0xa4300 exceeds 0xa3000"));
  // A limit equal to the largest end is accepted, so a cursor may reach the limit exactly.
  config.data_limit = 0xA4300;
  EXPECT_TRUE(plan_flash_attention(config).has_value());
}

}  // namespace
}  // namespace mirel::attention
