#pragma once

// The program image: a binary, versioned form of lowered schedules that a loader reads to run
// them on the card, written through a caller-supplied sink so that a model's image is never held
// whole in memory, and read back into the lowered values.
//
// Format, version 2. Every integer is little-endian and of the width given; u32 unless stated.
//
//   File header, 16 bytes at offset 0:
//     magic "MIRELIMG" (8 bytes), version, reserved 0.
//   Sections, back to back from offset 16, each padded with zeros to a multiple of 8 bytes.
//   Index section (a section like the others, found through the trailer).
//   Trailer, 32 bytes at the end of the file:
//     index offset (u64), index length (u64), index CRC-32C, version, magic "MIRELEND" (8 bytes).
//
//   Index: entry count, reserved 0, then per section 40 bytes:
//     kind (u16), codec (u16), segment, tile, CRC-32C of the stored bytes, offset (u64), stored
//     length (u64, without padding), length (u64, decompressed). Segment-wide sections have tile
//     0xFFFFFFFF; the manifest has segment 0xFFFFFFFF. Entries are in file order. Codec 0: the
//     section is stored as is (both lengths equal); any other number names the caller-supplied
//     codec (see ImageCodec) that compressed it. The manifest is always stored as is.
//
//   Section kinds:
//     1 manifest   format version, tile count (largest of the segments), phase count (u64, sum of
//                  the segments'), configuration entry count, segment count; each configuration
//                  entry: key and value as texts; each segment: name as a text, first phase (u64),
//                  phase count (u64), tile count, exchange phase count, step count (u64), command
//                  count (u64). A text is its byte count followed by its bytes.
//     2 strings    a pool of texts (below): the operation, role and metadata texts of commands.
//     3 words      a pool of u32 lists: exchange programs and rows, command metadata (key and
//                  value string numbers, entry by entry in key order) and exchange step
//                  references (epoch, word-list number of the tile's program).
//     4 kernels    a pool of kernel records: operation (string number), role (string number),
//                  worker count, alignment, shape count, shape sizes (u64 each).
//     5 commands   a pool of command records: op, phase, output tensor, output address, kernel
//                  (kernel number), metadata (word list), input count, input address count,
//                  argument count, then the inputs (tensor numbers), input addresses and arguments.
//     6 exchanges  lowered exchange phase count, then per phase: phase (u64), cost, epoch count,
//                  then per epoch: cost, group count, groups, tile program count, then per tile
//                  program: tile, word-list number. A cost is launches, estimated cycles (u64),
//                  payload words (u64). A group is source tile, tensor, payload bytes, addressing
//                  (0 relative, 1 absolute), sender row (word list), destination count, receiver
//                  count, then the destination tiles and the receiver rows (word lists).
//     7 tile       one tile's program: tile, step count, then 8-byte steps: phase, and a word
//                  whose top two bits give the kind and whose low 30 bits its payload: 0 exchange,
//                  the exchange step reference (word list); 1 compute, the command number; 2
//                  idle, the op; 3 exchange running the program its epoch gives the tile, the
//                  epoch number (of the first lowered exchange phase whose phase is the step's;
//                  the row is the tile's program in that epoch, or INACTIVE_EXCHANGE_ROW when the
//                  epoch has none for the tile). The writer uses kind 3 whenever the row is that.
//   A pool: record count, reserved 0, count + 1 record boundaries (u32, the first 0) from the start
//   of the records, then the records (at most 2^32 - 1 bytes). Records are numbered from 0 in
//   first-use order; equal records are stored once. Pools, exchanges and tile sections belong to
//   one segment and refer only to its pools; a loader reads the index, then the sections it needs.
//
// Tensor numbers, ops, phases of steps and commands, and pool numbers are stored in 32 bits (30
// for idle ops); encoding a larger one fails naming the quantity.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/lowering.hpp"

namespace mirel {

inline constexpr std::uint32_t IMAGE_FORMAT_VERSION = 2;

// CRC-32C (Castagnoli, reflected, initial and final value 0xFFFFFFFF) of `bytes`, continuing from
// `crc` (the CRC of the bytes before; 0 to start).
std::uint32_t crc32c(std::span<const std::byte> bytes, std::uint32_t crc = 0);

// Receives the image's bytes in order; the bytes are only valid during the call.
using ImageSink = std::function<void(std::span<const std::byte>)>;

// Compression of sections, supplied by the caller: the library itself does none. `id` (1 to
// 65535) is recorded in the index of each section it compressed; a reader needs the same codec.
struct ImageCodec {
  std::uint16_t id = 1;
  // The compressed bytes of a section given in pieces (to be read in order, so that the writer
  // need not gather them), or nothing to store the section as is.
  std::function<std::optional<std::vector<std::byte>>(std::span<const std::span<const std::byte>>)>
      compress;
  // Exactly `size` decompressed bytes, or nothing when the bytes are not a compressed form of
  // that many.
  std::function<std::optional<std::vector<std::byte>>(std::span<const std::byte>, std::size_t size)>
      decompress;
};

struct ImageConfigEntry {
  std::string key;
  std::string value;

