// The argument word that tells an A16 reblock kernel how many rows to copy, with which input
// scale, over how many column groups.

#include "a16_input_words.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "mirel/gemm_a16.hpp"
#include "mirel/text.hpp"

namespace mirel {
namespace {

// The copy count field is ten bits wide.
constexpr std::uint32_t COPY_ROW_LIMIT = 1024;
// Column groups of the FP8 target (its inner micro dimension) and of an FP16 target.
constexpr std::uint32_t FP8_COLUMN_GROUP = 32;
constexpr std::uint32_t FP16_COLUMN_GROUP = 16;

std::string copy_rows_message() {
  return text::concat("row reblocking supports copy counts below ", COPY_ROW_LIMIT);
}
std::string columns_message(std::uint32_t group) {
  return text::concat("A16 reblocking requires columns divisible by ", group);
}

}  // namespace

bool a16_input_scale_encodable(std::int8_t scale) {
  return scale >= A16_INPUT_SCALE_MIN && scale <= A16_INPUT_SCALE_MAX;
}

std::string a16_input_scale_message(std::int8_t scale) {
  return text::concat("A16 reblocking input scale ", int{scale},
                      " is outside the signed six-bit range");
}

Result<std::uint32_t> pack_a16_reblock_count(std::uint32_t copy_rows, std::uint16_t columns,
                                             std::optional<std::int8_t> input_scale) {
  if (copy_rows >= COPY_ROW_LIMIT) return graph_error(copy_rows_message());
  const std::uint32_t group = input_scale ? FP8_COLUMN_GROUP : FP16_COLUMN_GROUP;
  if (columns == 0 || columns % group != 0) return graph_error(columns_message(group));
  std::uint32_t scale_bits = 0;
  if (input_scale) {
    // A wider scale would silently wrap in the six-bit field.
    if (!a16_input_scale_encodable(*input_scale)) {
      return graph_error(a16_input_scale_message(*input_scale));
    }
    scale_bits = static_cast<std::uint8_t>(*input_scale) & 0x3Fu;
  }
  // A 16-bit column count over a group of at least 16 fits the upper sixteen bits.
  return copy_rows | scale_bits << 10 | std::uint32_t{columns} / group << 16;
}

}  // namespace mirel
