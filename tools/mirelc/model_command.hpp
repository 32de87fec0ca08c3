#pragma once

// `mirelc model`: a whole transformer encoder from the configuration file model repositories
// ship, planned, checked and lowered one layer at a time into one program image.

#include <cstdint>
#include <string>

#include "mirel/model.hpp"
#include "mirelc/commands.hpp"

namespace mirelc {

struct ModelOptions {
  // A configuration in the field names of model repositories (hidden_size, ...).
  std::string config;
  std::uint16_t batch = 1;
  std::uint16_t sequence = 512;
  std::uint16_t tiles = 1472;
  std::string data_type = "f16";
  std::string out;
  // 0: the machine's cores.
  unsigned threads = 0;
  // Print the largest sequence that plans instead of planning `sequence`.
  bool max_sequence = false;
};

// Reads the model configuration (mirel::json::read_model_config; its notes go to standard
// error), then plans, checks and lowers the model layer after layer, overlapping the planning of
// the next layer with the checking of the last on a second thread, prints a line per layer and
// writes program.mimg and summary.json when `out` is set. Exit status as the other commands.
int run_model(const Context& context, const ModelOptions& options);

}  // namespace mirelc
