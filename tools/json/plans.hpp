#pragma once

// The self-contained planners the tool can run, each with the JSON forms of its configuration
// record and of its plan. A plan document is the plan record's fields plus `"kind"`, the
// planner's name. Adding a planner means adding one entry to `plan_kinds`.

#include <span>
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "mirel/attention/attention.hpp"
#include "mirel/error.hpp"
#include "mirel/gemm.hpp"
#include "mirel/mlp/mlp.hpp"
#include "mirel/rowwise/layer_norm.hpp"
#include "mirel/schedule.hpp"

namespace mirel::json {

struct PlanKind {
  std::string_view name;
  // Reads a configuration document (an object), plans it and writes the plan document.
  Result<std::string> (*plan)(Reader& config);
  // Reads a whole plan document of this kind and returns its schedule.
  Schedule (*read_schedule)(Reader& document);
};

std::span<const PlanKind> plan_kinds();
// Null when no planner has that name.
const PlanKind* find_plan_kind(std::string_view name);
// "gemm, attention, layer-norm, mlp".
std::string plan_kind_names();

// Placements of the blocked GEMM's blocks.
void write(Writer& writer, const BlockPlacement& placement);
void read(Reader& in, BlockPlacement& out);

// Row shards of the row-wise planners.
void write(Writer& writer, const rowwise::RowShardPlacement& shard);
void read(Reader& in, rowwise::RowShardPlacement& out);

// Plan documents.
std::string to_json(const BlockedGemmPlan& plan);
std::string to_json(const attention::FlashAttentionPlan& plan);
std::string to_json(const mlp::BlockedMlpPlan& plan);
std::string to_json(const rowwise::AffineLayerNormPlan& plan);

// A schedule document, or a plan document of any kind (its schedule).
Schedule read_schedule_document(Reader& in);

}  // namespace mirel::json
