/*
 * Shared helpers of the blocked GEMM tests: gemm_config builds a BlockedGemmConfig from positional
 * sizes with defaults, and expect_well_formed checks invariants that hold for any plan. Tests
 * build a config, plan it, then hand plan and config back to expect_well_formed, which reads the
 * config's tile count and data range.
 */
#pragma once

// Shared fixtures of the blocked GEMM tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>

#include "mirel/gemm.hpp"
#include "mirel/lowering.hpp"
#include "mirel/tile_memory.hpp"
#include "support/print.hpp"
#include "support/sound.hpp"

namespace mirel::gemm_test {

// Argument order is rows, inner, columns, block, inner block, row block, tiles; block comes before
// inner block, so swapping them silently plans a different problem. Defaults are FP16, data range
// 0xA0000 to 0xE8000, and profile metadata kept.
inline BlockedGemmConfig gemm_config(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                                     std::uint16_t block, std::uint16_t inner_block,
                                     std::uint16_t row_block, std::uint16_t tiles,
                                     GemmDataType type = GemmDataType::f16(),
                                     std::uint32_t data_base = 0xA0000,
                                     std::uint32_t data_limit = 0xE8000, bool profile = true) {
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = block,
                           .inner_block_dimension = inner_block,
                           .row_block_dimension = row_block,
                           .tile_count = tiles,
                           .data_base = data_base,
                           .data_limit = data_limit,
                           .data_type = type,
                           .retain_profile_metadata = profile};
}

// Structural invariants every plan keeps, whatever its configuration: its allocations
// validate, and (unless `lower` is false, for the largest plans) it is sound.
inline void expect_well_formed(const BlockedGemmPlan& plan, const BlockedGemmConfig& config,
                               bool lower = true) {
  const Schedule& schedule = plan.schedule;
  if (lower) {
    // Soundness is the full check; without lowering only the allocations are validated, and a
    // failure is recorded with its error instead of aborting the test.
    EXPECT_TRUE(test::is_sound(schedule));
  } else if (auto valid = validate_allocations(schedule); !valid) {
    ADD_FAILURE() << debug_string(valid.error());
  }
  // The plan must carry the config's tile count and leave layouts and peak SRAM empty.
  EXPECT_EQ(schedule.tile_count, config.tile_count);
  EXPECT_TRUE(schedule.layouts.empty());
  EXPECT_TRUE(schedule.peak_sram.empty());
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const Phase& phase = schedule.phases[p];
    // Exchange and compute phases alternate, starting with an exchange.
    ASSERT_EQ(phase.is_exchange(), p % 2 == 0) << "phase " << p;
    if (const auto* exchange = phase.exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        EXPECT_NE(transfer.source_tile, transfer.destination_tile);
        EXPECT_LT(transfer.source_tile, config.tile_count);
        EXPECT_LT(transfer.destination_tile, config.tile_count);
        EXPECT_GT(transfer.bytes, 0u);
        EXPECT_LE(transfer.bytes, 16592u);
        EXPECT_FALSE(transfer.staging_address.has_value());
      }
    } else {
      // A compute phase's op value equals its own index in the phase list.
      EXPECT_EQ(phase.compute()->op.value, p);
    }
  }
  for (const Allocation& allocation : schedule.allocations) {
    EXPECT_LT(allocation.tile, config.tile_count);
    // Only allocations living to the end are bounded by the data range; shorter-lived ones are not
    // checked here.
    if (allocation.live_until == LIVE_FOREVER) {
      // Resident homes stay inside the data range and clear of the fixed regions.
      EXPECT_GE(allocation.address, config.data_base);
      EXPECT_LE(allocation.address + allocation.size, config.data_limit);
    }
  }
  // Operands are stored on a tile that multiplies them.
  std::set<std::pair<std::uint16_t, std::uint16_t>> row_tiles, column_tiles;
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    // Output block i is computed on tile i % tile_count and its result is kept one tile further
    // on, so with 4 tiles block 3 computes on tile 3 and lands on tile 0.
    const auto tile = static_cast<std::uint16_t>(i % config.tile_count);
    const BlockPlacement& out = plan.output[i];
    EXPECT_EQ(out.tile, (i + 1) % config.tile_count);
    row_tiles.insert({out.block_row, tile});
    column_tiles.insert({out.block_column, tile});
  }
  // Each left block must sit on a tile that computes some output in its block row, and each right
  // block on a tile computing its block column.
  for (const BlockPlacement& left : plan.left) {
    EXPECT_TRUE(row_tiles.contains({left.block_row, left.tile})) << debug_string(left);
  }
  for (const BlockPlacement& right : plan.right) {
    EXPECT_TRUE(column_tiles.contains({right.block_column, right.tile})) << debug_string(right);
  }
}

}  // namespace mirel::gemm_test
