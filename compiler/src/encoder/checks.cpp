/*
 * Runs the encoder reference twice on a 4×8 input with deterministic weights and requires
 * identical, finite results whose sum matches a pinned value.
 */
#include <cmath>
#include <vector>

#include "catalogue.hpp"
#include "mirel/encoder.hpp"

namespace mirel::check {

namespace {

MIREL_CHECK(encoder_reference_is_finite_and_repeatable) {
  const EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
  std::vector<float> input(32);
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Inputs run from -9/16 to 22/16 in steps of 1/16.
    input[i] = (static_cast<float>(i) - 9.0f) / 16.0f;
  }
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  const std::vector<float> first = CHECK_OK(encoder_reference(config, input, weights));
  const std::vector<float> second = CHECK_OK(encoder_reference(config, input, weights));
  CHECK_EQ(first.size(), std::size_t{32});
  // Exact equality: the reference must be bitwise repeatable.
  CHECK_TRUE(first == second);
  float sum = 0.0f;
  for (float value : first) {
    CHECK_TRUE(std::isfinite(value));
    sum += value;
  }
  CHECK_TRUE(std::fabs(sum - 107.46423f) < 0.0001f);
}

}  // namespace

Catalogue encoder_checks() {
  return {MIREL_CHECK_ENTRY("tests::", encoder_reference_is_finite_and_repeatable)};
}

}  // namespace mirel::check
