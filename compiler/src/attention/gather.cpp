// Gathering the task outputs of an appended attention into A16 row shards of the hidden width.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "composed_support.hpp"
#include "mirel/append/lengthen_lifetimes.hpp"
#include "mirel/append/live.hpp"
#include "mirel/append/storage_conflicts.hpp"
#include "mirel/attention/composed.hpp"
#include "mirel/attention/indexed.hpp"
#include "mirel/checked.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/memory.hpp"
#include "mirel/stable_sort.hpp"
#include "mirel/storage_checks.hpp"
#include "mirel/text.hpp"

namespace mirel::attention {
namespace {

using rowwise::RowShardPlacement;

constexpr std::uint32_t TRANSFER_LIMIT = exchange::MAX_TRANSFER_WORDS * 4;
constexpr std::uint32_t DESTINATION_ALIGNMENT = 8;
constexpr std::uint8_t WORKERS = 6;
constexpr std::uint32_t KERNEL_ALIGNMENT = 8;
// The metadata keys of a gather command.
constexpr MetadataKeys<4> GATHER_KEYS{"head", "label", "row_start", "rows"};
constexpr std::string_view GATHER_OPERATION = "attention gather";

std::string invalid_request_message() {
  return "attention output gather requires tasks and an aligned SRAM arena";
}
std::string hidden_overflow_message() { return "attention hidden size overflow"; }
std::string row_overflow_message() { return "attention output row index overflow"; }
std::string incomplete_heads_message() { return "attention output has incomplete head coverage"; }
std::string destination_overflow_message() { return "attention destination tile overflow"; }
std::string too_few_destinations_message() {
  return "attention output needs more row-shard destination tiles";
}
std::string head_exceeds_window_message(std::uint32_t bytes) {
  return text::concat("one attention head row shard is ", bytes,
                      " bytes, larger than the exchange window");
}
std::string head_exceeds_transfer_message(std::uint32_t bytes) {
  return text::concat("one attention head row shard is ", bytes,
                      " bytes, larger than one exchange transfer");
}
std::string task_tile_message(std::uint16_t tile, std::uint16_t tile_count) {
  return text::concat("attention task tile ", tile, " is outside the schedule's ", tile_count,
                      " tiles");
}

// One query row block of one sequence across all heads: its tasks, by head.
struct Group {
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t tile = 0;
  std::vector<std::size_t> tasks;
  std::uint32_t head_bytes = 0;
  std::uint32_t activation_bytes = 0;
};

// The sizes every group shares: heads, query rows per sequence and the gathered width.
struct GatherShape {
  std::uint32_t head_count = 0;
  std::uint32_t query_length = 0;
  std::uint32_t hidden_size = 0;
};

// The tasks grouped by (batch, first row, rows), in that order; a group's tasks in list order.
std::vector<Group> group_tasks(std::span<const AttentionTaskPlacement> tasks) {
  std::vector<std::size_t> order(tasks.size());
  for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
  std::ranges::stable_sort(order, {}, [&](std::size_t index) {
    return std::tuple{tasks[index].batch, tasks[index].query_row_start, tasks[index].query_rows};
  });
  std::vector<Group> groups;
  for (std::size_t position = 0; position < order.size();) {
    const auto& first = tasks[order[position]];
    Group group;
    for (; position < order.size(); ++position) {
      const auto& task = tasks[order[position]];
      if (task.batch != first.batch || task.query_row_start != first.query_row_start ||
          task.query_rows != first.query_rows) {
        break;
      }
      group.tasks.push_back(order[position]);
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

// The space taken from the first gather phase on, per tile, within the arenas. The gather reads
// every task output in its passes, after the attention has ended them, so a destination must
// not cover an output of its tile either.
std::vector<OccupancyList> destination_occupancy(std::span<const Allocation> live,
                                                 std::uint16_t tile_count,
                                                 std::size_t first_compute_phase,
                                                 std::span<const MemoryArena> arenas,
                                                 const FlashAttentionPlan& plan) {
  const MemoryArena window = bounding_window(arenas);
  std::vector<OccupancyList> occupied = occupied_intervals_by_tile(
      live, tile_count, first_compute_phase, LIVE_FOREVER, window.base, window.limit);
  for (const auto& task : plan.tasks) {
    const std::uint64_t end = std::uint64_t{task.output_address} +
                              std::uint64_t{plan.head_dimension} * task.query_rows * 2;
    const std::uint32_t start = std::max(task.output_address, window.base);
    const std::uint32_t clipped_end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(end, window.limit));
    if (start < clipped_end) occupied[task.tile].emplace_back(start, clipped_end);
  }
  merge_occupied_intervals(occupied);
  return occupied;
}

// For a group whose own tile lacks the room: the first tile that holds another of its heads'
// outputs (in head order) and has the room, else the first tile with the room, of those no group
// uses and none is first given (those below `group_count`). Sets the group's tile and returns
// the address; none when no tile has the room.
std::optional<std::uint32_t> place_elsewhere(const FlashAttentionPlan& plan, Group& group,
                                             std::size_t group_count, const std::vector<bool>& used,
                                             std::vector<OccupancyList>& occupied,
                                             std::span<const MemoryArena> arenas) {
  const auto fits = [&](std::size_t tile) -> std::optional<std::uint32_t> {
    if (tile < group_count || used[tile]) return std::nullopt;
    auto address = allocate_from_occupied_arenas(occupied[tile], group.activation_bytes, arenas,
                                                 DESTINATION_ALIGNMENT);
    if (!address) return std::nullopt;
    // Tiles are below the schedule's tile count, a 16-bit number.
    group.tile = static_cast<std::uint16_t>(tile);
    return *address;
  };
  for (const std::size_t task : group.tasks) {
    if (const auto address = fits(plan.tasks[task].tile)) return address;
  }
  for (std::size_t tile = group_count; tile < occupied.size(); ++tile) {
    if (const auto address = fits(tile)) return address;
  }
  return std::nullopt;
}

// Completes each group (its rows, its tile, its tasks by head) and appends its destination
// shard, stored from the first gather phase on: group i on tile i, or where `tiles` says when
// it lacks the room.
Result<std::vector<RowShardPlacement>> place_destinations(
    Schedule& schedule, const FlashAttentionPlan& plan, const GatherShape& shape,
    std::vector<Group>& groups, std::vector<OccupancyList>& occupied,
    std::span<const MemoryArena> arenas, std::size_t first_compute_phase, std::size_t& next_tensor,
    detail::DestinationTiles tiles) {
  const auto& tasks = plan.tasks;
  std::vector<bool> used(occupied.size(), false);
  std::vector<RowShardPlacement> destinations;
  destinations.reserve(groups.size());
  for (std::size_t index = 0; index < groups.size(); ++index) {
    Group& group = groups[index];
    const auto& first = tasks[group.tasks.front()];
    const std::uint64_t row_start =
        std::uint64_t{first.batch} * shape.query_length + first.query_row_start;
    if (row_start > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected(CompileError::graph(row_overflow_message()));
    }
    group.row_start = static_cast<std::uint16_t>(row_start);
    group.rows = first.query_rows;
    stable_sort_short(group.tasks, {}, [&](std::size_t task) { return tasks[task].head; });
    bool complete = group.tasks.size() == shape.head_count;
    for (std::size_t head = 0; complete && head < group.tasks.size(); ++head) {
      complete = tasks[group.tasks[head]].head == head;
    }
    if (!complete) return std::unexpected(CompileError::graph(incomplete_heads_message()));
    if (index > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected(CompileError::graph(destination_overflow_message()));
    }
    if (index >= schedule.tile_count) {
      return std::unexpected(CompileError::graph(too_few_destinations_message()));
    }
    group.tile = static_cast<std::uint16_t>(index);
    // At most 65535 x 65535 x 2 bytes per shard: 64-bit first.
    const std::uint64_t head_bytes = std::uint64_t{plan.head_dimension} * group.rows * 2;
    // The shard is stored over whole 16-column panels, as every A16 reader expects.
    const std::uint64_t activation_bytes =
        std::uint64_t{group.rows} * ((std::uint64_t{shape.hidden_size} + 15) / 16) * 32;
    if (activation_bytes > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(overflow_error("attention output shard size"));
    }
    group.head_bytes = static_cast<std::uint32_t>(head_bytes);
    group.activation_bytes = static_cast<std::uint32_t>(activation_bytes);

    auto address = allocate_from_occupied_arenas(occupied[group.tile], group.activation_bytes,
                                                 arenas, DESTINATION_ALIGNMENT);
    if (!address && tiles == detail::DestinationTiles::FirstThatFits) {
      if (auto other = place_elsewhere(plan, group, groups.size(), used, occupied, arenas)) {
        address = *other;
      }
    }
    if (!address) return std::unexpected(address.error());
    used[group.tile] = true;
    const TensorId tensor{next_tensor++};
    schedule.allocations.push_back(Allocation{tensor, group.tile, *address, group.activation_bytes,
                                              first_compute_phase, LIVE_FOREVER,
                                              AllocationKind::home()});
    destinations.push_back(RowShardPlacement{group.tile, group.row_start, group.rows,
                                             static_cast<std::uint16_t>(shape.hidden_size), tensor,
                                             *address});
  }
  return destinations;
}

// How many heads each pass gathers: as many as the exchange window holds for the largest group.
Result<std::uint32_t> choose_heads_per_pass(std::span<const Group> groups,
                                            std::span<const AttentionTaskPlacement> tasks,
                                            std::uint32_t head_count) {
  std::uint32_t maximum_head_bytes = 0;
  for (const Group& group : groups) {
    maximum_head_bytes = std::max(maximum_head_bytes, group.head_bytes);
  }
  const std::uint32_t heads_per_pass =
      maximum_head_bytes == 0 ? head_count
                              : std::min(EXCHANGE_WINDOW_BYTES / maximum_head_bytes, head_count);
  if (heads_per_pass == 0) {
    return std::unexpected(CompileError::graph(head_exceeds_window_message(maximum_head_bytes)));
  }
  // A head block that travels must fit one transfer.
  for (const Group& group : groups) {
    for (const std::size_t task : group.tasks) {
      if (tasks[task].tile != group.tile && group.head_bytes > TRANSFER_LIMIT) {
        return std::unexpected(
            CompileError::graph(head_exceeds_transfer_message(group.head_bytes)));
      }
    }
  }
  return heads_per_pass;
}

// One gather pass over heads [first_head, pass_end): the exchange that stages remote head
// blocks and the compute phase that unpacks every head into its destination shard. The staged
// ranges are added to `staged`.
void append_gather_pass(Schedule& schedule, const FlashAttentionPlan& plan,
                        std::span<const Group> groups,
                        std::span<const RowShardPlacement> destinations, std::uint32_t first_head,
                        std::uint32_t pass_end, std::size_t& next_tensor,
                        std::vector<append::FixedRange>& staged) {
  const auto& tasks = plan.tasks;
  const SharedString operation = "attention_unpack_head_f16";
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  Phase::Exchange exchange;
  Phase::Compute compute{OpId{compute_phase}, {}};
  for (std::size_t index = 0; index < groups.size(); ++index) {
    const Group& group = groups[index];
    const RowShardPlacement& destination = destinations[index];
    for (std::uint32_t head = first_head; head < pass_end; ++head) {
      const auto& task = tasks[group.tasks[head]];
      if (task.tile != group.tile) {
        const std::uint32_t staging_offset = group.head_bytes * (head - first_head);
        exchange.transfers.push_back(
            Transfer{task.tile, group.tile, task.output, group.head_bytes, std::nullopt});
        schedule.allocations.push_back(Allocation{
            task.output, group.tile, EXCHANGE_WINDOW_BASE + staging_offset, group.head_bytes,
            exchange_phase, compute_phase, AllocationKind::exchange_staging(exchange_phase)});
        staged.push_back(
            append::FixedRange{group.tile, EXCHANGE_WINDOW_BASE + staging_offset,
                               EXCHANGE_WINDOW_BASE + staging_offset + group.head_bytes,
                               exchange_phase, compute_phase, task.output});
      }
      // A view of the destination for the compute phase: names the bytes the unpack writes,
      // which then hold the destination's data for every later reader.
      const TensorId alias{next_tensor++};
      schedule.allocations.push_back(
          Allocation{alias, group.tile, destination.address, group.activation_bytes, compute_phase,
                     compute_phase + 1, AllocationKind::home_alias(destination.tensor)});
      compute.commands.push_back(KernelCommand{
          group.tile,
          alias,
          {task.output, task.output},
          {group.rows, head * plan.head_dimension},
          SpecializationKey{operation,
                            {group.rows, plan.head_dimension},
                            WORKERS,
                            SharedString::concat("head-", head, "-rows-", group.row_start),
                            KERNEL_ALIGNMENT},
          Metadata(GATHER_KEYS, {head, "gather attention heads", group.row_start, group.rows})});
    }
  }
  schedule.phases.push_back(Phase{std::move(exchange)});
  schedule.phases.push_back(Phase{std::move(compute)});
}

}  // namespace

Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base,
    std::uint32_t data_limit) {
  const MemoryArena arena = MemoryArena::low(data_base, data_limit);
  return append_flash_attention_to_a16_row_shards_in_arenas(
      schedule, plan, std::span<const MemoryArena>(&arena, 1));
}

Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards_in_arenas(
    Schedule& schedule, const FlashAttentionPlan& plan, std::span<const MemoryArena> arenas) {
  return detail::append_flash_attention_to_a16_row_shards_in_arenas(schedule, plan, arenas,
                                                                    nullptr);
}

Result<std::vector<RowShardPlacement>> detail::append_flash_attention_to_a16_row_shards_in_arenas(
    Schedule& schedule, const FlashAttentionPlan& plan, std::span<const MemoryArena> arenas,
    const append::LiveIndex* live_index, DestinationTiles tiles) {
  const auto& tasks = plan.tasks;
  bool accepted = !tasks.empty() && !arenas.empty();
  for (const MemoryArena& arena : arenas) {
    accepted = accepted && arena.base % 8 == 0 && arena.base < arena.limit;
  }
  if (!accepted) return graph_error(invalid_request_message());
  if (auto clear = require_storage_arenas("attention", arenas); !clear) {
    return std::unexpected(clear.error());
  }
  for (const auto& task : tasks) {
    if (task.tile >= schedule.tile_count) {
      return graph_error(task_tile_message(task.tile, schedule.tile_count));
    }
  }

  GatherShape shape;
  for (const auto& task : tasks) {
    shape.head_count = std::max(shape.head_count, std::uint32_t{task.head} + 1);
    shape.query_length =
        std::max(shape.query_length, std::uint32_t{task.query_row_start} + task.query_rows);
  }
  shape.hidden_size = shape.head_count * plan.head_dimension;
  if (shape.hidden_size > std::numeric_limits<std::uint16_t>::max()) {
    return graph_error(hidden_overflow_message());
  }

  std::vector<Group> groups = group_tasks(tasks);

  // The task outputs are fresh tensors of the attention appended after the index's last update,
  // so only the allocations appended since can be theirs. The gather reads them after the
  // attention has ended them, so their storage lives on through its phases.
  const std::size_t first_compute_phase = schedule.phases.size() + 1;
  const std::size_t first_output_candidate =
      live_index != nullptr && live_index->covers(schedule.allocations, schedule.phases.size())
          ? live_index->scanned()
          : 0;
  std::unordered_set<TensorId> outputs;
  outputs.reserve(tasks.size());
  for (const auto& task : tasks) outputs.insert(task.output);
  std::vector<std::size_t> output_homes;
  std::size_t earliest_end = schedule.phases.size();
  for (std::size_t position = first_output_candidate; position < schedule.allocations.size();
       ++position) {
    const Allocation& allocation = schedule.allocations[position];
    if (allocation.kind.is_home() && outputs.contains(allocation.tensor)) {
      output_homes.push_back(position);
      earliest_end = std::min(earliest_end, allocation.live_until);
    }
  }

  // One pass over the allocations: the largest tensor number, and the storage live from the
  // earliest phase an output's storage gains on (which includes what is live from the first
  // gather phase on).
  const append::LiveAllocations live =
      append::allocations_live_after(schedule.allocations, earliest_end, live_index);
  const std::size_t allocations_before = schedule.allocations.size();
  const std::size_t phases_before = schedule.phases.size();
  // Drops what the gather appended: a failed call leaves the schedule as it was.
  const auto rewind = [&](const CompileError& error) {
    schedule.allocations.erase(
        schedule.allocations.begin() + static_cast<std::ptrdiff_t>(allocations_before),
        schedule.allocations.end());
    schedule.phases.erase(schedule.phases.begin() + static_cast<std::ptrdiff_t>(phases_before),
                          schedule.phases.end());
    return std::unexpected(error);
  };
  std::size_t next_tensor = live.largest_tensor + 1;

  std::vector<OccupancyList> occupied = destination_occupancy(live.allocations, schedule.tile_count,
                                                              first_compute_phase, arenas, plan);
  auto destinations = place_destinations(schedule, plan, shape, groups, occupied, arenas,
                                         first_compute_phase, next_tensor, tiles);
  if (!destinations) return rewind(destinations.error());
  const auto heads_per_pass = choose_heads_per_pass(groups, tasks, shape.head_count);
  if (!heads_per_pass) return rewind(heads_per_pass.error());

  std::vector<append::FixedRange> staged;
  for (std::uint32_t first_head = 0; first_head < shape.head_count; first_head += *heads_per_pass) {
    const std::uint32_t pass_end = std::min(shape.head_count, first_head + *heads_per_pass);
    append_gather_pass(schedule, plan, groups, *destinations, first_head, pass_end, next_tensor,
                       staged);
  }

  const std::span<const Allocation> holders[] = {
      live.allocations, std::span(schedule.allocations).subspan(allocations_before)};
  // Heads staged in the exchange window while anything else on the tile lives there would
  // corrupt one or the other.
  if (const auto conflict = append::first_storage_conflict(holders, schedule.tile_count, staged,
                                                           append::AliasesHold::Yes)) {
    return rewind(
        CompileError::memory(append::staging_conflict_message(GATHER_OPERATION, *conflict)));
  }

  // The outputs are read until the last gather compute phase: keep their storage live so far,
  // unless other storage holds its bytes by then.
  const std::size_t last_read = schedule.phases.size();
  std::vector<append::Lengthening> lengthenings;
  lengthenings.reserve(output_homes.size());
  for (const std::size_t position : output_homes) lengthenings.push_back({position, last_read});
  if (auto kept = append::lengthen_lifetimes(schedule.allocations, lengthenings, holders,
                                             schedule.tile_count);
      !kept) {
    return rewind(kept.error());
  }
  return std::move(*destinations);
}

}  // namespace mirel::attention
