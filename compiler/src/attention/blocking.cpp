// Block size selection and the size formulas of the attention plan.

#include <algorithm>
#include <cstdint>
#include <optional>

#include "mirel/attention/attention.hpp"
#include "mirel/checked.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel::attention {
namespace {

template <typename T>
constexpr T ceil_div(T value, T divisor) {
  // The divisor must be nonzero; for example, ceil_div(10, 4) is 2 + 1 = 3.
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// Rows rounded up to the 16-row storage granule, computed wide so 65535 rows cannot wrap.
constexpr std::uint32_t storage_rows_of(std::uint32_t rows) {
  return static_cast<std::uint32_t>((std::uint64_t{rows} + 15) / 16 * 16);
}

}  // namespace

std::optional<std::uint32_t> matrix_storage_bytes(std::uint32_t storage_rows,
                                                  std::uint32_t padded_dimension) {
  // Two bytes per element: storage_rows × padded_dimension × 2, or null when either product
  // overflows uint32.
  const auto elements = checked_mul(storage_rows, padded_dimension);
  if (!elements) return std::nullopt;
  return checked_mul(*elements, std::uint32_t{2});
}

std::optional<std::uint32_t> key_value_block_bytes(std::uint32_t rows,
                                                   std::uint32_t padded_dimension) {
  // Rows this close to the uint32 limit would round up past it and be truncated by the cast in
  // storage_rows_of.
  if (rows > UINT32_MAX - 15) return std::nullopt;
  return matrix_storage_bytes(storage_rows_of(rows), padded_dimension);
}

std::optional<std::uint32_t> attention_scratch_bytes(std::uint32_t query_rows,
                                                     std::uint32_t key_block_columns,
                                                     std::uint32_t padded_head_dimension) {
  // Scratch rows are not rounded up here. The width covers whichever is larger, the score columns
  // or the padded head dimension.
  return matrix_storage_bytes(query_rows, std::max(key_block_columns, padded_head_dimension));
}

std::optional<RowRange> balanced_partition(std::uint16_t total, std::uint16_t parts,
                                           std::uint16_t index) {
  // Zero parts or an index past the last part yields null.
  if (parts == 0 || index >= parts) return std::nullopt;
  const std::uint32_t base = total / parts;
  const std::uint32_t larger = total % parts;
  // The first total % parts parts get one extra row. For total 17 in 3 parts, base is 5 and larger
  // is 2, giving [0,6), [6,12) and [12,17).
  const std::uint32_t start = index * base + std::min<std::uint32_t>(index, larger);
  const std::uint32_t rows = index < larger ? base + 1 : base;
  // index < parts keeps start + rows within total.
  return RowRange{static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(rows)};
}

// Tries every row count and keeps only block counts whose head_count × blocks tasks fit on
// tile_count. For example, 128 heads on 1472 tiles allow at most 11 blocks. Candidates are ordered
// by rows per worker, then an even split, then fewer blocks.
std::optional<std::uint16_t> select_query_block_rows(std::uint16_t sequence_length,
                                                     std::size_t head_count,
                                                     std::uint16_t tile_count,
                                                     std::uint16_t worker_count) {
  if (sequence_length == 0 || worker_count == 0) return std::nullopt;
  struct Key {
    std::uint32_t rows_per_worker;
    bool uneven;
    std::uint32_t blocks;
    auto operator<=>(const Key&) const = default;
  };
  std::optional<Key> best;
  for (std::uint32_t rows = 1; rows <= sequence_length; ++rows) {
    const std::uint32_t blocks = ceil_div<std::uint32_t>(sequence_length, rows);
    const auto tasks = checked_mul(head_count, std::size_t{blocks});
    if (!tasks || *tasks > tile_count) continue;
    const Key key{
        ceil_div<std::uint32_t>(ceil_div<std::uint32_t>(sequence_length, blocks), worker_count),
        sequence_length % blocks != 0, blocks};
    if (!best || key < *best) best = key;
  }
  if (!best) return std::nullopt;
  // The rows are recomputed from the best block count, so several row counts that give the same
  // block count return one value.
  return static_cast<std::uint16_t>(ceil_div<std::uint32_t>(sequence_length, best->blocks));
}

// The cost is the 16-row-padded work rows over all blocks, plus 16 control rows per block and per
// exchange batch. For example, 100 rows in blocks of 20 give 5 blocks of 32 storage rows, or 160
// work rows. If 2 pairs fit per exchange, there are 3 batches and (5 + 3) × 16 = 128 control rows,
// for a cost of 288.
std::optional<KeyBlockScheduleCost> key_block_schedule_cost(std::uint16_t sequence_length,
                                                            std::uint16_t rows,
                                                            std::uint16_t padded_dimension) {
  if (sequence_length == 0 || rows == 0 || padded_dimension == 0) return std::nullopt;
  const std::uint32_t blocks = ceil_div<std::uint32_t>(sequence_length, rows);
  const std::uint32_t storage_rows = storage_rows_of(rows);
  const auto matrix = matrix_storage_bytes(storage_rows, padded_dimension);
  if (!matrix) return std::nullopt;
  const std::uint64_t pair_bytes = std::uint64_t{*matrix} * 2;
  const std::uint64_t blocks_per_exchange =
      std::min<std::uint64_t>(EXCHANGE_WINDOW_BYTES / pair_bytes, blocks);
  // A single key/value pair larger than the exchange window leaves no schedule.
  if (blocks_per_exchange == 0) return std::nullopt;
  const std::uint64_t exchange_batches = ceil_div<std::uint64_t>(blocks, blocks_per_exchange);
  const std::uint64_t padded_work_rows = std::uint64_t{storage_rows} * blocks;
  const std::uint64_t control_rows = (blocks + exchange_batches) * 16;
  // storage_rows x blocks stays close to the sequence length, so this always fits; narrowing
  // keeps that an explicit check rather than an assumption.
  const auto cost = narrow<std::uint32_t>(padded_work_rows + control_rows);
  if (!cost) return std::nullopt;
  return KeyBlockScheduleCost{*cost, static_cast<std::uint16_t>(blocks), rows};
}

std::optional<std::uint16_t> select_key_block_rows(std::uint16_t sequence_length,
                                                   std::uint16_t maximum_rows,
                                                   std::uint16_t padded_dimension) {
  std::optional<KeyBlockScheduleCost> best;
  // Skips row counts whose key/value pair would overflow the exchange window. Only a strictly
  // smaller cost replaces the best, so on ties the smaller row count stays. A zero sequence length
  // or zero maximum_rows yields null.
  for (std::uint32_t rows = 1; rows <= maximum_rows; ++rows) {
    const auto matrix = key_value_block_bytes(rows, padded_dimension);
    if (!matrix || std::uint64_t{*matrix} * 2 > EXCHANGE_WINDOW_BYTES) continue;
    const auto cost = key_block_schedule_cost(sequence_length, static_cast<std::uint16_t>(rows),
                                              padded_dimension);
    if (cost && (!best || *cost < *best)) best = cost;
  }
  if (!best) return std::nullopt;
  return best->rows;
}

}  // namespace mirel::attention
