#pragma once

// Appending a planner's self-contained schedule (the child) to the schedule built so far, after
// checking that the child's storage stays clear of the parent's.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "mirel/error.hpp"
#include "mirel/schedule.hpp"

namespace mirel::append_detail {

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

}  // namespace mirel::append_detail
