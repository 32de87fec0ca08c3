/*
 * Defines one encoder block in two forms: encoder_graph builds it from graph operations for the
 * compiler, and encoder_reference computes it directly on floats. Both reject dimensions that
 * valid_dimensions refuses. The block normalizes the input, forms queries, keys and values, mixes
 * them through softmax attention, projects and adds the input back, then normalizes again and adds
 * a GELU feed-forward on top. EncoderWeights::deterministic supplies reproducible weights with no
 * random source.
 */
#include "mirel/encoder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "mirel/checked.hpp"

namespace mirel {

namespace {

constexpr float kLayerNormEpsilon = std::bit_cast<float>(0x3727C5ACu);  // nearest float to 1e-5

CompileError invalid_dimensions() { return CompileError::graph("invalid encoder dimensions"); }

// Dimensions encoder_graph accepts, with every matrix size representable.
bool valid_dimensions(const EncoderConfig& config) {
  if (config.hidden == 0 || config.sequence == 0 || config.heads == 0) return false;
  if (config.hidden % config.heads != 0) return false;
  const std::size_t widest = std::max({config.sequence, config.hidden, config.feed_forward});
  // Only the square of the largest dimension is checked; it bounds every s×s, s×h, h×h, h×f and
  // f×h product.
  return checked_mul(widest, widest).has_value();
}

// Fills a rows×columns matrix from (i·17 + salt·31) mod 101, centred by subtracting 50 and divided
// by sqrt(50·rows), so entries lie within [-50, 50] over the scale. Example: rows 8 gives scale
// 20, and salt 1 at i 0 gives residue 31 and value -0.95.
std::vector<float> matrix(std::size_t rows, std::size_t columns, std::size_t salt) {
  std::vector<float> values(rows * columns);
  const float scale = std::sqrt(50.0f * static_cast<float>(rows));
  const std::size_t offset = salt % 101 * 31 % 101;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // (i * 17 + salt * 31) mod 101, computed without ever overflowing.
    const std::size_t residue = (i % 101 * 17 + offset) % 101;
    values[i] = (static_cast<float>(residue) - 50.0f) / scale;
  }
  return values;
}

}  // namespace

// Salts 1 to 6 keep the six matrices distinct; four are h×h, then one h×f and one f×h.
EncoderWeights EncoderWeights::deterministic(const EncoderConfig& config) {
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  return EncoderWeights{matrix(h, h, 1), matrix(h, h, 2), matrix(h, h, 3),
                        matrix(h, h, 4), matrix(h, f, 5), matrix(f, h, 6)};
}

Result<Graph> encoder_graph(const EncoderConfig& config) {
  if (!valid_dimensions(config)) return std::unexpected(invalid_dimensions());
  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;

  Graph graph;
  const TensorId input = graph.input("input", {s, h});
  const TensorId wq = graph.weight("wq", {h, h});
  const TensorId wk = graph.weight("wk", {h, h});
  const TensorId wv = graph.weight("wv", {h, h});
  const TensorId wo = graph.weight("wo", {h, h});
  const TensorId w1 = graph.weight("w1", {h, f});
  const TensorId w2 = graph.weight("w2", {f, h});

  // Each builder call returns a Result, and the first failure ends construction with that error.
  auto norm1 = graph.layer_norm("norm1", input, kLayerNormEpsilon);
  if (!norm1) return std::unexpected(norm1.error());
  auto q = graph.matmul("q", *norm1, wq);
  if (!q) return std::unexpected(q.error());
  auto k = graph.matmul("k", *norm1, wk);
  if (!k) return std::unexpected(k.error());
  auto v = graph.matmul("v", *norm1, wv);
  if (!v) return std::unexpected(v.error());
  // Swapping axes 0 and 1 gives the keys' transpose, so the scores come out sequence×sequence.
  auto k_transpose = graph.transpose("k_transpose", *k, {1, 0});
  if (!k_transpose) return std::unexpected(k_transpose.error());
  auto scores = graph.matmul("attention_scores", *q, *k_transpose);
  if (!scores) return std::unexpected(scores.error());
  auto softmax = graph.softmax("attention_softmax", *scores, 1);
  if (!softmax) return std::unexpected(softmax.error());
  auto context = graph.matmul("attention_context", *softmax, *v);
  if (!context) return std::unexpected(context.error());
  auto projection = graph.matmul("attention_projection", *context, wo);
  if (!projection) return std::unexpected(projection.error());
  // The first residual adds the unnormalized input; the second, below, adds this residual rather
  // than norm2.
  auto residual = graph.add("attention_residual", input, *projection);
  if (!residual) return std::unexpected(residual.error());
  auto norm2 = graph.layer_norm("norm2", *residual, kLayerNormEpsilon);
  if (!norm2) return std::unexpected(norm2.error());
  auto up = graph.matmul("ffn_up", *norm2, w1);
  if (!up) return std::unexpected(up.error());
  auto activated = graph.gelu("ffn_gelu", *up);
  if (!activated) return std::unexpected(activated.error());
  auto down = graph.matmul("ffn_down", *activated, w2);
  if (!down) return std::unexpected(down.error());
  auto output = graph.add("ffn_residual", *residual, *down);
  if (!output) return std::unexpected(output.error());
  if (auto marked = graph.mark_output(*output); !marked) return std::unexpected(marked.error());
  return graph;
}

