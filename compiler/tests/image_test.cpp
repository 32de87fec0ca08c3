// The program image: CRC-32C, round trips of lowered schedules through the format, and the errors
// of damaged images.

#include "mirel/image.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "layer_test_support.hpp"
#include "mirel/compile.hpp"
#include "mirel/encoder.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/layer.hpp"
#include "mirel/lowering.hpp"
#include "support/print.hpp"

namespace mirel {
namespace {

// Copies the characters of text as bytes, without any terminator.
std::vector<std::byte> bytes_of(std::string_view text) {
  const auto view = std::as_bytes(std::span(text.data(), text.size()));
  return {view.begin(), view.end()};
}

TEST(ImageCrc32c, MatchesTheCheckValueAndContinuesAcrossPieces) {
  const auto check = bytes_of("123456789");
  // 0xE3069283 is the published CRC-32C check value for "123456789"; an empty input yields 0.
  EXPECT_EQ(crc32c(check), 0xE3069283u);
  EXPECT_EQ(crc32c({}), 0u);
  // Any split continues to the same value, across the eight-byte fast path and the tail.
  const auto long_text = bytes_of("The quick brown fox jumps over the lazy dog, twice over.");
  const std::uint32_t whole = crc32c(long_text);
  // Split runs from 0 to the full size inclusive, so the empty prefix and the empty suffix are
  // both covered; the second argument carries the CRC of the prefix into the suffix.
  for (std::size_t split = 0; split <= long_text.size(); ++split) {
    const std::span<const std::byte> all(long_text);
    EXPECT_EQ(crc32c(all.subspan(split), crc32c(all.first(split))), whole) << split;
  }
}

// The three parts that add_segment takes for one segment: its phase count, its lowered exchange
// phases and its per-tile programs.
struct Lowered {
  std::uint64_t phases = 0;
  std::vector<LoweredExchangePhase> exchanges;
  std::vector<LoweredTileProgram> programs;
};

// These fill `out`; call them through ASSERT_NO_FATAL_FAILURE.
void lower(const Schedule& schedule, Lowered& out) {
  // Exchanges are lowered against the topology first, and tile programs are then built from those
  // exchanges, so the order is fixed.
  const auto topology = exchange::Topology::vantor();
  auto exchanges = lower_exchanges(schedule, topology);
  // An ASSERT inside a void helper returns only from the helper and leaves out untouched, which is
  // why callers wrap these calls.
  ASSERT_TRUE(exchanges.has_value()) << debug_string(exchanges.error());
  auto programs = lower_tile_programs_from_exchanges(schedule, *exchanges);
  ASSERT_TRUE(programs.has_value()) << debug_string(programs.error());
  out = {schedule.phases.size(), std::move(*exchanges), std::move(*programs)};
}

void lower_encoder(Lowered& out) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value()) << debug_string(graph.error());
  // The encoder graph is compiled with default options into the schedule that gets lowered.
  const auto schedule = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value()) << debug_string(schedule.error());
  lower(*schedule, out);
}

void lower_layer(GemmDataType type, Lowered& out) {
  const auto plan = plan_encoder_layer(layer_test::small_config(type));
  ASSERT_TRUE(plan.has_value()) << debug_string(plan.error());
  lower(plan->schedule, out);
}

// Written by finish into the manifest and expected back unchanged after decoding.
const std::vector<ImageConfigEntry> CONFIGURATION = {{"command", "test"}, {"sequence", "48"}};

