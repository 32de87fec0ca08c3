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
  // kind is written first, so Reader::find_kind meets it before any scale field when the object is
  // read back.
  writer.begin_object();
  writer.key("kind");
  // Only the mixed and 8-bit variants carry scales: F16F8Weights one, F8F143 separate input and
  // weight scales. F16 and F32 are the kind alone.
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

void read(Reader& in, GemmDataType& out) {
  // variant_kind only looks ahead for the kind and rewinds. read_fields then reads the whole
  // object, kind included, and accepts only the chosen variant's fields, so a scale on an F16
  // object is an unknown field.
  switch (variant_kind(in, {"F16", "F16F8Weights", "F8F143", "F32"})) {
    case 0: {
      read_fields(in, {kind_field()});
      out = GemmDataType::f16();
      break;
    }
    case 1: {
      GemmDataType::F16F8Weights type;
      read_fields(in, {kind_field(), field("scale", type.scale)});
      out.value = type;
      break;
    }
    case 2: {
      GemmDataType::F8F143 type;
      read_fields(in, {kind_field(), field("input_scale", type.input_scale),
                       field("weight_scale", type.weight_scale)});
      out.value = type;
      break;
    }
    // Index 3, F32: variant_kind throws on any name outside the list, so no other index reaches
    // here.
    default: {
      read_fields(in, {kind_field()});
      out = GemmDataType::f32();
    }
  }
}

// Configuration fields are required, except those whose default the README documents: the data
// type (F16) and retain_profile_metadata (false).
void read(Reader& in, BlockedGemmConfig& out) {
  // A field given false may be left out, and then keeps the value out already holds; every other
  // field missing fails as "missing field".
  read_fields(in, {field("rows", out.rows), field("inner_dimension", out.inner_dimension),
                   field("columns", out.columns), field("block_dimension", out.block_dimension),
                   field("inner_block_dimension", out.inner_block_dimension),
                   field("row_block_dimension", out.row_block_dimension),
                   field("tile_count", out.tile_count), field("data_base", out.data_base),
                   field("data_limit", out.data_limit), field("data_type", out.data_type, false),
                   field("retain_profile_metadata", out.retain_profile_metadata, false)});
}

