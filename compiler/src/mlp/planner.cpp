// Blocked MLP planner: one blocked GEMM per layer, stacked resident data, accumulators forwarded
// into the GeLU that feeds the next layer, and the final outputs in a fresh resident range.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mirel/append/child_schedule.hpp"
#include "mirel/checked.hpp"
#include "mirel/compose.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/gemm.hpp"
#include "mirel/metadata.hpp"
#include "mirel/mlp/mlp.hpp"
#include "mirel/shared_string.hpp"
#include "mirel/text.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel::mlp {
namespace {

constexpr std::uint32_t TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;
constexpr std::uint32_t DATA_ALIGNMENT = 32;
constexpr std::uint8_t WORKERS = 6;
constexpr std::uint32_t GELU_ALIGNMENT = 8;
// The metadata keys of a GeLU command, and the key that names a command's layer.
constexpr MetadataKeys<6> GELU_KEYS{"columns",          "label", "layer", "output_block_column",
                                    "output_block_row", "rows"};
constexpr std::string_view LAYER_KEY = "layer";

constexpr const char* NO_LAYERS_MESSAGE = "blocked MLP requires at least one layer";
constexpr const char* ALIGNMENT_OVERFLOW_MESSAGE = "MLP data arena alignment overflow";
constexpr const char* TENSOR_OVERFLOW_MESSAGE = "MLP tensor ID overflow";
constexpr const char* OUTPUT_TILE_OVERFLOW_MESSAGE = "MLP output tile overflow";
constexpr const char* OUTPUT_ADDRESS_OVERFLOW_MESSAGE = "MLP output address overflow";
constexpr const char* RESIDENT_RANGE_OVERFLOW_MESSAGE = "MLP resident range overflow";
constexpr const char* EMPTY_PLAN_MESSAGE = "empty GEMM plan in MLP";
constexpr const char* SINGLE_WAVE_MESSAGE =
    "MLP accumulator forwarding requires a single-wave GEMM";
constexpr const char* ACCUMULATOR_PHASE_MESSAGE =
    "MLP could not identify the final GEMM accumulator phase";
constexpr const char* ACCUMULATOR_HOME_MESSAGE = "MLP accumulator has no home allocation";
constexpr const char* BLOCK_COUNTS_MESSAGE = "MLP activation block counts differ between layers";
constexpr const char* BLOCK_LAYOUTS_MESSAGE = "MLP activation block layouts differ between layers";
constexpr const char* SHARED_DESTINATION_MESSAGE =
    "MLP transition assigns multiple blocks to one destination tile";
std::string exhausted_tile_message(std::size_t tile, std::uint32_t end, std::uint32_t limit) {
  return text::concat("MLP resident data exhausts tile ", tile, ": 0x", text::hex(end),
                      " exceeds 0x", text::hex(limit));
}
std::string oversized_transition_message(std::uint64_t bytes) {
  return text::concat("MLP activation blocks of ", bytes, " bytes exceed one exchange transfer of ",
                      TRANSFER_BYTES, " bytes");
}
std::string layer_label(std::size_t layer, const std::string& label) {
  return text::concat("MLP layer ", layer, ": ", label);
}
std::string gelu_label(std::size_t layer) { return text::concat("MLP layer ", layer, " GeLU"); }
std::string gelu_role(std::size_t layer) { return text::concat("layer-", layer); }

std::uint64_t block_bytes(const BlockPlacement& block, std::uint32_t element_bytes) {
  return std::uint64_t{block.rows} * block.columns * element_bytes;
}

// The largest end address of the plan's resident blocks.
Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes) {
  std::optional<std::uint64_t> end;
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& block : *blocks) {
      end = std::max(end.value_or(0), block.address + block_bytes(block, element_bytes));
    }
  }
  if (!end) return graph_error(EMPTY_PLAN_MESSAGE);
  auto narrowed = narrow<std::uint32_t>(*end);
  if (!narrowed) return memory_error(RESIDENT_RANGE_OVERFLOW_MESSAGE);
  return *narrowed;
}

std::size_t maximum_tensor(const BlockedGemmPlan& plan) {
  std::size_t maximum = 0;
  for (const Allocation& allocation : plan.schedule.allocations) {
    maximum = std::max(maximum, allocation.tensor.value);
  }
  return maximum;
}

