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

constexpr std::string_view QK_LABEL = "FlashAttention QK AMP";
constexpr std::string_view SOFTMAX_LABEL = "FlashAttention block softmax";
constexpr std::string_view PV_LABEL = "FlashAttention PV AMP";
constexpr std::string_view MERGE_LABEL = "FlashAttention FP32 block merge";
constexpr std::string_view OUTPUT_LABEL = "Attention FP16 output";

std::string decimal(std::uint32_t value) { return std::to_string(value); }

using MetadataEntry = std::pair<std::string_view, std::string>;

// A metadata map from entries listed in key order: each entry lands at the end of the tree and
// its value is moved, not copied.
template <std::size_t N>
std::map<std::string, std::string> sorted_metadata(MetadataEntry (&&entries)[N]) {
  std::map<std::string, std::string> metadata;
  for (auto& [key, value] : entries) {
    metadata.emplace_hint(metadata.end(), std::string(key), std::move(value));
  }
  return metadata;
}

std::string_view size_class(bool large) { return large ? "large" : "small"; }

// "single" for the only block, "initial" for the first, "final" for the last, "middle" between.
std::string_view merge_role(std::uint16_t key_block, std::uint16_t key_blocks) {
  const bool first = key_block == 0;
  const bool last = key_block + 1 == key_blocks;
  if (first && last) return "single";
  if (first) return "initial";
  if (last) return "final";
  return "middle";
}

// "-batch-{}-head-{}-queries-{}-{}-keys-{}-{}" of the QK and softmax roles.
std::string pair_role(std::string_view step, const AttentionTaskPlacement& task,
                      const AttentionKeyValuePlacement& block) {
  return text::concat(
      "attention-", step, "-batch-", task.batch, "-head-", task.head, "-queries-",
      task.query_row_start, "-", std::uint32_t{task.query_row_start} + task.query_rows, "-keys-",
      block.key_row_start, "-", std::uint32_t{block.key_row_start} + block.key_rows);
}

// "-batch-{}-head-{}" of the PV and merge roles.
std::string head_role(std::string_view step, const AttentionTaskPlacement& task) {
  return text::concat("attention-", step, "-batch-", task.batch, "-head-", task.head);
}

KernelCommand command(std::uint16_t tile, TensorId output, std::vector<TensorId> inputs,
                      std::vector<std::uint32_t> arguments, std::string operation,
                      std::vector<std::size_t> shape, std::string role,
                      std::map<std::string, std::string> metadata) {
  return KernelCommand{tile,
                       output,
                       std::move(inputs),
                       std::move(arguments),
                       SpecializationKey{std::move(operation), std::move(shape), WORKERS,
                                         std::move(role), KERNEL_ALIGNMENT},
                       std::move(metadata)};
}

}  // namespace

std::map<std::string, std::string> task_metadata(const AttentionTaskPlacement& task,
                                                 const AttentionKeyValuePlacement& block,
                                                 const FlashAttentionConfig& config,
                                                 std::uint16_t head_dimension,
                                                 std::string_view label) {
  return sorted_metadata({
      {"batch", decimal(task.batch)},
      {"causal", "false"},
      {"head", decimal(task.head)},
      {"head_dimension", decimal(head_dimension)},
      {"key_row_start", decimal(block.key_row_start)},
      {"key_rows", decimal(block.key_rows)},
      {"label", std::string(label)},
      {"query_row_start", decimal(task.query_row_start)},
      {"query_rows", decimal(task.query_rows)},
      {"sequence_length", decimal(config.sequence_length)},
  });
}

namespace detail {

void append_block_commands(std::vector<KernelCommand>& commands, const AttentionTaskPlacement& task,
                           const AttentionKeyValuePlacement& block, std::uint16_t key_block,
                           const FlashAttentionConfig& config, const CommandShape& shape) {
  const std::string_view query_size = size_class(task.query_rows == shape.maximum_query_rows);
  const std::string_view key_size = size_class(block.key_rows == shape.maximum_key_rows);

  commands.push_back(
      command(task.tile, task.scores, {task.query, block.key_tensor}, {},
              text::concat("attention_qk_init_", query_size, "_rows"),
              {task.query_rows, shape.padded_head_dimension, shape.key_block_columns},
              pair_role("qk", task, block),
              {
                  {"batch", decimal(task.batch)},
                  {"head", decimal(task.head)},
                  {"key_rows", decimal(block.key_rows)},
                  {"label", std::string(QK_LABEL)},
                  {"query_rows", decimal(task.query_rows)},
              }));
  commands.push_back(
      command(task.tile, task.weights, {task.scores, task.scores}, {},
              text::concat("attention_softmax_", query_size, "_query_", key_size, "_key_f16"),
              {task.query_rows, block.key_rows}, pair_role("softmax", task, block),
              task_metadata(task, block, config, shape.head_dimension, SOFTMAX_LABEL)));
  commands.push_back(command(
      task.tile, task.scores, {task.weights, block.value_tensor}, {},
      text::concat("attention_pv_init_", query_size, "_rows"),
      {task.query_rows, shape.key_block_columns, shape.padded_head_dimension},
      head_role("pv", task), task_metadata(task, block, config, shape.head_dimension, PV_LABEL)));
  commands.push_back(
      command(task.tile, task.accumulator, {task.scores, task.weights}, {},
              text::concat("attention_merge_", query_size, "_query_",
                           merge_role(key_block, shape.key_blocks), "_block_f16"),
              {task.query_rows, shape.head_dimension}, head_role("merge", task),
              task_metadata(task, block, config, shape.head_dimension, MERGE_LABEL)));
}

KernelCommand finalization_command(const AttentionTaskPlacement& task,
                                   std::uint16_t head_dimension) {
  // Two FP16 values per 32-bit word.
  const std::uint32_t elements = std::uint32_t{head_dimension} * task.query_rows;
  const std::uint32_t words = elements / 2 + elements % 2;
  return command(
      task.tile, task.output, {task.accumulator, task.query}, {words}, "attention_f32_to_f16",
      {task.query_rows, head_dimension},
      text::concat("batch-", task.batch, "-head-", task.head, "-queries-", task.query_row_start,
                   "-", std::uint32_t{task.query_row_start} + task.query_rows),
      {
          {"batch", decimal(task.batch)},
          {"head", decimal(task.head)},
          {"label", std::string(OUTPUT_LABEL)},
          {"query_row_start", decimal(task.query_row_start)},
          {"query_rows", decimal(task.query_rows)},
      });
}

}  // namespace detail
}  // namespace mirel::attention
