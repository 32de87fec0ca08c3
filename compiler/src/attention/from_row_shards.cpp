// Attention fed from row-sharded Q/K/V: relocation of the child plan into the parent's free SRAM,
// tensor renumbering, the pack phases and the composition itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "composed_support.hpp"
#include "mirel/append/child_schedule.hpp"
#include "mirel/append/live.hpp"
#include "mirel/append/staging.hpp"
#include "mirel/append/storage_conflicts.hpp"
#include "mirel/attention/composed.hpp"
#include "mirel/attention/indexed.hpp"
#include "mirel/checked.hpp"
#include "mirel/compose.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/memory.hpp"
#include "mirel/storage_checks.hpp"
#include "mirel/text.hpp"

namespace mirel::attention {
namespace {

using rowwise::RowShardPlacement;

// Byte limit for one exchange transfer, at 4 bytes per word. A source shard's panel bytes are
// compared against it before it is staged.
constexpr std::uint32_t TRANSFER_LIMIT = exchange::MAX_TRANSFER_WORDS * 4;
// Alignment of every address the relocation hands out.
constexpr std::uint32_t PLACEMENT_ALIGNMENT = 8;
// Packed row offsets travel in 10-bit fields.
constexpr std::uint32_t MAXIMUM_BLOCK_ROW_OFFSET = 1023;
// Pack commands use the same worker count and alignment as the attention kernels in commands.cpp.
constexpr std::uint8_t WORKERS = 6;
constexpr std::uint32_t KERNEL_ALIGNMENT = 8;
// The metadata keys of a pack command.
constexpr MetadataKeys<4> PACK_KEYS{"destination_row_start", "head", "row_start", "rows"};
// The pack phases of Q, K and V: three (exchange, compute) pairs.
constexpr std::size_t PACK_PHASES = 6;
// Names the quantity in the overflow errors of relocation sizes.
constexpr std::string_view ALLOCATION = "attention allocation";
// Names the operation in staging-conflict messages.
constexpr std::string_view STAGING_OPERATION = "attention input";

std::string mismatched_shards_message() {
  return "row-sharded FlashAttention composition requires matching non-empty Q/K/V shards";
}
std::string query_layout_message() {
  return "row-sharded query layout does not match the attention configuration";
}
std::string key_value_layout_message() {
  return "row-sharded K/V layouts do not match the attention configuration";
}
std::string tensor_overflow_message() { return "attention tensor ID overflow"; }
std::string no_arena_message() { return "attention relocation requires an SRAM arena"; }
std::string query_row_overflow_message() { return "attention query row index overflow"; }
std::string key_row_overflow_message() { return "attention key row index overflow"; }
std::string coverage_overflow_message() { return "attention packed row coverage overflow"; }
// Reports the target's global row range and the number of distinct rows the source shards
// supplied.
std::string coverage_message(std::uint32_t start, std::uint32_t end, std::uint32_t covered) {
  return text::concat("attention rows ", start, "..", end, " have only ", covered, " source rows");
}
std::string row_offset_message() {
  return "attention pack block-local row offset exceeds 10-bit ABI";
}
std::string source_too_large_message(std::uint64_t bytes) {
  return text::concat("attention source shard is ", bytes,
                      " bytes, larger than one exchange transfer");
}
std::string source_address_overflow_message() { return "attention source address overflow"; }
std::string staging_address_overflow_message() { return "attention staging address overflow"; }
std::string packing_exhausts_window_message(std::uint16_t tile) {
  return text::concat("attention packing exhausts tile ", tile, " exchange window");
}

// Drops the allocations and phases appended from the given counts on: a failed call leaves the
// schedule as it was.
void rewind(Schedule& schedule, std::size_t allocations, std::size_t phases) {
  // The counts must not exceed the current sizes. Each erase removes the tail from that count to
  // the end.
  schedule.allocations.erase(
      schedule.allocations.begin() + static_cast<std::ptrdiff_t>(allocations),
      schedule.allocations.end());
  schedule.phases.erase(schedule.phases.begin() + static_cast<std::ptrdiff_t>(phases),
                        schedule.phases.end());
}

// The layout message of the operand a shard list feeds.
std::string layout_message(AttentionPackKind kind) {
  // Key and Value share one message.
  return kind == AttentionPackKind::Query ? query_layout_message() : key_value_layout_message();
}

// Largest tensor number of the allocations, or 0.
std::size_t largest_tensor(std::span<const Allocation> allocations) {
  // Returns 0 for an empty list. The caller adds 1 to get the next free tensor number.
  std::size_t largest = 0;
  for (const Allocation& allocation : allocations) {
    largest = std::max(largest, allocation.tensor.value);
  }
  return largest;
}

// Every tile the plan names lies below `tile_count`, and the plan was made for that many tiles.
bool plan_fits_tiles(const FlashAttentionPlan& plan, std::uint16_t tile_count) {
  // Checked first, because the per-tile vectors built later are indexed by task and block tiles.
  if (plan.schedule.tile_count != tile_count) return false;
  for (const auto& task : plan.tasks) {
    if (task.tile >= tile_count) return false;
  }
  for (const auto& block : plan.key_values) {
    if (block.tile >= tile_count) return false;
  }
  return true;
}

// One relocated piece of home storage.
struct Region {
  // A tensor to place, the tile whose occupancy it goes into, and its byte size, by which regions
  // are sorted.
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t size = 0;
};

// Fails when the 64-bit size does not fit in 32 bits, with an error naming ALLOCATION.
Result<std::uint32_t> region_bytes(std::uint64_t bytes) {
  return narrow<std::uint32_t>(bytes, ALLOCATION);
}

// The source shards as an interval index: shards sorted by first row, with the running largest
// end row, so the shards meeting a row range are found without walking the whole list.
class ShardRows {
 public:
  // order_ holds shard indices sorted by row_start; the stable sort keeps list order among equal
  // starts. running_end_[i] is the largest end among the first i+1 sorted shards, so it never
  // decreases. For shards [0,10), [5,8) and [20,30), the running ends are 10, 10, 30.
  explicit ShardRows(std::span<const RowShardPlacement> shards) : shards_(shards) {
    order_.resize(shards.size());
    for (std::size_t index = 0; index < shards.size(); ++index) order_[index] = index;
    std::ranges::stable_sort(order_, {},
                             [&](std::size_t index) { return shards[index].row_start; });
    running_end_.reserve(shards.size());
    std::uint32_t end = 0;
    for (const std::size_t index : order_) {
      end = std::max(end, std::uint32_t{shards[index].row_start} + shards[index].rows);
      running_end_.push_back(end);
    }
  }

