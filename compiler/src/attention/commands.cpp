/*
 * Builds the kernel commands of a FlashAttention plan. For each (task, key block) pair,
 * append_block_commands pushes four commands in a fixed order: QK into the task's scores, softmax
 * into its weights, PV back into the scores, and a merge into the accumulator.
 * finalization_command then converts the accumulator to the FP16 output. Operation names come
 * precomputed from OperationNames::make, indexed by size class and merge role. TaskRoles carries a
 * task's PV and merge roles and its QK metadata from one block call to the next, so these are
 * built once rather than per block. Every command's SpecializationKey uses the same worker count
 * and alignment.
 */
#include "commands.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "mirel/text.hpp"

namespace mirel::attention {
namespace {

// Every attention kernel splits its rows over the tile's six workers and may assume 8-byte
// aligned operands.
constexpr std::uint8_t WORKERS = 6;
constexpr std::uint32_t KERNEL_ALIGNMENT = 8;

// Values written under the "label" metadata key, one per command kind.
constexpr std::string_view QK_LABEL = "FlashAttention QK AMP";
constexpr std::string_view SOFTMAX_LABEL = "FlashAttention block softmax";
constexpr std::string_view PV_LABEL = "FlashAttention PV AMP";
constexpr std::string_view MERGE_LABEL = "FlashAttention FP32 block merge";
constexpr std::string_view OUTPUT_LABEL = "Attention FP16 output";

// The metadata keys of the softmax, PV and merge commands, of the QK command and of the output
// conversion.
constexpr MetadataKeys<10> TASK_KEYS{"batch",         "causal",         "head",  "head_dimension",
                                     "key_row_start", "key_rows",       "label", "query_row_start",
                                     "query_rows",    "sequence_length"};
constexpr MetadataKeys<5> QK_KEYS{"batch", "head", "key_rows", "label", "query_rows"};
constexpr MetadataKeys<5> OUTPUT_KEYS{"batch", "head", "label", "query_row_start", "query_rows"};

// Maps a size-class index (1 large, 0 small) to the name fragment used in OperationNames::make.
std::string_view size_class(bool large) { return large ? "large" : "small"; }

// "single" for the only block, "initial" for the first, "final" for the last, "middle" between.
std::size_t merge_role(std::uint16_t key_block, std::uint16_t key_blocks) {
  // Returns an index into MERGE_ROLES. For key_blocks 3: block 0 gives 1 (initial), block 1 gives
  // 3 (middle), block 2 gives 2 (final). For key_blocks 1, block 0 is both first and last and
  // gives 0 (single). The addition in key_block + 1 is done in int, so it does not wrap at 65535.
  const bool first = key_block == 0;
  const bool last = key_block + 1 == key_blocks;
  if (first && last) return 0;
  if (first) return 1;
  if (last) return 2;
  return 3;
}
// Its order must match the indices merge_role returns and the second index of
// OperationNames::merge.
constexpr std::string_view MERGE_ROLES[4] = {"single", "initial", "final", "middle"};

// "-batch-{}-head-{}-queries-{}-{}-keys-{}-{}" of the QK and softmax roles.
SharedString pair_role(std::string_view step, const AttentionTaskPlacement& task,
                       const AttentionKeyValuePlacement& block) {
  // For batch 0, head 2, query rows 64 + 32 and key rows 128 + 64, this gives
  // "attention-qk-batch-0-head-2-queries-64-96-keys-128-192". Each end is summed in 32 bits, so a
  // range ending past 65535 is not truncated.
  return SharedString::concat(
      "attention-", step, "-batch-", task.batch, "-head-", task.head, "-queries-",
      task.query_row_start, "-", std::uint32_t{task.query_row_start} + task.query_rows, "-keys-",
      block.key_row_start, "-", std::uint32_t{block.key_row_start} + block.key_rows);
}

// "-batch-{}-head-{}" of the PV and merge roles.
SharedString head_role(std::string_view step, const AttentionTaskPlacement& task) {
  // These roles name no key rows, so every key block of a task gets the same string.
  return SharedString::concat("attention-", step, "-batch-", task.batch, "-head-", task.head);
}

KernelCommand command(std::uint16_t tile, TensorId output, CommandInputs inputs,
                      CommandArguments arguments, SharedString operation, KernelShape shape,
                      SharedString role, Metadata metadata) {
  // Every command gets the same six-worker count and 8-byte alignment in its specialization key;
  // only the operation, shape and role vary.
  return KernelCommand{
      tile,
      output,
      inputs,
      arguments,
      SpecializationKey{std::move(operation), shape, WORKERS, std::move(role), KERNEL_ALIGNMENT},
      std::move(metadata)};
}

}  // namespace

Metadata task_metadata(const AttentionTaskPlacement& task, const AttentionKeyValuePlacement& block,
                       const FlashAttentionConfig& config, std::uint16_t head_dimension,
                       std::string_view label) {
  // Values are matched to TASK_KEYS by position, so this list must follow that key order. "causal"
  // is always "false" here.
  return Metadata(TASK_KEYS, {task.batch, "false", task.head, head_dimension, block.key_row_start,
                              block.key_rows, label, task.query_row_start, task.query_rows,
                              config.sequence_length});
}

namespace detail {

OperationNames OperationNames::make() {
  OperationNames names;
  // q selects the query size class: 0 small, 1 large. k is the key size class for softmax, and m
  // is the merge role.
  for (std::size_t q = 0; q < 2; ++q) {
    const std::string_view query_size = size_class(q == 1);
    names.qk[q] = SharedString::concat("attention_qk_init_", query_size, "_rows");
    names.pv[q] = SharedString::concat("attention_pv_init_", query_size, "_rows");
    for (std::size_t k = 0; k < 2; ++k) {
      names.softmax[q][k] = SharedString::concat("attention_softmax_", query_size, "_query_",
                                                 size_class(k == 1), "_key_f16");
    }
    for (std::size_t m = 0; m < 4; ++m) {
      names.merge[q][m] = SharedString::concat("attention_merge_", query_size, "_query_",
                                               MERGE_ROLES[m], "_block_f16");
    }
  }
  return names;
}

void append_block_commands(std::vector<KernelCommand>& commands, const AttentionTaskPlacement& task,
                           const AttentionKeyValuePlacement& block, std::uint16_t key_block,
                           const FlashAttentionConfig& config, const CommandShape& shape,
                           TaskRoles& roles) {
  // Only a task with exactly maximum_query_rows uses the large variant, and likewise a block with
  // exactly maximum_key_rows. A shorter trailing task or block uses the small one.
  const std::size_t query_size = task.query_rows == shape.maximum_query_rows ? 1 : 0;
  const std::size_t key_size = block.key_rows == shape.maximum_key_rows ? 1 : 0;
  // An empty PV role marks roles that have not been filled yet. They are built on the task's first
  // call and reused for its later blocks.
  if (roles.pv.empty()) {
    roles.pv = head_role("pv", task);
    roles.merge = head_role("merge", task);
  }
  const OperationNames& names = shape.names;
  // The QK metadata is rebuilt only when the block height differs from the previous one. Blocks of
  // 64, 64 and 32 rows build it twice.
  if (roles.qk_metadata.empty() || roles.qk_key_rows != block.key_rows) {
    roles.qk_key_rows = block.key_rows;
    roles.qk_metadata =
        Metadata(QK_KEYS, {task.batch, task.head, block.key_rows, QK_LABEL, task.query_rows});
  }

  // QK reads the task's query and the block's key and writes the task's scores.
  commands.push_back(
      command(task.tile, task.scores, {task.query, block.key_tensor}, {}, names.qk[query_size],
              {task.query_rows, shape.padded_head_dimension, shape.key_block_columns},
              pair_role("qk", task, block), roles.qk_metadata));
  // Softmax takes the scores as both inputs and writes the weights. Its variant depends on both
  // the query and key size classes.
  commands.push_back(command(
      task.tile, task.weights, {task.scores, task.scores}, {}, names.softmax[query_size][key_size],
      {task.query_rows, block.key_rows}, pair_role("softmax", task, block),
      task_metadata(task, block, config, shape.head_dimension, SOFTMAX_LABEL)));
  // PV multiplies the weights by the block's values and writes the result into the scores buffer,
  // which the QK of this block no longer needs.
  commands.push_back(
      command(task.tile, task.scores, {task.weights, block.value_tensor}, {}, names.pv[query_size],
              {task.query_rows, shape.key_block_columns, shape.padded_head_dimension}, roles.pv,
              task_metadata(task, block, config, shape.head_dimension, PV_LABEL)));
  // The merge folds the PV result and the weights into the accumulator. Its variant depends on the
  // block's position among shape.key_blocks.
  commands.push_back(
      command(task.tile, task.accumulator, {task.scores, task.weights}, {},
              names.merge[query_size][merge_role(key_block, shape.key_blocks)],
              {task.query_rows, shape.head_dimension}, roles.merge,
              task_metadata(task, block, config, shape.head_dimension, MERGE_LABEL)));
}

KernelCommand finalization_command(const AttentionTaskPlacement& task,
                                   std::uint16_t head_dimension) {
  // Two FP16 values per 32-bit word.
  const std::uint32_t elements = std::uint32_t{head_dimension} * task.query_rows;
  // Rounds up to whole words. Head dimension 64 with 3 rows gives 192 elements and 96 words; head
  // dimension 63 with 3 rows gives 189 elements and 95 words.
  const std::uint32_t words = elements / 2 + elements % 2;
  // The word count is the only argument, and the query serves as a second input beside the
  // accumulator.
  return command(task.tile, task.output, {task.accumulator, task.query}, {words},
                 "attention_f32_to_f16", {task.query_rows, head_dimension},
                 SharedString::concat("batch-", task.batch, "-head-", task.head, "-queries-",
                                      task.query_row_start, "-",
                                      std::uint32_t{task.query_row_start} + task.query_rows),
                 Metadata(OUTPUT_KEYS, {task.batch, task.head, OUTPUT_LABEL, task.query_row_start,
                                        task.query_rows}));
}

}  // namespace detail
}  // namespace mirel::attention
