// The row-block cost model: which bound on rows per row shard makes a blocked GEMM cheapest.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mirel/exchange/words.hpp"
#include "mirel/gemm.hpp"

namespace mirel {
namespace {

// Fewer rows than this in a balanced shard is not worth a kernel launch.
constexpr std::size_t MINIMUM_SHARD_ROWS = 12;
// The largest single exchange transfer: a left block of the row limit still travels in one.
constexpr std::size_t TRANSFER_BYTES = std::size_t{exchange::MAX_TRANSFER_WORDS} * 4;
// The interleaved output window in which an output block accumulates.
constexpr std::size_t OUTPUT_WINDOW_BYTES = 32768;
// A target larger than this is never asked for.
constexpr std::uint16_t UNLIMITED_ROWS = 65535;
// The shape-aware variants charge the inner dimension in units of this many elements.
constexpr std::size_t INNER_WORK_UNIT = 64;

// Rounds a / b up, so b must be non-zero; for example ceil_div(100, 13) is 112 / 13 = 8.
constexpr std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

}  // namespace

// Lists row targets in ascending order from MINIMUM_SHARD_ROWS up to row_limit, keeping only the
// smallest target for each shard count whose balanced shards reach the minimum. For rows = 100: 12
// gives 9 shards of 100 / 9 = 11 rows and is skipped, 13 gives 8 shards of 12 and is kept, 14
// repeats 8 shards, 15 gives 7 and is kept, and 100 gives one shard and ends the list.
std::vector<std::uint16_t> gemm_row_block_candidates_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type) {
  std::vector<std::uint16_t> candidates;
  // Zero dimensions, or columns that do not split into whole blocks, give an empty list; the
  // non-zero inner_block_dimension and block_dimension also keep the row_limit divisions defined.
  if (rows == 0 || columns == 0 || block_dimension == 0 || inner_block_dimension == 0 ||
      tile_count == 0 || columns % block_dimension != 0) {
    return candidates;
  }
  // A left block of target rows by inner_block_dimension inputs must fit one transfer, and an
  // output block of target rows by block_dimension outputs must fit the output window; with 4-byte
  // outputs and block_dimension 64 the second cap is 32768 / 256 = 128 rows. A row_limit below
  // MINIMUM_SHARD_ROWS leaves the list empty.
  const std::size_t row_limit = std::min(
      TRANSFER_BYTES / (std::size_t{data_type.input_element_bytes()} * inner_block_dimension),
      OUTPUT_WINDOW_BYTES / (std::size_t{data_type.output_element_bytes()} * block_dimension));
  // Shard count of the last kept target, empty until the first target is kept.
  std::optional<std::size_t> last_shards;
  for (std::size_t target = MINIMUM_SHARD_ROWS; target <= row_limit; ++target) {
    const std::size_t row_shards = ceil_div(rows, target);
    // rows / row_shards rounds down, so it is the smallest shard of a balanced split.
    if (rows / row_shards < MINIMUM_SHARD_ROWS) continue;
    // Shard counts fall as the target grows, so a repeated count repeats the last kept one.
    if (last_shards == row_shards) continue;
    last_shards = row_shards;
    // row_limit is at most TRANSFER_BYTES / 8, far inside 16 bits.
    candidates.push_back(static_cast<std::uint16_t>(target));
    // One shard is the fewest possible, so every larger target would repeat it.
    if (row_shards == 1) break;
  }
  return candidates;
}

// Same as gemm_row_block_candidates_for with f32 element sizes.
std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows,
                                                     std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns,
                                                     std::uint16_t block_dimension,
                                                     std::uint16_t tile_count) {
  return gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension,
                                       tile_count, GemmDataType::f32());
}

// Scores target_rows without checking it against the candidate rules; returns nullopt only for a
// zero block_dimension, rows, target_rows or tile_count. The total is the slowest shard's rows
// once per wave plus four fifths of the inner work spread over tile_count tiles. For rows 100,
// target 25, columns 256, block 64, 6 tiles and 2 inner units: 4 shards of 25 rows, 16 output
// blocks, 3 waves, 2 idle tiles, inner work ceil(128 / 30) = 5, total 5 + 25 × 3 = 80.
std::optional<GemmRowBlockCost> gemm_row_block_cost_components(
    std::uint16_t rows, std::uint16_t target_rows, std::uint16_t inner_work_units,
    std::uint16_t columns, std::uint16_t block_dimension, std::uint16_t tile_count) {
  if (block_dimension == 0 || rows == 0 || target_rows == 0 || tile_count == 0) {
    return std::nullopt;
  }
  // 16-bit inputs keep every product below 2^50.
  const std::size_t row_shards = ceil_div(rows, target_rows);
  const std::size_t maximum_rows = ceil_div(rows, row_shards);
  // Integer division: columns below block_dimension give no column blocks, hence zero output
  // blocks, zero waves and a zero total.
  const std::size_t column_blocks = columns / block_dimension;
  const std::size_t output_blocks = row_shards * column_blocks;
  const std::size_t waves = ceil_div(output_blocks, tile_count);
  // Tiles left idle in the last wave.
  const std::size_t unused_tiles = waves * tile_count - output_blocks;
  const std::size_t weighted_inner_jobs = std::size_t{inner_work_units} * output_blocks * 4;
  const std::size_t average_inner_work = ceil_div(weighted_inner_jobs, std::size_t{tile_count} * 5);
  return GemmRowBlockCost{average_inner_work + maximum_rows * waves, waves, unused_tiles};
}

