/*
 * Writes a model's program image through an OutputSet. The constructor starts program.mimg as a
 * temporary file and an image writer that streams compressed pieces into it. Each add encodes one
 * lowered layer as a named segment and records its summary in the manifest. Call finish once,
 * after every add: it seals the image, fills the manifest's totals and commits program.mimg and
 * summary.json together.
 */
#include "mirelc/model_image.hpp"

#include "image_codec/zstd_codec.hpp"
#include "json/reader.hpp"
#include "mirelc/image_output.hpp"

namespace mirelc {

using mirel::json::UsageError;

ModelImage::ModelImage(const std::string& directory)
    : set_(directory, {"program.mimg", "summary.json", "schedule.json", "exchanges.json",
                       "programs.json", "timeline.json", "memory.svg"}) {
  file_ = &set_.add("program.mimg");
  writer_.emplace([this](std::span<const std::byte> piece) { file_->write(piece); },
                  mirel::image_codec::zstd_codec());
}

void ModelImage::add(std::uint32_t layer, const mirel::LoweredSegment& lowered) {
  const std::string name = "layer " + std::to_string(layer + 1);
  // Layer 0 is named "layer 1". The count is the phase range's length: begin 40 and end 55 give 15
  // phases.
  const std::uint64_t count = lowered.phases.end - lowered.phases.begin;
  auto added =
      writer_->add_segment(name, lowered.phases.begin, count, lowered.exchanges, lowered.programs);
  if (!added) throw UsageError("cannot encode program.mimg: " + mirel::to_string(added.error()));
  manifest_.segments.push_back(
      segment_summary(name, lowered.phases.begin, count, lowered.exchanges, lowered.programs));
}

void ModelImage::finish(std::span<const mirel::ImageConfigEntry> configuration,
                        std::ostream& report) {
  auto finished = writer_->finish(configuration);
  if (!finished) {
    throw UsageError("cannot encode program.mimg: " + mirel::to_string(finished.error()));
  }
  file_->close();
  manifest_.configuration.assign(configuration.begin(), configuration.end());
  // The tile count is the first segment's, and the phase count runs to the end of the last
  // segment. For example, segments at 0 with 30 phases and at 30 with 25 give 55.
  if (!manifest_.segments.empty()) {
    manifest_.tile_count = manifest_.segments.front().tile_count;
    manifest_.phase_count =
        manifest_.segments.back().first_phase + manifest_.segments.back().phase_count;
  }
  set_.add("summary.json").write(summary_json(manifest_, file_->size()));
  set_.commit(report);
}

}  // namespace mirelc
