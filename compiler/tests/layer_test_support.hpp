#pragma once

// The small encoder layer the tests plan: a few tiles, every step of a full layer.

#include "mirel/gemm.hpp"
#include "mirel/layer.hpp"

namespace mirel::layer_test {

inline EncoderLayerConfig small_config(GemmDataType type) {
  EncoderLayerConfig config;
  config.batch = 1;
  config.sequence = 48;
  config.hidden = 128;
  config.heads = 2;
  config.feed_forward = 256;
  config.tile_count = 16;
  config.data_type = type;
  return config;
}

}  // namespace mirel::layer_test
