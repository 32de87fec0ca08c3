#pragma once

// Kernel commands of the attention plan (internal to the planner).

#include <cstdint>
#include <string_view>
#include <vector>

#include "mirel/attention/attention.hpp"
#include "mirel/schedule.hpp"

namespace mirel::attention::detail {

// Plan-wide quantities every command of a (task, key block) pair needs.
struct CommandShape {
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;
  std::uint16_t key_block_columns = 0;
  std::uint16_t maximum_query_rows = 0;
  std::uint16_t maximum_key_rows = 0;
  std::uint16_t key_blocks = 0;
};

// Appends the four commands (QK, softmax, PV, merge) of `task` for key block `key_block`.
void append_block_commands(std::vector<KernelCommand>& commands, const AttentionTaskPlacement& task,
                           const AttentionKeyValuePlacement& block, std::uint16_t key_block,
                           const FlashAttentionConfig& config, const CommandShape& shape);

// The command converting a task's accumulator to its FP16 output.
KernelCommand finalization_command(const AttentionTaskPlacement& task,
                                   std::uint16_t head_dimension);

}  // namespace mirel::attention::detail