// Costs each candidate not above maximum_rows and returns them cheapest first, compared by
// GemmRowBlockCost's own ordering; an empty result means no candidate passed.
std::vector<std::uint16_t> gemm_row_blocks_by_cost(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type,
    std::uint16_t inner_work_units, std::uint16_t maximum_rows) {
  struct Ranked {
    GemmRowBlockCost cost;
    std::uint16_t candidate;
  };
  std::vector<Ranked> ranked;
  for (const std::uint16_t candidate : gemm_row_block_candidates_for(
           rows, inner_block_dimension, columns, block_dimension, tile_count, data_type)) {
    if (candidate > maximum_rows) continue;
    // Candidates exist only for non-zero dimensions, so every candidate has a cost.
    const auto cost = gemm_row_block_cost_components(rows, candidate, inner_work_units, columns,
                                                     block_dimension, tile_count);
    if (cost) ranked.push_back(Ranked{*cost, candidate});
  }
  // Candidates come in ascending order: a stable sort keeps the smaller of equal costs first.
  std::ranges::stable_sort(ranked, {}, &Ranked::cost);
  std::vector<std::uint16_t> ordered;
  ordered.reserve(ranked.size());
  for (const Ranked& entry : ranked) ordered.push_back(entry.candidate);
  return ordered;
}

// The first entry of the cost order, or nullopt when no candidate survives the filters.
std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type,
    std::uint16_t inner_work_units, std::uint16_t maximum_rows) {
  const std::vector<std::uint16_t> ordered =
      gemm_row_blocks_by_cost(rows, inner_block_dimension, columns, block_dimension, tile_count,
                              data_type, inner_work_units, maximum_rows);
  if (ordered.empty()) return std::nullopt;
  return ordered.front();
}

// Zero inner work units drop the inner term, so only the slowest shard's rows per wave are
// weighed.
std::optional<std::uint16_t> choose_gemm_row_block_for_max_rows(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type,
    std::uint16_t maximum_rows) {
  return choose_gemm_row_block_with_inner_jobs(rows, inner_block_dimension, columns,
                                               block_dimension, tile_count, data_type, 0,
                                               maximum_rows);
}

// Candidates are 16-bit values, so UNLIMITED_ROWS removes none of them.
std::optional<std::uint16_t> choose_gemm_row_block_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type) {
  return choose_gemm_row_block_for_max_rows(rows, inner_block_dimension, columns, block_dimension,
                                            tile_count, data_type, UNLIMITED_ROWS);
}

// f32 form of choose_gemm_row_block_for.
std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows,
                                                   std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns,
                                                   std::uint16_t block_dimension,
                                                   std::uint16_t tile_count) {
  return choose_gemm_row_block_for(rows, inner_block_dimension, columns, block_dimension,
                                   tile_count, GemmDataType::f32());
}

// Ranks candidates for a full inner dimension, which must be a whole number of inner blocks or the
// result is empty; a zero inner dimension with a zero inner block passes this test but still
// yields no candidates, since a zero inner_block_dimension empties the candidate list.
std::vector<std::uint16_t> gemm_row_blocks_by_cost_for_shape(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension,
    std::uint16_t columns, std::uint16_t block_dimension, std::uint16_t tile_count,
    GemmDataType data_type, std::uint16_t maximum_rows) {
  // A value is a multiple of 0 only when it is 0 itself.
  const bool divisible = inner_block_dimension == 0 ? inner_dimension == 0
                                                    : inner_dimension % inner_block_dimension == 0;
  if (!divisible) return {};
  // Inner work in 64-element units, rounded up: an inner dimension of 200 costs 4 units.
  const auto inner_work_units =
      static_cast<std::uint16_t>(ceil_div(inner_dimension, INNER_WORK_UNIT));
  return gemm_row_blocks_by_cost(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                 data_type, inner_work_units, maximum_rows);
}

// Cheapest shape-aware target, or nullopt when the ranking is empty.
std::optional<std::uint16_t> choose_gemm_row_block_for_shape_max_rows(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension,
    std::uint16_t columns, std::uint16_t block_dimension, std::uint16_t tile_count,
    GemmDataType data_type, std::uint16_t maximum_rows) {
  const std::vector<std::uint16_t> ordered =
      gemm_row_blocks_by_cost_for_shape(rows, inner_dimension, inner_block_dimension, columns,
                                        block_dimension, tile_count, data_type, maximum_rows);
  if (ordered.empty()) return std::nullopt;
  return ordered.front();
}

// Shape-aware choice with no row cap.
std::optional<std::uint16_t> choose_gemm_row_block_for_shape(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_dimension,
    std::uint16_t columns, std::uint16_t block_dimension, std::uint16_t tile_count,
    GemmDataType data_type) {
  return choose_gemm_row_block_for_shape_max_rows(rows, inner_dimension, inner_block_dimension,
                                                  columns, block_dimension, tile_count, data_type,
                                                  UNLIMITED_ROWS);
}

}  // namespace mirel
