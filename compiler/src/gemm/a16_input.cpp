// Blocked GEMMs whose left operand already lies over the tiles as A16 row shards or A16 blocks:
// the GEMM is planned as an appended child, its left blocks are filled by placement passes that
// copy, reblock or quantise the distributed pieces, and then the GEMM joins the parent.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "a16_input_words.hpp"
#include "appended.hpp"
#include "mirel/append/child_schedule.hpp"
#include "mirel/append/live.hpp"
#include "mirel/append/reblock.hpp"
#include "mirel/checked.hpp"
#include "mirel/compose.hpp"
#include "mirel/gemm_a16.hpp"
#include "mirel/gemm_indexed.hpp"
#include "mirel/placement/placement.hpp"
#include "mirel/rowwise/reblock.hpp"
#include "mirel/storage_checks.hpp"
#include "mirel/text.hpp"

namespace mirel {
namespace {

constexpr std::uint8_t WORKERS = 6;
constexpr std::string_view STAGING_OPERATION = "A16 GEMM input";
constexpr std::string_view GEMM_OPERATION = "A16 GEMM";
// The metadata keys of a staging command.
constexpr MetadataKeys<4> STAGING_KEYS{"label", "row_start", "column_start", "copy_rows"};

// What tells the two input families apart in their errors and commands.
struct Family {
  // Block inputs feed only left blocks of their own column range; row shards feed every one.
  bool blocks = false;
  const char* type_message = "";
  std::string_view label;
  SharedString fp16_role;
  SharedString fp8_role;
};

Family row_shard_family() {
  return Family{false, "A16 composition requires an FP16 GEMM", "place row-sharded GEMM input",
                "row-sharded A16 GEMM input placement",
                "row-sharded A16 to native FP8 GEMM input placement"};
}

Family block_family() {
  return Family{true, "A16 block composition requires an FP16 GEMM", "place distributed GEMM input",
                "distributed A16 GEMM input placement",
                "distributed A16 to native FP8 GEMM input placement"};
}

std::string columns_mismatch_message(std::uint16_t inner_dimension) {
  return text::concat("A16 input columns do not all match ", inner_dimension);
}
std::string row_coverage_message(const BlockPlacement& block, std::size_t covered) {
  return text::concat("GEMM row block ", block.row_start, "..", block.row_start + block.rows,
                      " has only ", covered, " A16 source rows");
}
std::string block_coverage_message(const BlockPlacement& block, std::size_t covered) {
  return text::concat("GEMM input block (", block.block_row, ", ", block.block_column,
                      ") has only ", covered, " source rows");
}
std::string input_tile_message(std::uint16_t tile, std::uint16_t tile_count) {
  return text::concat("A16 input tile ", tile, " is not below the tile count ", tile_count);
}
std::string input_rows_message(std::uint32_t start, std::uint32_t end, std::uint16_t rows) {
  return text::concat("A16 input rows ", start, "..", end, " lie outside the GEMM's ", rows,
                      " rows");
}
std::string input_columns_message(std::uint32_t start, std::uint32_t end,
                                  std::uint16_t inner_dimension) {
  return text::concat("A16 input columns ", start, "..", end, " lie outside the GEMM's ",
                      inner_dimension, " inner columns");
}
constexpr const char* INPUT_ADDRESS_OVERFLOW_MESSAGE = "A16 input address overflow";
constexpr const char* TENSOR_OVERFLOW_MESSAGE = "GEMM tensor ID overflow";

using append::PanelPiece;

// The pieces that can feed each left block: one list for row shards, one per column range for
// blocks.
std::vector<append::PiecesByRow> group_pieces(
    std::span<const PanelPiece> pieces, bool blocks,
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::size_t>& group_of_columns) {
  std::vector<std::vector<std::size_t>> members;
  if (!blocks) members.emplace_back();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const PanelPiece& piece = pieces[i];
    // A piece without rows feeds nothing.
    if (piece.rows == 0) continue;
    std::size_t group = 0;
    if (blocks) {
      const auto [entry, inserted] = group_of_columns.try_emplace(
          std::pair{piece.column_start, piece.columns}, members.size());
      if (inserted) members.emplace_back();
      group = entry->second;
    }
    members[group].push_back(i);
  }
  std::vector<append::PiecesByRow> groups;
  groups.reserve(members.size());
  for (std::vector<std::size_t>& group : members) groups.emplace_back(pieces, std::move(group));
  return groups;
}

// Renumbers the child's tensors to follow the parent's (whose largest is `parent_largest`) and
// returns the first number above them all.
Result<std::size_t> renumber_child(BlockedGemmPlan& plan, std::size_t parent_largest) {
  if (parent_largest == std::numeric_limits<std::size_t>::max()) {
    return graph_error(TENSOR_OVERFLOW_MESSAGE);
  }
  const std::size_t tensor_base = std::max<std::size_t>(1, parent_largest + 1);
  if (auto remapped = remap_gemm_tensors(plan, tensor_base); !remapped) {
    return std::unexpected(remapped.error());
  }
  std::size_t next_tensor = tensor_base + 1;
  for (const Allocation& allocation : plan.schedule.allocations) {
    if (allocation.tensor.value == std::numeric_limits<std::size_t>::max()) {
      return graph_error(TENSOR_OVERFLOW_MESSAGE);
    }
    next_tensor = std::max(next_tensor, allocation.tensor.value + 1);
  }
  return next_tensor;
}

// Every piece lies on the GEMM's tiles, inside the matrix and inside 32-bit SRAM; a row shard
// holds every inner column.
Result<void> check_pieces(std::span<const PanelPiece> pieces, const BlockedGemmConfig& config,
                          const Family& family) {
  if (!family.blocks) {
    for (const PanelPiece& piece : pieces) {
      if (piece.columns != config.inner_dimension) {
        return graph_error(columns_mismatch_message(config.inner_dimension));
      }
    }
  }
  for (const PanelPiece& piece : pieces) {
    if (piece.tile >= config.tile_count) {
      return graph_error(input_tile_message(piece.tile, config.tile_count));
    }
    if (piece.row_end() > config.rows) {
      return graph_error(input_rows_message(piece.row_start, piece.row_end(), config.rows));
    }
    const std::uint32_t column_end = std::uint32_t{piece.column_start} + piece.columns;
    if (column_end > config.inner_dimension) {
      return graph_error(
          input_columns_message(piece.column_start, column_end, config.inner_dimension));
    }
    const std::uint64_t end =
        std::uint64_t{piece.address} + std::uint64_t{piece.rows} * piece.columns * 2;
    if (end > std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1) {
      return memory_error(INPUT_ADDRESS_OVERFLOW_MESSAGE);
    }
  }
  return {};
}

// The left blocks as reblocking targets, the fragments of each (those of block b from
// first_fragment[b] on), and whether the block is one exact piece.
struct LeftFragments {
  std::vector<append::ReblockTarget> targets;
  std::vector<append::ReblockFragment> fragments;
  std::vector<std::size_t> first_fragment;
  std::vector<bool> exact;
};

// The rows of a block its fragments (in ascending first row) cover at least once.
std::size_t covered_rows(std::span<const append::ReblockFragment> fragments) {
  std::size_t covered = 0;
  std::uint32_t reached = 0;
  for (const append::ReblockFragment& fragment : fragments) {
    const std::uint32_t start = fragment.destination_row_start;
    const std::uint32_t end = start + fragment.copy_rows;
    if (end > reached) {
      covered += end - std::max(start, reached);
      reached = end;
    }
  }
  return covered;
}

Result<LeftFragments> plan_fragments(std::span<const BlockPlacement> left,
                                     std::span<const PanelPiece> pieces, const Family& family) {
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::size_t> group_of_columns;
  const std::vector<append::PiecesByRow> groups =
      group_pieces(pieces, family.blocks, group_of_columns);
  LeftFragments result;
  std::vector<append::ReblockFragment>& fragments = result.fragments;
  result.targets.reserve(left.size());
  result.first_fragment.reserve(left.size() + 1);
  result.exact.reserve(left.size());
  fragments.reserve(left.size());
  for (const BlockPlacement& block : left) {
    const std::size_t begin = fragments.size();
    result.first_fragment.push_back(begin);
    const append::ReblockTarget& target = result.targets.emplace_back(append::ReblockTarget{
        block.tile, block.row_start, block.rows, block.column_start, block.columns});
    const append::PiecesByRow* group = nullptr;
    if (!family.blocks) {
      group = &groups.front();
    } else if (const auto found = group_of_columns.find({block.column_start, block.columns});
               found != group_of_columns.end()) {
      group = &groups[found->second];
    }
    if (group != nullptr) {
      group->overlapping(pieces, target.row_start, target.row_start + target.rows, fragments);
    }
    const auto own = std::span(fragments).subspan(begin);
    if (!append::covers_exactly(pieces, target, own)) {
      const std::size_t covered = covered_rows(own);
      return graph_error(family.blocks ? block_coverage_message(block, covered)
                                       : row_coverage_message(block, covered));
    }
    // Row shards feed a block in input order, blocks in order of their destination rows (the
    // order found above).
    if (!family.blocks) std::ranges::sort(own, {}, &append::ReblockFragment::piece);
    for (const append::ReblockFragment& fragment : own) {
      const PanelPiece& piece = pieces[fragment.piece];
      const std::uint64_t bytes = append::fragment_view(piece, target, fragment).bytes;
      if (auto fits = append::check_fragment_transfer(bytes, piece.tile != block.tile); !fits) {
        return std::unexpected(fits.error());
      }
    }
    result.exact.push_back(own.size() == 1 && own[0].source_row_start == 0 &&
                           own[0].destination_row_start == 0 && own[0].copy_rows == block.rows &&
                           pieces[own[0].piece].rows == block.rows);
  }
  result.first_fragment.push_back(fragments.size());
  return result;
}

// The command that copies each fragment into its left block. Neighbouring fragments of a block
// mostly copy as many rows: their commands share one metadata map, the one last made.
class BlockCommands final : public append::ReblockCommands {
 public:
  BlockCommands(const Family& family, std::optional<std::int8_t> input_scale,
                std::span<const BlockPlacement> left, std::span<const PanelPiece> pieces,
                const LeftFragments& planned)
      : family_(family),
        input_scale_(input_scale),
        role_(input_scale ? family.fp8_role : family.fp16_role),
        left_(left),
        pieces_(pieces),
        planned_(planned) {}

