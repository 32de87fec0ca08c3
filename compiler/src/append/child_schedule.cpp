// Appending a child schedule to a parent.

#include "mirel/append/child_schedule.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "mirel/append/storage_conflicts.hpp"
#include "mirel/checked.hpp"
#include "mirel/text.hpp"

namespace mirel {
namespace {

constexpr const char* TILE_COUNT_MISMATCH_MESSAGE = "composed schedules have different tile counts";
constexpr const char* ALLOCATION_PHASE_OVERFLOW_MESSAGE = "allocation phase overflow";
constexpr const char* STAGING_PHASE_OVERFLOW_MESSAGE = "staging phase overflow";
constexpr const char* OPERATION_OVERFLOW_MESSAGE = "operation ID overflow";
constexpr std::string_view APPENDED_OPERATION = "appended schedule";

std::string child_conflict_message(std::string_view operation,
                                   const append::StorageConflict& conflict) {
  // Child ranges always name their tensor.
  const std::size_t tensor = conflict.range.tensor ? conflict.range.tensor->value : 0;
  return append::storage_conflict_message(text::concat(operation, " tensor ", tensor, " storage"),
                                          conflict);
}

// Resident for the whole schedule: stays at phase 0 when the schedule is appended.
bool is_resident(const Allocation& allocation) {
  return allocation.live_from == 0 && allocation.live_until == LIVE_FOREVER;
}

// A finite phase index moved by `base`; it must stay finite, since landing on the never-ending
// value would silently turn a finite lifetime into a resident one.
std::optional<std::size_t> shift_finite(std::size_t phase, std::size_t base) {
  const auto shifted = checked_add(phase, base);
  if (!shifted || *shifted == LIVE_FOREVER) return std::nullopt;
  return shifted;
}

Result<void> check_phase_shifts(const Schedule& child, std::size_t phase_base) {
  for (const Allocation& allocation : child.allocations) {
    if (!is_resident(allocation) && !checked_add(allocation.live_from, phase_base)) {
      return graph_error(ALLOCATION_PHASE_OVERFLOW_MESSAGE);
    }
    if (allocation.live_until != LIVE_FOREVER && !shift_finite(allocation.live_until, phase_base)) {
      return graph_error(ALLOCATION_PHASE_OVERFLOW_MESSAGE);
    }
    if (const auto* staging = allocation.kind.staging();
        staging != nullptr && !checked_add(staging->phase, phase_base)) {
      return graph_error(STAGING_PHASE_OVERFLOW_MESSAGE);
    }
  }
  for (const Phase& phase : child.phases) {
    if (const auto* compute = phase.compute();
        compute != nullptr && !checked_add(compute->op.value, phase_base)) {
      return graph_error(OPERATION_OVERFLOW_MESSAGE);
    }
  }
  return {};
}

// The first non-empty Home or staging allocation of the child (in list order), at the lifetime
// it takes once appended after `phase_base` phases (every shift already checked), that meets
// storage of the parent, with the first parent allocation (in list order) it meets.
std::optional<append::StorageConflict> first_child_conflict(std::span<const Allocation> child,
                                                            std::size_t phase_base,
                                                            const append::ParentStorage& storage,
                                                            std::uint16_t tile_count) {
  const std::span<const Allocation> holders[] = {storage.live, storage.added};
  const append::StorageIndex index(holders, tile_count, append::AliasesHold::No);
  for (const Allocation& allocation : child) {
    if (allocation.size == 0 || allocation.kind.is_home_alias()) continue;
    std::size_t live_from = is_resident(allocation) ? 0 : allocation.live_from + phase_base;
    if (storage.home_start && allocation.kind.is_home() && allocation.live_from == 0) {
      live_from = *storage.home_start;
    }
    const std::size_t live_until =
        allocation.live_until == LIVE_FOREVER ? LIVE_FOREVER : allocation.live_until + phase_base;
    if (live_from >= live_until) continue;
    const append::FixedRange range{allocation.tile, allocation.address, append::end_of(allocation),
                                   live_from,       live_until,         allocation.tensor};
    if (const auto found = index.first_meeting(range)) {
      return append::StorageConflict{range, *found->allocation};
    }
  }
  return std::nullopt;
}

// Moves the child, every shift already checked, to the end of the parent.
void move_child(Schedule& parent, Schedule& child) {
  const std::size_t phase_base = parent.phases.size();
  for (Allocation& allocation : child.allocations) {
    if (!is_resident(allocation)) allocation.live_from += phase_base;
    if (allocation.live_until != LIVE_FOREVER) allocation.live_until += phase_base;
    if (auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.value)) {
      staging->phase += phase_base;
    }
  }
  for (Phase& phase : child.phases) {
    if (auto* compute = phase.compute()) compute->op.value += phase_base;
  }

  if (parent.allocations.empty()) {
    parent.allocations = std::move(child.allocations);
  } else {
    parent.allocations.insert(parent.allocations.end(),
                              std::make_move_iterator(child.allocations.begin()),
                              std::make_move_iterator(child.allocations.end()));
  }
  if (parent.phases.empty()) {
    parent.phases = std::move(child.phases);
  } else {
    parent.phases.insert(parent.phases.end(), std::make_move_iterator(child.phases.begin()),
                         std::make_move_iterator(child.phases.end()));
  }
  child.allocations.clear();
  child.phases.clear();
  for (const auto& [tile, bytes] : child.peak_sram) {
    auto [entry, inserted] = parent.peak_sram.try_emplace(tile, bytes);
    if (!inserted) entry->second = std::max(entry->second, bytes);
  }
}

}  // namespace

Result<void> append_child_schedule(Schedule& parent, Schedule& child) {
  return append::append_child_schedule(
      parent, child, append::ParentStorage{parent.allocations, {}, {}, APPENDED_OPERATION});
}

Result<void> append::append_child_schedule(Schedule& parent, Schedule& child,
                                           const ParentStorage& storage) {
  if (parent.tile_count != child.tile_count) return graph_error(TILE_COUNT_MISMATCH_MESSAGE);
  const std::size_t phase_base = parent.phases.size();

  // Every shift and every byte is checked before anything changes, so a failure leaves both
  // schedules intact.
  if (auto shifts = check_phase_shifts(child, phase_base); !shifts) return shifts;
  if (const auto conflict =
          first_child_conflict(child.allocations, phase_base, storage, parent.tile_count)) {
    return memory_error(child_conflict_message(storage.operation, *conflict));
  }
  move_child(parent, child);
  return {};
}

Result<void> append::append_placed_child_schedule(Schedule& parent, Schedule& child) {
  if (parent.tile_count != child.tile_count) return graph_error(TILE_COUNT_MISMATCH_MESSAGE);
  if (auto shifts = check_phase_shifts(child, parent.phases.size()); !shifts) return shifts;
  move_child(parent, child);
  return {};
}

}  // namespace mirel
