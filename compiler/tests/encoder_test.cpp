#include "mirel/encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mirel {
namespace {

const EncoderConfig kSmall{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};

std::vector<float> small_input() {
  std::vector<float> input(32);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i) - 9.0f) / 16.0f;
  return input;
}

TEST(EncoderReference, SmallExampleSumsToKnownValueBitIdentically) {
  const EncoderWeights weights = EncoderWeights::deterministic(kSmall);
  const auto first = encoder_reference(kSmall, small_input(), weights);
  const auto second = encoder_reference(kSmall, small_input(), weights);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 32u);
  EXPECT_EQ(*first, *second);
  float sum = 0.0f;
  for (float value : *first) sum += value;
  EXPECT_NEAR(sum, 107.46423f, 0.0001f);
}

TEST(EncoderReference, RejectsMismatchedSizesAndDimensions) {
  const EncoderWeights weights = EncoderWeights::deterministic(kSmall);
  std::vector<float> short_input = small_input();
  short_input.pop_back();
  EXPECT_EQ(encoder_reference(kSmall, short_input, weights).error(),
            CompileError::graph("encoder input size mismatch"));

  EncoderWeights truncated = weights;
  truncated.w2.pop_back();
  EXPECT_EQ(encoder_reference(kSmall, small_input(), truncated).error(),
            CompileError::graph("encoder weight size mismatch"));

  EncoderConfig uneven = kSmall;
  uneven.heads = 3;
  EXPECT_EQ(encoder_reference(uneven, small_input(), weights).error(),
            CompileError::graph("invalid encoder dimensions"));

  EncoderConfig huge = kSmall;
  huge.sequence = std::numeric_limits<std::size_t>::max() / 2;
  EXPECT_EQ(encoder_reference(huge, small_input(), weights).error(),
            CompileError::graph("invalid encoder dimensions"));
}

TEST(EncoderWeights, DeterministicValues) {
  const EncoderWeights weights = EncoderWeights::deterministic(kSmall);
  EXPECT_EQ(weights.wq.size(), 64u);
  EXPECT_EQ(weights.w1.size(), 128u);
  EXPECT_EQ(weights.w2.size(), 128u);
  // Element 0 of wq: (0 + 31) mod 101 - 50 = -19, over sqrt(50 * 8) = 20.
  EXPECT_EQ(weights.wq[0], -19.0f / 20.0f);
  // Element 5 of w2 (rows 16): (85 + 186) mod 101 - 50 = 19, over sqrt(800).
  EXPECT_EQ(weights.w2[5], 19.0f / std::sqrt(800.0f));
}

TEST(HostKernels, SoftmaxAndGelu) {
  std::vector<float> equal(4, 3.0f);
  softmax_rows(equal, 1, 4);
  for (float value : equal) EXPECT_EQ(value, 0.25f);

  std::vector<float> large{1.0e30f, 0.0f};
  softmax_rows(large, 1, 2);
  EXPECT_EQ(large[0], 1.0f);
  EXPECT_EQ(large[1], 0.0f);

  EXPECT_EQ(gelu(0.0f), 0.0f);
  EXPECT_NEAR(gelu(1.0f), 0.841192f, 1e-6f);

  const std::vector<float> rows{1.0f, 3.0f, 2.0f, 2.0f};
  const std::vector<float> normed = layer_norm(rows, 2, 2, 1.0f);
  // Row 0: mean 2, variance 1, scale 1 / sqrt(2); row 1 has no spread.
  EXPECT_EQ(normed,
            (std::vector<float>{-1.0f / std::sqrt(2.0f), 1.0f / std::sqrt(2.0f), 0.0f, 0.0f}));
  EXPECT_EQ(matmul(std::vector<float>{1, 2, 3, 4}, std::vector<float>{5, 6, 7, 8}, 2, 2, 2),
            (std::vector<float>{19, 22, 43, 50}));
}

}  // namespace
}  // namespace mirel
