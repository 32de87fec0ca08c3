/*
 * Answers questions about the four GEMM element-type alternatives held in a variant: the byte
 * widths of inputs, weights and outputs, the FP8 scales, the inner micro dimension, the allowed
 * block widths, and the kernel operation and display names. Most queries are a std::visit with one
 * lambda per alternative, so each of those visitors has to name every alternative; the others test
 * for one alternative with holds_alternative or get_if.
 */
#include <string>

#include "mirel/gemm.hpp"
#include "mirel/overloaded.hpp"
#include "mirel/text.hpp"

namespace mirel {

// F16 and F16F8Weights take 2-byte inputs, F8F143 takes 1-byte inputs and F32 takes 4-byte inputs.
std::uint32_t GemmDataType::input_element_bytes() const {
  return std::visit(Overloaded{[](F16) { return 2u; }, [](F16F8Weights) { return 2u; },
                               [](F8F143) { return 1u; }, [](F32) { return 4u; }},
                    value);
}

// F16F8Weights keeps its weights in 1 byte while its inputs stay 2 bytes wide; every other type
// uses the same width for inputs and weights.
std::uint32_t GemmDataType::weight_element_bytes() const {
  return std::visit(Overloaded{[](F16) { return 2u; }, [](F16F8Weights) { return 1u; },
                               [](F8F143) { return 1u; }, [](F32) { return 4u; }},
                    value);
}

// Outputs are 4 bytes only for F32. Every other type, the FP8 ones included, produces 2-byte
// outputs.
std::uint32_t GemmDataType::output_element_bytes() const {
  return std::holds_alternative<F32>(value) ? 4u : 2u;
}

// F16F8Weights is the only type whose weights are widened before they are multiplied.
bool GemmDataType::expands_weights() const { return std::holds_alternative<F16F8Weights>(value); }

// The types without a weight scale report 0.
std::int8_t GemmDataType::weight_scale() const {
  return std::visit(
      Overloaded{[](F16) -> std::int8_t { return 0; }, [](F16F8Weights t) { return t.scale; },
                 [](F8F143 t) { return t.weight_scale; }, [](F32) -> std::int8_t { return 0; }},
      value);
}

// Only F8F143 has an input scale; every other type returns nullopt.
std::optional<std::int8_t> GemmDataType::input_scale() const {
  if (const auto* fp8 = std::get_if<F8F143>(&value)) return fp8->input_scale;
  return std::nullopt;
}

// The two 8-bit scales are added in 16 bits so the sum cannot wrap; -128 + -128 gives -256. The
// planner later requires this sum to lie in [-32, 31].
std::optional<std::int16_t> GemmDataType::product_scale() const {
  if (const auto* fp8 = std::get_if<F8F143>(&value)) {
    return static_cast<std::int16_t>(static_cast<std::int16_t>(fp8->input_scale) +
                                     static_cast<std::int16_t>(fp8->weight_scale));
  }
  return std::nullopt;
}

// Inner blocks must be a whole multiple of this value: 16 for the two F16 types, 32 for F8F143 and
// 8 for F32.
std::uint16_t GemmDataType::inner_micro_dimension() const {
  return std::visit(Overloaded{[](F16) -> std::uint16_t { return 16; },
                               [](F16F8Weights) -> std::uint16_t { return 16; },
                               [](F8F143) -> std::uint16_t { return 32; },
                               [](F32) -> std::uint16_t { return 8; }},
                    value);
}

// F32 allows only 64-wide blocks. Every other type allows 32, 64 or 128.
bool GemmDataType::supports_block_dimension(std::uint16_t block_dimension) const {
  if (std::holds_alternative<F32>(value)) return block_dimension == 64;
  return block_dimension == 32 || block_dimension == 64 || block_dimension == 128;
}

// Joins a type tag with the initialize and row-size choices. For F8F143 with initialize true and
// small_rows false, the name is "gemm_f8_init_large_rows".
std::string GemmDataType::kernel_operation(bool initialize, bool small_rows) const {
  const char* tag =
      std::visit(Overloaded{[](F16) { return "f16"; }, [](F16F8Weights) { return "f16_f8w"; },
                            [](F8F143) { return "f8"; }, [](F32) { return "f32"; }},
                 value);
  return text::concat("gemm_", tag, initialize ? "_init" : "_accumulate",
                      small_rows ? "_small_rows" : "_large_rows");
}

// Gives only the name of the alternative; debug_string adds the scale values.
std::string to_string(const GemmDataType& data_type) {
  return std::visit(
      Overloaded{[](GemmDataType::F16) { return std::string("F16"); },
                 [](GemmDataType::F16F8Weights) { return std::string("F16F8Weights"); },
                 [](GemmDataType::F8F143) { return std::string("F8F143"); },
                 [](GemmDataType::F32) { return std::string("F32"); }},
      data_type.value);
}

std::string debug_string(const GemmDataType& data_type) {
  return std::visit(Overloaded{[](GemmDataType::F16) { return std::string("F16"); },
                               [](GemmDataType::F16F8Weights t) {
                                 // The scale is widened to int before it is formatted, because
                                 // std::int8_t is a character type.
                                 return text::concat("F16F8Weights { scale: ", int{t.scale}, " }");
                               },
                               [](GemmDataType::F8F143 t) {
                                 return text::concat("F8F143 { input_scale: ", int{t.input_scale},
                                                     ", weight_scale: ", int{t.weight_scale}, " }");
                               },
                               [](GemmDataType::F32) { return std::string("F32"); }},
                    data_type.value);
}

}  // namespace mirel
