#pragma once

// Ending storage in a schedule that a chain of planners grows step by step, without reading the
// whole allocation list at every step.

#include <cstddef>
#include <span>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/ids.hpp"
#include "mirel/schedule.hpp"

namespace mirel::rowwise::detail {

// The positions, ascending, of the resident Home storage (live forever) of an allocation list
// that only grows. Valid for a list whose earlier entries never become resident storage between
// updates: planners append allocations and end or lengthen finite lifetimes, nothing else.
class ResidentHomes {
 public:
  // Drops the positions whose storage is no longer resident and adds the resident storage
  // appended since the last update.
  void update(std::span<const Allocation> allocations);

  std::span<const std::size_t> positions() const { return positions_; }

 private:
  std::vector<std::size_t> positions_;
  std::size_t scanned_ = 0;
};

// The same as `end_tensor_lifetimes`, reading only the resident storage when every tensor has
// some; `resident` is brought up to date before and after.
Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors,
                                  ResidentHomes& resident);

}  // namespace mirel::rowwise::detail
