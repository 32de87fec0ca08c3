#pragma once

// Ending storage in a schedule that a chain of planners grows step by step, without reading the
// whole allocation list at every step.

#include <span>

#include "mirel/error.hpp"
#include "mirel/ids.hpp"
#include "mirel/schedule.hpp"
#include "shard_storage.hpp"

namespace mirel::rowwise::detail {

// The same as `end_tensor_lifetimes`, reading only the resident storage among the live storage
// `live` lists when every tensor has some; `live` is brought up to date first.
Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors,
                                  LiveIndex& live);

}  // namespace mirel::rowwise::detail
