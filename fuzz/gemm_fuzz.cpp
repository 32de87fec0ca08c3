// The blocked GEMM planner and its row-block selection, with bounded work: every element type and
// scale, shapes near the block rules, any tile count and any data window. A plan must validate,
// pass memory verification, lower on the card and come out equal a second time.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "mirel/gemm.hpp"

namespace mirel::fuzz {
namespace {

// Blocks, multiplies and commands of one plan grow with the product of the three grids; past this
// many a plan is only slower, not different.
constexpr std::size_t WORK_BUDGET = 4096;

GemmDataType data_type(FuzzedDataProvider& input) {
  const auto scale = [&] {
    return interesting_or_any<std::int8_t>(input, {0, -6, -9, 15, 16, -16, -32, 31});
  };
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return GemmDataType::f16();
    case 1:
      return GemmDataType::f16_f8_weights(scale());
    case 2:
      return GemmDataType::f8_f143(scale(), scale());
    default:
      return GemmDataType::f32();
  }
}

std::uint16_t multiple_of(FuzzedDataProvider& input, std::uint16_t unit, std::uint16_t most) {
  if (input.ConsumeIntegralInRange<int>(0, 7) == 0) return input.ConsumeIntegral<std::uint16_t>();
  return static_cast<std::uint16_t>(unit * input.ConsumeIntegralInRange<std::uint16_t>(1, most));
}

std::uint32_t address(FuzzedDataProvider& input) {
  return interesting_or_any<std::uint32_t>(
      input, {0x0, 0x30000, 0x48000, 0x50000, 0x58000, 0x70000, 0x7E000, 0x80000, 0x84000, 0x88000,
              0xA0000, 0xA4000, 0xC0000, 0xE8000, 0xE8001, 0xFFFFFFE0});
}

BlockedGemmConfig config(FuzzedDataProvider& input) {
  BlockedGemmConfig out;
  out.data_type = data_type(input);
  const std::uint16_t micro = out.data_type.inner_micro_dimension();
  out.block_dimension = interesting_or_any<std::uint16_t>(input, {32, 64, 64, 128});
  out.inner_block_dimension = multiple_of(input, micro, 8);
  out.rows = interesting_or_any<std::uint16_t>(input, {12, 23, 24, 64, 96, 100, 128, 140, 256});
  out.inner_dimension = multiple_of(input, out.inner_block_dimension, 8);
  out.columns = multiple_of(input, out.block_dimension, 8);
  out.tile_count = interesting_or_any<std::uint16_t>(input, {2, 3, 4, 7, 16, 64, 1472, 0, 1});
  if (input.ConsumeBool()) {
    const auto chosen = choose_gemm_row_block_for_shape(
        out.rows, out.inner_dimension, out.inner_block_dimension, out.columns, out.block_dimension,
        out.tile_count, out.data_type);
    out.row_block_dimension = chosen ? *chosen : 0;
  } else {
    out.row_block_dimension = interesting_or_any<std::uint16_t>(input, {12, 16, 24, 64, 70, 128});
  }
  out.data_base = address(input);
  out.data_limit = input.ConsumeBool() ? address(input) : 0xE8000;
  out.retain_profile_metadata = input.ConsumeBool();
  return out;
}

std::size_t ceil_div(std::size_t a, std::size_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

}  // namespace
}  // namespace mirel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirel;
  using namespace mirel::fuzz;
  FuzzedDataProvider input(data, size);
  const BlockedGemmConfig gemm = config(input);

  const std::size_t row_grid = ceil_div(gemm.rows, gemm.row_block_dimension);
  const std::size_t inner_grid = ceil_div(gemm.inner_dimension, gemm.inner_block_dimension);
  const std::size_t column_grid = ceil_div(gemm.columns, gemm.block_dimension);
  const std::size_t work =
      std::max(row_grid * inner_grid * column_grid, (row_grid + column_grid) * inner_grid);
  // Larger grids only in a window too small for them: the planner must turn those down from
  // their sizes alone, quickly.
  const bool small_window =
      gemm.data_limit <= gemm.data_base || gemm.data_limit - gemm.data_base < 0x4000;
  if (work > WORK_BUDGET && !(small_window && work <= 64 * WORK_BUDGET)) return 0;

  const auto plan = plan_blocked_gemm(gemm);
  if (plan) {
    require_sound_schedule(plan->schedule, "blocked GEMM");
    require(plan_blocked_gemm(gemm) == plan, "blocked GEMM plans are not deterministic");
  }
  // Relocatable plans only use their range provisionally; they must still be deterministic.
  const auto relocatable = plan_blocked_gemm_for_relocation(gemm);
  require(plan_blocked_gemm_for_relocation(gemm) == relocatable,
          "relocatable GEMM plans are not deterministic");
  return 0;
}
