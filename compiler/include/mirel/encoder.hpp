#pragma once

// The canonical workload: a one-layer pre-normalisation transformer encoder, as a tensor graph
// for the compile driver and as a single-precision host reference.

#include <cstddef>
#include <span>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/graph.hpp"

namespace mirel {

struct EncoderConfig {
  std::size_t sequence = 32;
  std::size_t hidden = 64;
  std::size_t heads = 4;
  std::size_t feed_forward = 256;

  bool operator==(const EncoderConfig&) const = default;
};

// Row-major weight matrices of one encoder layer.
struct EncoderWeights {
  std::vector<float> wq;  // hidden x hidden
  std::vector<float> wk;  // hidden x hidden
  std::vector<float> wv;  // hidden x hidden
  std::vector<float> wo;  // hidden x hidden
  std::vector<float> w1;  // hidden x feed_forward
  std::vector<float> w2;  // feed_forward x hidden

  // Reproducible weights computed from the element index alone.
  static EncoderWeights deterministic(const EncoderConfig& config);

  bool operator==(const EncoderWeights&) const = default;
};

// The 15-operation encoder graph (attention as one head without score scaling).
Result<Graph> encoder_graph(const EncoderConfig& config);

// The encoder's output for a `sequence` x `hidden` input, with per-head scaled attention.
Result<std::vector<float>> encoder_reference(const EncoderConfig& config,
                                             std::span<const float> input,
                                             const EncoderWeights& weights);

// Host kernels; every sum runs in ascending index order from zero, without fused multiply-adds.
// `left` is rows x inner, `right` inner x columns; the callers guarantee the sizes.
std::vector<float> matmul(std::span<const float> left, std::span<const float> right,
                          std::size_t rows, std::size_t inner, std::size_t columns);
// Normalises each row of `columns` values to zero mean and unit variance (no gain or bias).
std::vector<float> layer_norm(std::span<const float> input, std::size_t rows, std::size_t columns,
                              float epsilon);
// Softmax of every row, in place, with the row maximum subtracted first.
void softmax_rows(std::span<float> values, std::size_t rows, std::size_t columns);
// GeLU, tanh approximation.
float gelu(float value);

}  // namespace mirel
