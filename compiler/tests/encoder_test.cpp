/*
 * Checks the host reference encoder and its kernels on a small example of 4 positions and 8 hidden
 * values. Deterministic weights feed encoder_reference, whose output must repeat bit for bit and
 * sum to a fixed value, while wrong sizes or dimensions must return graph errors. The kernel tests
 * pin softmax, GELU, layer normalisation and matmul on small cases that can be checked by hand.
 * Two tables then compare GELU and two-value softmax results against exact float bit patterns.
 */
#include "mirel/encoder.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/print.hpp"

namespace mirel {
namespace {

// Sequence 4 times hidden 8 gives the 32 floats that small_input builds, and hidden 8 splits
// evenly over 2 heads; the heads = 3 case below breaks that split.
const EncoderConfig kSmall{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};

std::vector<float> small_input() {
  std::vector<float> input(32);
  // Values (i - 9) / 16 run from -0.5625 at i = 0 to 1.375 at i = 31. Each is a multiple of 1/16
  // and so exact in float, which keeps the input identical on every call.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i) - 9.0f) / 16.0f;
  return input;
}

// EXPECT_EQ on float vectors compares exactly, so two runs must agree bit for bit. The sum only
// pins the overall values, to within 1e-4, because float addition in element order rounds at each
// step.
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
  // This leaves 31 floats instead of the 4 x 8 = 32 that kSmall needs.
  short_input.pop_back();
  EXPECT_EQ(encoder_reference(kSmall, short_input, weights).error(),
            CompileError::graph("encoder input size mismatch"));

  EncoderWeights truncated = weights;
  // w2 drops to 127 of its 16 x 8 = 128 values.
  truncated.w2.pop_back();
  EXPECT_EQ(encoder_reference(kSmall, small_input(), truncated).error(),
            CompileError::graph("encoder weight size mismatch"));

  EncoderConfig uneven = kSmall;
  uneven.heads = 3;
  EXPECT_EQ(encoder_reference(uneven, small_input(), weights).error(),
            CompileError::graph("invalid encoder dimensions"));

