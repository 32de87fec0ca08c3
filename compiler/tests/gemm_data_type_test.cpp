/*
 * Checks GemmDataType's derived properties against a table of expected values, then which column
 * block sizes each type accepts, and how types print and compare. Each table row builds a type
 * through one of its factory functions and checks every accessor, including the four kernel
 * operation names built from the row's tag.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mirel/gemm.hpp"
#include "support/print.hpp"

namespace mirel {
namespace {

// One expected set of properties for a data type; the optional scales stay empty for types that
// carry no such scale.
struct DataTypeRow {
  GemmDataType type;
  std::uint32_t input_bytes;
  std::uint32_t weight_bytes;
  std::uint32_t output_bytes;
  bool expands;
  std::int8_t weight_scale;
  std::optional<std::int8_t> input_scale;
  std::optional<std::int16_t> product_scale;
  std::uint16_t inner_micro;
  std::string tag;
};

TEST(GemmDataType, DerivedSizesScalesAndKernelNames) {
  // The F8 rows show product_scale as input plus weight scale, e.g. -6 + -9 = -15 and -128 + -128
  // = -256, which is why it needs 16 bits; the data type accepts these values even where the
  // planner later rejects them.
  const std::vector<DataTypeRow> rows = {
      {GemmDataType::f16(), 2, 2, 2, false, 0, std::nullopt, std::nullopt, 16, "f16"},
      {GemmDataType::f16_f8_weights(-7), 2, 1, 2, true, -7, std::nullopt, std::nullopt, 16,
       "f16_f8w"},
      {GemmDataType::f8_f143(-6, -9), 1, 1, 2, false, -9, -6, -15, 32, "f8"},
      {GemmDataType::f8_f143(20, 20), 1, 1, 2, false, 20, 20, 40, 32, "f8"},
      {GemmDataType::f8_f143(-128, -128), 1, 1, 2, false, -128, -128, -256, 32, "f8"},
      {GemmDataType::f32(), 4, 4, 4, false, 0, std::nullopt, std::nullopt, 8, "f32"},
  };
  for (const DataTypeRow& row : rows) {
    SCOPED_TRACE(debug_string(row.type));
    EXPECT_EQ(row.type.input_element_bytes(), row.input_bytes);
    EXPECT_EQ(row.type.weight_element_bytes(), row.weight_bytes);
    EXPECT_EQ(row.type.output_element_bytes(), row.output_bytes);
    // Activations flowing between layers have the output's size, not the input's.
    EXPECT_EQ(row.type.element_bytes(), row.output_bytes);
    EXPECT_EQ(row.type.expands_weights(), row.expands);
    EXPECT_EQ(row.type.weight_scale(), row.weight_scale);
    EXPECT_EQ(row.type.input_scale(), row.input_scale);
    EXPECT_EQ(row.type.product_scale(), row.product_scale);
    EXPECT_EQ(row.type.inner_micro_dimension(), row.inner_micro);
    // The first flag chooses init over accumulate and the second chooses small over large rows.
    EXPECT_EQ(row.type.kernel_operation(true, false), "gemm_" + row.tag + "_init_large_rows");
    EXPECT_EQ(row.type.kernel_operation(true, true), "gemm_" + row.tag + "_init_small_rows");
    EXPECT_EQ(row.type.kernel_operation(false, false),
              "gemm_" + row.tag + "_accumulate_large_rows");
    EXPECT_EQ(row.type.kernel_operation(false, true), "gemm_" + row.tag + "_accumulate_small_rows");
  }
  EXPECT_EQ(GemmDataType::f16().kernel_operation(false, false), "gemm_f16_accumulate_large_rows");
  EXPECT_EQ(GemmDataType::f32().kernel_operation(true, true), "gemm_f32_init_small_rows");
}

TEST(GemmDataType, SupportedColumnBlocks) {
  for (const std::uint16_t block : std::vector<std::uint16_t>{0, 16, 32, 48, 64, 96, 128, 256}) {
    // The FP16 and FP8 types share one set of column blocks (32, 64, 128); F32 accepts only 64,
    // and no type accepts 0.
    const bool narrow_types = block == 32 || block == 64 || block == 128;
    EXPECT_EQ(GemmDataType::f16().supports_block_dimension(block), narrow_types) << block;
    EXPECT_EQ(GemmDataType::f16_f8_weights(1).supports_block_dimension(block), narrow_types);
    EXPECT_EQ(GemmDataType::f8_f143(0, 0).supports_block_dimension(block), narrow_types);
    EXPECT_EQ(GemmDataType::f32().supports_block_dimension(block), block == 64) << block;
  }
}

TEST(GemmDataType, PrintsAndCompares) {
  EXPECT_EQ(to_string(GemmDataType::f16_f8_weights(-7)), "F16F8Weights");
  EXPECT_EQ(debug_string(GemmDataType::f8_f143(-6, -9)),
            "F8F143 { input_scale: -6, weight_scale: -9 }");
  EXPECT_EQ(GemmDataType::f8_f143(-6, -9), GemmDataType::f8_f143(-6, -9));
  // Swapping the input and weight scales gives a different type.
  EXPECT_NE(GemmDataType::f8_f143(-6, -9), GemmDataType::f8_f143(-9, -6));
  EXPECT_NE(GemmDataType::f16(), GemmDataType::f16_f8_weights(0));
  EXPECT_EQ(GemmDataType{}.value.index(), 0u);
}

}  // namespace
}  // namespace mirel