  // The positions in the shard list of the shards that share a row with [start, end), in list
  // order.
  void overlapping(std::uint32_t start, std::uint32_t end, std::vector<std::size_t>& out) const {
    out.clear();
    // Every position before the first running end greater than start ends at or before start, so
    // none of those shards can overlap. The scan stops at the first shard starting at or after
    // end, because later shards start later still. For example, with the ends above and the query
    // [9,21): lo is 0, [0,10) is kept, [5,8) is skipped, and [20,30) is kept.
    const auto first =
        std::ranges::partition_point(running_end_, [&](std::uint32_t e) { return e <= start; });
    const std::size_t lo = static_cast<std::size_t>(first - running_end_.begin());
    for (std::size_t position = lo; position < order_.size(); ++position) {
      const RowShardPlacement& shard = shards_[order_[position]];
      if (shard.row_start >= end) break;
      if (std::uint32_t{shard.row_start} + shard.rows > start) out.push_back(order_[position]);
    }
    // Restores list order, so pack commands follow the order of the caller's shards.
    std::ranges::sort(out);
  }

 private:
  std::span<const RowShardPlacement> shards_;
  std::vector<std::size_t> order_;
  std::vector<std::uint32_t> running_end_;
};

// One block the pack phase writes: a row range of one head on one tile.
struct PackTarget {
  // A global row in the shards' flattened row space, where batch b starts at b × sequence.
  std::uint32_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t head = 0;
  std::uint16_t tile = 0;
  TensorId output;
};

SharedString pack_operation(AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query:
      // Each kind has its own kernel operation.
      return "attention_pack_query_f16";
    case AttentionPackKind::Key:
      return "attention_pack_key_f16";
    case AttentionPackKind::Value:
      return "attention_pack_value_f16";
  }
  // Reached only for a value outside the enumerators.
  return "attention_pack_value_f16";
}

Result<std::vector<PackTarget>> pack_targets(const FlashAttentionPlan& plan,
                                             AttentionPackKind kind) {
  std::vector<PackTarget> out;
  if (kind == AttentionPackKind::Query) {
    // sequence is the largest query end over all tasks. Each task's row is batch × sequence +
    // query_row_start, so with sequence 128, batch 1 and start 32 the target starts at row 160.
    // Rows above 65535 fail.
    std::uint32_t sequence = 0;
    for (const auto& task : plan.tasks) {
      sequence = std::max(sequence, std::uint32_t{task.query_row_start} + task.query_rows);
    }
    out.reserve(plan.tasks.size());
    for (const auto& task : plan.tasks) {
      const std::uint64_t row_start = std::uint64_t{task.batch} * sequence + task.query_row_start;
      if (row_start > std::numeric_limits<std::uint16_t>::max()) {
        return graph_error(query_row_overflow_message());
      }
      out.push_back(PackTarget{static_cast<std::uint32_t>(row_start), task.query_rows, task.head,
                               task.tile, task.query});
    }
    return out;
  }
  // The same flattening for K/V blocks, with sequence taken from the blocks' key rows.
  std::uint32_t sequence = 0;
  for (const auto& block : plan.key_values) {
    sequence = std::max(sequence, std::uint32_t{block.key_row_start} + block.key_rows);
  }
  out.reserve(plan.key_values.size());
  for (const auto& block : plan.key_values) {
    const std::uint64_t row_start = std::uint64_t{block.batch} * sequence + block.key_row_start;
    if (row_start > std::numeric_limits<std::uint16_t>::max()) {
      return graph_error(key_row_overflow_message());
    }
    // K and V targets share a block's rows, head and tile and differ only in the output tensor.
    out.push_back(
        PackTarget{static_cast<std::uint32_t>(row_start), block.key_rows, block.head, block.tile,
                   kind == AttentionPackKind::Key ? block.key_tensor : block.value_tensor});
  }
  return out;
}

// The 16-column panels covering one head: the first, the head's offset into it, and the columns
// of the panels it spans.
struct HeadPanels {
  std::uint32_t panel = 0;
  std::uint32_t offset = 0;
  std::uint32_t columns = 0;
};

HeadPanels head_panels(std::uint16_t head, std::uint32_t head_dimension) {
  // For head 3 with head dimension 24: first column 72, panel 4, offset 8, and (8 + 24 + 15) / 16
  // × 16 = 32 columns. The head straddles two panels.
  const std::uint32_t first_column = std::uint32_t{head} * head_dimension;
  const std::uint32_t offset = first_column % 16;
  return HeadPanels{first_column / 16, offset, (offset + head_dimension + 15) / 16 * 16};
}

// What one pack command copies: the head's offset into its first panel, the head's width, and
// rows of the shard into rows of the target.
struct PackCopy {
  std::uint32_t panel_offset = 0;
  std::uint32_t head_dimension = 0;
  std::uint32_t source_row_start = 0;
  std::uint32_t destination_row_start = 0;
  std::uint32_t copy_rows = 0;
};

// The command that packs rows of `shard`, read through `alias`, into the target.
KernelCommand pack_command(const PackTarget& target, const RowShardPlacement& shard, TensorId alias,
                           const SharedString& operation, const PackCopy& copy) {
  // The global row of the first copied row, used in the role and the metadata.
  const std::uint32_t first_row = shard.row_start + copy.source_row_start;
  return KernelCommand{
      target.tile,
      target.output,
      {alias, alias},
      {shard.rows, copy.panel_offset, copy.source_row_start | copy.destination_row_start << 10,
       copy.copy_rows, target.rows},
      SpecializationKey{
          operation,
          {shard.rows, copy.source_row_start, copy.copy_rows, target.rows, copy.head_dimension},
          WORKERS,
          SharedString::concat("head-", target.head, "-rows-", first_row, "..",
                               first_row + copy.copy_rows),
          KERNEL_ALIGNMENT},
      Metadata(PACK_KEYS, {copy.destination_row_start, target.head, first_row, copy.copy_rows})};
}

// Overlapping pieces would hide rows no shard supplies: counts each row of the target's pieces
// once and requires the pieces to be disjoint and to cover all of its rows.
Result<void> require_exact_cover(std::vector<std::pair<std::uint32_t, std::uint32_t>>& pieces,
                                 const PackTarget& target) {
  // Pieces are sorted by start. reached is the furthest end seen so far; a piece starting before
  // it overlaps an earlier one, and distinct counts only rows past reached. For a 10-row target,
  // [0,6) and [4,10) count 10 but fail as overlapping, while [0,4) and [6,10) count 8 and fail
  // with "have only 8 source rows". Since pieces are clipped to the target, 10 disjoint rows means
  // full cover.
  std::ranges::sort(pieces);
  std::uint32_t distinct = 0;
  std::uint32_t reached = 0;
  bool disjoint = true;
  for (const auto& [start, end] : pieces) {
    if (start < reached) disjoint = false;
    const std::uint32_t from = std::max(start, reached);
    if (end > from) distinct += end - from;
    reached = std::max(reached, end);
  }
  if (!disjoint || distinct != target.rows) {
    return graph_error(coverage_message(target.row_start,
                                        std::uint32_t{target.row_start} + target.rows, distinct));
  }
  return {};
}

}  // namespace

