#pragma once

// Fixtures for the composed attention tests: row-sharded Q/K/V held in resident panel-sized
// storage of a parent schedule, and the configurations they feed.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "mirel/attention/composed.hpp"
#include "rowwise_test_support.hpp"
#include "support/builders.hpp"

namespace mirel::attention_test {

using attention::FlashAttentionConfig;
using rowwise::RowShardPlacement;

// Bytes of a shard stored over whole 16-column panels.
inline std::uint32_t panel_bytes(const RowShardPlacement& shard) {
  return std::uint32_t{shard.rows} * ((std::uint32_t{shard.columns} + 15) / 16) * 32;
}

// Shards of `columns` columns with the given row counts, on tiles 0, 1, ... at `address`, tensor
// numbers from `first_tensor`.
inline std::vector<RowShardPlacement> shards_of(const std::vector<std::uint16_t>& rows,
                                                std::uint16_t columns, std::size_t first_tensor,
                                                std::uint32_t address) {
  std::vector<RowShardPlacement> out;
  std::uint16_t row_start = 0;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    out.push_back(RowShardPlacement{static_cast<std::uint16_t>(index), row_start, rows[index],
                                    columns, TensorId{first_tensor + index}, address});
    row_start = static_cast<std::uint16_t>(row_start + rows[index]);
  }
  return out;
}

// A parent of `tile_count` tiles and one compute phase holding every shard in resident storage
// (one allocation per distinct tensor and tile).
inline Schedule parent_with(std::uint16_t tile_count, const std::vector<RowShardPlacement>& shards,
                            std::vector<Allocation> extra = {}) {
  std::vector<Allocation> allocations = std::move(extra);
  for (const RowShardPlacement& shard : shards) {
    bool present = false;
    for (const Allocation& allocation : allocations) {
      present = present || (allocation.tensor == shard.tensor && allocation.tile == shard.tile);
    }
    if (!present) {
      allocations.push_back(
          test::home(shard.tensor.value, shard.tile, shard.address, panel_bytes(shard)));
    }
  }
  return test::schedule_of(tile_count, 1, allocations);
}

inline FlashAttentionConfig config_of(std::uint16_t batch, std::uint16_t sequence,
                                      std::uint16_t hidden, std::uint16_t heads,
                                      std::uint16_t query_block_rows, std::uint16_t key_block_rows,
                                      std::uint16_t tiles = 1472, std::uint32_t data_base = 0xA0000,
                                      std::uint32_t data_limit = 0xE8000) {
  return FlashAttentionConfig{.batch_size = batch,
                              .query_sequence_length = 0,
                              .sequence_length = sequence,
                              .hidden_size = hidden,
                              .attention_heads = heads,
                              .query_block_rows = query_block_rows,
                              .key_block_rows = key_block_rows,
                              .tile_count = tiles,
                              .data_base = data_base,
                              .data_limit = data_limit};
}

// Every compute command of the schedule whose operation is `operation`.
inline std::vector<const KernelCommand*> commands_named(const Schedule& schedule,
                                                        std::string_view operation) {
  std::vector<const KernelCommand*> out;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) {
      for (const KernelCommand& command : compute->commands) {
        if (std::string_view(command.specialization.operation) == operation) {
          out.push_back(&command);
        }
      }
    }
  }
  return out;
}

}  // namespace mirel::attention_test
