// Defaults, validation and the row shard grid of an encoder layer.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "mirel/layer.hpp"
#include "mirel/rowwise/layer_norm.hpp"
#include "mirel/storage_checks.hpp"
#include "mirel/text.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel {
namespace {

constexpr std::uint32_t ORDINARY_LOW_BASE = 0x58000;
constexpr std::uint32_t ORDINARY_HIGH_BASE = 0x88000;
constexpr std::uint32_t DATA_LIMIT = 0xE8000;
// Widths of the GEMM column blocks and of the reblocked C16 outputs.
constexpr std::uint16_t WIDTH_GRANULE = 64;

// Every rejected dimension names the field, its value and the rule it breaks.
std::string configuration_message(std::string_view rule) {
  return text::concat("encoder layer configuration: ", rule);
}
// Takes the value and minimum as std::size_t, so one helper serves the 16-bit fields and the wider
// tile count alike.
std::string at_least_message(std::string_view field, std::size_t value, std::size_t minimum) {
  return configuration_message(text::concat(field, " ", value, " must be at least ", minimum));
}
std::string width_message(std::string_view field, std::uint16_t value) {
  return configuration_message(
      text::concat(field, " ", value, " is not a non-zero multiple of ", WIDTH_GRANULE));
}
std::string heads_message(std::uint16_t heads, std::uint16_t hidden) {
  return configuration_message(text::concat("heads ", heads, " does not divide hidden ", hidden));
}
std::string rows_message(std::uint16_t batch, std::uint16_t sequence, std::size_t rows) {
  return configuration_message(text::concat("batch ", batch, " x sequence ", sequence, " is ", rows,
                                            " rows, more than ", UINT16_MAX));
}

std::string epsilon_message(std::uint32_t epsilon_bits) {
  char value[32];
  // The epsilon is held as raw bits; bit_cast reinterprets them as a float, so the message shows
  // the same number the layer norm would see, printed with %g.
  std::snprintf(value, sizeof value, "%g", static_cast<double>(std::bit_cast<float>(epsilon_bits)));
  return configuration_message(text::concat(
      "epsilon ", value,
      " is outside what the layer norm takes: it must lie from 2^-31 (4.7e-10) up to 2^-10 "
      "(9.8e-4)"));
}

std::string invalid_data_type_message() {
  return "encoder layer GEMMs must be F16, F16F8Weights or F8F143";
}

}  // namespace

// Resident and transient data use the same two address ranges, the higher one listed first in each
// list; resident data is placed with high(...) and transient data with low(...).
MemoryPolicy encoder_layer_memory_policy() {
  MemoryPolicy policy;
  policy.resident = {MemoryArena::high(ORDINARY_HIGH_BASE, DATA_LIMIT),
                     MemoryArena::high(ORDINARY_LOW_BASE, MIREL21_INTERLEAVED_MEMORY_BASE)};
  policy.transient = {MemoryArena::low(ORDINARY_HIGH_BASE, DATA_LIMIT),
                      MemoryArena::low(ORDINARY_LOW_BASE, MIREL21_INTERLEAVED_MEMORY_BASE)};
  policy.resident_tile_assignment = ResidentTileAssignment::Balanced;
  return policy;
}

// Splits the batch x sequence rows into consecutive shards whose sizes differ by at most one. Each
// shard keeps its first row, its row count and the full hidden width; its tensor is left empty and
// its last field is zero.
std::vector<rowwise::RowShardPlacement> encoder_layer_row_grid(const EncoderLayerConfig& config) {
  const std::size_t rows = std::size_t{config.batch} * config.sequence;
  std::vector<rowwise::RowShardPlacement> grid;
  // Returns no shards for zero rows, zero tiles or more rows than fit in 16 bits, so the casts
  // below cannot truncate.
  if (rows == 0 || config.tile_count == 0 || rows > UINT16_MAX) return grid;
  // The tallest shard height is ceil(rows / tiles), and count is how many shards of that height
  // are needed. This can be fewer than the tile count: with 5 rows on 4 tiles, height is 2 and
  // count is 3.
  const std::size_t height = (rows + config.tile_count - 1) / config.tile_count;
  const std::size_t count = (rows + height - 1) / height;
  const std::size_t base_rows = rows / count;
  // The first rows % count shards take one extra row. With 10 rows on 4 tiles, the height is 3 and
  // the count is 4, so the shards hold 3, 3, 2 and 2 rows, starting at rows 0, 3, 6 and 8.
  const std::size_t larger = rows % count;
  grid.reserve(count);
  std::size_t row_start = 0;
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t shard_rows = base_rows + (index < larger ? 1 : 0);
    // Indices stay below the tile count and rows below 2^16.
    grid.push_back(rowwise::RowShardPlacement{
        static_cast<std::uint16_t>(index), static_cast<std::uint16_t>(row_start),
        static_cast<std::uint16_t>(shard_rows), config.hidden, TensorId{}, 0});
    row_start += shard_rows;
  }
  return grid;
}

Result<void> validate(const EncoderLayerConfig& config) {
  const auto whole_granules = [](std::uint16_t width) {
    return width != 0 && width % WIDTH_GRANULE == 0;
  };
  // Checks run in this order and return the first failure. Zero batch and zero sequence are
  // reported before the row product is formed.
  if (config.batch == 0) return graph_error(at_least_message("batch", config.batch, 1));
  if (config.sequence == 0) return graph_error(at_least_message("sequence", config.sequence, 1));
  // Widening to std::size_t keeps the product exact, so an oversized batch x sequence is reported
  // as a row count and not wrapped.
  const std::size_t rows = std::size_t{config.batch} * config.sequence;
  if (rows > UINT16_MAX) return graph_error(rows_message(config.batch, config.sequence, rows));
  if (!whole_granules(config.hidden)) return graph_error(width_message("hidden", config.hidden));
  if (!whole_granules(config.feed_forward)) {
    return graph_error(width_message("feed_forward", config.feed_forward));
  }
  if (config.heads == 0) return graph_error(at_least_message("heads", config.heads, 1));
  if (config.hidden % config.heads != 0) {
    return graph_error(heads_message(config.heads, config.hidden));
  }
  // Fewer than two tiles is rejected, although the row grid itself would accept one.
  if (config.tile_count < 2) {
    return graph_error(at_least_message("tile_count", config.tile_count, 2));
  }
  const bool supported =
      std::holds_alternative<GemmDataType::F16>(config.data_type.value) ||
      std::holds_alternative<GemmDataType::F16F8Weights>(config.data_type.value) ||
      std::holds_alternative<GemmDataType::F8F143>(config.data_type.value);
  if (!supported) return graph_error(invalid_data_type_message());
  if (!rowwise::layer_norm_epsilon_supported(config.epsilon_bits)) {
    return graph_error(epsilon_message(config.epsilon_bits));
  }
  // The general memory-policy check runs first, and its error is returned as is; only a policy
  // that passes goes on to the storage check.
  if (auto valid = MemoryPolicy::validate(config.memory); !valid) return valid;
  return require_storage_policy("encoder layer", config.memory);
}

}  // namespace mirel
