// The program image reader: any bytes decode or are rejected with an error, never a crash. An
// image that decodes writes back to an image that decodes to the same values, and writing those
// again gives the same bytes. Inputs whose first byte is odd have their checksums recomputed
// before reading, so that mutations reach the record decoding behind the checksums.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "mirel/image.hpp"

namespace mirel::fuzz {
namespace {

std::uint64_t load(const std::vector<std::byte>& bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data() + at, width);
  return value;
}

void store32(std::vector<std::byte>& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Recomputes the CRC-32C of every indexed section that lies inside the bytes, and the index's.
void fix_checksums(std::vector<std::byte>& bytes) {
  if (bytes.size() < 48) return;
  const std::size_t trailer = bytes.size() - 32;
  const std::uint64_t index = load(bytes, trailer, 8);
  const std::uint64_t length = load(bytes, trailer + 8, 8);
  if (index > trailer || length > trailer - index || length < 8) return;
  const std::uint64_t count = load(bytes, index, 4);
  for (std::uint64_t i = 0; i < count && 8 + 40 * (i + 1) <= length; ++i) {
    const std::size_t entry = index + 8 + 40 * i;
    const std::uint64_t offset = load(bytes, entry + 16, 8);
    const std::uint64_t size = load(bytes, entry + 24, 8);
    if (offset > bytes.size() || size > bytes.size() - offset) continue;
    store32(bytes, entry + 12, crc32c(std::span(bytes).subspan(offset, size)));
  }
  store32(bytes, trailer + 16, crc32c(std::span(bytes).subspan(index, length)));
}

std::vector<std::byte> encode(const Image& image) {
  std::vector<std::byte> out;
  ImageWriter writer(
      [&](std::span<const std::byte> piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  for (std::size_t i = 0; i < image.segments.size(); ++i) {
    const ImageSegmentSummary& summary = image.manifest.segments[i];
    const ImageSegment& segment = image.segments[i];
    const auto added = writer.add_segment(summary.name, summary.first_phase, summary.phase_count,
                                          segment.exchanges, segment.programs);
    require(added.has_value(), "a decoded segment encodes",
            added ? "" : debug_string(added.error()));
  }
  const auto finished = writer.finish(image.manifest.configuration);
  require(finished.has_value(), "a decoded image finishes",
          finished ? "" : debug_string(finished.error()));
  return out;
}

}  // namespace
}  // namespace mirel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirel;
  using namespace mirel::fuzz;
  const auto view = std::as_bytes(std::span(data, size));
  std::vector<std::byte> bytes(view.begin(), view.end());
  if (size > 0 && (data[0] & 1u) != 0) fix_checksums(bytes);
  const auto image = decode_image(bytes);
  if (!image) {
    require(image.error().is_graph(), "a damaged image is a Graph error");
    require(image.error().message().starts_with("program image "), "the error names the image",
            image.error().message());
    return 0;
  }
  const std::vector<std::byte> written = encode(*image);
  const auto again = decode_image(written);
  require(again.has_value(), "a written image decodes", again ? "" : debug_string(again.error()));
  require(again->segments == image->segments, "a written image decodes to the same segments");
  require(again->manifest.configuration == image->manifest.configuration,
          "a written image keeps its configuration");
  require(encode(*again) == written, "writing a decoded image again gives the same bytes");
  return 0;
}
