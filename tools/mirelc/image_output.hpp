#pragma once

// The program image and its summary among a run's output files, and `mirelc inspect`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "mirel/image.hpp"
#include "mirel/lowering.hpp"
#include "mirel/schedule.hpp"
#include "mirelc/commands.hpp"
#include "mirelc/safe_write.hpp"

namespace mirelc {

// summary.json: the manifest of the image written as program.mimg, with its size.
std::string summary_json(const mirel::ImageManifest& manifest, std::uint64_t image_bytes);

// The manifest's summary of one segment of lowered values.
mirel::ImageSegmentSummary segment_summary(std::string name, std::uint64_t first_phase,
                                           std::uint64_t phase_count,
                                           std::span<const mirel::LoweredExchangePhase> exchanges,
                                           std::span<const mirel::LoweredTileProgram> programs);

// Streams program.mimg into the set and adds summary.json describing it.
void write_image_outputs(OutputSet& set, std::span<const mirel::ImageConfigEntry> configuration,
                         const mirel::Schedule& schedule,
                         std::span<const mirel::LoweredExchangePhase> exchanges,
                         std::span<const mirel::LoweredTileProgram> programs);

struct InspectOptions {
  std::string image;
  std::uint32_t tile = 0;
  std::size_t segment = 0;
};

// Prints an image's manifest and one tile's program of one segment.
int run_inspect(const Context& context, const InspectOptions& options);

}  // namespace mirelc
