#pragma once

// A model's program image, written segment by segment as the layers are lowered.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "mirel/image.hpp"
#include "mirel/segments.hpp"
#include "mirelc/safe_write.hpp"

namespace mirelc {

class ModelImage {
 public:
  explicit ModelImage(const std::string& directory);
  ModelImage(const ModelImage&) = delete;
  ModelImage& operator=(const ModelImage&) = delete;

  // Encodes a layer's lowered segment into the image.
  void add(std::uint32_t layer, const mirel::LoweredSegment& lowered);
  // Writes the index and the summary, and puts the set in place, printing each file to `report`.
  void finish(std::span<const mirel::ImageConfigEntry> configuration, std::ostream& report);

 private:
  OutputSet set_;
  TempFile* file_ = nullptr;
  std::optional<mirel::ImageWriter> writer_;
  mirel::ImageManifest manifest_;
};

}  // namespace mirelc