// Lower-case name; debug_string below gives the capitalised one.
std::string to_string(AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query:
      return "query";
    case AttentionPackKind::Key:
      return "key";
    case AttentionPackKind::Value:
      return "value";
  }
  // Reached only for a value outside the enumerators.
  return "value";
}

std::string debug_string(AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query:
      return "Query";
    case AttentionPackKind::Key:
      return "Key";
    case AttentionPackKind::Value:
      return "Value";
  }
  return "Value";
}

Result<void> remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base) {
  // Visits every tensor id the plan holds: the five tensors of each task, the two of each block,
  // and those of the plan's schedule. Everything is handed to append::renumber_tensors with the
  // new base.
  const auto for_each_tensor = [&plan](auto&& visit) {
    for (AttentionTaskPlacement& task : plan.tasks) {
      visit(task.query);
      visit(task.accumulator);
      visit(task.scores);
      visit(task.weights);
      visit(task.output);
    }
    for (AttentionKeyValuePlacement& block : plan.key_values) {
      visit(block.key_tensor);
      visit(block.value_tensor);
    }
    append::for_each_tensor(plan.schedule, visit);
  };
  return append::renumber_tensors(for_each_tensor, base, tensor_overflow_message());
}

Result<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                         std::span<const MemoryArena> arenas) {
  // Treats every parent allocation as live and places outputs with the scratch by default.
  return detail::relocate_appended_attention(parent, parent.allocations, plan, arenas);
}