void annotate_layer(Schedule& schedule, std::size_t layer) {
  std::vector<Metadata::Entry> entries;
  std::string label;
  DerivedMetadata derived;
  for (Phase& phase : schedule.phases) {
    auto* compute = phase.compute();
    if (compute == nullptr) continue;
    for (KernelCommand& command : compute->commands) {
      // Of equal keys the first entry is kept, so the new "layer" and "label" come first.
      entries.clear();
      entries.emplace_back(LAYER_KEY, layer);
      if (const auto found = command.metadata.find("label"); found != command.metadata.end()) {
        label = layer_label(layer, std::string(found->second));
        entries.emplace_back("label", label);
      }
      for (const auto& [key, value] : command.metadata) entries.emplace_back(key, value);
      command.metadata = derived.make(command.metadata, entries);
    }
  }
}

// Turns the finished accumulators of a single-wave GEMM into the layer's output, dropping the
// evacuation exchange and the copy phase that would move them to the output homes.
Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan) {
  Schedule& schedule = plan.schedule;
  if (schedule.tile_count < plan.output.size() || schedule.phases.size() < 3) {
    return graph_error(SINGLE_WAVE_MESSAGE);
  }
  const std::size_t evacuation_phase = schedule.phases.size() - 2;
  const auto* last_batch = schedule.phases[evacuation_phase - 1].compute();
  if (last_batch == nullptr) return graph_error(ACCUMULATOR_PHASE_MESSAGE);
  // In a single wave output block i is computed on tile i. The last batch may hold several inner
  // blocks per tile, each weight expansion before the GEMM that reads it, so the GEMM that
  // finishes block i is the last command on tile i.
  std::vector<std::optional<std::size_t>> final_command(plan.output.size());
  for (std::size_t c = 0; c < last_batch->commands.size(); ++c) {
    const std::uint16_t tile = last_batch->commands[c].tile;
    if (tile < final_command.size()) final_command[tile] = c;
  }
  if (std::ranges::any_of(final_command, [](const auto& c) { return !c.has_value(); })) {
    return graph_error(ACCUMULATOR_PHASE_MESSAGE);
  }

  // Each accumulator's home on its computing tile, found by one pass over the allocations.
  struct Wanted {
    std::size_t command;
    std::optional<std::size_t> allocation;
  };
  std::unordered_map<std::size_t, Wanted> by_tensor;
  by_tensor.reserve(final_command.size());
  for (const auto& c : final_command) {
    by_tensor.emplace(last_batch->commands[*c].output.value, Wanted{*c, std::nullopt});
  }
  for (std::size_t a = 0; a < schedule.allocations.size(); ++a) {
    const Allocation& allocation = schedule.allocations[a];
    if (!allocation.kind.is_home()) continue;
    const auto wanted = by_tensor.find(allocation.tensor.value);
    if (wanted == by_tensor.end() || wanted->second.allocation) continue;
    if (last_batch->commands[wanted->second.command].tile == allocation.tile) {
      wanted->second.allocation = a;
    }
  }

  std::vector<BlockPlacement> accumulators;
  accumulators.reserve(plan.output.size());
  std::vector<std::size_t> accumulator_homes;
  accumulator_homes.reserve(plan.output.size());
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    const KernelCommand& command = last_batch->commands[*final_command[i]];
    const auto& wanted = by_tensor.at(command.output.value);
    if (!wanted.allocation) return graph_error(ACCUMULATOR_HOME_MESSAGE);
    const BlockPlacement& out = plan.output[i];
    accumulators.push_back(BlockPlacement{
        command.output, command.tile, schedule.allocations[*wanted.allocation].address,
        out.block_row, out.block_column, out.row_start, out.rows, out.column_start, out.columns});
    accumulator_homes.push_back(*wanted.allocation);
  }

  // The GeLU transition that follows (an exchange, then a compute phase) reads the accumulators,
  // so they stay live through it.
  for (const std::size_t a : accumulator_homes) {
    Allocation& home = schedule.allocations[a];
    home.live_until = std::max(home.live_until, evacuation_phase + 2);
  }
  std::unordered_set<TensorId> output_tensors;
  output_tensors.reserve(plan.output.size());
  for (const BlockPlacement& out : plan.output) output_tensors.insert(out.tensor);
  std::erase_if(schedule.allocations, [&](const Allocation& allocation) {
    return allocation.live_from >= evacuation_phase || output_tensors.contains(allocation.tensor);
  });
  schedule.phases.resize(evacuation_phase);
  return accumulators;
}