Result<std::vector<float>> encoder_reference(const EncoderConfig& config,
                                             std::span<const float> input,
                                             const EncoderWeights& weights) {
  if (!valid_dimensions(config)) return std::unexpected(invalid_dimensions());
  const std::size_t s = config.sequence;
  const std::size_t h = config.hidden;
  const std::size_t f = config.feed_forward;
  // All buffer sizes are checked before any arithmetic, so the index loops below stay in range.
  if (input.size() != s * h) return graph_error("encoder input size mismatch");
  const bool weights_match = weights.wq.size() == h * h && weights.wk.size() == h * h &&
                             weights.wv.size() == h * h && weights.wo.size() == h * h &&
                             weights.w1.size() == h * f && weights.w2.size() == f * h;
  if (!weights_match) return graph_error("encoder weight size mismatch");

  const std::vector<float> norm1 = layer_norm(input, s, h, kLayerNormEpsilon);
  const std::vector<float> q = matmul(norm1, weights.wq, s, h, h);
  const std::vector<float> k = matmul(norm1, weights.wk, s, h, h);
  const std::vector<float> v = matmul(norm1, weights.wv, s, h, h);

  std::vector<float> context(s * h, 0.0f);
  // Heads split the hidden columns evenly. Example: h 8 and 2 heads give head_size 4 and a score
  // scale of 2, with head 1 reading columns 4 to 7.
  const std::size_t head_size = h / config.heads;
  const float score_scale = std::sqrt(static_cast<float>(head_size));
  // One s×s scores buffer is shared by all heads; each head overwrites every entry before its
  // softmax.
  std::vector<float> scores(s * s);
  for (std::size_t head = 0; head < config.heads; ++head) {
    const std::size_t column = head * head_size;
    for (std::size_t r = 0; r < s; ++r) {
      for (std::size_t c = 0; c < s; ++c) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < head_size; ++i) {
          // Query row r against key row c, both restricted to this head's columns.
          const float product = q[r * h + column + i] * k[c * h + column + i];
          sum += product;
        }
        scores[r * s + c] = sum / score_scale;
      }
    }
    softmax_rows(scores, s, s);
    for (std::size_t r = 0; r < s; ++r) {
      for (std::size_t i = 0; i < head_size; ++i) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < s; ++c) {
          const float product = scores[r * s + c] * v[c * h + column + i];
          sum += product;
        }
        // Each head writes only its own columns of context, so after the last head every entry is
        // set.
        context[r * h + column + i] = sum;
      }
    }
  }

  const std::vector<float> projected = matmul(context, weights.wo, s, h, h);
  std::vector<float> residual(s * h);
  for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = input[i] + projected[i];
  const std::vector<float> norm2 = layer_norm(residual, s, h, kLayerNormEpsilon);
  // The feed-forward widens to s×f, applies GELU element by element, then projects back to s×h
  // with w2.
  std::vector<float> activations = matmul(norm2, weights.w1, s, h, f);
  for (float& value : activations) value = gelu(value);
  const std::vector<float> down = matmul(activations, weights.w2, s, f, h);
  std::vector<float> output(s * h);
  for (std::size_t i = 0; i < output.size(); ++i) output[i] = residual[i] + down[i];
  return output;
}

}  // namespace mirel