Result<void> detail::relocate_appended_attention(const Schedule& parent,
                                                 std::span<const Allocation> live_parent,
                                                 FlashAttentionPlan& plan,
                                                 std::span<const MemoryArena> arenas,
                                                 OutputPlacement outputs) {
  if (arenas.empty()) return memory_error(no_arena_message());
  if (auto clear = require_storage_arenas("attention", arenas); !clear) return clear;
  // Per-tile state below is sized by the parent; the plan must not name other tiles.
  if (!plan_fits_tiles(plan, parent.tile_count)) {
    return graph_error(detail::tile_count_mismatch_message());
  }

  // Score blocks get the interleaved arena listed first, followed by the caller's arenas with any
  // identical arena skipped.
  const MemoryArena interleaved =
      MemoryArena::low(MIREL21_INTERLEAVED_MEMORY_BASE, MIREL21_INTERLEAVED_MEMORY_LIMIT);
  std::vector<MemoryArena> score_arenas{interleaved};
  for (const MemoryArena& arena : arenas) {
    if (arena != interleaved) score_arenas.push_back(arena);
  }
  // One occupancy over every arena either kind of storage may use, so score blocks and the rest
  // see each other and every parent allocation still live at the append point.
  const MemoryArena window = bounding_window(score_arenas);
  // One occupancy list per parent tile, seeded from the live parent allocations inside the window.
  // Placements below are made against these lists, task by task.
  std::vector<OccupancyList> occupied =
      occupied_intervals_by_tile(live_parent, parent.tile_count, parent.phases.size(), LIVE_FOREVER,
                                 window.base, window.limit);

  std::unordered_map<TensorId, std::uint32_t> placed;
  // At most five addresses per task and two per key/value block are recorded.
  placed.reserve(plan.tasks.size() * 5 + plan.key_values.size() * 2);

  // Each task's scores are placed before any other storage, from score_arenas.
  for (const auto& task : plan.tasks) {
    const auto bytes = attention_scratch_bytes(task.query_rows, plan.key_block_columns,
                                               plan.padded_head_dimension);
    // An empty size result means the scratch size overflowed.
    if (!bytes) return std::unexpected(overflow_error(ALLOCATION));
    const auto address = allocate_from_occupied_arenas(occupied[task.tile], *bytes, score_arenas,
                                                       PLACEMENT_ALIGNMENT);
    if (!address) return std::unexpected(address.error());
    placed.insert_or_assign(task.scores, *address);
  }

  // Query, accumulator, weights and possibly the output per task, and two matrices per block.
  std::vector<Region> regions;
  regions.reserve(plan.tasks.size() * 4 + plan.key_values.size() * 2);
  // The same arenas filled from the top, for outputs placed apart from the rest.
  std::vector<MemoryArena> top_arenas;
  for (const MemoryArena& arena : arenas) {
    top_arenas.push_back(MemoryArena::with_placement(arena, MemoryPlacement::High));
  }
  const std::uint64_t head_dimension = plan.head_dimension;
  for (const auto& task : plan.tasks) {
    const std::uint64_t rows = task.query_rows;
    // Sizes per row: query uses padded head dimension × 2 bytes; accumulator uses head dimension ×
    // 4 + 8; weights use key columns × 2 + 8; output uses head dimension × 2. With 32 rows and
    // head dimension 64, the accumulator is (256 + 8) × 32 = 8448 bytes and the output 4096.
    const auto query = region_bytes(std::uint64_t{plan.padded_head_dimension} * rows * 2);
    const auto accumulator = region_bytes((head_dimension * 4 + 8) * rows);
    const auto weights = region_bytes((std::uint64_t{plan.key_block_columns} * 2 + 8) * rows);
    const auto output = region_bytes(head_dimension * rows * 2);
    if (!query) return std::unexpected(query.error());
    if (!accumulator) return std::unexpected(accumulator.error());
    if (!weights) return std::unexpected(weights.error());
    if (!output) return std::unexpected(output.error());
    regions.push_back(Region{task.query, task.tile, *query});
    regions.push_back(Region{task.accumulator, task.tile, *accumulator});
    regions.push_back(Region{task.weights, task.tile, *weights});
    // WithScratch sends the output into the sorted regions. Otherwise it is placed right away from
    // top_arenas, before any region.
    if (outputs == OutputPlacement::WithScratch) {
      regions.push_back(Region{task.output, task.tile, *output});
      continue;
    }
    const auto address = allocate_from_occupied_arenas(occupied[task.tile], *output, top_arenas,
                                                       PLACEMENT_ALIGNMENT);
    if (!address) return std::unexpected(address.error());
    placed.insert_or_assign(task.output, *address);
  }
  for (const auto& block : plan.key_values) {
    regions.push_back(Region{block.key_tensor, block.tile, block.matrix_size});
    regions.push_back(Region{block.value_tensor, block.tile, block.matrix_size});
  }
  // Regions are placed largest first. The stable sort keeps task-then-block order among equal
  // sizes, so placement is repeatable.
  std::ranges::stable_sort(regions, std::ranges::greater{}, &Region::size);
  for (const Region& region : regions) {
    const auto address = allocate_from_occupied_arenas(occupied[region.tile], region.size, arenas,
                                                       PLACEMENT_ALIGNMENT);
    if (!address) return std::unexpected(address.error());
    placed.insert_or_assign(region.tensor, *address);
  }

  // Only tensors that received a placement get a new address; any other address is left as it was.
  const auto moved = [&](TensorId tensor, std::uint32_t& address) {
    if (const auto found = placed.find(tensor); found != placed.end()) address = found->second;
  };
  for (auto& task : plan.tasks) {
    moved(task.query, task.query_address);
    moved(task.accumulator, task.accumulator_address);
    moved(task.scores, task.scores_address);
    moved(task.weights, task.weights_address);
    moved(task.output, task.output_address);
  }
  for (auto& block : plan.key_values) {
    moved(block.key_tensor, block.key_address);
    moved(block.value_tensor, block.value_address);
  }
  // Only home allocations move; alias allocations keep their addresses.
  for (Allocation& allocation : plan.schedule.allocations) {
    if (allocation.kind.is_home()) moved(allocation.tensor, allocation.address);
  }
  // The recorded peak no longer matches the new addresses, so it is cleared.
  plan.schedule.peak_sram.clear();
  return {};
}