// A toy codec for the tests: runs of equal bytes as (length, byte) pairs.
ImageCodec run_length_codec() {
  // The id is the number that decode errors name when a section needs this codec.
  ImageCodec codec;
  codec.id = 7;
  // The pieces are joined first so that runs can cross piece borders; a run is capped at 255 so
  // its length fits one byte, e.g. 00 00 00 05 becomes 03 00 01 05.
  codec.compress = [](std::span<const std::span<const std::byte>> pieces) {
    std::vector<std::byte> bytes;
    for (const auto& piece : pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
    std::vector<std::byte> out;
    for (std::size_t at = 0; at < bytes.size();) {
      std::size_t run = 1;
      while (at + run < bytes.size() && run < 255 && bytes[at + run] == bytes[at]) ++run;
      out.push_back(static_cast<std::byte>(run));
      out.push_back(bytes[at]);
      at += run;
    }
    return std::optional(std::move(out));
  };
  codec.decompress = [](std::span<const std::byte> bytes,
                        std::size_t size) -> std::optional<std::vector<std::byte>> {
    std::vector<std::byte> out;
    // The loop stops once the output exceeds the expected size, so a damaged stream can grow the
    // output by at most 255 bytes past size.
    for (std::size_t at = 0; at + 1 < bytes.size() && out.size() <= size; at += 2) {
      out.insert(out.end(), std::to_integer<std::size_t>(bytes[at]), bytes[at + 1]);
    }
    // A size mismatch or an odd byte count, which leaves half a pair, counts as failure.
    if (out.size() != size || bytes.size() % 2 != 0) return std::nullopt;
    return out;
  };
  return codec;
}

// Writes the segments into one image, handing the bytes over in the writer's pieces.
std::vector<std::byte> encode(const std::vector<const Lowered*>& segments,
                              std::optional<ImageCodec> codec = std::nullopt) {
  // Pieces are appended in the order the writer emits them, so out is the whole image.
  std::vector<std::byte> out;
  ImageWriter writer(
      [&](std::span<const std::byte> piece) { out.insert(out.end(), piece.begin(), piece.end()); },
      std::move(codec));
  // Each segment starts where the previous ones end: segments of 5 and 7 phases begin at phases 0
  // and 5.
  std::uint64_t first = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Lowered& segment = *segments[i];
    const auto added = writer.add_segment("segment " + std::to_string(i), first, segment.phases,
                                          segment.exchanges, segment.programs);
    EXPECT_TRUE(added.has_value()) << debug_string(added.error());
    first += segment.phases;
  }
  const auto finished = writer.finish(CONFIGURATION);
  EXPECT_TRUE(finished.has_value()) << debug_string(finished.error());
  // The writer's byte count must match everything handed to the sink.
  EXPECT_EQ(writer.bytes_written(), out.size());
  return out;
}

void expect_round_trip(const std::vector<const Lowered*>& segments,
                       std::optional<ImageCodec> codec = std::nullopt) {
  const std::vector<std::byte> bytes = encode(segments, codec);
  // A second encoding of the same input must produce the same bytes.
  EXPECT_EQ(encode(segments, codec), bytes) << "encoding is deterministic";
  const auto image = decode_image(bytes, codec);
  ASSERT_TRUE(image.has_value()) << debug_string(image.error());
  EXPECT_EQ(image->manifest.version, IMAGE_FORMAT_VERSION);
  EXPECT_EQ(image->manifest.configuration, CONFIGURATION);
  ASSERT_EQ(image->segments.size(), segments.size());
  ASSERT_EQ(image->manifest.segments.size(), segments.size());
  // The manifest's phase count is the sum over segments, while its tile count is the largest tile
  // count of any segment.
  std::uint64_t phases = 0;
  std::uint32_t tiles = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    const Lowered& expected = *segments[i];
    const ImageSegment& decoded = image->segments[i];
    EXPECT_EQ(decoded.exchanges, expected.exchanges);
    EXPECT_EQ(decoded.programs, expected.programs);
    const ImageSegmentSummary& summary = image->manifest.segments[i];
    EXPECT_EQ(summary.name, "segment " + std::to_string(i));
    EXPECT_EQ(summary.first_phase, phases);
    EXPECT_EQ(summary.phase_count, expected.phases);
    EXPECT_EQ(summary.tile_count, expected.programs.size());
    EXPECT_EQ(summary.exchange_phase_count, expected.exchanges.size());
    std::uint64_t steps = 0;
    std::uint64_t commands = 0;
    for (const auto& program : expected.programs) {
      steps += program.steps.size();
      // Only compute steps count as commands; exchange and idle steps add to steps alone.
      for (const auto& step : program.steps) commands += step.is_compute() ? 1U : 0U;
    }
    EXPECT_EQ(summary.step_count, steps);
    EXPECT_EQ(summary.command_count, commands);
    // Each test segment must contain compute, so the command count is exercised.
    EXPECT_GT(commands, 0u);
    phases += expected.phases;
    tiles = std::max(tiles, summary.tile_count);
  }
  EXPECT_EQ(image->manifest.phase_count, phases);
  EXPECT_EQ(image->manifest.tile_count, tiles);
  // One tile is read alone, without decoding the others.
  const auto reader = ImageReader::open(bytes, codec);
  ASSERT_TRUE(reader.has_value());
  const std::size_t last = segments.size() - 1;
  const auto& programs = segments[last]->programs;
  const auto tile = reader->tile_program(last, programs.back().tile);
  ASSERT_TRUE(tile.has_value()) << debug_string(tile.error());
  EXPECT_EQ(*tile, programs.back());
}