  bool operator==(const ImageConfigEntry&) const = default;
};

// What one segment holds: one lowered schedule, or a range of a larger one's phases.
struct ImageSegmentSummary {
  std::string name;
  // Position of the segment's first phase among all phases of the run.
  std::uint64_t first_phase = 0;
  std::uint64_t phase_count = 0;
  std::uint32_t tile_count = 0;
  std::uint32_t exchange_phase_count = 0;
  std::uint64_t step_count = 0;
  std::uint64_t command_count = 0;

  bool operator==(const ImageSegmentSummary&) const = default;
};

struct ImageManifest {
  std::uint32_t version = IMAGE_FORMAT_VERSION;
  std::uint32_t tile_count = 0;
  std::uint64_t phase_count = 0;
  std::vector<ImageConfigEntry> configuration;
  std::vector<ImageSegmentSummary> segments;

  bool operator==(const ImageManifest&) const = default;
};

// The lowered values of one segment, as lowering produced them.
struct ImageSegment {
  std::vector<LoweredExchangePhase> exchanges;
  std::vector<LoweredTileProgram> programs;

  bool operator==(const ImageSegment&) const = default;
};

// A whole decoded image.
struct Image {
  ImageManifest manifest;
  std::vector<ImageSegment> segments;

  bool operator==(const Image&) const = default;
};

// Writes an image segment by segment. Construction writes the file header; each `add_segment`
// writes that segment's sections; `finish` writes the manifest, the index and the trailer. Only
// the sections of the segment being written are held in memory.
class ImageWriter {
 public:
  // With a codec, each section but the manifest is stored compressed when that is smaller.
  explicit ImageWriter(ImageSink sink, std::optional<ImageCodec> codec = std::nullopt);
  ImageWriter(ImageWriter&&) noexcept;
  ImageWriter& operator=(ImageWriter&&) noexcept;
  ~ImageWriter();

  // Adds a segment named `name` whose phases start at `first_phase` of the run and number
  // `phase_count`. Fails, writing nothing, when a tile program is not of the tile at its position
  // (the writer can go on); fails when a number does not fit its field, after which the sink
  // holds part of the segment and every later call fails.
  Result<void> add_segment(std::string_view name, std::uint64_t first_phase,
                           std::uint64_t phase_count,
                           std::span<const LoweredExchangePhase> exchanges,
                           std::span<const LoweredTileProgram> programs);
  // Writes the manifest (with `configuration`, in order), the index and the trailer. Nothing may
  // be added afterwards (a Graph error).
  Result<void> finish(std::span<const ImageConfigEntry> configuration);

  // Bytes handed to the sink so far.
  std::uint64_t bytes_written() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Encodes one segment into a whole image in one call.
Result<void> encode_image(const ImageSink& sink, std::optional<ImageCodec> codec,
                          std::span<const ImageConfigEntry> configuration,
                          std::uint64_t phase_count,
                          std::span<const LoweredExchangePhase> exchanges,
                          std::span<const LoweredTileProgram> programs);

// Reads an image in place: opening checks the header, trailer, index and manifest; the other
// sections are checked (bounds and CRC-32C) when read. Borrows the bytes, which must outlive it.
// Every failure is a Graph error naming the section.
class ImageReader {
 public:
  // `codec` decompresses the sections that name it.
  static Result<ImageReader> open(std::span<const std::byte> bytes,
                                  std::optional<ImageCodec> codec = std::nullopt);

  const ImageManifest& manifest() const { return manifest_; }
  // One tile's program of a segment.
  Result<LoweredTileProgram> tile_program(std::size_t segment, std::uint32_t tile) const;
  // A whole segment.
  Result<ImageSegment> segment(std::size_t segment) const;

  // The bytes of a section, borrowed from the image or decompressed into `owned`.
  struct SectionBytes {
    std::span<const std::byte> bytes;
    std::vector<std::byte> owned;
  };
  // The bytes of the section of `kind` (the numbers above) for the segment and tile (0xFFFFFFFF
  // for none), checked against its CRC-32C and decompressed.
  Result<SectionBytes> section(std::uint16_t kind, std::uint32_t segment, std::uint32_t tile) const;

  struct Section {
    std::uint16_t kind = 0;
    std::uint16_t codec = 0;
    std::uint32_t segment = 0;
    std::uint32_t tile = 0;
    std::uint32_t crc = 0;
    std::uint64_t offset = 0;
    std::uint64_t stored_length = 0;
    std::uint64_t length = 0;
  };

 private:
  std::span<const std::byte> bytes_;
  std::optional<ImageCodec> codec_;
  // Sorted by (kind, segment, tile).
  std::vector<Section> sections_;
  ImageManifest manifest_;
};

// Decodes a whole image.
Result<Image> decode_image(std::span<const std::byte> bytes,
                           std::optional<ImageCodec> codec = std::nullopt);

}  // namespace mirel