  EncoderConfig huge = kSmall;
  // Sequence times hidden 8 no longer fits in size_t. The input size is also wrong here, yet the
  // expected error is the dimension one, so that check is reported first.
  huge.sequence = std::numeric_limits<std::size_t>::max() / 2;
  EXPECT_EQ(encoder_reference(huge, small_input(), weights).error(),
            CompileError::graph("invalid encoder dimensions"));
}

TEST(EncoderWeights, DeterministicValues) {
  const EncoderWeights weights = EncoderWeights::deterministic(kSmall);
  // The sizes follow the matrix shapes: 8 x 8 = 64 for wq and 8 x 16 = 128 for each feed-forward
  // matrix.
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
  // Equal inputs must give exactly 1/4 each, so the normalisation may not drift by even one
  // rounding.
  for (float value : equal) EXPECT_EQ(value, 0.25f);

  // exp(1.0e30) overflows float, so this row checks that a huge logit still yields a finite
  // distribution of exactly 1 and 0.
  std::vector<float> large{1.0e30f, 0.0f};
  softmax_rows(large, 1, 2);
  EXPECT_EQ(large[0], 1.0f);
  EXPECT_EQ(large[1], 0.0f);

  EXPECT_EQ(gelu(0.0f), 0.0f);
  // 0.841192 is the tanh approximation of GELU at 1. The erf form gives about 0.841345, which the
  // 1e-6 tolerance would reject.
  EXPECT_NEAR(gelu(1.0f), 0.841192f, 1e-6f);

  const std::vector<float> rows{1.0f, 3.0f, 2.0f, 2.0f};
  // The last argument is added to the variance. With variance 1 this gives the stated scale of 1 /
  // sqrt(2) rather than 1.
  const std::vector<float> normed = layer_norm(rows, 2, 2, 1.0f);
  // Row 0: mean 2, variance 1, scale 1 / sqrt(2); row 1 has no spread.
  EXPECT_EQ(normed,
            (std::vector<float>{-1.0f / std::sqrt(2.0f), 1.0f / std::sqrt(2.0f), 0.0f, 0.0f}));
  // This is a row-major 2 x 2 product, for example 1*5 + 2*7 = 19 and 3*6 + 4*8 = 50.
  EXPECT_EQ(matmul(std::vector<float>{1, 2, 3, 4}, std::vector<float>{5, 6, 7, 8}, 2, 2, 2),
            (std::vector<float>{19, 22, 43, 50}));
}

// Expected bit patterns come from exact rational arithmetic: every float operation of the kernel
// rounded to nearest even, and exp and tanh evaluated to 100 significant digits before their one
// rounding to float. The inputs include ones where glibc's single-precision tanhf and expf are
// one ulp off.
TEST(HostKernels, GeluIsCorrectlyRounded) {
  struct Row {
    std::uint32_t input;
    std::uint32_t output;
  };
  const Row rows[] = {
      {0xC1A00000u, 0x80000000u}, {0xC1000000u, 0x80000000u}, {0xC0A80000u, 0x80000000u},
      {0xC0400000u, 0xBB6E6200u}, {0xC0000000u, 0xBD39F7C0u}, {0xBF800000u, 0xBE229E90u},
      {0xBF000000u, 0xBE1DFD26u}, {0xBE000000u, 0xBD6688CBu}, {0xBA83126Fu, 0xBA02F7A9u},
      {0x00000000u, 0x00000000u}, {0x0DA24260u, 0x0D224260u}, {0x399D4952u, 0x391D52F5u},
      {0x3D800000u, 0x3D066100u}, {0x3E800000u, 0x3E19447Fu}, {0x3F000000u, 0x3EB1016Du},
      {0x3F400000u, 0x3F14784Cu}, {0x3F800000u, 0x3F57585Cu}, {0x3FA00000u, 0x3F8F1142u},
      {0x40000000u, 0x3FFA3042u}, {0x40200000u, 0x401F08DCu}, {0x40400000u, 0x403FC468u},
      {0x40800000u, 0x407FFEDAu}, {0x40C00000u, 0x40C00000u}, {0x41200000u, 0x41200000u},
      {0x42C80000u, 0x42C80000u}, {0xC04A2018u, 0xBB0D7BEBu}, {0xC00AE3BAu, 0xBD045233u},
      {0xBFD5968Bu, 0xBDA2F3D1u}, {0xBF9565A3u, 0xBE1182B1u}, {0xBF2A6975u, 0xBE2C602Eu},
      {0xBE067EDBu, 0xBD70E205u}, {0x3EC52880u, 0x3E8021ACu}, {0x3F63B9B2u, 0x3F392521u},
      {0x3FC83705u, 0x3FBC663Au}, {0x40326F92u, 0x4031FE1Du},
  };
  // Comparing bit patterns rather than float values makes a one-ulp difference or a zero of the
  // other sign a failure. The streamed input shows which row failed.
  for (const Row& row : rows) {
    const float input = std::bit_cast<float>(row.input);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(gelu(input)), row.output) << input;
  }
}

TEST(HostKernels, SoftmaxExponentialsAreCorrectlyRounded) {
  // Rows [x, 0]: the exponentials exp(x) and 1, then each over their float sum.
  struct Row {
    std::uint32_t input;
    std::uint32_t first;
    std::uint32_t second;
  };
  const Row rows[] = {
      {0xBF3B645Au, 0x3EA6466Bu, 0x3F2CDCCBu}, {0xBFB22D0Eu, 0x3E4BDDE7u, 0x3F4D0887u},
      {0xC00DD2F2u, 0x3DC95D7Du, 0x3F66D450u}, {0xC0A41893u, 0x3BC11DFDu, 0x3F7E7DC4u},
      {0xC1574BC7u, 0x35C048A3u, 0x3F7FFFE8u},
  };
  for (const Row& row : rows) {
    // A zero second logit makes the second output 1 / (exp(x) + 1), so the rounding of exp and of
    // the division both show up in the two results.
    std::vector<float> values{std::bit_cast<float>(row.input), 0.0f};
    softmax_rows(values, 1, 2);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(values[0]), row.first) << row.input;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(values[1]), row.second) << row.input;
  }
}

}  // namespace
}  // namespace mirel