TEST(Image, EncoderExampleRoundTrips) {
  Lowered encoder;
  ASSERT_NO_FATAL_FAILURE(lower_encoder(encoder));
  expect_round_trip({&encoder});
}

TEST(Image, LayerOfEachDataTypeRoundTrips) {
  for (const GemmDataType& type :
       {GemmDataType::f16(), GemmDataType::f16_f8_weights(-3), GemmDataType::f8_f143(-4, -7)}) {
    SCOPED_TRACE(debug_string(type));
    Lowered layer;
    ASSERT_NO_FATAL_FAILURE(lower_layer(type, layer));
    expect_round_trip({&layer});
  }
}

// A three-layer model written as three segments, one per layer, in one image.
TEST(Image, SeveralSegmentsRoundTripInOneImage) {
  Lowered first;
  ASSERT_NO_FATAL_FAILURE(lower_layer(GemmDataType::f16(), first));
  Lowered second;
  ASSERT_NO_FATAL_FAILURE(lower_layer(GemmDataType::f8_f143(-4, -7), second));
  Lowered third;
  ASSERT_NO_FATAL_FAILURE(lower_encoder(third));
  // Segments of differing layers and the encoder share one image, so first_phase accumulates
  // across all three.
  expect_round_trip({&first, &second, &third});
}

// Sections a caller's codec makes smaller are stored compressed and read back through it.
TEST(Image, CompressedSectionsRoundTripThroughTheCallersCodec) {
  Lowered layer;
  ASSERT_NO_FATAL_FAILURE(lower_layer(GemmDataType::f16_f8_weights(-3), layer));
  expect_round_trip({&layer}, run_length_codec());
  const auto packed = encode({&layer}, run_length_codec());
  // The run-length codec must make the image smaller, which shows that compressed sections were
  // actually stored.
  EXPECT_LT(packed.size(), encode({&layer}).size());
  // Without the codec, or with one that fails, the first compressed section is named.
  EXPECT_EQ(debug_string(decode_image(packed).error()),
            "Graph(\"program image kernels of segment 0: compressed with codec 7, which this "
            "reader was not given\")");
  ImageCodec broken = run_length_codec();
  // A codec that always fails to decompress makes the reader report the section rather than return
  // wrong bytes.
  broken.decompress = [](std::span<const std::byte>, std::size_t) {
    return std::optional<std::vector<std::byte>>();
  };
  EXPECT_EQ(debug_string(decode_image(packed, broken).error()),
            "Graph(\"program image kernels of segment 0: does not decompress\")");
}

// Repeated rows and commands are stored once: two copies of a segment cost far less than twice.
TEST(Image, RepeatedRowsAndCommandsAreStoredOnce) {
  Lowered layer;
  ASSERT_NO_FATAL_FAILURE(lower_layer(GemmDataType::f16(), layer));
  const std::size_t one = encode({&layer}).size();
  // Each tile's steps are appended to themselves, so every step occurs twice.
  Lowered doubled = layer;
  for (std::size_t i = 0; i < doubled.programs.size(); ++i) {
    const auto& steps = layer.programs[i].steps;
    doubled.programs[i].steps.insert(doubled.programs[i].steps.end(), steps.begin(), steps.end());
  }
  const std::size_t two = encode({&doubled}).size();
  std::size_t steps = 0;
  for (const auto& program : layer.programs) steps += program.steps.size();
  // Each repeated step costs its 8-byte reference and nothing else.
  EXPECT_EQ(two - one, steps * 8);
}

