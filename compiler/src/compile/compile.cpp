/*
 * Turns a validated graph into a schedule. Each tensor gets a layout, and each operation, in graph
 * order, yields an exchange phase when inputs must move onto the output's tiles, followed by its
 * compute phase. plan_memory then places homes and staging buffers. Layouts are pushed in tensor
 * order so a tensor's id value indexes schedule.layouts, which input_transfers and compute_phase
 * rely on. Per-tile peak memory is derived from the allocations last.
 */
#include "mirel/compile.hpp"

#include <algorithm>
#include <array>

#include "mirel/checked.hpp"
#include "mirel/log.hpp"
#include "mirel/storage_checks.hpp"
#include "tensor_sizes.hpp"

namespace mirel {

namespace {

// Accepts options whose exchange window is a non-empty range inside the fixed window, and whose
// data arenas are non-empty and non-empty each, at or above the exchange limit, in strictly
// ascending order and not overlapping; neighbouring arenas may touch.
bool valid_options(const CompilerOptions& options) {
  if (options.tile_count == 0) return false;
  if (options.exchange_base < EXCHANGE_WINDOW_BASE ||
      options.exchange_limit > EXCHANGE_WINDOW_BASE + EXCHANGE_WINDOW_BYTES ||
      options.exchange_base >= options.exchange_limit) {
    return false;
  }
  const auto& arenas = options.data_arenas;
  if (arenas.empty()) return false;
  for (std::size_t i = 0; i < arenas.size(); ++i) {
    if (arenas[i].base >= arenas[i].limit || arenas[i].base < options.exchange_limit) return false;
    if (i > 0 && (arenas[i - 1].base >= arenas[i].base || arenas[i].base < arenas[i - 1].limit)) {
      return false;
    }
  }
  return true;
}

// Six workers once the tensor has at least 96 elements, else one, also when the element count
// cannot be computed: a 4×8 tensor gets 1, a 16×8 tensor gets 6.
std::uint8_t worker_count(const Tensor& tensor) {
  const auto elements = tensor.elements();
  return elements && *elements >= 96 ? 6 : 1;
}

// An input already on the same tiles with the same sharding needs no transfer. Otherwise output
// tile i receives from source tile i modulo the source's tile count, and pairs landing on the same
// tile are dropped. Example: source tiles {0} and output tiles {0, 1, 2} give transfers 0 to 1 and
// 0 to 2, each carrying the source's per-tile share. No staging address is set here.
Result<Phase::Exchange> input_transfers(const Graph& graph, const Op& op,
                                        std::span<const Layout> layouts) {
  const Layout& output = layouts[op.output.value];
  Phase::Exchange exchange;
  for (TensorId input : op.inputs) {
    const Layout& source = layouts[input.value];
    if (source.tiles == output.tiles && source.sharding == output.sharding) continue;
    const auto bytes = local_bytes(graph.tensors[input.value], source);
    if (!bytes) return std::unexpected(bytes.error());
    for (std::size_t i = 0; i < output.tiles.size(); ++i) {
      const std::uint16_t from = source.tiles[i % source.tiles.size()];
      const std::uint16_t to = output.tiles[i];
      if (from != to) exchange.transfers.push_back(Transfer{from, to, input, *bytes, std::nullopt});
    }
  }
  return exchange;
}

Phase::Compute compute_phase(const Graph& graph, const Op& op, const Layout& output) {
  const Tensor& tensor = graph.tensors[op.output.value];
  Phase::Compute compute{op.id, {}};
  compute.commands.reserve(output.tiles.size());
  for (std::size_t i = 0; i < output.tiles.size(); ++i) {
    // The final tile's command is specialized as the tail, all earlier ones as the body.
    const bool last = i + 1 == output.tiles.size();
    compute.commands.push_back(KernelCommand{
        output.tiles[i],
        op.output,
        op.inputs,
        {},
        SpecializationKey{SharedString::from_static(operation_name(op.kind)), tensor.shape,
                          worker_count(tensor), last ? SharedString("tail") : SharedString("body"),
                          output.alignment},
        {}});
  }
  return compute;
}

}  // namespace

Result<Schedule> compile(const Graph& graph, const CompilerOptions& options) {
  log::emit(log::Level::Info, log::COMPILER_TARGET, "compiling graph", [&] {
    return std::array{log::Field{"operations", std::uint64_t{graph.ops.size()}},
                      log::Field{"tensors", std::uint64_t{graph.tensors.size()}},
                      log::Field{"tiles", std::uint64_t{options.tile_count}}};
  });
  if (auto valid = graph.validate(); !valid) return std::unexpected(valid.error());
  if (!valid_options(options)) return graph_error("invalid compiler options");
  // Storage above the tile's data limit has no encodable address.
  if (auto within = require_arenas_within_data_limit("compiler", options.data_arenas); !within) {
    return std::unexpected(within.error());
  }

  Schedule schedule;
  schedule.tile_count = options.tile_count;
  schedule.layouts.reserve(graph.tensors.size());
  for (const Tensor& tensor : graph.tensors) {
    auto layout = choose_layout(tensor, options.tile_count);
    if (!layout) return std::unexpected(layout.error());
    schedule.layouts.push_back(std::move(*layout));
  }

  for (const Op& op : graph.ops) {
    auto exchange = input_transfers(graph, op, schedule.layouts);
    if (!exchange) return std::unexpected(exchange.error());
    // An exchange phase is emitted only when some input actually moves, and it precedes the
    // compute phase that reads it.
    if (!exchange->transfers.empty()) {
      if (auto valid = validate_transfers(exchange->transfers); !valid) {
        return std::unexpected(valid.error());
      }
      schedule.phases.push_back(Phase{std::move(*exchange)});
    }
    schedule.phases.push_back(Phase{compute_phase(graph, op, schedule.layouts[op.output.value])});
  }

  auto allocations = plan_memory(graph, schedule.layouts, schedule.phases, options);
  if (!allocations) return std::unexpected(allocations.error());
  schedule.allocations = std::move(*allocations);

  // valid_options puts every arena at or above exchange_limit, which exceeds exchange_base, so
  // this minimum is exchange_base.
  const std::uint32_t memory_base =
      std::min(options.data_arenas.front().base, options.exchange_base);
  std::uint32_t peak_bytes = 0;
  for (const Allocation& allocation : schedule.allocations) {
    // Every allocation lies inside an arena or the exchange window, so it ends above the base.
    const std::uint32_t used = allocation.address + allocation.size - memory_base;
    // A tile's peak is its highest allocation end measured from that base; peak_bytes is the
    // maximum over all tiles.
    std::uint32_t& peak = schedule.peak_sram[allocation.tile];
    peak = std::max(peak, used);
    peak_bytes = std::max(peak_bytes, used);
  }

  log::emit(log::Level::Debug, log::COMPILER_TARGET, "planned tile SRAM", [&] {
    return std::array{log::Field{"peak_bytes", std::uint64_t{peak_bytes}}};
  });
  log::emit(log::Level::Info, log::COMPILER_TARGET, "graph compilation completed", [&] {
    return std::array{log::Field{"phases", std::uint64_t{schedule.phases.size()}},
                      log::Field{"allocations", std::uint64_t{schedule.allocations.size()}},
                      log::Field{"peak_bytes", std::uint64_t{peak_bytes}}};
  });
  return schedule;
}

}  // namespace mirel
