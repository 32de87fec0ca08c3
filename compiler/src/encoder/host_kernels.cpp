#include <bit>
#include <cmath>
#include <limits>

#include "mirel/encoder.hpp"

namespace mirel {

namespace {

// exp and tanh of a float, identical on every platform: the single-precision functions of C
// libraries are not correctly rounded and differ from one library to the next, while the double
// result lies, in practice, far enough from a float rounding boundary that one rounding to float
// gives the correctly rounded value.
float exp_rounded(float value) { return static_cast<float>(std::exp(static_cast<double>(value))); }
float tanh_rounded(float value) {
  return static_cast<float>(std::tanh(static_cast<double>(value)));
}

}  // namespace

std::vector<float> matmul(std::span<const float> left, std::span<const float> right,
                          std::size_t rows, std::size_t inner, std::size_t columns) {
  std::vector<float> output(rows * columns, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < inner; ++k) {
        const float product = left[r * inner + k] * right[k * columns + c];
        sum += product;
      }
      output[r * columns + c] = sum;
    }
  }
  return output;
}

std::vector<float> layer_norm(std::span<const float> input, std::size_t rows, std::size_t columns,
                              float epsilon) {
  std::vector<float> output(rows * columns, 0.0f);
  const float count = static_cast<float>(columns);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<const float> row = input.subspan(r * columns, columns);
    float sum = 0.0f;
    for (float value : row) sum += value;
    const float mean = sum / count;
    float squares = 0.0f;
    for (float value : row) {
      const float deviation = value - mean;
      const float square = deviation * deviation;
      squares += square;
    }
    const float variance = squares / count;
    const float scale = 1.0f / std::sqrt(variance + epsilon);
    for (std::size_t c = 0; c < columns; ++c) output[r * columns + c] = (row[c] - mean) * scale;
  }
  return output;
}

void softmax_rows(std::span<float> values, std::size_t rows, std::size_t columns) {
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<float> row = values.subspan(r * columns, columns);
    float maximum = -std::numeric_limits<float>::infinity();
    for (float value : row) {
      if (value > maximum) maximum = value;
    }
    float total = 0.0f;
    for (float& value : row) {
      value = exp_rounded(value - maximum);
      total += value;
    }
    for (float& value : row) value = value / total;
  }
}

float gelu(float value) {
  // The floats nearest sqrt(2 / pi) and 0.044715, spelled by their bits.
  constexpr float kSqrtTwoOverPi = std::bit_cast<float>(0x3F4C422Au);
  constexpr float kCubic = std::bit_cast<float>(0x3D372713u);
  const float cubed = value * value * value;
  const float inner = kSqrtTwoOverPi * (value + kCubic * cubed);
  return (0.5f * value) * (1.0f + tanh_rounded(inner));
}

}  // namespace mirel