// Exchange steps normally run the program their epoch gives the tile and are stored as a
// reference to the epoch; any other row is stored in full and read back as it was.
TEST(Image, ExchangeStepsOffTheirEpochsProgramRoundTrip) {
  Lowered layer;
  ASSERT_NO_FATAL_FAILURE(lower_layer(GemmDataType::f16(), layer));
  // Counts changed exchange steps and cycles through the four kinds of change below.
  std::size_t changed = 0;
  for (auto& program : layer.programs) {
    for (auto& step : program.steps) {
      auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value);
      if (exchange == nullptr) continue;
      // In turn: a different row, the inactive row where the tile has a program (or a program
      // where it has none), an epoch the phase does not have, and a phase that is not exchanged.
      switch (changed++ % 4) {
        case 0:
          exchange->row = std::make_shared<const std::vector<std::uint32_t>>(
              std::vector<std::uint32_t>{1, 2, 3});
          break;
        case 1: {
          // The direction of the swap depends on whether the row was the inactive one, so each
          // step changes into the other kind.
          const bool inactive =
              *exchange->row == std::vector<std::uint32_t>(INACTIVE_EXCHANGE_ROW.begin(),
                                                           INACTIVE_EXCHANGE_ROW.end());
          exchange->row = std::make_shared<const std::vector<std::uint32_t>>(
              inactive ? std::vector<std::uint32_t>{7}
                       : std::vector<std::uint32_t>(INACTIVE_EXCHANGE_ROW.begin(),
                                                    INACTIVE_EXCHANGE_ROW.end()));
          break;
        }
        case 2:
          exchange->epoch = 1;
          break;
        default:
          // A phase past the layer's phase count is not one of its exchanged phases.
          exchange->phase = layer.phases + 5;
          break;
      }
    }
  }
  // More than eight changes means each of the four kinds was applied at least twice.
  ASSERT_GT(changed, 8u);
  expect_round_trip({&layer});
}

TEST(Image, EncodingRejectsValuesBeyondTheirFields) {
  Lowered layer;
  ASSERT_NO_FATAL_FAILURE(lower_layer(GemmDataType::f16(), layer));
  std::vector<std::byte> sink;
  const auto write = [&](std::span<const std::byte> piece) {
    sink.insert(sink.end(), piece.begin(), piece.end());
  };
  {
    Lowered swapped = layer;
    // Tiles 0 and 1 are swapped, breaking the required order of tile programs by tile.
    std::swap(swapped.programs[0], swapped.programs[1]);
    ImageWriter writer(write);
    const auto added = writer.add_segment("s", 0, 1, swapped.exchanges, swapped.programs);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), CompileError::graph("program image: tile program 0 is of tile 1; "
                                                 "programs must be in tile order from 0"));
    // Nothing of the rejected segment was written; the writer goes on.
    EXPECT_EQ(writer.bytes_written(), 16u);
    EXPECT_TRUE(writer.add_segment("s", 0, 1, layer.exchanges, layer.programs).has_value());
  }
  {
    Lowered big = layer;
    // 1 << 30 is 1073741824, one above the field's limit of 1073741823, i.e. 2^30 - 1.
    big.programs[2].steps.push_back({LoweredTileStep::IdleCompute{OpId{1u << 30}, 7}});
    ImageWriter writer(write);
    const auto added = writer.add_segment("s", 0, 1, big.exchanges, big.programs);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), CompileError::graph("program image field idle op is 1073741824, "
                                                 "above its limit 1073741823"));
    // A failed add_segment poisons this writer, so even finish is refused afterwards.
    EXPECT_EQ(writer.finish({}).error(),
              CompileError::graph("program image writer failed earlier; start a new writer"));
  }
}

// Little-endian fields of a written image, read as a test would check a loader.
std::uint64_t read_u64(const std::vector<std::byte>& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // Little-endian: byte i is shifted left by 8 * i, so the first byte is the lowest.
    value |= std::uint64_t{std::to_integer<std::uint8_t>(bytes[at + i])} << (8 * i);
  }
  return value;
}

struct IndexedSection {
  std::string name;
  std::uint64_t offset;
  std::uint64_t length;
};

// The sections of the first segment of a one-segment image, by the index the trailer points to.
std::vector<IndexedSection> sections_of(const std::vector<std::byte>& bytes) {
  // The last 32 bytes are the trailer, and its first word holds the offset of the index; the
  // index's first word holds the section count in its low 32 bits.
  const std::size_t index = read_u64(bytes, bytes.size() - 32);
  const std::size_t count = read_u64(bytes, index) & 0xFFFFFFFFu;
  std::vector<IndexedSection> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Entries are 40 bytes each and follow the 8-byte count word; an entry holds kind in its low
    // 16 bits, tile at +8, offset at +16 and length at +24.
    const std::size_t entry = index + 8 + 40 * i;
    const std::uint64_t head = read_u64(bytes, entry);
    const auto kind = static_cast<unsigned>(head & 0xFFFF);
    const auto tile = static_cast<std::uint32_t>(read_u64(bytes, entry + 8) & 0xFFFFFFFFu);
    // Indexed by section kind; kind 0 is not a section, so its name stays empty.
    const std::string names[] = {"",
                                 "manifest",
                                 "strings of segment 0",
                                 "words of segment 0",
                                 "kernels of segment 0",
                                 "commands of segment 0",
                                 "exchanges of segment 0",
                                 "tile " + std::to_string(tile) + " of segment 0"};
    out.push_back({names[kind], read_u64(bytes, entry + 16), read_u64(bytes, entry + 24)});
  }
  return out;
}

