/*
 * Sizes tensors and decides how each is spread over tiles. Byte counts come from element count
 * times dtype size. A tile's share is rounded up per tile and then to whole words. The layout's
 * tile count follows from the tensor's size in KiB.
 */
#include <algorithm>

#include "mirel/checked.hpp"
#include "mirel/compile.hpp"
#include "mirel/text.hpp"
#include "tensor_sizes.hpp"

namespace mirel {

Result<std::size_t> tensor_bytes(const Tensor& tensor) {
  const auto elements = tensor.elements();
  // Fails with an overflow error both when the element count is unavailable and when the product
  // overflows.
  const auto bytes = elements ? checked_mul(*elements, size(tensor.dtype)) : std::nullopt;
  if (!bytes) return std::unexpected(overflow_error(text::concat("tensor ", tensor.name, " size")));
  return *bytes;
}

Result<std::uint32_t> local_bytes(const Tensor& tensor, const Layout& layout) {
  const auto bytes = tensor_bytes(tensor);
  if (!bytes) return std::unexpected(bytes.error());
  const std::size_t tiles = std::max<std::size_t>(layout.tiles.size(), 1);
  // Ceiling division, with an empty tile list counted as one tile. Example: 1030 bytes over 2
  // tiles is 515, padded below to 516.
  const std::size_t share = *bytes / tiles + (*bytes % tiles != 0 ? 1 : 0);
  // The exchange moves whole 32-bit words, so a share is padded to whole words; home storage is
  // sized from the padded share, so a sender never reads past its own piece.
  const auto narrowed = narrow<std::uint32_t>(share);
  const auto words = narrowed ? align_u32(*narrowed, 4) : std::nullopt;
  if (!words) {
    return std::unexpected(overflow_error(text::concat("tensor ", tensor.name, " tile share")));
  }
  return *words;
}

Result<Layout> choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  if (tile_count == 0) return graph_error("invalid compiler options");
  const auto bytes = tensor_bytes(tensor);
  if (!bytes) return std::unexpected(bytes.error());
  // One tile per started KiB, at least one and at most tile_count: 2500 bytes asks for 3 tiles,
  // and any tensor of 1024 bytes or less stays on tile 0 alone.
  const std::size_t kibibytes = *bytes / 1024 + (*bytes % 1024 != 0 ? 1 : 0);
  const std::size_t useful = std::clamp<std::size_t>(kibibytes, 1, tile_count);

  Layout layout;
  layout.tensor = tensor.id;
  layout.tiles.reserve(useful);
  for (std::size_t tile = 0; tile < useful; ++tile) {
    layout.tiles.push_back(static_cast<std::uint16_t>(tile));
  }
  // A 2-D weight splits by columns, any tensor above two dimensions by heads, other 2-D tensors by
  // rows, and tensors of fewer dimensions are replicated.
  const bool weight_matrix = tensor.kind == TensorKind::Weight && tensor.shape.size() == 2;
  if (weight_matrix) {
    layout.sharding = Sharding::Columns;
  } else if (tensor.shape.size() > 2) {
    layout.sharding = Sharding::Heads;
  } else if (tensor.shape.size() == 2) {
    layout.sharding = Sharding::Rows;
  } else {
    layout.sharding = Sharding::Replicated;
  }
  layout.alignment = 16;
  return layout;
}

}  // namespace mirel
