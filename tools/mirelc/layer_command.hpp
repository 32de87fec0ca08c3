#pragma once

// `mirelc layer`: plans whole encoder layers on the specialised planners.

#include <cstdint>
#include <string>

#include "mirel/layer.hpp"
#include "mirelc/commands.hpp"
#include "mirelc/layer_report.hpp"

namespace mirelc {

struct LayerOptions {
  std::uint16_t batch = 1;
  std::uint16_t sequence = 512;
  std::uint16_t hidden = 1024;
  std::uint16_t heads = 16;
  std::uint16_t feed_forward = 4096;
  std::uint16_t tiles = 1472;
  // "f16", "f16-f8-weights" or "f8-f143".
  std::string data_type = "f16";
  std::size_t layers = 1;
  std::string out;
  bool json = false;
  bool views = false;
  // Print the largest sequence that plans instead of planning `sequence`.
  bool max_sequence = false;
  // 0: the machine's cores.
  unsigned threads = 0;
};

// Plans `layers` chained layers as a model, one layer at a time (or, with --json or --views, into
// one schedule checked and lowered as a whole), prints a summary per layer and step and writes the
// files of `mirelc encoder` when `out` is set. Exit status as the other commands.
int run_layer(const Context& context, const LayerOptions& options);

// Prints the largest sequence for which `layers` layers of `config` plan, found by search, and
// the error of the sequence after it.
int run_max_sequence(const Context& context, mirel::EncoderLayerConfig config, std::size_t layers);

}  // namespace mirelc
