#pragma once

// Kernel commands of the attention plan (internal to the planner).

#include <cstdint>
#include <string_view>
#include <vector>

#include "mirel/attention/attention.hpp"
#include "mirel/schedule.hpp"

namespace mirel::attention::detail {

// The operation names of the block commands, indexed by size class (0 small, 1 large) and, for
// the merge, by role (single, initial, final, middle). Built once per plan and shared.
struct OperationNames {
  SharedString qk[2];
  SharedString softmax[2][2];
  SharedString pv[2];
  SharedString merge[2][4];

  static OperationNames make();
};

// Plan-wide quantities every command of a (task, key block) pair needs.
struct CommandShape {
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;
  std::uint16_t key_block_columns = 0;
  std::uint16_t maximum_query_rows = 0;
  std::uint16_t maximum_key_rows = 0;
  std::uint16_t key_blocks = 0;
  OperationNames names = OperationNames::make();
};

// Roles that repeat across a task's key blocks, built at the task's first block and shared.
struct TaskRoles {
  SharedString pv;
  SharedString merge;
  // The QK command's metadata, which varies only with the key block's height: the one made last.
  Metadata qk_metadata;
  std::uint16_t qk_key_rows = 0;
};

// Appends the four commands (QK, softmax, PV, merge) of `task` for key block `key_block`.
// `roles` is the task's entry of a per-plan table, filled on first use.
void append_block_commands(std::vector<KernelCommand>& commands, const AttentionTaskPlacement& task,
                           const AttentionKeyValuePlacement& block, std::uint16_t key_block,
                           const FlashAttentionConfig& config, const CommandShape& shape,
                           TaskRoles& roles);

// The command converting a task's accumulator to its FP16 output.
KernelCommand finalization_command(const AttentionTaskPlacement& task,
                                   std::uint16_t head_dimension);

}  // namespace mirel::attention::detail
