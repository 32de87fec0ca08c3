#pragma once

// Appending a planner's self-contained schedule (the child) to the schedule built so far (the
// parent), and renumbering a child's tensors so that they follow the parent's.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "mirel/checked.hpp"
#include "mirel/error.hpp"
#include "mirel/ids.hpp"
#include "mirel/schedule.hpp"

namespace mirel {

// Appends `child` to `parent`: every phase index of the child (allocation lifetimes, staging
// phases, compute operation numbers) moves by the parent's phase count, except that storage
// resident for the whole child (live from 0 for ever) stays resident from phase 0. The child's
// allocations and phases move to the end of the parent's lists, per-tile peaks keep the larger
// value, and layouts are not transferred. A non-empty Home or staging allocation of the child that
// meets storage of the parent on its tile in one of the phases it takes there (at an address the
// child fixed, such as an accumulator or exchange staging) is a Memory error naming the tile, both
// ranges and the parent's tensor. On error the parent is unchanged; on success the child is left
// empty of phases and allocations.
Result<void> append_child_schedule(Schedule& parent, Schedule& child);

}  // namespace mirel

namespace mirel::append {

// The parent storage an appended child's storage is checked against.
struct ParentStorage {
  // Parent allocations holding every one that is live in a phase the child's storage uses once
  // appended (the whole list, or the storage live from the append point on when the child's
  // resident storage was placed clear of everything the parent ever held), in list order.
  std::span<const Allocation> live;
  // Allocations the parent gained since `live` was taken.
  std::span<const Allocation> added;
  // When given, the child's Homes that start at its phase 0 are checked from this parent phase
  // on, where the caller moves them once the child is appended.
  std::optional<std::size_t> home_start;
  // Names the planner in the error.
  std::string_view operation;
};

// `append_child_schedule`, failing with a Memory error (and changing nothing) when a non-empty
// Home or staging allocation of the child, at the lifetime it takes in the parent, meets a
// non-empty Home or staging allocation of `storage` on its tile in one of its phases: the first
// such child allocation, with the first parent allocation it meets.
Result<void> append_child_schedule(Schedule& parent, Schedule& child, const ParentStorage& storage);

// `append_child_schedule` without the storage check, for a caller that placed the child's
// storage clear of the parent's itself (such as above everything the parent holds).
Result<void> append_placed_child_schedule(Schedule& parent, Schedule& child);

// Visits every tensor number a schedule names by reference: allocations and the sources of their
// aliases, transfers, and command outputs and inputs.
template <typename Visit>
void for_each_tensor(Schedule& schedule, Visit&& visit) {
  for (Allocation& allocation : schedule.allocations) {
    visit(allocation.tensor);
    if (auto* alias = std::get_if<AllocationKind::HomeAlias>(&allocation.kind.value)) {
      visit(alias->source);
    }
  }
  for (Phase& phase : schedule.phases) {
    if (auto* exchange = phase.exchange()) {
      for (Transfer& transfer : exchange->transfers) visit(transfer.tensor);
    } else if (auto* compute = phase.compute()) {
      for (KernelCommand& command : compute->commands) {
        visit(command.output);
        for (TensorId& input : command.inputs) visit(input);
      }
    }
  }
}

// Adds `base` to every tensor number `for_each(visit)` visits by reference (a child plan's
// schedule, through `for_each_tensor`, and the placements the plan returns). Every sum is checked
// before anything changes: on overflow nothing changes and the error is a Graph error with
// `overflow_message`.
template <typename ForEach>
Result<void> renumber_tensors(ForEach&& for_each, std::size_t base,
                              std::string_view overflow_message) {
  if (base == 0) return {};
  bool overflow = false;
  for_each([&](TensorId& tensor) { overflow = overflow || !checked_add(tensor.value, base); });
  if (overflow) return graph_error(std::string(overflow_message));
  for_each([&](TensorId& tensor) { tensor.value += base; });
  return {};
}

}  // namespace mirel::append
