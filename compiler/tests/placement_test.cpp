/*
 * Checks the address-window packer. align_up rounds a 32-bit value up to a power-of-two alignment,
 * or yields nothing. partition_address_window splits operations, each a tile plus a list of byte
 * regions, into passes; within a pass, every tile's regions are laid end to end from the base,
 * with each end rounded up, and must stay below the limit. Table cases pin exact pass lists and
 * exact error messages, and a generated case checks the same rules by repacking each pass with
 * align_up.
 */
#include "mirel/placement/placement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/print.hpp"

namespace mirel::placement {
namespace {

using Passes = std::vector<WindowPass>;

// Alignments 0 and 12 are not powers of two and give nullopt, as does any result past 0xFFFFFFFF:
// MAX - 15 is 0xFFFFFFF0, already a multiple of 16, but MAX - 14 would round to 2^32.
TEST(AlignUp, RoundsToPowersOfTwoAndRefusesWhatCannotBeRepresented) {
  constexpr std::uint32_t MAX = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::uint32_t value;
    std::uint32_t alignment;
    std::optional<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {0, 16, 0},
      {1, 16, 16},
      {16, 16, 16},
      {17, 1, 17},
      {0x1051, 0x40, 0x1080},
      {MAX - 15, 16, MAX - 15},
      {MAX - 14, 16, std::nullopt},
      {MAX, 1, MAX},
      {MAX, 2, std::nullopt},
      {5, 0, std::nullopt},
      {5, 12, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(align_up(c.value, c.alignment), c.expected) << c.value << " / " << c.alignment;
  }
}

TEST(PartitionAddressWindow, WorkedExamples) {
  struct Case {
    const char* name;
    std::vector<WindowRequirement> requirements;
    std::uint16_t tile_count;
    std::uint32_t base;
    std::uint32_t limit;
    std::uint32_t alignment;
    Passes expected;
  };
  // In the first case the window is 96 bytes. Operation 0 ends at 0x1000 + 40 rounded to 0x1030,
  // then + 24 rounded to 0x1050, so operation 1's 64 bytes would reach 0x1090 and go to a second
  // pass. Tile 1's 96 bytes and the empty operation 3 still fit the first pass. In the fifth case
  // 0x1004 + 8 rounds to 0x1010, so a second 8 bytes would end at 0x1020, past 0x1018.
  const std::vector<Case> cases = {
      {"two passes",
       {{0, {40, 24}}, {0, {64}}, {1, {96}}, {1, {}}},
       2,
       0x1000,
       0x1060,
       16,
       {{0, 2, 3}, {1}}},
      {"no requirements", {}, 4, 0x1000, 0x1060, 16, {}},
      {"a later, smaller operation joins the pass",
       {{0, {0x40}}, {0, {0x40}}, {0, {0x10}}, {0, {0x40}}},
       1,
       0,
       0x60,
       16,
       {{0, 2}, {1}, {3}}},
      {"tiles are packed independently",
       {{0, {0x60}}, {1, {0x60}}, {0, {1}}, {1, {1}}},
       2,
       0x1000,
       0x1060,
       16,
       {{0, 1}, {2, 3}}},
      {"the base itself is not rounded", {{0, {8}}, {0, {8}}}, 1, 0x1004, 0x1018, 16, {{0}, {1}}},
      {"region ends round up", {{0, {1, 1, 1}}}, 1, 0, 0x30, 16, {{0}}},
  };
  for (const Case& c : cases) {
    const Result<Passes> passes =
        partition_address_window(c.requirements, c.tile_count, c.base, c.limit, c.alignment);
    ASSERT_TRUE(passes) << c.name << ": " << debug_string(passes.error());
    EXPECT_EQ(*passes, c.expected) << c.name;
  }
}

// Rounding counts toward the size check: 0x31 and 0x0F sum to exactly 64 bytes, yet 0x31 rounds to
// 0x40 and the end to 0x50. Overflow is reported instead when an end passes 32 bits, even if the
// raw size fits: 0xFFFFFF00 + 0xF8 rounds up to 2^32.
TEST(PartitionAddressWindow, ErrorsTable) {
  constexpr std::uint32_t MAX = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    std::vector<WindowRequirement> requirements;
    std::uint16_t tile_count;
    std::uint32_t base;
    std::uint32_t limit;
    std::uint32_t alignment;
    std::string message;
  };
  const std::string invalid = "invalid per-tile address-window requirements";
  const std::string overflow = "address-window allocation overflow";
  const std::vector<Case> cases = {
      {"oversized operation",
       {{1, {65}}},
       2,
       0x1000,
       0x1040,
       16,
       "one operation requires more than 64 bytes in tile 1 address window"},
      {"oversized after rounding",
       {{0, {0x10}}, {0, {0x31, 0x0F}}},
       1,
       0x1000,
       0x1040,
       16,
       "one operation requires more than 64 bytes in tile 0 address window"},
      {"tile beyond the count", {{2, {16}}}, 2, 0x1000, 0x1040, 16, invalid},
      {"no tiles", {}, 0, 0x1000, 0x1040, 16, invalid},
      {"alignment not a power of two", {{0, {16}}}, 2, 0x1000, 0x1040, 12, invalid},
      {"alignment 0", {{0, {16}}}, 2, 0x1000, 0x1040, 0, invalid},
      {"empty window", {{0, {16}}}, 2, 0x1000, 0x1000, 16, invalid},
      {"inverted window", {{0, {16}}}, 2, 0x2000, 0x1000, 16, invalid},
      {"region end past 32 bits", {{0, {0x200}}}, 1, MAX - 0xFF, MAX, 16, overflow},
      {"rounding past 32 bits", {{0, {0xF8}}}, 1, MAX - 0xFF, MAX, 16, overflow},
  };
  for (const Case& c : cases) {
    const Result<Passes> passes =
        partition_address_window(c.requirements, c.tile_count, c.base, c.limit, c.alignment);
    ASSERT_FALSE(passes) << c.name;
    EXPECT_EQ(passes.error(), CompileError::memory(c.message)) << c.name;
  }
}

// No generated operation is too large on its own: at most three regions of at most 300 bytes, each
// end rounded to 16, take at most 912 of the 1024-byte window, so packing must succeed.
TEST(PartitionAddressWindow, EveryOperationAppearsOnceAndEveryPassFits) {
  std::vector<WindowRequirement> requirements;
  for (std::uint32_t i = 0; i < 200; ++i) {
    std::vector<std::uint32_t> regions;
    for (std::uint32_t r = 0; r < i % 4; ++r) regions.push_back(1 + (i * 37 + r * 11) % 300);
    requirements.push_back({static_cast<std::uint16_t>((i * 7) % 5), regions});
  }
  const Result<Passes> passes = partition_address_window(requirements, 5, 0x50000, 0x50400, 16);
  ASSERT_TRUE(passes);
  std::vector<std::size_t> seen;
  for (const WindowPass& pass : *passes) {
    EXPECT_TRUE(std::ranges::is_sorted(pass));
    // Replays the packing rule for each tile, a cursor from the base bumped by each region and
    // rounded up to 16, to confirm the pass really fits.
    std::vector<std::uint32_t> used(5, 0x50000);
    for (std::size_t index : pass) {
      for (std::uint32_t size : requirements[index].regions) {
        used[requirements[index].tile] = *align_up(used[requirements[index].tile] + size, 16);
      }
      EXPECT_LE(used[requirements[index].tile], 0x50400u);
    }
    seen.insert(seen.end(), pass.begin(), pass.end());
  }
  // After sorting, the indices must be exactly 0..199, so no operation is dropped or placed twice.
  std::ranges::sort(seen);
  ASSERT_EQ(seen.size(), requirements.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
}

}  // namespace
}  // namespace mirel::placement
