#include "mirelc/model_command.hpp"

#include <bit>
#include <cmath>
#include <iostream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "mirel/text.hpp"
#include "mirelc/layer_report.hpp"
#include "mirelc/model_run.hpp"

namespace mirelc {

using mirel::json::UsageError;

namespace {

// Layer norm epsilon of a configuration that names none: the usual 1e-12 of BERT-style models.
constexpr double DEFAULT_LAYER_NORM_EPS = 1e-12;

std::uint16_t positive_16(mirel::json::Reader& reader) {
  const std::uint64_t value = reader.unsigned_in(UINT16_MAX);
  if (value == 0) reader.fail("must be at least 1");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

mirel::EncoderModelConfig read_model_config(const std::string& text) {
  mirel::EncoderModelConfig config;
  config.layer.epsilon_bits =
      std::bit_cast<std::uint32_t>(static_cast<float>(DEFAULT_LAYER_NORM_EPS));
  bool hidden = false, heads = false, feed_forward = false, layers = false;
  mirel::json::Reader reader(text);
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
      const double eps = reader.real();
      const auto single = static_cast<float>(eps);
      if (!(eps > 0) || !std::isfinite(single) || single == 0) {
        reader.fail("must be a positive number that single precision can hold");
      }
      config.layer.epsilon_bits = std::bit_cast<std::uint32_t>(single);
    } else if (key == "hidden_act") {
      const std::string_view act = reader.string();
      if (act != "gelu") {
        reader.fail(mirel::text::concat("\"", act,
                                        "\" is not supported: the card's feed-forward "
                                        "activation is \"gelu\""));
      }
    } else {
      reader.skip();
    }
  });
  reader.finish();
  for (const auto& [present, name] :
       {std::pair{hidden, "hidden_size"}, std::pair{heads, "num_attention_heads"},
        std::pair{feed_forward, "intermediate_size"}, std::pair{layers, "num_hidden_layers"}}) {
    if (!present) throw UsageError(std::string(name) + " is missing");
  }
  return config;
}

int run_model(const Context& context, const ModelOptions& options) {
  mirel::EncoderModelConfig config = read_model_config(read_file(options.config));
  config.layer.batch = options.batch;
  config.layer.sequence = options.sequence;
  config.layer.tile_count = options.tiles;
  config.layer.data_type = data_type_named(options.data_type);
  std::cout << "model: " << config.layers << " layers, batch " << options.batch << ", sequence "
            << options.sequence << ", hidden " << config.layer.hidden << ", heads "
            << config.layer.heads << ", feed-forward " << config.layer.feed_forward << ", tiles "
            << options.tiles << ", data type " << mirel::to_string(config.layer.data_type) << '\n';
  ModelRunOptions run;
  run.out = options.out;
  run.threads = options.threads;
  run.data_type = options.data_type;
  run.configuration = {{"command", "model"},
                       {"batch", std::to_string(options.batch)},
                       {"sequence", std::to_string(options.sequence)},
                       {"hidden", std::to_string(config.layer.hidden)},
                       {"heads", std::to_string(config.layer.heads)},
                       {"feed-forward", std::to_string(config.layer.feed_forward)},
                       {"tiles", std::to_string(options.tiles)},
                       {"data-type", options.data_type},
                       {"layers", std::to_string(config.layers)}};
  return run_model_layers(context, config, run);
}

}  // namespace mirelc