  Result<void> check(const append::FragmentCopy&) override { return {}; }

  Result<void> emit(const append::FragmentCopy& copy, const Allocation& view, append::FreshTensors&,
                    append::ReblockPass& pass) override {
    auto command = make(copy, view);
    if (!command) return std::unexpected(command.error());
    pass.commands.push_back(std::move(*command));
    return {};
  }

 private:
  Result<KernelCommand> make(const append::FragmentCopy& copy, const Allocation& view) {
    const BlockPlacement& block = left_[copy.target];
    const append::ReblockFragment& fragment = planned_.fragments[copy.fragment];
    const PanelPiece& piece = pieces_[fragment.piece];
    const bool fp8 = input_scale_.has_value();
    KernelCommand command;
    command.tile = block.tile;
    command.output = block.tensor;
    // Appended one by one: GCC sees the moved-from temporary of a braced list as maybe
    // uninitialised.
    command.inputs.push_back(view.tensor);
    command.inputs.push_back(view.tensor);
    if (planned_.exact[copy.target]) {
      command.specialization.shape = {block.rows, block.columns};
      if (fp8) {
        command.specialization.operation = "quantize_a16_to_a32_f143";
        command.arguments = {block.rows, block.columns,
                             std::uint32_t{static_cast<std::uint8_t>(*input_scale_)}};
      } else {
        command.specialization.operation = "copy_u64";
        const std::uint32_t units = view.size / 8;
        command.arguments = {units, units / WORKERS, units % WORKERS};
      }
    } else {
      command.specialization.shape = {piece.rows, block.rows, fragment.copy_rows};
      command.specialization.operation = fp8 ? SharedString("quantize_reblock_a16_to_a32_f143")
                                             : SharedString("reblock_f16_a16_to_a16");
      auto heights = rowwise::pack_reblock_row_pair(piece.rows, block.rows);
      if (!heights) return std::unexpected(heights.error());
      auto offsets = rowwise::pack_reblock_row_pair(0, fragment.destination_row_start);
      if (!offsets) return std::unexpected(offsets.error());
      auto count = pack_a16_reblock_count(fragment.copy_rows, block.columns, input_scale_);
      if (!count) return std::unexpected(count.error());
      command.arguments = {*heights, *offsets, *count};
    }
    command.specialization.worker_count = WORKERS;
    command.specialization.role = role_;
    command.specialization.alignment = fp8 ? 16 : 8;
    const std::tuple key{block.row_start, block.column_start, fragment.copy_rows};
    if (metadata_.empty() || key != metadata_key_) {
      metadata_key_ = key;
      metadata_ = Metadata(
          STAGING_KEYS, {family_.label, block.row_start, block.column_start, fragment.copy_rows});
    }
    command.metadata = metadata_;
    return command;
  }

