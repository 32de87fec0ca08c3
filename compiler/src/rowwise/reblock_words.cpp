// Argument words of the reblock kernels.

#include <cstdint>
#include <string>

#include "mirel/rowwise/reblock.hpp"
#include "mirel/text.hpp"

namespace mirel::rowwise {
namespace {

std::string row_pair_message() {
  return text::concat("row reblocking supports per-shard dimensions and offsets below ",
                      REBLOCK_ROW_LIMIT);
}

}  // namespace

// Packs two values in base `REBLOCK_ROW_LIMIT` (call it L): the pair (3, 5) becomes 3 + 5L. Both
// values must be below L so that the word decodes uniquely.
Result<std::uint32_t> pack_reblock_row_pair(std::uint32_t first, std::uint32_t second) {
  if (first >= REBLOCK_ROW_LIMIT || second >= REBLOCK_ROW_LIMIT) {
    return graph_error(row_pair_message());
  }
  return first + second * REBLOCK_ROW_LIMIT;
}

}  // namespace mirel::rowwise
