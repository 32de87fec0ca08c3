// Reading the image format (described in mirel/image.hpp) back into lowered values.

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "format.hpp"
#include "mirel/checked.hpp"
#include "mirel/image.hpp"

namespace mirel {

using image::ByteReader;
using image::image_error;
using image::SectionKind;
using image::StepKind;

namespace {

using Section = ImageReader::Section;

constexpr std::uint64_t align8(std::uint64_t value) {
  return (value + image::SECTION_ALIGNMENT - 1) / image::SECTION_ALIGNMENT *
         image::SECTION_ALIGNMENT;
}

bool magic_at(std::span<const std::byte> bytes, const std::array<char, 8>& magic) {
  return std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

std::string version_problem(std::uint32_t version) {
  return text::concat("format version ", version, "; this library reads version ",
                      IMAGE_FORMAT_VERSION);
}

auto key_of(const Section& section) {
  return std::tuple(section.kind, section.segment, section.tile);
}

std::string name_of(const Section& section) {
  return image::section_name(static_cast<SectionKind>(section.kind), section.segment, section.tile);
}

// A pool section: record boundaries and the records.
struct Pool {
  std::span<const std::byte> ends;
  std::span<const std::byte> data;
  std::uint32_t count = 0;

  std::uint64_t end(std::size_t boundary) const {
    std::uint32_t value = 0;
    std::memcpy(&value, ends.data() + boundary * 4, 4);
    return value;
  }
  std::span<const std::byte> record(std::uint32_t number) const {
    const std::uint64_t begin = end(number);
    return data.subspan(begin, end(std::size_t{number} + 1) - begin);
  }
};

// Decodes the sections of one segment; every decoded word list, kernel and command is built once
// and shared by the steps that refer to it. The first failure is kept and reported once.
class SegmentDecoder {
 public:
  std::optional<CompileError> error;

  void fail(std::string_view problem) {
    if (!error) error = image_error(section_, problem);
  }
  void enter(std::string section) { section_ = std::move(section); }

  bool load_pool(Pool& pool, std::span<const std::byte> bytes) {
    ByteReader in(bytes);
    pool.count = in.u32();
    in.u32();
    if (!in.fits(std::uint64_t{pool.count} + 1, 4)) {
      fail("truncated record table");
      return false;
    }
    pool.ends = in.bytes((std::size_t{pool.count} + 1) * 4);
    pool.data = in.bytes(in.remaining());
    std::uint64_t previous = 0;
    for (std::size_t boundary = 0; boundary <= pool.count; ++boundary) {
      const std::uint64_t at = pool.end(boundary);
      if (at < previous || (boundary == 0 && at != 0) || at > pool.data.size()) {
        fail("record offsets out of order");
        return false;
      }
      previous = at;
    }
    if (previous != pool.data.size()) fail("bytes after the last record");
    return !error;
  }

  bool load(std::span<const std::byte> strings, std::span<const std::byte> words,
            std::span<const std::byte> kernels, std::span<const std::byte> commands,
            const std::string& segment) {
    enter("strings of segment " + segment);
    if (!load_pool(strings_, strings)) return false;
    enter("words of segment " + segment);
    if (!load_pool(words_, words)) return false;
    enter("kernels of segment " + segment);
    if (!load_pool(kernels_, kernels)) return false;
    enter("commands of segment " + segment);
    ByteReader in(commands);
    const std::uint32_t count = in.u32();
    in.u32();
    if (in.remaining() != std::size_t{count} * image::COMMAND_RECORD_BYTES) {
      fail("record count does not match its size");
      return false;
    }
    commands_ = in.bytes(in.remaining());
    command_count_ = count;
    strings_cache_.resize(strings_.count);
    rows_cache_.resize(words_.count);
    kernels_cache_.resize(kernels_.count);
    commands_cache_.resize(count);
    return true;
  }

  // The word list, or an empty one after a failure.
  std::shared_ptr<const std::vector<std::uint32_t>> words(std::uint32_t number) {
    if (number >= words_.count) {
      fail(text::concat("word list ", number, " out of range (", words_.count, " lists)"));
      return empty_words();
    }
    auto& cached = rows_cache_[number];
    if (!cached) {
      const auto bytes = words_.record(number);
      if (bytes.size() % 4 != 0) {
        fail(text::concat("word list ", number, " is not whole words"));
        return empty_words();
      }
      std::vector<std::uint32_t> values(bytes.size() / 4);
      if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
      cached = std::make_shared<const std::vector<std::uint32_t>>(std::move(values));
    }
    return cached;
  }

  std::optional<exchange::ExchangeRow> row(std::uint32_t number) {
    const auto words_of_row = words(number);
    exchange::ExchangeRow out{};
    if (words_of_row->size() != out.size()) {
      fail(text::concat("word list ", number, " is not an exchange row of ", out.size(), " words"));
      return std::nullopt;
    }
    std::copy(words_of_row->begin(), words_of_row->end(), out.begin());
    return out;
  }

  SharedString string(std::uint32_t number) {
    if (number >= strings_.count) {
      fail(text::concat("string ", number, " out of range (", strings_.count, " strings)"));
      return {};
    }
    auto& cached = strings_cache_[number];
    if (!cached) {
      const auto bytes = strings_.record(number);
      cached =
          SharedString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    return *cached;
  }

  std::optional<SpecializationKey> decode_kernel(std::uint32_t number) {
    ByteReader in(kernels_.record(number));
    SpecializationKey key;
    key.operation = string(in.u32());
    key.role = string(in.u32());
    const std::uint32_t workers = in.u32();
    if (workers > 0xFF) fail(text::concat("kernel ", number, " worker count above 255"));
    key.worker_count = static_cast<std::uint8_t>(workers);
    key.alignment = in.u32();
    const std::uint32_t shape = in.u32();
    if (!in.fits(shape, 8)) fail(text::concat("kernel ", number, " truncated"));
    for (std::uint32_t i = 0; i < shape && !in.failed(); ++i) key.shape.push_back(in.u64());
    if (!in.at_end()) fail(text::concat("kernel ", number, " is not one record"));
    if (error) return std::nullopt;
    return key;
  }

  const SpecializationKey* kernel(std::uint32_t number) {
    if (number >= kernels_.count) {
      fail(text::concat("kernel ", number, " out of range (", kernels_.count, " kernels)"));
      return nullptr;
    }
    auto& cached = kernels_cache_[number];
    if (!cached) cached = decode_kernel(number);
    return cached ? &*cached : nullptr;
  }

  std::optional<Metadata> decode_metadata(std::uint32_t number) {
    const auto entries = words(number);
    std::vector<SharedString> texts;
    texts.reserve(2 * entries->size());
    for (const std::uint32_t entry : *entries) {
      const auto pair = words(entry);
      if (pair->size() != 2) {
        fail(text::concat("metadata entry ", entry, " is not two words"));
        return std::nullopt;
      }
      texts.push_back(string((*pair)[0]));
      texts.push_back(string((*pair)[1]));
      if (texts.size() > 2 && !(texts[texts.size() - 4] < texts[texts.size() - 2])) {
        fail(text::concat("metadata ", number, " keys out of order"));
      }
      if (error) return std::nullopt;
    }
    std::vector<Metadata::Entry> list;
    list.reserve(entries->size());
    for (std::size_t i = 0; i < texts.size(); i += 2) {
      list.emplace_back(texts[i].view(), texts[i + 1].view());
    }
    return Metadata(std::span<const Metadata::Entry>(list));
  }

  const Metadata* metadata(std::uint32_t number) {
    if (number >= words_.count) {
      fail(text::concat("word list ", number, " out of range (", words_.count, " lists)"));
      return nullptr;
    }
    auto [cached, fresh] = metadata_cache_.try_emplace(number);
    if (fresh) cached->second = decode_metadata(number);
    return cached->second ? &*cached->second : nullptr;
  }

  std::shared_ptr<const LoweredComputeCommand> command(std::uint32_t number) {
    if (number >= command_count_) {
      fail(text::concat("command ", number, " out of range (", command_count_, " commands)"));
      return nullptr;
    }
    auto& cached = commands_cache_[number];
    if (cached) return cached;
    ByteReader in(commands_.subspan(std::size_t{number} * image::COMMAND_RECORD_BYTES,
                                    image::COMMAND_RECORD_BYTES));
    LoweredComputeCommand out;
    out.op = OpId{in.u32()};
    out.phase = in.u32();
    out.output = TensorId{in.u32()};
    out.output_address = in.u32();
    for (const std::uint32_t tensor : *words(in.u32())) out.inputs.push_back(TensorId{tensor});
    out.input_addresses = *words(in.u32());
    out.arguments = *words(in.u32());
    const SpecializationKey* key = kernel(in.u32());
    const Metadata* map = metadata(in.u32());
    if (key == nullptr || map == nullptr || error) return nullptr;
    out.specialization = *key;
    out.metadata = *map;
    cached = std::make_shared<const LoweredComputeCommand>(std::move(out));
    return cached;
  }

  ExchangeCost cost(ByteReader& in) {
    ExchangeCost out;
    out.launches = in.u32();
    out.estimated_cycles = in.u64();
    out.payload_words = in.u64();
    return out;
  }

  std::uint16_t tile_number(std::uint32_t value) {
    if (value > 0xFFFF) fail(text::concat("tile ", value, " above 65535"));
    return static_cast<std::uint16_t>(value);
  }

  LoweredExchangeGroup group(ByteReader& in) {
    LoweredExchangeGroup out;
    out.source_tile = tile_number(in.u32());
    out.tensor = TensorId{in.u32()};
    out.bytes = in.u32();
    const std::uint32_t addressing = in.u32();
    if (addressing > 1) fail(text::concat("group addressing ", addressing, " is not 0 or 1"));
    out.addressing = addressing == 1 ? ExchangeAddressing::Absolute : ExchangeAddressing::Relative;
    if (auto sender = row(in.u32())) out.sender = *sender;
    for (const std::uint32_t tile : *words(in.u32())) {
      out.destination_tiles.push_back(tile_number(tile));
    }
    const auto receivers = words(in.u32());
    out.receivers.reserve(receivers->size());
    for (const std::uint32_t number : *receivers) {
      if (auto receiver = row(number)) out.receivers.push_back(*receiver);
      if (error) break;
    }
    return out;
  }

  LoweredExchangeEpoch epoch(ByteReader& in) {
    LoweredExchangeEpoch out;
    out.cost = cost(in);
    const std::uint32_t groups = in.u32();
    if (!in.fits(groups, image::GROUP_RECORD_BYTES)) fail("truncated groups");
    for (std::uint32_t i = 0; i < groups && !error; ++i) out.groups.push_back(group(in));
    const std::uint32_t tiles = in.u32();
    if (!in.fits(tiles, 8)) fail("truncated tile programs");
    for (std::uint32_t i = 0; i < tiles && !error; ++i) {
      const std::uint16_t tile = tile_number(in.u32());
      const auto program = words(in.u32());
      if (!out.tile_rows.empty() && out.tile_rows.rbegin()->first >= tile) {
        fail("exchange programs out of tile order");
      }
      out.tile_rows.emplace_hint(out.tile_rows.end(), tile, *program);
    }
    return out;
  }

  std::vector<LoweredExchangePhase> exchanges(std::span<const std::byte> bytes) {
    ByteReader in(bytes);
    std::vector<LoweredExchangePhase> out;
    const std::uint32_t count = in.u32();
    if (!in.fits(count, 32)) fail("truncated phases");
    for (std::uint32_t i = 0; i < count && !error; ++i) {
      LoweredExchangePhase phase;
      phase.phase = in.u64();
      phase.cost = cost(in);
      const std::uint32_t epochs = in.u32();
      if (!in.fits(epochs, 24)) fail("truncated epochs");
      for (std::uint32_t e = 0; e < epochs && !error; ++e) phase.epochs.push_back(epoch(in));
      out.push_back(std::move(phase));
    }
    if (!error && !in.at_end()) fail("truncated or trailing bytes");
    return out;
  }

  LoweredTileStep step(std::uint32_t phase, std::uint32_t word) {
    const std::uint32_t payload = word & image::STEP_PAYLOAD_MASK;
    switch (static_cast<StepKind>(word >> image::STEP_KIND_SHIFT)) {
      case StepKind::Exchange: {
        const auto reference = words(payload);
        if (reference->size() != 2) {
          fail(text::concat("exchange step reference ", payload, " is not two words"));
          return {LoweredTileStep::IdleCompute{}};
        }
        return {LoweredTileStep::Exchange{phase, (*reference)[0], words((*reference)[1])}};
      }
      case StepKind::Compute: {
        auto found = command(payload);
        if (found && found->phase != phase) fail("compute step phase differs from its command's");
        return {LoweredTileStep::Compute{std::move(found)}};
      }
      case StepKind::Idle:
        return {LoweredTileStep::IdleCompute{OpId{payload}, phase}};
    }
    fail(text::concat("step kind ", word >> image::STEP_KIND_SHIFT, " is not 0, 1 or 2"));
    return {LoweredTileStep::IdleCompute{}};
  }

  LoweredTileProgram tile(std::span<const std::byte> bytes, std::uint32_t tile) {
    ByteReader in(bytes);
    LoweredTileProgram out;
    out.tile = tile_number(in.u32());
    if (out.tile != tile) fail(text::concat("holds tile ", out.tile));
    const std::uint32_t count = in.u32();
    if (!in.fits(count, image::STEP_RECORD_BYTES) ||
        in.remaining() != std::size_t{count} * image::STEP_RECORD_BYTES) {
      fail("step count does not match its size");
    }
    if (!error) out.steps.reserve(count);
    for (std::uint32_t i = 0; i < count && !error; ++i) {
      const std::uint32_t phase = in.u32();
      out.steps.push_back(step(phase, in.u32()));
    }
    return out;
  }

 private:
  static std::shared_ptr<const std::vector<std::uint32_t>> empty_words() {
    return std::make_shared<const std::vector<std::uint32_t>>();
  }

  std::string section_;
  Pool strings_;
  Pool words_;
  Pool kernels_;
  std::span<const std::byte> commands_;
  std::uint32_t command_count_ = 0;
  std::vector<std::optional<SharedString>> strings_cache_;
  std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> rows_cache_;
  std::vector<std::optional<SpecializationKey>> kernels_cache_;
  std::unordered_map<std::uint32_t, std::optional<Metadata>> metadata_cache_;
  std::vector<std::shared_ptr<const LoweredComputeCommand>> commands_cache_;
};

}  // namespace

namespace {

// Header and trailer: the index's place, after checking magic and version at both ends.
Result<std::pair<std::uint64_t, std::uint64_t>> read_ends(std::span<const std::byte> bytes,
                                                          std::uint32_t& index_crc) {
  if (bytes.size() < image::HEADER_BYTES)
    return std::unexpected(image_error("header", "truncated"));
  if (!magic_at(bytes, image::HEADER_MAGIC)) {
    return std::unexpected(image_error("header", "bad magic; not a program image"));
  }
  ByteReader header(bytes.subspan(8, 8));
  if (const std::uint32_t version = header.u32(); version != IMAGE_FORMAT_VERSION) {
    return std::unexpected(image_error("header", version_problem(version)));
  }
  if (header.u32() != 0) return std::unexpected(image_error("header", "reserved field not 0"));
  if (bytes.size() < image::HEADER_BYTES + image::TRAILER_BYTES) {
    return std::unexpected(image_error("trailer", "truncated"));
  }
  const auto trailer_bytes = bytes.last(image::TRAILER_BYTES);
  if (!magic_at(trailer_bytes.subspan(24), image::TRAILER_MAGIC)) {
    return std::unexpected(image_error("trailer", "bad magic; the image is truncated"));
  }
  ByteReader trailer(trailer_bytes);
  const std::uint64_t offset = trailer.u64();
  const std::uint64_t length = trailer.u64();
  index_crc = trailer.u32();
  if (const std::uint32_t version = trailer.u32(); version != IMAGE_FORMAT_VERSION) {
    return std::unexpected(image_error("trailer", version_problem(version)));
  }
  const auto end = checked_add(offset, length);
  if (offset < image::HEADER_BYTES || !end || *end != bytes.size() - image::TRAILER_BYTES) {
    return std::unexpected(image_error("trailer", "index place out of bounds"));
  }
  return std::pair(offset, length);
}

// The index entries, checked to tile the file from the header to the index without gaps.
Result<std::vector<Section>> read_index(std::span<const std::byte> bytes, std::uint64_t offset,
                                        std::uint64_t length, std::uint32_t crc) {
  const auto index = bytes.subspan(offset, length);
  if (crc32c(index) != crc) return std::unexpected(image_error("index", "checksum mismatch"));
  ByteReader in(index);
  const std::uint32_t count = in.u32();
  in.u32();
  if (in.remaining() != std::size_t{count} * image::INDEX_ENTRY_BYTES) {
    return std::unexpected(image_error("index", "entry count does not match its size"));
  }
  std::vector<Section> sections(count);
  std::uint64_t next = image::HEADER_BYTES;
  for (Section& section : sections) {
    section.kind = in.u16();
    section.codec = in.u16();
    section.segment = in.u32();
    section.tile = in.u32();
    section.crc = in.u32();
    section.offset = in.u64();
    section.stored_length = in.u64();
    section.length = in.u64();
    const auto end = checked_add(section.offset, section.stored_length);
    if (section.kind < 1 || section.kind > 7 || section.offset != next || !end || *end > offset) {
      return std::unexpected(image_error("index", "entry out of place"));
    }
    const bool stored =
        section.codec == 0 || section.kind == static_cast<std::uint16_t>(SectionKind::Manifest);
    if (stored ? section.codec != 0 || section.length != section.stored_length
               : section.length > image::MAX_SECTION_BYTES) {
      return std::unexpected(image_error(name_of(section), "length out of range"));
    }
    next = align8(*end);
    for (std::uint64_t at = *end; at < next; ++at) {
      if (bytes[at] != std::byte{0}) {
        return std::unexpected(image_error(name_of(section), "padding not zero"));
      }
    }
  }
  if (next != offset) return std::unexpected(image_error("index", "sections do not reach it"));
  std::ranges::sort(sections, {}, [](const Section& s) { return key_of(s); });
  for (std::size_t i = 1; i < sections.size(); ++i) {
    if (key_of(sections[i - 1]) == key_of(sections[i])) {
      return std::unexpected(image_error(name_of(sections[i]), "indexed twice"));
    }
  }
  return sections;
}

Result<ImageManifest> read_manifest(std::span<const std::byte> bytes) {
  ByteReader in(bytes);
  ImageManifest manifest;
  manifest.version = in.u32();
  if (manifest.version != IMAGE_FORMAT_VERSION) {
    return std::unexpected(image_error("manifest", version_problem(manifest.version)));
  }
  manifest.tile_count = in.u32();
  manifest.phase_count = in.u64();
  const std::uint32_t entries = in.u32();
  const std::uint32_t segments = in.u32();
  if (!in.fits(entries, 8)) return std::unexpected(image_error("manifest", "truncated"));
  for (std::uint32_t i = 0; i < entries && !in.failed(); ++i) {
    ImageConfigEntry entry;
    entry.key = in.text();
    entry.value = in.text();
    manifest.configuration.push_back(std::move(entry));
  }
  if (!in.fits(segments, 44)) return std::unexpected(image_error("manifest", "truncated"));
  for (std::uint32_t i = 0; i < segments && !in.failed(); ++i) {
    ImageSegmentSummary segment;
    segment.name = in.text();
    segment.first_phase = in.u64();
    segment.phase_count = in.u64();
    segment.tile_count = in.u32();
    segment.exchange_phase_count = in.u32();
    segment.step_count = in.u64();
    segment.command_count = in.u64();
    if (segment.tile_count > 0xFFFF) {
      return std::unexpected(image_error("manifest", "segment tile count above 65535"));
    }
    manifest.segments.push_back(std::move(segment));
  }
  if (!in.at_end()) return std::unexpected(image_error("manifest", "truncated or trailing bytes"));
  return manifest;
}

// Every section belongs to a segment and tile the manifest names.
Result<void> check_sections(const std::vector<Section>& sections, const ImageManifest& manifest) {
  for (const Section& section : sections) {
    const bool manifest_kind = section.kind == static_cast<std::uint16_t>(SectionKind::Manifest);
    const bool tile_kind = section.kind == static_cast<std::uint16_t>(SectionKind::Tile);
    const bool in_segment = section.segment < manifest.segments.size();
    const bool fits =
        manifest_kind
            ? section.segment == image::NO_SEGMENT && section.tile == image::NO_TILE
            : in_segment &&
                  (tile_kind ? section.tile < manifest.segments[section.segment].tile_count
                             : section.tile == image::NO_TILE);
    if (!fits) return std::unexpected(image_error(name_of(section), "not named by the manifest"));
  }
  return {};
}

}  // namespace

Result<ImageReader> ImageReader::open(std::span<const std::byte> bytes,
                                      std::optional<ImageCodec> codec) {
  std::uint32_t index_crc = 0;
  auto place = read_ends(bytes, index_crc);
  if (!place) return std::unexpected(std::move(place.error()));
  auto sections = read_index(bytes, place->first, place->second, index_crc);
  if (!sections) return std::unexpected(std::move(sections.error()));
  ImageReader reader;
  reader.bytes_ = bytes;
  reader.codec_ = std::move(codec);
  reader.sections_ = std::move(*sections);
  auto manifest = reader.section(static_cast<std::uint16_t>(SectionKind::Manifest),
                                 image::NO_SEGMENT, image::NO_TILE);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto parsed = read_manifest(manifest->bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  reader.manifest_ = std::move(*parsed);
  if (auto checked = check_sections(reader.sections_, reader.manifest_); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return reader;
}

Result<ImageReader::SectionBytes> ImageReader::section(std::uint16_t kind, std::uint32_t segment,
                                                       std::uint32_t tile) const {
  const Section wanted{kind, 0, segment, tile, 0, 0, 0, 0};
  const auto found = std::ranges::lower_bound(sections_, key_of(wanted), {},
                                              [](const Section& s) { return key_of(s); });
  if (found == sections_.end() || key_of(*found) != key_of(wanted)) {
    return std::unexpected(image_error(name_of(wanted), "missing from the index"));
  }
  SectionBytes out;
  out.bytes = bytes_.subspan(found->offset, found->stored_length);
  if (crc32c(out.bytes) != found->crc) {
    return std::unexpected(image_error(name_of(wanted), "checksum mismatch"));
  }
  if (found->codec == 0) return out;
  if (!codec_ || codec_->id != found->codec) {
    return std::unexpected(image_error(
        name_of(wanted),
        text::concat("compressed with codec ", found->codec, ", which this reader was not given")));
  }
  auto unpacked = codec_->decompress(out.bytes, found->length);
  if (!unpacked || unpacked->size() != found->length) {
    return std::unexpected(image_error(name_of(wanted), "does not decompress"));
  }
  out.owned = std::move(*unpacked);
  out.bytes = out.owned;
  return out;
}

namespace {

// Loads the pools of a segment into `decoder`.
Result<void> load_segment(const ImageReader& reader, std::uint32_t segment, SegmentDecoder& decoder,
                          ImageReader::SectionBytes (&held)[4]) {
  std::span<const std::byte> pools[4];
  const SectionKind kinds[4] = {SectionKind::Strings, SectionKind::Words, SectionKind::Kernels,
                                SectionKind::Commands};
  for (std::size_t i = 0; i < 4; ++i) {
    auto bytes = reader.section(static_cast<std::uint16_t>(kinds[i]), segment, image::NO_TILE);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    held[i] = std::move(*bytes);
    pools[i] = held[i].bytes;
  }
  if (!decoder.load(pools[0], pools[1], pools[2], pools[3], std::to_string(segment))) {
    return std::unexpected(std::move(*decoder.error));
  }
  return {};
}

Result<LoweredTileProgram> decode_tile(const ImageReader& reader, std::uint32_t segment,
                                       std::uint32_t tile, SegmentDecoder& decoder) {
  auto bytes = reader.section(static_cast<std::uint16_t>(SectionKind::Tile), segment, tile);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  decoder.enter(image::section_name(SectionKind::Tile, segment, tile));
  LoweredTileProgram program = decoder.tile(bytes->bytes, tile);
  if (decoder.error) return std::unexpected(std::move(*decoder.error));
  return program;
}

CompileError segment_range_error(std::size_t segment, std::size_t count) {
  return image_error(text::concat("segment ", segment),
                     text::concat("not in the image (it has ", count, " segments)"));
}

}  // namespace

Result<LoweredTileProgram> ImageReader::tile_program(std::size_t segment,
                                                     std::uint32_t tile) const {
  if (segment >= manifest_.segments.size()) {
    return std::unexpected(segment_range_error(segment, manifest_.segments.size()));
  }
  const auto number = static_cast<std::uint32_t>(segment);
  if (tile >= manifest_.segments[segment].tile_count) {
    return std::unexpected(
        image_error(image::section_name(SectionKind::Tile, number, tile),
                    text::concat("not in the image (the segment has ",
                                 manifest_.segments[segment].tile_count, " tiles)")));
  }
  SegmentDecoder decoder;
  SectionBytes pools[4];
  if (auto loaded = load_segment(*this, number, decoder, pools); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  return decode_tile(*this, number, tile, decoder);
}

Result<ImageSegment> ImageReader::segment(std::size_t segment) const {
  if (segment >= manifest_.segments.size()) {
    return std::unexpected(segment_range_error(segment, manifest_.segments.size()));
  }
  const auto number = static_cast<std::uint32_t>(segment);
  SegmentDecoder decoder;
  SectionBytes pools[4];
  if (auto loaded = load_segment(*this, number, decoder, pools); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  auto exchanges =
      section(static_cast<std::uint16_t>(SectionKind::Exchanges), number, image::NO_TILE);
  if (!exchanges) return std::unexpected(std::move(exchanges.error()));
  ImageSegment out;
  decoder.enter(image::section_name(SectionKind::Exchanges, number, image::NO_TILE));
  out.exchanges = decoder.exchanges(exchanges->bytes);
  if (decoder.error) return std::unexpected(std::move(*decoder.error));
  const std::uint32_t tiles = manifest_.segments[segment].tile_count;
  out.programs.reserve(tiles);
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    auto program = decode_tile(*this, number, tile, decoder);
    if (!program) return std::unexpected(std::move(program.error()));
    out.programs.push_back(std::move(*program));
  }
  return out;
}

Result<Image> decode_image(std::span<const std::byte> bytes, std::optional<ImageCodec> codec) {
  auto reader = ImageReader::open(bytes, std::move(codec));
  if (!reader) return std::unexpected(std::move(reader.error()));
  Image image;
  image.manifest = reader->manifest();
  for (std::size_t segment = 0; segment < image.manifest.segments.size(); ++segment) {
    auto decoded = reader->segment(segment);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    image.segments.push_back(std::move(*decoded));
  }
  return image;
}

}  // namespace mirel