std::string decode_error(const std::vector<std::byte>& bytes) {
  const auto image = decode_image(bytes);
  // A successful decode returns a marker string, so a wrong expectation fails with a readable
  // value.
  if (image.has_value()) return "decoded";
  EXPECT_TRUE(image.error().is_graph());
  return image.error().message();
}

TEST(Image, DamagedImagesFailNamingTheSection) {
  Lowered layer;
  ASSERT_NO_FATAL_FAILURE(lower_layer(GemmDataType::f16(), layer));
  const std::vector<std::byte> good = encode({&layer});
  const std::size_t size = good.size();
  struct Case {
    std::size_t truncate_to;
    std::string error;
  };
  // Fewer than 16 bytes cut into the header; exactly 16 leave no trailer; any longer cut loses the
  // trailer's magic in the final bytes.
  const Case truncations[] = {
      {0, "program image header: truncated"},
      {15, "program image header: truncated"},
      {16, "program image trailer: truncated"},
      {100, "program image trailer: bad magic; the image is truncated"},
      {size / 2, "program image trailer: bad magic; the image is truncated"},
      {size - 1, "program image trailer: bad magic; the image is truncated"},
  };
  for (const Case& c : truncations) {
    EXPECT_EQ(decode_error(std::vector(good.begin(),
                                       good.begin() + static_cast<std::ptrdiff_t>(c.truncate_to))),
              c.error)
        << c.truncate_to;
  }
  // A flipped byte anywhere in a section, at its start, middle and end, is found and named.
  const auto sections = sections_of(good);
  std::size_t kinds_seen = 0;
  for (const IndexedSection& section : sections) {
    // Among the tile sections only tile 3 is checked, so each section kind is tried once.
    if (section.name.starts_with("tile ") && section.name != "tile 3 of segment 0") continue;
    ++kinds_seen;
    for (const std::uint64_t at : {section.offset, section.offset + section.length / 2,
                                   section.offset + section.length - 1}) {
      std::vector<std::byte> bad = good;
      // Flipping bit 0x10 at a section's first, middle and last byte must fail that section's
      // checksum.
      bad[at] ^= std::byte{0x10};
      EXPECT_EQ(decode_error(bad), "program image " + section.name + ": checksum mismatch") << at;
    }
  }
  // Seven kinds: manifest, strings, words, kernels, commands, exchanges and one tile.
  EXPECT_EQ(kinds_seen, 7u);
  // Every other byte is covered too: header, padding, index and trailer.
  const std::size_t index = read_u64(good, size - 32);
  const struct {
    std::size_t at;
    std::string error;
  } others[] = {
      {0, "program image header: bad magic; not a program image"},
      {8, "program image header: format version 18; this library reads version 2"},
      {12, "program image header: reserved field not 0"},
      {index + 4, "program image index: checksum mismatch"},
      {size - 32, "program image trailer: index place out of bounds"},
      {size - 16, "program image index: checksum mismatch"},
      {size - 12, "program image trailer: format version 18; this library reads version 2"},
      {size - 1, "program image trailer: bad magic; the image is truncated"},
  };
  for (const auto& c : others) {
    std::vector<std::byte> bad = good;
    bad[c.at] ^= std::byte{0x10};
    EXPECT_EQ(decode_error(bad), c.error) << c.at;
  }
  for (const IndexedSection& section : sections) {
    // A section whose length is not a multiple of 8 is followed by padding; its first padding byte
    // is set to 1, and one such section is enough.
    if (section.length % 8 == 0) continue;
    std::vector<std::byte> bad = good;
    bad[section.offset + section.length] = std::byte{1};
    EXPECT_EQ(decode_error(bad), "program image " + section.name + ": padding not zero");
    break;
  }
}

}  // namespace
}  // namespace mirel