  const Family& family_;
  std::optional<std::int8_t> input_scale_;
  SharedString role_;
  std::span<const BlockPlacement> left_;
  std::span<const PanelPiece> pieces_;
  const LeftFragments& planned_;
  std::tuple<std::uint16_t, std::uint16_t, std::uint32_t> metadata_key_{};
  Metadata metadata_;
};

Result<AppendedBlockedGemm> append_with_pieces(Schedule& parent, std::span<const PanelPiece> pieces,
                                               const BlockedGemmConfig& config,
                                               const MemoryPolicy& memory, const Family& family,
                                               const append::LiveIndex* live_index) {
  const GemmDataType& type = config.data_type;
  if (std::holds_alternative<GemmDataType::F32>(type.value)) {
    return graph_error(family.type_message);
  }
  if (auto valid = MemoryPolicy::validate(memory); !valid) return std::unexpected(valid.error());
  // Staged pieces land in the exchange window during the placement passes; GEMM blocks placed
  // there would be overwritten.
  if (auto clear = require_storage_policy("A16 GEMM", memory); !clear) {
    return std::unexpected(clear.error());
  }

  // The parent stays as it is until every pass is planned: one pass over its allocations gives
  // the largest tensor number and the storage that the GEMM's placements and the staged pieces
  // can meet.
  const append::LiveAllocations live =
      append::allocations_live_after(parent.allocations, parent.phases.size(), live_index);
  auto planned = gemm_detail::plan_appended_blocked_gemm(parent, live.allocations, config, memory);
  if (!planned) return std::unexpected(planned.error());
  BlockedGemmPlan plan = std::move(*planned);

  auto next_tensor = renumber_child(plan, live.largest_tensor);
  if (!next_tensor) return std::unexpected(next_tensor.error());
  if (auto checked = check_pieces(pieces, config, family); !checked) {
    return std::unexpected(checked.error());
  }
  const InputKind input_kind = family.blocks ? A16_BLOCK : A16_ROW_SHARD;
  if (auto held = require_input_storage(input_kind, live.allocations, input_storage(pieces, 2),
                                        parent.phases.size(), parent.phases.size() + 1);
      !held) {
    return std::unexpected(std::move(held.error()));
  }
  const std::optional<std::int8_t> input_scale = type.input_scale();
  if (input_scale && !a16_input_scale_encodable(*input_scale)) {
    return graph_error(a16_input_scale_message(*input_scale));
  }

  auto fragments = plan_fragments(plan.left, pieces, family);
  if (!fragments) return std::unexpected(fragments.error());
  const append::ReblockWork work{pieces, fragments->targets, fragments->fragments,
                                 fragments->first_fragment};
  auto passes = append::whole_target_passes(work, config.tile_count);
  if (!passes) return std::unexpected(passes.error());
  // Each placement pass reads the pieces through views live in its exchange phase and the compute
  // phase after it: the pieces' storage must stay live through the last pass.
  if (auto held =
          require_input_storage(input_kind, live.allocations, input_storage(pieces, 2),
                                parent.phases.size(), parent.phases.size() + 2 * passes->size());
      !held) {
    return std::unexpected(std::move(held.error()));
  }

  // Every pass is planned before the parent changes, so that no error leaves part of it behind.
  const std::size_t first_compute_phase = parent.phases.size() + 1;
  const append::ReblockPassOptions options{parent.phases.size(), config.tile_count,
                                           live.allocations,     {},
                                           STAGING_OPERATION,    TENSOR_OVERFLOW_MESSAGE};
  append::FreshTensors fresh{*next_tensor};
  BlockCommands commands(family, input_scale, plan.left, pieces, *fragments);
  auto planned_passes = append::plan_reblock_passes(
      work, std::span<const placement::WindowPass>(*passes), options, fresh, commands);
  if (!planned_passes) return std::unexpected(planned_passes.error());

  const std::size_t views_start = parent.allocations.size();
  append::append_reblock_passes(parent, *planned_passes);

  prepare_appended_gemm_lifetimes(plan);
  std::unordered_set<TensorId> left_tensors;
  left_tensors.reserve(plan.left.size());
  for (const BlockPlacement& block : plan.left) left_tensors.insert(block.tensor);
  const std::size_t allocation_start = parent.allocations.size();
  // The GEMM's accumulators, expanded weights and staging lie at fixed addresses; its resident
  // weights were placed clear of everything the parent ever held, so the storage live from the
  // first pass on (and the passes' views) is all they can meet.
  const append::ParentStorage storage{
      live.allocations, std::span(parent.allocations).subspan(views_start), {}, GEMM_OPERATION};
  if (auto appended = append::append_child_schedule(parent, plan.schedule, storage); !appended) {
    // The passes go too: a failed call leaves the parent as it was.
    parent.allocations.erase(parent.allocations.begin() + static_cast<std::ptrdiff_t>(views_start),
                             parent.allocations.end());
    parent.phases.erase(
        parent.phases.begin() + static_cast<std::ptrdiff_t>(first_compute_phase - 1),
        parent.phases.end());
    return std::unexpected(appended.error());
  }
  set_appended_gemm_left_start(std::span(parent.allocations).subspan(allocation_start),
                               left_tensors, first_compute_phase);
  return AppendedBlockedGemm{std::move(plan.right), std::move(plan.output)};
}

std::vector<PanelPiece> shard_pieces(std::span<const rowwise::RowShardPlacement> input) {
  std::vector<PanelPiece> pieces;
  pieces.reserve(input.size());
  for (const rowwise::RowShardPlacement& shard : input) {
    pieces.push_back(PanelPiece{shard.tensor, shard.tile, shard.address, shard.row_start,
                                shard.rows, 0, shard.columns});
  }
  return pieces;
}

std::vector<PanelPiece> block_pieces(std::span<const BlockPlacement> input) {
  std::vector<PanelPiece> pieces;
  pieces.reserve(input.size());
  for (const BlockPlacement& block : input) {
    pieces.push_back(PanelPiece{block.tensor, block.tile, block.address, block.row_start,
                                block.rows, block.column_start, block.columns});
  }
  return pieces;
}

// Resident storage from the top of the arenas, transient storage as the arenas say.
MemoryPolicy arena_policy(std::span<const MemoryArena> arenas) {
  MemoryPolicy policy;
  for (const MemoryArena& arena : arenas) {
    policy.resident.push_back(MemoryArena::with_placement(arena, MemoryPlacement::High));
    policy.transient.push_back(arena);
  }
  policy.resident_tile_assignment = ResidentTileAssignment::Balanced;
  return policy;
}

}  // namespace

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input(
    Schedule& parent, std::span<const rowwise::RowShardPlacement> input,
    const BlockedGemmConfig& config) {
  const MemoryArena arena = MemoryArena::low(config.data_base, config.data_limit);
  return append_blocked_gemm_f16_with_a16_input_in_arenas(parent, input, config,
                                                          std::span(&arena, 1));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_in_arenas(
    Schedule& parent, std::span<const rowwise::RowShardPlacement> input,
    const BlockedGemmConfig& config, std::span<const MemoryArena> arenas) {
  return append_blocked_gemm_f16_with_a16_input_with_memory_policy(parent, input, config,
                                                                   arena_policy(arenas));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& parent, std::span<const rowwise::RowShardPlacement> input,
    const BlockedGemmConfig& config, const MemoryPolicy& memory) {
  return gemm_detail::append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      parent, input, config, memory, nullptr);
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(
    Schedule& parent, std::span<const BlockPlacement> input, const BlockedGemmConfig& config) {
  const MemoryArena arena = MemoryArena::low(config.data_base, config.data_limit);
  return append_blocked_gemm_f16_with_a16_blocks_in_arenas(parent, input, config,
                                                           std::span(&arena, 1));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(
    Schedule& parent, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas) {
  return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(parent, input, config,
                                                                    arena_policy(arenas));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& parent, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory) {
  return gemm_detail::append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
      parent, input, config, memory, nullptr);
}

Result<AppendedBlockedGemm> gemm_detail::append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& parent, std::span<const rowwise::RowShardPlacement> input,
    const BlockedGemmConfig& config, const MemoryPolicy& memory,
    const append::LiveIndex* live_index) {
  const std::vector<PanelPiece> pieces = shard_pieces(input);
  return append_with_pieces(parent, pieces, config, memory, row_shard_family(), live_index);
}

Result<AppendedBlockedGemm> gemm_detail::append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& parent, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory, const append::LiveIndex* live_index) {
  const std::vector<PanelPiece> pieces = block_pieces(input);
  return append_with_pieces(parent, pieces, config, memory, block_family(), live_index);
}

}  // namespace mirel
