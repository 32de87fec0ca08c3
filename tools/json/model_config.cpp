/*
 * Reads a model repository's configuration JSON into an EncoderModelConfig, and formats a config's
 * layer as program image entries. read_model_config hands each top-level member to a small reader
 * that throws through Reader::fail, so every error names the field. Once the text is fully parsed,
 * it checks the four required fields, then rounds a too-small layer norm epsilon up and records a
 * note.
 */
#include "json/model_config.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "json/reader.hpp"
#include "mirel/rowwise/layer_norm.hpp"

namespace mirel::json {

namespace {

// The readers of single fields fail at the value just read, whose path is the field's name.
std::uint16_t positive_16(Reader& reader) {
  // unsigned_in already refuses fractions, negatives and values above 65535, so only zero is left
  // to refuse here and the cast cannot truncate.
  const std::uint64_t value = reader.unsigned_in(UINT16_MAX);
  if (value == 0) reader.fail("must be at least 1");
  return static_cast<std::uint16_t>(value);
}

std::uint32_t layer_norm_eps_bits(Reader& reader) {
  const double eps = reader.real();
  const auto single = static_cast<float>(eps);
  // The float, not the double, decides: 1e-50 rounds to 0 and 1e39 to infinity, and both are
  // refused, as is any eps that is not greater than 0.
  if (!(eps > 0) || !std::isfinite(single) || single == 0) {
    reader.fail("must be a positive number that single precision can hold");
  }
  return std::bit_cast<std::uint32_t>(single);
}

void check_activation(Reader& reader) {
  const std::string_view act = reader.string();
  if (act == "gelu") return;
  std::string message("\"");
  message.append(act).append("\" is not supported: the card's feed-forward activation is \"gelu\"");
  reader.fail(message);
}

// Epsilon rounded up to what the layer norm takes, with a note, when it is positive but smaller.
void round_up_epsilon(EncoderLayerConfig& layer, std::vector<std::string>& notes) {
  if (rowwise::layer_norm_epsilon_supported(layer.epsilon_bits)) return;
  const float epsilon = std::bit_cast<float>(layer.epsilon_bits);
  constexpr float SMALLEST = 0x1p-30F;
  // An epsilon the layer norm refuses but that is at least 2^-30 is left unchanged here. Example:
  // the default 1e-12 is below 2^-30, so the note begins "layer_norm_eps 1e-12" and the layer gets
  // 2^-30.
  if (!(epsilon > 0) || epsilon >= SMALLEST) return;
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(epsilon));
  notes.push_back(std::string("layer_norm_eps ") + text +
                  " is below the smallest epsilon the card's layer norm takes; using 2^-30 "
                  "(9.3e-10)");
  layer.epsilon_bits = std::bit_cast<std::uint32_t>(SMALLEST);
}

}  // namespace

EncoderModelConfig read_model_config(std::string_view text, std::vector<std::string>& notes) {
  EncoderModelConfig config;
  // Set first so that a file without layer_norm_eps gets the default, in the same float bit form
  // that layer_norm_eps_bits produces.
  config.layer.epsilon_bits =
      std::bit_cast<std::uint32_t>(static_cast<float>(DEFAULT_LAYER_NORM_EPS));
  bool hidden = false, heads = false, feed_forward = false, layers = false;
  Reader reader(text);
  reader.map([&](std::string_view key) {
    if (key == "hidden_size") {
      config.layer.hidden = positive_16(reader);
      hidden = true;
    } else if (key == "num_attention_heads") {
      config.layer.heads = positive_16(reader);
      heads = true;
    } else if (key == "intermediate_size") {
      config.layer.feed_forward = positive_16(reader);
      feed_forward = true;
    } else if (key == "num_hidden_layers") {
      const std::uint64_t value = reader.unsigned_in(UINT32_MAX);
      if (value == 0) reader.fail("must be at least 1");
      config.layers = static_cast<std::uint32_t>(value);
      layers = true;
    } else if (key == "layer_norm_eps") {
      config.layer.epsilon_bits = layer_norm_eps_bits(reader);
    } else if (key == "hidden_act") {
      check_activation(reader);
    } else {
      reader.skip();
    }
  });
  // Trailing text fails before the required fields are checked, so malformed JSON is reported
  // ahead of a missing field.
  reader.finish();
  for (const auto& [present, name] :
       {std::pair{hidden, "hidden_size"}, std::pair{heads, "num_attention_heads"},
        std::pair{feed_forward, "intermediate_size"}, std::pair{layers, "num_hidden_layers"}}) {
    if (!present) throw UsageError(std::string(name) + " is missing");
  }
  round_up_epsilon(config.layer, notes);
  return config;
}

std::vector<ImageConfigEntry> model_image_configuration(const EncoderModelConfig& config,
                                                        std::string_view data_type) {
  const EncoderLayerConfig& layer = config.layer;
  // batch, sequence and tile_count are never read from the configuration file; they keep whatever
  // the layer held.
  return {{"command", "model"},
          {"batch", std::to_string(layer.batch)},
          {"sequence", std::to_string(layer.sequence)},
          {"hidden", std::to_string(layer.hidden)},
          {"heads", std::to_string(layer.heads)},
          {"feed-forward", std::to_string(layer.feed_forward)},
          {"tiles", std::to_string(layer.tile_count)},
          {"data-type", std::string(data_type)},
          {"layers", std::to_string(config.layers)}};
}

}  // namespace mirel::json
