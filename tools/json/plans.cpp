// Planner configurations and plans.

#include "json/plans.hpp"

#include <array>

#include "mirel/attention/attention.hpp"
#include "mirel/gemm.hpp"
#include "mirel/overloaded.hpp"

namespace mirel::json {

// ---------------------------------------------------------------------------------------------
// Blocked GEMM

void write(Writer& writer, const GemmDataType& data_type) {
  writer.begin_object();
  writer.key("kind");
  std::visit(Overloaded{
                 [&](const GemmDataType::F16&) { writer.value(std::string_view("F16")); },
                 [&](const GemmDataType::F16F8Weights& type) {
                   writer.value(std::string_view("F16F8Weights"));
                   write_field(writer, "scale", type.scale);
                 },
                 [&](const GemmDataType::F8F143& type) {
                   writer.value(std::string_view("F8F143"));
                   write_field(writer, "input_scale", type.input_scale);
                   write_field(writer, "weight_scale", type.weight_scale);
                 },
                 [&](const GemmDataType::F32&) { writer.value(std::string_view("F32")); },
             },
             data_type.value);
  writer.end_object();
}

void read(const Node& node, GemmDataType& out) {
  switch (variant_kind(node, {"F16", "F16F8Weights", "F8F143", "F32"})) {
    case 0: {
      const Object object(node, {"kind"});
      out = GemmDataType::f16();
      break;
    }
    case 1: {
      const Object object(node, {"kind", "scale"});
      GemmDataType::F16F8Weights type;
      read_field(object, "scale", type.scale);
      out.value = type;
      break;
    }
    case 2: {
      const Object object(node, {"kind", "input_scale", "weight_scale"});
      GemmDataType::F8F143 type;
      read_field(object, "input_scale", type.input_scale);
      read_field(object, "weight_scale", type.weight_scale);
      out.value = type;
      break;
    }
    default: {
      const Object object(node, {"kind"});
      out = GemmDataType::f32();
    }
  }
}

// Configuration fields may be left out; they then keep the record's default.
void read(const Node& node, BlockedGemmConfig& out) {
  const Object object(node,
                      {"rows", "inner_dimension", "columns", "block_dimension",
                       "inner_block_dimension", "row_block_dimension", "tile_count", "data_base",
                       "data_limit", "data_type", "retain_profile_metadata"},
                      false);
  read_optional_field(object, "rows", out.rows);
  read_optional_field(object, "inner_dimension", out.inner_dimension);
  read_optional_field(object, "columns", out.columns);
  read_optional_field(object, "block_dimension", out.block_dimension);
  read_optional_field(object, "inner_block_dimension", out.inner_block_dimension);
  read_optional_field(object, "row_block_dimension", out.row_block_dimension);
  read_optional_field(object, "tile_count", out.tile_count);
  read_optional_field(object, "data_base", out.data_base);
  read_optional_field(object, "data_limit", out.data_limit);
  read_optional_field(object, "data_type", out.data_type);
  read_optional_field(object, "retain_profile_metadata", out.retain_profile_metadata);
}

void write(Writer& writer, const BlockPlacement& placement) {
  writer.begin_object();
  write_field(writer, "tensor", placement.tensor);
  write_field(writer, "tile", placement.tile);
  write_field(writer, "address", placement.address);
  write_field(writer, "block_row", placement.block_row);
  write_field(writer, "block_column", placement.block_column);
  write_field(writer, "row_start", placement.row_start);
  write_field(writer, "rows", placement.rows);
  write_field(writer, "column_start", placement.column_start);
  write_field(writer, "columns", placement.columns);
  writer.end_object();
}

void read(const Node& node, BlockPlacement& out) {
  const Object object(node, {"tensor", "tile", "address", "block_row", "block_column", "row_start",
                             "rows", "column_start", "columns"});
  read_field(object, "tensor", out.tensor);
  read_field(object, "tile", out.tile);
  read_field(object, "address", out.address);
  read_field(object, "block_row", out.block_row);
  read_field(object, "block_column", out.block_column);
  read_field(object, "row_start", out.row_start);
  read_field(object, "rows", out.rows);
  read_field(object, "column_start", out.column_start);
  read_field(object, "columns", out.columns);
}

namespace {

void begin_plan(Writer& writer, std::string_view kind, const Schedule& schedule) {
  writer.begin_object(Style::Block);
  writer.key("kind");
  writer.value(kind);
  write_field(writer, "schedule", schedule);
}

Result<std::string> plan_gemm(const Node& config_node) {
  BlockedGemmConfig config;
  read(config_node, config);
  auto plan = plan_blocked_gemm(config);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return to_json(*plan);
}

Schedule read_gemm(const Node& node) {
  const Object object(node, {"kind", "schedule", "left", "right", "output"});
  BlockedGemmPlan plan;
  read_field(object, "schedule", plan.schedule);
  read_field(object, "left", plan.left);
  read_field(object, "right", plan.right);
  read_field(object, "output", plan.output);
  return std::move(plan.schedule);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Flash attention

void read(const Node& node, attention::FlashAttentionConfig& out) {
  const Object object(
      node,
      {"batch_size", "query_sequence_length", "sequence_length", "hidden_size", "attention_heads",
       "query_block_rows", "key_block_rows", "tile_count", "data_base", "data_limit"},
      false);
  read_optional_field(object, "batch_size", out.batch_size);
  read_optional_field(object, "query_sequence_length", out.query_sequence_length);
  read_optional_field(object, "sequence_length", out.sequence_length);
  read_optional_field(object, "hidden_size", out.hidden_size);
  read_optional_field(object, "attention_heads", out.attention_heads);
  read_optional_field(object, "query_block_rows", out.query_block_rows);
  read_optional_field(object, "key_block_rows", out.key_block_rows);
  read_optional_field(object, "tile_count", out.tile_count);
  read_optional_field(object, "data_base", out.data_base);
  read_optional_field(object, "data_limit", out.data_limit);
}

void write(Writer& writer, const attention::AttentionTaskPlacement& task) {
  writer.begin_object();
  write_field(writer, "batch", task.batch);
  write_field(writer, "head", task.head);
  write_field(writer, "query_row_start", task.query_row_start);
  write_field(writer, "query_rows", task.query_rows);
  write_field(writer, "tile", task.tile);
  write_field(writer, "query", task.query);
  write_field(writer, "accumulator", task.accumulator);
  write_field(writer, "scores", task.scores);
  write_field(writer, "weights", task.weights);
  write_field(writer, "output", task.output);
  write_field(writer, "query_address", task.query_address);
  write_field(writer, "accumulator_address", task.accumulator_address);
  write_field(writer, "scores_address", task.scores_address);
  write_field(writer, "weights_address", task.weights_address);
  write_field(writer, "output_address", task.output_address);
  writer.end_object();
}

void read(const Node& node, attention::AttentionTaskPlacement& out) {
  const Object object(
      node, {"batch", "head", "query_row_start", "query_rows", "tile", "query", "accumulator",
             "scores", "weights", "output", "query_address", "accumulator_address",
             "scores_address", "weights_address", "output_address"});
  read_field(object, "batch", out.batch);
  read_field(object, "head", out.head);
  read_field(object, "query_row_start", out.query_row_start);
  read_field(object, "query_rows", out.query_rows);
  read_field(object, "tile", out.tile);
  read_field(object, "query", out.query);
  read_field(object, "accumulator", out.accumulator);
  read_field(object, "scores", out.scores);
  read_field(object, "weights", out.weights);
  read_field(object, "output", out.output);
  read_field(object, "query_address", out.query_address);
  read_field(object, "accumulator_address", out.accumulator_address);
  read_field(object, "scores_address", out.scores_address);
  read_field(object, "weights_address", out.weights_address);
  read_field(object, "output_address", out.output_address);
}

void write(Writer& writer, const attention::AttentionKeyValuePlacement& block) {
  writer.begin_object();
  write_field(writer, "batch", block.batch);
  write_field(writer, "head", block.head);
  write_field(writer, "key_row_start", block.key_row_start);
  write_field(writer, "key_rows", block.key_rows);
  write_field(writer, "tile", block.tile);
  write_field(writer, "key_tensor", block.key_tensor);
  write_field(writer, "value_tensor", block.value_tensor);
  write_field(writer, "key_address", block.key_address);
  write_field(writer, "value_address", block.value_address);
  write_field(writer, "matrix_size", block.matrix_size);
  writer.end_object();
}

void read(const Node& node, attention::AttentionKeyValuePlacement& out) {
  const Object object(node, {"batch", "head", "key_row_start", "key_rows", "tile", "key_tensor",
                             "value_tensor", "key_address", "value_address", "matrix_size"});
  read_field(object, "batch", out.batch);
  read_field(object, "head", out.head);
  read_field(object, "key_row_start", out.key_row_start);
  read_field(object, "key_rows", out.key_rows);
  read_field(object, "tile", out.tile);
  read_field(object, "key_tensor", out.key_tensor);
  read_field(object, "value_tensor", out.value_tensor);
  read_field(object, "key_address", out.key_address);
  read_field(object, "value_address", out.value_address);
  read_field(object, "matrix_size", out.matrix_size);
}

namespace {

Result<std::string> plan_attention(const Node& config_node) {
  attention::FlashAttentionConfig config;
  read(config_node, config);
  auto plan = attention::plan_flash_attention(config);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return to_json(*plan);
}

Schedule read_attention(const Node& node) {
  const Object object(
      node, {"kind", "schedule", "tasks", "key_values", "head_dimension", "padded_head_dimension",
             "query_block_rows", "key_block_rows", "key_block_columns"});
  attention::FlashAttentionPlan plan;
  read_field(object, "schedule", plan.schedule);
  read_field(object, "tasks", plan.tasks);
  read_field(object, "key_values", plan.key_values);
  read_field(object, "head_dimension", plan.head_dimension);
  read_field(object, "padded_head_dimension", plan.padded_head_dimension);
  read_field(object, "query_block_rows", plan.query_block_rows);
  read_field(object, "key_block_rows", plan.key_block_rows);
  read_field(object, "key_block_columns", plan.key_block_columns);
  return std::move(plan.schedule);
}

// ---------------------------------------------------------------------------------------------
// Blocked MLP

void read(const Node& node, mlp::BlockedMlpConfig& out) {
  const Object object(node,
                      {"batch", "width", "layers", "block_dimension", "inner_block_dimension",
                       "row_block_dimension", "tile_count", "data_base", "data_limit", "data_type"},
                      false);
  read_optional_field(object, "batch", out.batch);
  read_optional_field(object, "width", out.width);
  read_optional_field(object, "layers", out.layers);
  read_optional_field(object, "block_dimension", out.block_dimension);
  read_optional_field(object, "inner_block_dimension", out.inner_block_dimension);
  read_optional_field(object, "row_block_dimension", out.row_block_dimension);
  read_optional_field(object, "tile_count", out.tile_count);
  read_optional_field(object, "data_base", out.data_base);
  read_optional_field(object, "data_limit", out.data_limit);
  read_optional_field(object, "data_type", out.data_type);
}

Result<std::string> plan_mlp(const Node& config_node) {
  mlp::BlockedMlpConfig config;
  read(config_node, config);
  auto plan = mlp::plan_blocked_mlp(config);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return to_json(*plan);
}

Schedule read_mlp(const Node& node) {
  const Object object(node, {"kind", "schedule", "input", "weights", "output"});
  mlp::BlockedMlpPlan plan;
  read_field(object, "schedule", plan.schedule);
  read_field(object, "input", plan.input);
  read_field(object, "weights", plan.weights);
  read_field(object, "output", plan.output);
  return std::move(plan.schedule);
}

}  // namespace

std::string to_json(const mlp::BlockedMlpPlan& plan) {
  Writer writer;
  begin_plan(writer, "mlp", plan.schedule);
  write_list_field(writer, "input", plan.input, Style::Block);
  writer.key("weights");
  writer.begin_array(Style::Block);
  for (const auto& layer : plan.weights) write_list(writer, layer, Style::Block);
  writer.end_array();
  write_list_field(writer, "output", plan.output, Style::Block);
  writer.end_object();
  return writer.take();
}

std::string to_json(const BlockedGemmPlan& plan) {
  Writer writer;
  begin_plan(writer, "gemm", plan.schedule);
  write_list_field(writer, "left", plan.left, Style::Block);
  write_list_field(writer, "right", plan.right, Style::Block);
  write_list_field(writer, "output", plan.output, Style::Block);
  writer.end_object();
  return writer.take();
}

std::string to_json(const attention::FlashAttentionPlan& plan) {
  Writer writer;
  begin_plan(writer, "attention", plan.schedule);
  write_list_field(writer, "tasks", plan.tasks, Style::Block);
  write_list_field(writer, "key_values", plan.key_values, Style::Block);
  write_field(writer, "head_dimension", plan.head_dimension);
  write_field(writer, "padded_head_dimension", plan.padded_head_dimension);
  write_field(writer, "query_block_rows", plan.query_block_rows);
  write_field(writer, "key_block_rows", plan.key_block_rows);
  write_field(writer, "key_block_columns", plan.key_block_columns);
  writer.end_object();
  return writer.take();
}

namespace {

constexpr std::array<PlanKind, 3> PLAN_KINDS = {
    PlanKind{"gemm", plan_gemm, read_gemm},
    PlanKind{"attention", plan_attention, read_attention},
    PlanKind{"mlp", plan_mlp, read_mlp},
};

}  // namespace

std::span<const PlanKind> plan_kinds() { return PLAN_KINDS; }

const PlanKind* find_plan_kind(std::string_view name) {
  for (const PlanKind& kind : PLAN_KINDS) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

std::string plan_kind_names() {
  std::string names;
  for (const PlanKind& kind : PLAN_KINDS) {
    if (!names.empty()) names.append(", ");
    names.append(kind.name);
  }
  return names;
}

Schedule read_schedule_document(const Node& document) {
  const std::optional<Node> kind = document.find_member("kind");
  if (!kind) {
    Schedule schedule;
    read(document, schedule);
    return schedule;
  }
  const PlanKind* plan_kind = find_plan_kind(kind->string());
  if (plan_kind == nullptr) {
    std::string quoted;
    append_string(quoted, kind->string());
    kind->fail("unknown plan kind " + quoted + " (expected one of " + plan_kind_names() + ")");
  }
  return plan_kind->read_schedule(document);
}

}  // namespace mirel::json