// One exchange and one compute phase that apply GeLU to every source block and write it into
// the matching destination block, moving blocks that live on another tile.
Result<void> append_activation_transition(std::vector<Phase>& phases,
                                          std::vector<Allocation>& allocations,
                                          const std::vector<BlockPlacement>& source,
                                          const std::vector<BlockPlacement>& destination,
                                          std::size_t layer, const GemmDataType& data_type) {
  if (source.size() != destination.size()) return graph_error(BLOCK_COUNTS_MESSAGE);
  const std::size_t exchange_phase = phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  const std::uint32_t element_bytes = data_type.element_bytes();
  const bool f32 = std::holds_alternative<GemmDataType::F32>(data_type.value);
  const SharedString operation =
      f32 ? SharedString("gelu_c16_to_a8") : SharedString("gelu_f16_c16_to_a16");
  const SharedString role = gelu_role(layer);
  const std::string label = gelu_label(layer);

  Phase::Exchange exchange;
  Phase::Compute compute{OpId{compute_phase}, {}};
  compute.commands.reserve(source.size());
  std::unordered_set<std::uint16_t> receivers;
  for (std::size_t b = 0; b < source.size(); ++b) {
    const BlockPlacement& from = source[b];
    const BlockPlacement& to = destination[b];
    if (from.row_start != to.row_start || from.rows != to.rows ||
        from.column_start != to.column_start || from.columns != to.columns) {
      return graph_error(BLOCK_LAYOUTS_MESSAGE);
    }
    const std::uint64_t bytes = block_bytes(from, element_bytes);
    if (from.tile != to.tile) {
      if (!receivers.insert(to.tile).second) return graph_error(SHARED_DESTINATION_MESSAGE);
      // A moved block travels as one transfer into the staging window.
      if (bytes > TRANSFER_BYTES) return graph_error(oversized_transition_message(bytes));
      const auto size = static_cast<std::uint32_t>(bytes);
      exchange.transfers.push_back(Transfer{from.tile, to.tile, from.tensor, size, std::nullopt});
      allocations.push_back(Allocation{from.tensor, to.tile, EXCHANGE_WINDOW_BASE, size,
                                       exchange_phase, compute_phase,
                                       AllocationKind::exchange_staging(exchange_phase)});
    }
    const std::uint32_t rows = from.rows;
    KernelCommand command;
    command.tile = to.tile;
    command.output = to.tensor;
    command.inputs = {from.tensor, from.tensor};
    command.arguments = {rows, rows / WORKERS, rows % WORKERS};
    command.specialization.operation = operation;
    command.specialization.shape = {from.rows, from.columns};
    command.specialization.worker_count = WORKERS;
    command.specialization.role = role;
    command.specialization.alignment = GELU_ALIGNMENT;
    command.metadata = Metadata(
        GELU_KEYS, {from.columns, label, layer, from.block_column, from.block_row, from.rows});
    compute.commands.push_back(std::move(command));
  }
  phases.push_back(Phase{std::move(exchange)});
  phases.push_back(Phase{std::move(compute)});
  return {};
}

// Appends a layer's schedule at the current phase count, with the MLP's name on its errors. The
// layers' storage was placed apart, so it is not checked again.
Result<void> append_layer_schedule(Schedule& schedule, Schedule& layer) {
  if (auto appended = append::append_placed_child_schedule(schedule, layer); !appended) {
    return graph_error(text::concat("MLP ", appended.error().message()));
  }
  return {};
}

