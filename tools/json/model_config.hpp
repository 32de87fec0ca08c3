#pragma once

// The encoder shape of a model from the configuration file model repositories ship
// (config.json in the field names hidden_size, num_attention_heads, ...).

#include <string>
#include <string_view>
#include <vector>

#include "mirel/image.hpp"
#include "mirel/model.hpp"

namespace mirel::json {

// Layer norm epsilon of a configuration that names none: the usual 1e-12 of BERT-style models.
inline constexpr double DEFAULT_LAYER_NORM_EPS = 1e-12;

// Reads hidden_size, num_attention_heads, intermediate_size and num_hidden_layers (required),
// layer_norm_eps and hidden_act ("gelu") when present; other fields do not concern the card and
// are ignored. The layer's other fields keep their defaults. A field that cannot be honoured, a
// missing one or malformed JSON is a UsageError naming it ("hidden_size is missing",
// "hidden_act: \"relu\" is not supported: ...").
//
// The layer norm takes epsilon in steps of 2^-30: a smaller positive layer_norm_eps (BERT's
// 1e-12, also the default) becomes 2^-30, against a variance that real activations dwarf, and
// `notes` gets a line saying so for the caller to show.
EncoderModelConfig read_model_config(std::string_view text, std::vector<std::string>& notes);

// The configuration entries of a model's program image, in order: command "model", batch,
// sequence, hidden, heads, feed-forward, tiles, data-type (`data_type`, the name the caller knows
// the layer's data type by) and layers.
std::vector<ImageConfigEntry> model_image_configuration(const EncoderModelConfig& config,
                                                        std::string_view data_type);

}  // namespace mirel::json