void write(Writer& writer, const BlockPlacement& placement) {
  // Members are written in the same order read lists them, so read_fields finds each with its
  // first comparison when the document comes back.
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

void read(Reader& in, BlockPlacement& out) {
  // All nine members are required.
  read_fields(in,
              {field("tensor", out.tensor), field("tile", out.tile), field("address", out.address),
               field("block_row", out.block_row), field("block_column", out.block_column),
               field("row_start", out.row_start), field("rows", out.rows),
               field("column_start", out.column_start), field("columns", out.columns)});
}

namespace {

// Starts a plan document whose placements take about `placement_bytes`.
void begin_plan(Writer& writer, std::string_view kind, const Schedule& schedule,
                std::size_t placement_bytes) {
  // Reserves the schedule's estimate plus the caller's placement allowance up front, so the writer
  // need not regrow its buffer while the lists are written.
  writer.reserve(estimated_json_size(schedule) + placement_bytes);
  writer.begin_object(Style::Block);
  // kind goes first so that read_schedule_document finds it at once. The caller writes the plan's
  // own members and closes the object.
  writer.key("kind");
  writer.value(kind);
  write_field(writer, "schedule", schedule);
}

Result<std::string> plan_gemm(Reader& in) {
  BlockedGemmConfig config;
  read(in, config);
  // Anything after the configuration object is refused before any planning is done.
  in.finish();
  auto plan = plan_blocked_gemm(config);
  // A planner error is passed on unchanged as the unexpected value, and nothing is written.
  if (!plan) return std::unexpected(std::move(plan.error()));
  return to_json(*plan);
}

Schedule read_gemm(Reader& in) {
  // Every plan member is read and checked, and an unknown or missing one fails, but only the
  // schedule is kept; the placement lists are dropped with the local plan.
  BlockedGemmPlan plan;
  read_fields(in, {kind_field(), field("schedule", plan.schedule), field("left", plan.left),
                   field("right", plan.right), field("output", plan.output)});
  return std::move(plan.schedule);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Flash attention

// Zero query_sequence_length, query_block_rows and key_block_rows mean "the same as the
// sequence" and "chosen automatically", so they may be left out; every other field is required.
void read(Reader& in, attention::FlashAttentionConfig& out) {
  read_fields(
      in, {field("batch_size", out.batch_size),
           field("query_sequence_length", out.query_sequence_length, false),
           field("sequence_length", out.sequence_length), field("hidden_size", out.hidden_size),
           field("attention_heads", out.attention_heads),
           field("query_block_rows", out.query_block_rows, false),
           field("key_block_rows", out.key_block_rows, false), field("tile_count", out.tile_count),
           field("data_base", out.data_base), field("data_limit", out.data_limit)});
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

void read(Reader& in, attention::AttentionTaskPlacement& out) {
  // All fifteen members are required, in the order write emits them.
  read_fields(
      in,
      {field("batch", out.batch), field("head", out.head),
       field("query_row_start", out.query_row_start), field("query_rows", out.query_rows),
       field("tile", out.tile), field("query", out.query), field("accumulator", out.accumulator),
       field("scores", out.scores), field("weights", out.weights), field("output", out.output),
       field("query_address", out.query_address),
       field("accumulator_address", out.accumulator_address),
       field("scores_address", out.scores_address), field("weights_address", out.weights_address),
       field("output_address", out.output_address)});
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

void read(Reader& in, attention::AttentionKeyValuePlacement& out) {
  read_fields(in,
              {field("batch", out.batch), field("head", out.head),
               field("key_row_start", out.key_row_start), field("key_rows", out.key_rows),
               field("tile", out.tile), field("key_tensor", out.key_tensor),
               field("value_tensor", out.value_tensor), field("key_address", out.key_address),
               field("value_address", out.value_address), field("matrix_size", out.matrix_size)});
}

namespace {

// Same steps as plan_gemm: read the configuration, refuse trailing text, plan, then serialize or
// pass on the error.
Result<std::string> plan_attention(Reader& in) {
  attention::FlashAttentionConfig config;
  read(in, config);
  in.finish();
  auto plan = attention::plan_flash_attention(config);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return to_json(*plan);
}

Schedule read_attention(Reader& in) {
  // The plan's scalar block sizes are read and required too, though only the schedule is returned.
  attention::FlashAttentionPlan plan;
  read_fields(in,
              {kind_field(), field("schedule", plan.schedule), field("tasks", plan.tasks),
               field("key_values", plan.key_values), field("head_dimension", plan.head_dimension),
               field("padded_head_dimension", plan.padded_head_dimension),
               field("query_block_rows", plan.query_block_rows),
               field("key_block_rows", plan.key_block_rows),
               field("key_block_columns", plan.key_block_columns)});
  return std::move(plan.schedule);
}

// ---------------------------------------------------------------------------------------------
// Blocked MLP

void read(Reader& in, mlp::BlockedMlpConfig& out) {
  // data_type is the only optional member; the other nine are required.
  read_fields(in, {field("batch", out.batch), field("width", out.width),
                   field("layers", out.layers), field("block_dimension", out.block_dimension),
                   field("inner_block_dimension", out.inner_block_dimension),
                   field("row_block_dimension", out.row_block_dimension),
                   field("tile_count", out.tile_count), field("data_base", out.data_base),
                   field("data_limit", out.data_limit), field("data_type", out.data_type, false)});
}

Result<std::string> plan_mlp(Reader& in) {
  mlp::BlockedMlpConfig config;
  read(in, config);
  in.finish();
  auto plan = mlp::plan_blocked_mlp(config);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return to_json(*plan);
}

Schedule read_mlp(Reader& in) {
  // weights is read into the plan's per-layer lists, matching the nested arrays to_json writes for
  // it.
  mlp::BlockedMlpPlan plan;
  read_fields(in, {kind_field(), field("schedule", plan.schedule), field("input", plan.input),
                   field("weights", plan.weights), field("output", plan.output)});
  return std::move(plan.schedule);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Affine layer norm

void read(Reader& in, rowwise::AffineLayerNormConfig& out) {
  // All seven members are required, epsilon_bits included. Unlike the model configuration, no
  // default epsilon applies here.
  read_fields(in, {field("rows", out.rows), field("columns", out.columns),
                   field("row_block_dimension", out.row_block_dimension),
                   field("tile_count", out.tile_count), field("data_base", out.data_base),
                   field("data_limit", out.data_limit), field("epsilon_bits", out.epsilon_bits)});
}

void write(Writer& writer, const rowwise::RowShardPlacement& shard) {
  // Six members, in the order read takes them.
  writer.begin_object();
  write_field(writer, "tile", shard.tile);
  write_field(writer, "row_start", shard.row_start);
  write_field(writer, "rows", shard.rows);
  write_field(writer, "columns", shard.columns);
  write_field(writer, "tensor", shard.tensor);
  write_field(writer, "address", shard.address);
  writer.end_object();
}

void read(Reader& in, rowwise::RowShardPlacement& out) {
  read_fields(in, {field("tile", out.tile), field("row_start", out.row_start),
                   field("rows", out.rows), field("columns", out.columns),
                   field("tensor", out.tensor), field("address", out.address)});
}

namespace {

Result<std::string> plan_layer_norm(Reader& in) {
  rowwise::AffineLayerNormConfig config;
  read(in, config);
  in.finish();
  // Layer norm plans are always made with the F16 planner; the configuration carries no data type.
  auto plan = rowwise::plan_affine_layer_norm_f16(config);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return to_json(*plan);
}

Schedule read_layer_norm(Reader& in) {
  rowwise::AffineLayerNormPlan plan;
  read_fields(in, {kind_field(), field("schedule", plan.schedule), field("input", plan.input),
                   field("affine", plan.affine), field("output", plan.output)});
  return std::move(plan.schedule);
}

}  // namespace

std::string to_json(const rowwise::AffineLayerNormPlan& plan) {
  Writer writer;
  // Size hint: 160 bytes for each row shard across the input, affine and output lists, on top of
  // the schedule's own estimate. Example: 8 shards in each list reserve 3840 bytes beyond the
  // schedule.
  begin_plan(writer, "layer-norm", plan.schedule,
             160 * (plan.input.size() + plan.affine.size() + plan.output.size()));
  write_list_field(writer, "input", plan.input, Style::Block);
  write_list_field(writer, "affine", plan.affine, Style::Block);
  write_list_field(writer, "output", plan.output, Style::Block);
  writer.end_object();
  return writer.take();
}

std::string to_json(const mlp::BlockedMlpPlan& plan) {
  Writer writer;
  std::size_t placements = plan.input.size() + plan.output.size();
  // weights holds one list per layer, so each layer's placements are added to the size hint.
  // Example: 4 input, 4 output and two layers of 8 weight blocks give 24 placements, so 7680 bytes
  // are reserved.
  for (const auto& layer : plan.weights) placements += layer.size();
  begin_plan(writer, "mlp", plan.schedule, 320 * placements);
  write_list_field(writer, "input", plan.input, Style::Block);
  writer.key("weights");
  // The weights member is an array of arrays: one inner block array per layer, in plan order.
  writer.begin_array(Style::Block);
  for (const auto& layer : plan.weights) write_list(writer, layer, Style::Block);
  writer.end_array();
  write_list_field(writer, "output", plan.output, Style::Block);
  writer.end_object();
  return writer.take();
}

std::string to_json(const BlockedGemmPlan& plan) {
  Writer writer;
  // Same allowance per block placement as the MLP, over the left, right and output lists.
  begin_plan(writer, "gemm", plan.schedule,
             320 * (plan.left.size() + plan.right.size() + plan.output.size()));
  write_list_field(writer, "left", plan.left, Style::Block);
  write_list_field(writer, "right", plan.right, Style::Block);
  write_list_field(writer, "output", plan.output, Style::Block);
  writer.end_object();
  return writer.take();
}

std::string to_json(const attention::FlashAttentionPlan& plan) {
  Writer writer;
  // A task, with fifteen members, is allowed 640 bytes; a key-value block, with ten, is allowed
  // 384.
  begin_plan(writer, "attention", plan.schedule,
             640 * plan.tasks.size() + 384 * plan.key_values.size());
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

// plan_kinds, find_plan_kind and the names in error messages all follow this order. Each name must
// equal the kind string its to_json passes to begin_plan, or a written plan could not be read
// back.
constexpr std::array<PlanKind, 4> PLAN_KINDS = {
    PlanKind{"gemm", plan_gemm, read_gemm},
    PlanKind{"attention", plan_attention, read_attention},
    PlanKind{"layer-norm", plan_layer_norm, read_layer_norm},
    PlanKind{"mlp", plan_mlp, read_mlp},
};

}  // namespace

std::span<const PlanKind> plan_kinds() { return PLAN_KINDS; }

const PlanKind* find_plan_kind(std::string_view name) {
  // Linear search; the first exact, case-sensitive match wins.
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

namespace {

std::string unknown_plan_kind(std::string_view name) {
  std::string quoted;
  append_string(quoted, name);
  // Example: kind conv gives unknown plan kind "conv" (expected one of gemm, attention,
  // layer-norm, mlp).
  return "unknown plan kind " + quoted + " (expected one of " + plan_kind_names() + ")";
}

// A `kind` member after a schedule's own fields: not a field of a schedule.
void read_late_kind(Reader& in, void*) {
  // The value must still be a string; a kind that is not one fails as a type error first.
  const std::string_view name = in.string();
  // A known plan name here means a plan document with kind written after a schedule field, which
  // is refused as an unknown field. Any other name is reported as an unknown plan kind. Both fail
  // at the kind member.
  in.fail(find_plan_kind(name) == nullptr ? unknown_plan_kind(name) : "unknown field");
}

}  // namespace

Schedule read_schedule_document(Reader& in) {
  // A plan document names its kind (first, as written); a schedule document starts with one of
  // the schedule's fields.
  const std::optional<std::string_view> kind =
      in.find_kind({"layouts", "phases", "allocations", "tile_count", "peak_sram"});
  if (!kind) {
    // A `kind` after the schedule's own fields is not a schedule field; an unknown plan kind is
    // named as such.
    Schedule schedule;
    // Reading restarts at the opening brace, since find_kind rewinds both cursor and frame depth.
    // kind is optional and has no target, so a schedule without one reads normally, while one with
    // a kind is refused by read_late_kind.
    read_fields(
        in,
        {field("layouts", schedule.layouts), field("phases", schedule.phases),
         field("allocations", schedule.allocations), field("tile_count", schedule.tile_count),
         field("peak_sram", schedule.peak_sram), Field{"kind", read_late_kind, nullptr, false}});
    return schedule;
  }
  const PlanKind* plan_kind = find_plan_kind(*kind);
  // fail_member throws, so the next line never dereferences a null kind.
  if (plan_kind == nullptr) in.fail_member("kind", unknown_plan_kind(*kind));
  // The kind's reader reads the whole document from its start, kind included, and returns its
  // schedule.
  return plan_kind->read_schedule(in);
}

}  // namespace mirel::json