// The largest activation block a GeLU transition may move, from the configuration alone: the
// last transition moves every output block to the tile before it, so any block beyond one
// exchange transfer would fail only at lowering.
Result<void> check_transition_blocks(const BlockedMlpConfig& config) {
  // A zero batch or row block is the GEMM planner's to report.
  if (config.batch == 0 || config.row_block_dimension == 0) return {};
  const std::uint64_t row_grid =
      (std::uint64_t{config.batch} + config.row_block_dimension - 1) / config.row_block_dimension;
  const std::uint64_t maximum_rows = (config.batch + row_grid - 1) / row_grid;
  const std::uint64_t bytes =
      maximum_rows * config.block_dimension * config.data_type.element_bytes();
  if (bytes > TRANSFER_BYTES) return graph_error(oversized_transition_message(bytes));
  return {};
}

}  // namespace

Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config) {
  if (config.layers == 0) return graph_error(NO_LAYERS_MESSAGE);
  if (auto checked = check_transition_blocks(config); !checked) {
    return std::unexpected(checked.error());
  }
  const std::uint32_t element_bytes = config.data_type.element_bytes();

  // Plan the layers, each above the previous one's resident data.
  std::vector<BlockedGemmPlan> layers;
  layers.reserve(config.layers);
  std::uint32_t data_base = config.data_base;
  std::size_t tensor_base = 0;
  for (std::size_t k = 0; k < config.layers; ++k) {
    const BlockedGemmConfig gemm{.rows = config.batch,
                                 .inner_dimension = config.width,
                                 .columns = config.width,
                                 .block_dimension = config.block_dimension,
                                 .inner_block_dimension = config.inner_block_dimension,
                                 .row_block_dimension = config.row_block_dimension,
                                 .tile_count = config.tile_count,
                                 .data_base = data_base,
                                 .data_limit = config.data_limit,
                                 .data_type = config.data_type,
                                 .retain_profile_metadata = true};
    auto planned = plan_blocked_gemm(gemm);
    if (!planned) return std::unexpected(planned.error());
    auto end = resident_end(*planned, element_bytes);
    if (!end) return std::unexpected(end.error());
    const auto next_base = align_u32(*end, DATA_ALIGNMENT);
    if (!next_base) return memory_error(ALIGNMENT_OVERFLOW_MESSAGE);
    data_base = *next_base;
    if (!remap_gemm_tensors(*planned, tensor_base)) return graph_error(TENSOR_OVERFLOW_MESSAGE);
    const auto next_tensor = checked_add(maximum_tensor(*planned), std::size_t{1});
    if (!next_tensor) return graph_error(TENSOR_OVERFLOW_MESSAGE);
    tensor_base = *next_tensor;
    layers.push_back(std::move(*planned));
  }

  // Place the final outputs round-robin over the tiles, above every layer's data.
  const std::vector<BlockPlacement>& last_output = layers.back().output;
  std::vector<BlockPlacement> output;
  output.reserve(last_output.size());
  std::vector<std::uint32_t> cursors(config.tile_count, data_base);
  for (std::size_t i = 0; i < last_output.size(); ++i) {
    const BlockPlacement& block = last_output[i];
    const auto tile = narrow<std::uint16_t>(i % config.tile_count);
    if (!tile) return graph_error(OUTPUT_TILE_OVERFLOW_MESSAGE);
    const auto tensor = checked_add(tensor_base, i);
    if (!tensor) return graph_error(TENSOR_OVERFLOW_MESSAGE);
    std::uint32_t& cursor = cursors[*tile];
    // Every block of a planned GEMM fits 32 bits.
    const auto size = static_cast<std::uint32_t>(block_bytes(block, element_bytes));
    const std::uint32_t address = cursor;
    const auto advanced = checked_add(cursor, size);
    if (!advanced) return memory_error(OUTPUT_ADDRESS_OVERFLOW_MESSAGE);
    cursor = *advanced;
    output.push_back(BlockPlacement{TensorId{*tensor}, *tile, address, block.block_row,
                                    block.block_column, block.row_start, block.rows,
                                    block.column_start, block.columns});
  }
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    if (cursors[tile] > config.data_limit) {
      return memory_error(exhausted_tile_message(tile, cursors[tile], config.data_limit));
    }
  }

  BlockedMlpPlan result;
  result.input = layers.front().left;
  result.weights.reserve(layers.size());
  for (const BlockedGemmPlan& layer : layers) result.weights.push_back(layer.right);

  // Compose: each layer's GEMM, then the GeLU that feeds the next layer from its accumulators.
  Schedule& schedule = result.schedule;
  schedule.tile_count = config.tile_count;
  std::vector<BlockPlacement> previous_output;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    BlockedGemmPlan& plan = layers[k];
    annotate_layer(plan.schedule, k);
    std::optional<std::vector<BlockPlacement>> deferred;
    if (k + 1 < layers.size()) {
      auto accumulators = defer_single_wave_output(plan);
      if (!accumulators) return std::unexpected(accumulators.error());
      deferred = std::move(*accumulators);
    }
    if (k > 0) {
      if (auto appended =
              append_activation_transition(schedule.phases, schedule.allocations, previous_output,
                                           plan.left, k - 1, config.data_type);
          !appended) {
        return std::unexpected(appended.error());
      }
    }
    if (auto appended = append_layer_schedule(schedule, plan.schedule); !appended) {
      return std::unexpected(appended.error());
    }
    previous_output = deferred ? std::move(*deferred) : plan.output;
  }
  for (const BlockPlacement& block : output) {
    schedule.allocations.push_back(
        Allocation{block.tensor, block.tile, block.address,
                   static_cast<std::uint32_t>(block_bytes(block, element_bytes)), 0, LIVE_FOREVER,
                   AllocationKind::home()});
  }
  if (auto appended =
          append_activation_transition(schedule.phases, schedule.allocations, previous_output,
                                       output, layers.size() - 1, config.data_type);
      !appended) {
    return std::unexpected(appended.error());
  }
  result.output = std::move(output);
  return result;
}

}  // namespace mirel::mlp
