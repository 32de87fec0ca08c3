/*
 * Runs the model command: it reads the configuration file, reports the reader's notes on standard
 * error, then overrides the layer's batch, sequence, tile count and data type with the
 * command-line values. With max_sequence set it validates that layer and searches for the largest
 * sequence that plans. Otherwise it prints one summary line and hands the model to
 * run_model_layers with the output, thread and image-configuration options.
 */
#include "mirelc/model_command.hpp"

#include <bit>
#include <cmath>
#include <iostream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "json/model_config.hpp"
#include "json/reader.hpp"
#include "mirel/text.hpp"
#include "mirelc/layer_command.hpp"
#include "mirelc/layer_report.hpp"
#include "mirelc/model_run.hpp"

namespace mirelc {

using mirel::json::UsageError;

int run_model(const Context& context, const ModelOptions& options) {
  std::vector<std::string> notes;
  mirel::EncoderModelConfig config =
      mirel::json::read_model_config(read_file(options.config), notes);
  for (const std::string& note : notes) std::cerr << "mirelc: note: " << note << '\n';
  // Command-line values replace whatever the file gave for these four fields.
  config.layer.batch = options.batch;
  config.layer.sequence = options.sequence;
  config.layer.tile_count = options.tiles;
  config.layer.data_type = data_type_named(options.data_type);
  if (options.max_sequence) {
    // An invalid layer shape is rejected before the sequence search starts, with the validation
    // error and an empty detail.
    if (auto valid = mirel::validate(config.layer); !valid) {
      return reject_as(context, valid.error(), "");
    }
    return run_max_sequence(context, config.layer, config.layers);
  }
  std::cout << "model: " << config.layers << " layers, batch " << options.batch << ", sequence "
            << options.sequence << ", hidden " << config.layer.hidden << ", heads "
            << config.layer.heads << ", feed-forward " << config.layer.feed_forward << ", tiles "
            << options.tiles << ", data type " << mirel::to_string(config.layer.data_type) << '\n';
  ModelRunOptions run;
  run.out = options.out;
  run.threads = options.threads;
  run.data_type = options.data_type;
  run.configuration = mirel::json::model_image_configuration(config, options.data_type);
  return run_model_layers(context, config, run);
}

}  // namespace mirelc