Result<void> append_attention_pack_phase(Schedule& schedule, std::size_t& next_tensor,
                                         std::span<const RowShardPlacement> source,
                                         const FlashAttentionPlan& plan, AttentionPackKind kind) {
  // The storage check reads the list as it is before anything is appended.
  const std::vector<Allocation>& allocations = schedule.allocations;
  return detail::append_attention_pack_phase(schedule, allocations, next_tensor, source, plan,
                                             kind);
}

Result<void> detail::append_attention_pack_phase(Schedule& schedule,
                                                 std::span<const Allocation> live_storage,
                                                 std::size_t& next_tensor,
                                                 std::span<const RowShardPlacement> source,
                                                 const FlashAttentionPlan& plan,
                                                 AttentionPackKind kind) {
  // The staging cursors are per tile of the schedule; the plan must use the same tiles.
  if (!plan_fits_tiles(plan, schedule.tile_count)) {
    return graph_error(detail::tile_count_mismatch_message());
  }
  for (const RowShardPlacement& shard : source) {
    // A shard on a tile outside the schedule is reported as a layout mismatch of its operand.
    if (shard.tile >= schedule.tile_count) return graph_error(layout_message(kind));
  }
  // The new exchange phase goes at the schedule's end, with the compute phase right after it.
  // Views live over [exchange_phase, compute_phase + 1), covering both phases.
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  // Every source shard must keep its panel storage through both new phases.
  if (auto stored =
          detail::require_panel_storage(live_storage, source, exchange_phase, compute_phase + 1);
      !stored) {
    return stored;
  }
  const auto targets = pack_targets(plan, kind);
  if (!targets) return std::unexpected(targets.error());

  const std::uint32_t head_dimension = plan.head_dimension;
  const SharedString operation = pack_operation(kind);

  // One staging cursor per destination tile, used for bytes arriving from other tiles.
  std::vector<append::StagingCursor> cursors(schedule.tile_count);
  Phase::Exchange exchange;
  Phase::Compute compute{OpId{compute_phase}, {}};
  const ShardRows rows_index(source);
  std::vector<std::size_t> overlapping;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;
  // The views of the source shards, and the bytes staged in the exchange window, appended once
  // every check has passed.
  std::vector<Allocation> views;
  std::vector<append::StagedRange> staged;

  for (const PackTarget& target : *targets) {
    const std::uint32_t target_end = target.row_start + target.rows;
    const HeadPanels panels = head_panels(target.head, head_dimension);
    // Fills overlapping with the indices of the shards that share at least one row with the
    // target, so copy_rows below is always positive.
    rows_index.overlapping(target.row_start, target_end, overlapping);
    pieces.clear();
    std::uint32_t covered = 0;
    for (const std::size_t index : overlapping) {
      const RowShardPlacement& shard = source[index];
      const std::uint32_t overlap_start =
          std::max<std::uint32_t>(shard.row_start, target.row_start);
      const std::uint32_t overlap_end =
          std::min<std::uint32_t>(std::uint32_t{shard.row_start} + shard.rows, target_end);
      const std::uint32_t copy_rows = overlap_end - overlap_start;
      // Offsets are relative to the shard and to the target. For shard rows [100,150) and target
      // rows [120,184): overlap [120,150), 30 rows copied, source offset 20, destination offset 0.
      const std::uint32_t source_row_start = overlap_start - shard.row_start;
      const std::uint32_t destination_row_start = overlap_start - target.row_start;

      // Both offsets travel in the 10-bit fields packed by pack_command.
      if (source_row_start > MAXIMUM_BLOCK_ROW_OFFSET ||
          destination_row_start > MAXIMUM_BLOCK_ROW_OFFSET) {
        return graph_error(row_offset_message());
      }
      // Every row of the shard within the head's panels, at 2 bytes per value. For example, 32
      // columns × 50 rows = 3200 bytes, which is what is transferred even when fewer rows are
      // copied.
      const std::uint64_t bytes = std::uint64_t{panels.columns} * shard.rows * 2;
      if (bytes > TRANSFER_LIMIT) return graph_error(source_too_large_message(bytes));
      // The shard is laid out panel after panel, each panel rows × 32 bytes. An address of 4096
      // with 50 rows and panel 4 gives 4096 + 50 × 4 × 32 = 10496.
      const std::uint64_t address =
          std::uint64_t{shard.address} + std::uint64_t{shard.rows} * panels.panel * 32;
      if (address > std::numeric_limits<std::uint32_t>::max()) {
        return memory_error(source_address_overflow_message());
      }
      // Each (shard, target) pair gets a fresh tensor number for a home alias of the shard's
      // tensor, covering only the head's panels.
      const TensorId alias{next_tensor};
      ++next_tensor;
      views.push_back(Allocation{alias, shard.tile, static_cast<std::uint32_t>(address),
                                 static_cast<std::uint32_t>(bytes), exchange_phase,
                                 compute_phase + 1, AllocationKind::home_alias(shard.tensor)});

      // A shard on another tile is transferred into staging on the target tile. A shard on the
      // same tile is read in place.
      if (shard.tile != target.tile) {
        // Takes the next range of the target tile's staging window. It fails either on address
        // overflow or when the window is used up.
        const auto range = cursors[target.tile].take(bytes);
        if (!range) {
          return memory_error(range.error() == append::StagingFailure::AddressOverflow
                                  ? staging_address_overflow_message()
                                  : packing_exhausts_window_message(target.tile));
        }
        exchange.transfers.push_back(Transfer{shard.tile, target.tile, alias,
                                              static_cast<std::uint32_t>(bytes), range->start});
        staged.push_back({target.tile, range->start, range->end});
      }

      compute.commands.push_back(
          pack_command(target, shard, alias, operation,
                       PackCopy{panels.offset, head_dimension, source_row_start,
                                destination_row_start, copy_rows}));

      // Running total of rows copied into this target, bounded to 16 bits. Exact cover is checked
      // separately on the pieces.
      covered += copy_rows;
      if (covered > std::numeric_limits<std::uint16_t>::max()) {
        return graph_error(coverage_overflow_message());
      }
      pieces.emplace_back(overlap_start, overlap_end);
    }
    if (auto covers = require_exact_cover(pieces, target); !covers) return covers;
  }

  // Bytes staged while anything else on the tile lives there would corrupt one or the other.
  if (const auto conflict = append::first_staging_conflict(
          live_storage, views, schedule.tile_count, staged, exchange_phase, compute_phase + 1)) {
    return memory_error(append::staging_conflict_message(STAGING_OPERATION, *conflict));
  }
  // Nothing is appended until every check has passed, so an error leaves the schedule unchanged.
  schedule.allocations.insert(schedule.allocations.end(), views.begin(), views.end());
  schedule.phases.push_back(Phase{std::move(exchange)});
  schedule.phases.push_back(Phase{std::move(compute)});
  return {};
}

Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(
    Schedule& schedule, std::span<const RowShardPlacement> query,
    std::span<const RowShardPlacement> key, std::span<const RowShardPlacement> value,
    const FlashAttentionConfig& config) {
  // The config's data range becomes a single arena, allocated from the low end.
  const MemoryArena arena = MemoryArena::low(config.data_base, config.data_limit);
  return append_flash_attention_from_a16_qkv_in_arenas(schedule, query, key, value, config,
                                                       std::span<const MemoryArena>(&arena, 1));
}

Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> query,
    std::span<const RowShardPlacement> key, std::span<const RowShardPlacement> value,
    const FlashAttentionConfig& config, std::span<const MemoryArena> arenas) {
  // Runs without a live index and with the default output placement.
  return detail::append_flash_attention_from_a16_qkv_in_arenas(schedule, query, key, value, config,
                                                               arenas, nullptr);
}

