// Per-block FP8 weight scales patched into the expansion commands of a planned schedule.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "mirel/gemm_f8_scales.hpp"

namespace mirel {
namespace {

// Only compute commands with exactly this operation name are patched.
constexpr std::string_view EXPANSION_OPERATION = "expand_f8_f143_to_f16";
constexpr std::string_view SCALE_KEY = "f143_scale";

std::string count_mismatch_message() { return "FP8 weight block and scale counts differ"; }
std::string duplicate_block_message() { return "FP8 weight block tensors are not unique"; }
std::string range_message() { return "FP8 scale patch phase range is outside the schedule"; }
std::string missing_argument_message() { return "FP8 expansion command has no scale argument"; }
std::string unapplied_message() { return "some FP8 weight blocks have no expansion command"; }

// The scale as the expansion kernel reads it: its 8-bit two's-complement pattern, zero-extended.
std::uint32_t scale_argument(std::int8_t scale) {
  // The value goes through uint8 first so that it is not sign-extended. A scale of -1 becomes 255,
  // not 0xFFFFFFFF.
  return std::uint32_t{static_cast<std::uint8_t>(scale)};
}

}  // namespace

// Patches every phase of the schedule.
Result<void> set_f8_weight_block_scales(Schedule& schedule, std::span<const BlockPlacement> blocks,
                                        std::span<const std::int8_t> scales) {
  return set_f8_weight_block_scales_in_phases(schedule, PhaseRange{0, schedule.phases.size()},
                                              blocks, scales);
}

// scales[i] belongs to blocks[i]. A compute command in the range is patched when its operation is
// the FP8 expansion and its first input is one of the block tensors. The block's scale goes into
// argument 1 and, when the command has metadata, into an entry stored under the scale key. A block
// may be patched by several commands, but every block must be patched at least once.
Result<void> set_f8_weight_block_scales_in_phases(Schedule& schedule, PhaseRange phases,
                                                  std::span<const BlockPlacement> blocks,
                                                  std::span<const std::int8_t> scales) {
  if (blocks.size() != scales.size()) return graph_error(count_mismatch_message());
  // Block position by tensor number; only looked up, never iterated.
  std::unordered_map<TensorId, std::size_t> position;
  position.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Two blocks that share a tensor would make the scale for that tensor ambiguous, so the call
    // fails instead.
    if (!position.try_emplace(blocks[i].tensor, i).second) {
      return graph_error(duplicate_block_message());
    }
  }
  // An empty range with begin == end is accepted. The call then fails at the final check unless
  // the block list is empty too.
  if (phases.begin > phases.end || phases.end > schedule.phases.size()) {
    return graph_error(range_message());
  }

  std::vector<bool> applied(blocks.size(), false);
  DerivedMetadata scaled;
  // One buffer is reused for every command: it holds the scale entry first, followed by the
  // command's own entries.
  std::vector<Metadata::Entry> entries;
  for (std::size_t p = phases.begin; p < phases.end; ++p) {
    Phase::Compute* compute = schedule.phases[p].compute();
    if (compute == nullptr) continue;
    for (KernelCommand& command : compute->commands) {
      if (command.specialization.operation.view() != EXPANSION_OPERATION ||
          command.inputs.size() == 0) {
        continue;
      }
      const auto found = position.find(command.inputs[0]);
      // Expansion commands whose input is not one of these blocks keep their arguments.
      if (found == position.end()) continue;
      if (command.arguments.size() < 2) return graph_error(missing_argument_message());
      const std::int8_t scale = scales[found->second];
      command.arguments[1] = scale_argument(scale);
      // A command without metadata gets no scale entry; only its argument is set.
      if (!command.metadata.empty()) {
        // Of equal keys the first is kept: the scale replaces an earlier one.
        const std::string text = std::to_string(int{scale});
        entries.assign(1, Metadata::Entry(SCALE_KEY, text));
        for (const auto& [key, value] : command.metadata) entries.emplace_back(key, value);
        command.metadata = scaled.make(command.metadata, entries);
      }
      applied[found->second] = true;
    }
  }
  // A block that no matching command reached fails the whole call.
  for (const bool done : applied) {
    if (!done) return graph_error(unapplied_message());
  }
  return {};
}

}  // namespace mirel
