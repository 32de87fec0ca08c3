/*
 * Plans every tile allocation for a schedule. tensor_lifetimes turns the phase list into a phase
 * range per tensor. plan_memory then gives each tensor a home on each tile of its layout inside
 * the data arenas, and afterwards one staging buffer per exchanged tensor and destination tile
 * inside the exchange window. Both passes share one allocations list and one by_tile index, so
 * each placement is checked against everything placed earlier on its tile. Homes come first, in
 * tensor order.
 */
#include <algorithm>
#include <set>

#include "mirel/checked.hpp"
#include "mirel/compile.hpp"
#include "mirel/text.hpp"
#include "tensor_sizes.hpp"

namespace mirel {

namespace {

// Phase of production and first phase after the last use, per tensor. A tensor written in phase p
// holds its bytes at least through p, read or not: [p, p + 1) at the least.
struct Lifetimes {
  // Index of the compute phase writing the tensor; 0 for a tensor no phase writes.
  std::vector<std::size_t> produced;
  // One past the last phase that reads the tensor; a tensor read nowhere keeps 0.
  std::vector<std::size_t> consumed;
};

Result<Lifetimes> tensor_lifetimes(const Graph& graph, std::span<const Phase> phases) {
  Lifetimes lifetimes{std::vector<std::size_t>(graph.tensors.size(), 0),
                      std::vector<std::size_t>(graph.tensors.size(), 0)};
  auto consume = [&](TensorId tensor, std::size_t phase) -> Result<void> {
    if (tensor.value >= graph.tensors.size()) {
      return graph_error(text::concat("phase ", phase, " names unknown tensor ", tensor.value));
    }
    std::size_t& consumed = lifetimes.consumed[tensor.value];
    // Only the latest reading phase counts, whatever order the reads arrive in.
    consumed = std::max(consumed, phase + 1);
    return {};
  };
  std::vector<bool> written(graph.tensors.size(), false);
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const auto* compute = phases[p].compute()) {
      if (compute->op.value >= graph.ops.size()) {
        return graph_error(
            text::concat("phase ", p, " names unknown operation ", compute->op.value));
      }
      const Op& op = graph.ops[compute->op.value];
      if (op.output.value >= graph.tensors.size())
        return graph_error(text::concat("invalid op ", op.name));
      lifetimes.produced[op.output.value] = p;
      written[op.output.value] = true;
      for (TensorId input : op.inputs) {
        if (auto ok = consume(input, p); !ok) return std::unexpected(ok.error());
      }
    } else {
      for (const Transfer& transfer : phases[p].exchange()->transfers) {
        if (auto ok = consume(transfer.tensor, p); !ok) return std::unexpected(ok.error());
      }
    }
  }
  // Graph outputs are held to the end of the schedule: phases.size() is at least any value consume
  // can set.
  for (TensorId output : graph.outputs) {
    if (output.value >= graph.tensors.size()) {
      return graph_error(text::concat("graph output ", output.value, " names no tensor"));
    }
    lifetimes.consumed[output.value] = phases.size();
  }
  // An unread result still occupies its home while the phase that writes it runs; an empty range
  // there would let other storage share the bytes it overwrites.
  for (std::size_t t = 0; t < written.size(); ++t) {
    if (written[t]) {
      // Example: produced in phase 5 and never read gives [5, 6); also read in phase 8 gives [5,
      // 9).
      lifetimes.consumed[t] = std::max(lifetimes.consumed[t], lifetimes.produced[t] + 1);
    }
  }
  return lifetimes;
}

CompileError unaligned_size(std::string_view name) {
  return overflow_error(text::concat("tensor ", name, " aligned tile share"));
}

}  // namespace

Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases,
                                            const CompilerOptions& options) {
  // Layouts and lifetimes are both indexed by tensor id value, so exactly one layout per tensor is
  // needed.
  if (layouts.size() != graph.tensors.size()) {
    return graph_error("memory planning needs one layout per tensor");
  }
  const auto lifetimes = tensor_lifetimes(graph, phases);
  if (!lifetimes) return std::unexpected(lifetimes.error());

  std::vector<Allocation> allocations;
  AllocationsByTile by_tile;

  for (const Tensor& tensor : graph.tensors) {
    const Layout& layout = layouts[tensor.id.value];
    const auto share = local_bytes(tensor, layout);
    if (!share) return std::unexpected(share.error());
    // The word-padded share is rounded again to the layout alignment: a 516-byte share at
    // alignment 16 reserves 528.
    const auto size = align_u32(*share, layout.alignment);
    if (!size) return std::unexpected(unaligned_size(tensor.name));
    // Each tile of the layout gets its own home of the same size and lifetime.
    for (std::uint16_t tile : layout.tiles) {
      auto placed = allocate_region(allocations, by_tile, tensor.id, tile, *size,
                                    lifetimes->produced[tensor.id.value],
                                    lifetimes->consumed[tensor.id.value], layout.alignment,
                                    AllocationKind::home(), options.data_arenas, tensor.name);
      if (!placed) return std::unexpected(placed.error());
    }
  }

  const MemoryArena window[] = {MemoryArena::low(options.exchange_base, options.exchange_limit)};
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const auto* exchange = phases[p].exchange();
    if (exchange == nullptr) continue;
    // One staging buffer per (tensor, destination tile) and phase.
    std::set<std::pair<std::size_t, std::uint16_t>> staged;
    for (const Transfer& transfer : exchange->transfers) {
      // A repeated tensor and destination pair in this phase gets no second buffer.
      if (!staged.emplace(transfer.tensor.value, transfer.destination_tile).second) continue;
      // Staging lives only for the exchange phase itself, [p, p + 1), so staging from other phases
      // may reuse the same window addresses.
      const auto size = align_u32(transfer.bytes, 16);
      if (!size) return std::unexpected(overflow_error("exchange staging size"));
      auto placed =
          allocate_region(allocations, by_tile, transfer.tensor, transfer.destination_tile, *size,
                          p, p + 1, 16, AllocationKind::exchange_staging(p), window,
                          text::concat("tensor ", transfer.tensor.value, " exchange staging"));
      if (!placed) return std::unexpected(placed.error());
    }
  }
  return allocations;
}

}  // namespace mirel
