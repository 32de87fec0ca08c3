#pragma once

// Byte sizes of graph tensors and of their per-tile shares, with overflow reported by name.

#include <cstdint>

#include "mirel/error.hpp"
#include "mirel/graph.hpp"
#include "mirel/schedule.hpp"

namespace mirel {

// Elements times element size.
Result<std::size_t> tensor_bytes(const Tensor& tensor);

// The byte size of one tile's share: the tensor's bytes divided by the layout's tile count,
// rounded up to whole 32-bit words (the unit of every exchange).
Result<std::uint32_t> local_bytes(const Tensor& tensor, const Layout& layout);

}  // namespace mirel