Result<FlashAttentionPlan> detail::append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> query,
    std::span<const RowShardPlacement> key, std::span<const RowShardPlacement> value,
    const FlashAttentionConfig& config, std::span<const MemoryArena> arenas,
    const append::LiveIndex* live_index, OutputPlacement outputs) {
  // Relocation and packing keep per-tile state sized by the schedule.
  if (config.tile_count != schedule.tile_count) {
    return graph_error(detail::tile_count_mismatch_message());
  }
  // A zero query_sequence_length means queries span the same length as keys.
  const std::uint64_t query_length =
      config.query_sequence_length == 0 ? config.sequence_length : config.query_sequence_length;
  // Q and K must be non-empty, and K and V are paired by index, so their counts must match.
  if (query.empty() || key.empty() || key.size() != value.size()) {
    return graph_error(mismatched_shards_message());
  }
  std::uint64_t query_rows = 0;
  std::uint64_t key_rows = 0;
  bool query_matches = true;
  // Query rows and key rows are totalled separately and must equal batch × query length and batch
  // × sequence length respectively.
  for (const RowShardPlacement& shard : query) {
    query_rows += shard.rows;
    query_matches =
        query_matches && shard.columns == config.hidden_size && shard.tile < schedule.tile_count;
  }
  for (const RowShardPlacement& shard : key) key_rows += shard.rows;
  if (!query_matches || query_rows != std::uint64_t{config.batch_size} * query_length ||
      key_rows != std::uint64_t{config.batch_size} * config.sequence_length) {
    return graph_error(query_layout_message());
  }
  // Each K shard must cover the same rows as the V shard at its index, and both must have
  // hidden_size columns.
  for (std::size_t index = 0; index < key.size(); ++index) {
    const RowShardPlacement& k = key[index];
    const RowShardPlacement& v = value[index];
    if (k.row_start != v.row_start || k.rows != v.rows || k.columns != config.hidden_size ||
        v.columns != config.hidden_size || k.tile >= schedule.tile_count ||
        v.tile >= schedule.tile_count) {
      return graph_error(key_value_layout_message());
    }
  }
  if (arenas.empty()) return memory_error(no_arena_message());
  if (auto clear = require_storage_arenas("attention", arenas); !clear) {
    return std::unexpected(clear.error());
  }
  // The shards are read by the pack phases, which follow the schedule's current end. The
  // schedule stays as it is until they are appended: one pass over its allocations gives the
  // storage live from then on and the largest tensor number.
  const std::size_t first_pack_phase = schedule.phases.size();
  const append::LiveAllocations live =
      append::allocations_live_after(schedule.allocations, first_pack_phase, live_index);
  for (const auto shards : {query, key, value}) {
    if (auto stored = detail::require_panel_storage(live.allocations, shards, first_pack_phase,
                                                    first_pack_phase + PACK_PHASES);
        !stored) {
      return std::unexpected(stored.error());
    }
  }

  // The plan is made on its own, moved into the space left free by storage live from the first
  // pack phase, then renumbered above the parent's largest tensor.
  auto plan = plan_flash_attention(config);
  if (!plan) return std::unexpected(plan.error());
  if (auto relocated =
          detail::relocate_appended_attention(schedule, live.allocations, *plan, arenas, outputs);
      !relocated) {
    return std::unexpected(relocated.error());
  }
  const std::size_t parent_largest = live.largest_tensor;
  if (auto remapped = remap_attention_tensors(*plan, parent_largest + 1); !remapped) {
    return std::unexpected(remapped.error());
  }
  // Alias numbers for the pack views start above both the parent's and the renumbered plan's
  // tensors.
  std::size_t next_tensor =
      std::max(parent_largest, largest_tensor(plan->schedule.allocations)) + 1;

  // A failed pack or append rewinds to this point and to first_pack_phase.
  const std::size_t packs_start = schedule.allocations.size();
  const std::pair<std::span<const RowShardPlacement>, AttentionPackKind> packs[] = {
      {query, AttentionPackKind::Query},
      {key, AttentionPackKind::Key},
      {value, AttentionPackKind::Value}};
  // Query, then key, then value, each adding one exchange and one compute phase.
  for (const auto& [shards, kind] : packs) {
    // Pack phases append only views and staging, never home storage that lives past them, so
    // the storage live before the first holds all a later one can find.
    if (auto packed = detail::append_attention_pack_phase(schedule, live.allocations, next_tensor,
                                                          shards, *plan, kind);
        !packed) {
      rewind(schedule, packs_start, first_pack_phase);
      return std::unexpected(packed.error());
    }
  }

  // The pack phases write the attention's home storage, so it is live from the first of them;
  // relocation kept it clear of everything live from that phase on.
  std::vector<bool> from_first_pack(plan->schedule.allocations.size(), false);
  for (std::size_t index = 0; index < from_first_pack.size(); ++index) {
    const Allocation& allocation = plan->schedule.allocations[index];
    from_first_pack[index] = allocation.kind.is_home() && allocation.live_from == 0;
  }
  // Its scratch and staging lie at fixed addresses: every range is checked against the storage
  // live from the first pack phase on and the packs' own allocations.
  const std::size_t appended_from = schedule.allocations.size();
  // The child is checked against the live parent storage and the pack views appended from
  // packs_start on.
  const append::ParentStorage storage{live.allocations,
                                      std::span(schedule.allocations).subspan(packs_start),
                                      first_pack_phase, "attention"};
  if (auto appended = append::append_child_schedule(schedule, plan->schedule, storage); !appended) {
    rewind(schedule, packs_start, first_pack_phase);
    return std::unexpected(appended.error());
  }
  // Moves the start of each marked allocation back to the first pack phase, because the packs
  // write that storage before attention runs.
  for (std::size_t index = 0; index < from_first_pack.size(); ++index) {
    if (from_first_pack[index])
      schedule.allocations[appended_from + index].live_from = first_pack_phase;
  }
  plan->schedule.peak_sram.clear();
  return plan;
}

}  // namespace mirel::attention
