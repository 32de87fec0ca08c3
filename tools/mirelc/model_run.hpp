#pragma once

// A model of encoder layers taken to the card one layer at a time, as the model and layer
// commands run it: planning runs one layer ahead on a second thread while the last layer is
// checked and lowered, each layer is printed and written into the program image as soon as it is
// lowered, and then dropped.

#include <string>
#include <vector>

#include "mirel/image.hpp"
#include "mirel/model.hpp"
#include "mirelc/commands.hpp"

namespace mirelc {

struct ModelRunOptions {
  // Empty: nothing is written.
  std::string out;
  // 0: the machine's cores; 1 plans and checks one after the other.
  unsigned threads = 0;
  // Print each layer's step table.
  bool steps = false;
  // The image's configuration entries.
  std::vector<mirel::ImageConfigEntry> configuration;
  // The --data-type name, for the advice on a model whose weights do not fit.
  std::string data_type;
};

// Runs the model, printing a line per layer (and its steps), the totals, the times and the files
// written. Exit status as the other commands.
int run_model_layers(const Context& context, const mirel::EncoderModelConfig& config,
                     const ModelRunOptions& options);

}  // namespace mirelc
