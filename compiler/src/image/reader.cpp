// Reading the image format (described in mirel/image.hpp) back into lowered values.

#include <algorithm>
#include <cstring>
#include <deque>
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

// Rounds up to the next multiple of 8: 13 gives 16 and 16 stays 16.
constexpr std::uint64_t align8(std::uint64_t value) {
  return (value + image::SECTION_ALIGNMENT - 1) / image::SECTION_ALIGNMENT *
         image::SECTION_ALIGNMENT;
}

// Compares 8 bytes without a length check; read_ends checks sizes before each call.
bool magic_at(std::span<const std::byte> bytes, const std::array<char, 8>& magic) {
  return std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

std::string version_problem(std::uint32_t version) {
  return text::concat("format version ", version, "; this library reads version ",
                      IMAGE_FORMAT_VERSION);
}

// Sections are sorted, deduplicated and searched by kind, segment and tile; the codec, checksum
// and placement play no part in the key.
auto key_of(const Section& section) {
  return std::tuple(section.kind, section.segment, section.tile);
}

std::string name_of(const Section& section) {
  return image::section_name(static_cast<SectionKind>(section.kind), section.segment, section.tile);
}

// A pool section: record boundaries and the records.
struct Pool {
  // ends holds count + 1 little-endian u32 boundaries, and data holds the record bytes.
  std::span<const std::byte> ends;
  std::span<const std::byte> data;
  std::uint32_t count = 0;

  // Reads boundary i with memcpy, so its alignment in the section does not matter.
  std::uint64_t end(std::size_t boundary) const {
    std::uint32_t value = 0;
    std::memcpy(&value, ends.data() + boundary * 4, 4);
    return value;
  }
  // Record n runs from boundary n to boundary n + 1. load_pool checked these boundaries, so the
  // subspan stays within data.
  std::span<const std::byte> record(std::uint32_t number) const {
    const std::uint64_t begin = end(number);
    return data.subspan(begin, end(std::size_t{number} + 1) - begin);
  }
};

// Words read from a record in place.
struct Words {
  std::span<const std::byte> bytes;

  // The size rounds down; words rejects lists that are not whole words before a Words is built.
  std::size_t size() const { return bytes.size() / 4; }
  std::uint32_t operator[](std::size_t i) const {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + 4 * i, 4);
    return value;
  }
  std::vector<std::uint32_t> vector() const {
    std::vector<std::uint32_t> out(size());
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }
};

using SharedRow = std::shared_ptr<const std::vector<std::uint32_t>>;

// The tile programs of one decoded epoch by tile (word-list numbers), with the shared rows that
// steps referring to the epoch are given, built on first use.
struct EpochPrograms {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> tiles;
  std::vector<SharedRow> rows;
  // Where the last look-up ended: tiles are decoded in order, so each look-up starts from there
  // and the list is walked once in all instead of searched for every step.
  std::size_t cursor = 0;

  // The position of the tile's program, or the end.
  std::size_t find(std::uint16_t tile) {
    // When the wanted tile is not past the last one found, the cursor is reset by binary search;
    // otherwise it walks forward. For tiles 0, 2, 5, asking for 2 then 5 walks, and asking for 0
    // afterwards searches.
    if (cursor > 0 && tiles[cursor - 1].first >= tile) {
      cursor = static_cast<std::size_t>(
          std::ranges::lower_bound(tiles, tile, {}, [](const auto& item) { return item.first; }) -
          tiles.begin());
    }
    while (cursor < tiles.size() && tiles[cursor].first < tile) ++cursor;
    // Returns tiles.size() when the tile has no program, which epoch_row treats as inactive.
    return cursor < tiles.size() && tiles[cursor].first == tile ? cursor : tiles.size();
  }
};

// Decodes the sections of one segment; every decoded string, kernel, metadata map and command is
// built once and shared by the records that refer to it. The first failure is kept and reported
// once.
class SegmentDecoder {
 public:
  // Holds only the first failure; later calls to fail are ignored, so the message names the
  // original problem.
  std::optional<CompileError> error;

  void fail(std::string_view problem) {
    if (!error) error = image_error(section_, problem);
  }
  // Sets the section name that later failures are reported under.
  void enter(std::string section) { section_ = std::move(section); }

  // The body is the count, a reserved word that is skipped, count + 1 boundaries, then the data.
  // The boundaries must start at 0, never decrease and end at the data's size: count 2 with
  // boundaries 0, 5, 9 over 9 bytes gives records of 5 and 4 bytes.
  bool load_pool(Pool& pool, std::span<const std::byte> bytes) {
    ByteReader in(bytes);
    pool.count = in.u32();
    in.u32();
    // Checking count + 1 in 64 bits keeps a count of 2^32 - 1 from wrapping before the size test.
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
    // Loose bytes after the last record fail, and the return value reflects any failure set so
    // far.
    if (previous != pool.data.size()) fail("bytes after the last record");
    return !error;
  }

  // The pools load in a fixed order and stop at the first failure, whose error names that pool's
  // section. The caches are sized only after all four load and are indexed by record number.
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
    if (!load_pool(commands_, commands)) return false;
    strings_cache_.resize(strings_.count);
    kernels_cache_.resize(kernels_.count);
    commands_cache_.resize(commands_.count);
    return true;
  }

  // The word list, or an empty one after a failure.
  Words words(std::uint32_t number) {
    // Failures return an empty Words, so callers see size 0 and the sticky error.
    if (number >= words_.count) [[unlikely]] {
      fail(text::concat("word list ", number, " out of range (", words_.count, " lists)"));
      return {};
    }
    const auto bytes = words_.record(number);
    if (bytes.size() % 4 != 0) [[unlikely]] {
      fail(text::concat("word list ", number, " is not whole words"));
      return {};
    }
    return {bytes};
  }

  // The list must hold exactly as many words as an exchange row; otherwise an all-zero row is
  // returned with the failure recorded.
  exchange::ExchangeRow row(std::uint32_t number) {
    const Words list = words(number);
    exchange::ExchangeRow out{};
    if (list.size() != out.size()) [[unlikely]] {
      fail(text::concat("word list ", number, " is not an exchange row of ", out.size(), " words"));
      return out;
    }
    std::memcpy(out.data(), list.bytes.data(), list.bytes.size());
    return out;
  }

  // Each string is built once per number and cached, and later calls return the cached value.
  SharedString string(std::uint32_t number) {
    if (number >= strings_.count) [[unlikely]] {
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

  // The record holds the operation and role string numbers, worker count, alignment and shape
  // length as u32, then each dimension as u64, and nothing else.
  std::optional<SpecializationKey> decode_kernel(std::uint32_t number) {
    ByteReader in(kernels_.record(number));
    SpecializationKey key;
    key.operation = string(in.u32());
    key.role = string(in.u32());
    const std::uint32_t workers = in.u32();
    // The count is still narrowed after a failure; the error check below keeps that value from
    // being returned.
    if (workers > 0xFF) fail(text::concat("kernel ", number, " worker count above 255"));
    key.worker_count = static_cast<std::uint8_t>(workers);
    key.alignment = in.u32();
    const std::uint32_t shape = in.u32();
    // The length is checked against the bytes left before resizing, so a corrupt count cannot
    // cause a huge allocation.
    if (!in.fits(shape, 8)) {
      fail(text::concat("kernel ", number, " truncated"));
      return std::nullopt;
    }
    key.shape.resize(shape);
    for (std::size_t& size : key.shape) size = in.u64();
    // Leftover bytes after the shape fail.
    if (!in.at_end()) fail(text::concat("kernel ", number, " is not one record"));
    if (error) return std::nullopt;
    return key;
  }

  // A kernel is decoded at most once while its decode succeeds; later calls return a pointer into
  // the cache.
  const SpecializationKey* kernel(std::uint32_t number) {
    if (number >= kernels_.count) [[unlikely]] {
      fail(text::concat("kernel ", number, " out of range (", kernels_.count, " kernels)"));
      return nullptr;
    }
    auto& cached = kernels_cache_[number];
    if (!cached) cached = decode_kernel(number);
    return cached ? &*cached : nullptr;
  }

  // The characters of a string, in place in the pool.
  std::string_view text(std::uint32_t number) {
    // The view points into the pool's bytes, so it lives only as long as the section bytes the
    // caller holds.
    if (number >= strings_.count) [[unlikely]] {
      fail(text::concat("string ", number, " out of range (", strings_.count, " strings)"));
      return {};
    }
    const auto bytes = strings_.record(number);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }

  // A map copies its characters into its own block, so its entries are read in place.
  std::optional<Metadata> decode_metadata(std::uint32_t number) {
    // The word list alternates key and value string numbers, with keys in strictly ascending
    // order: [3, 7, 4, 9] gives keys from strings 3 and 4.
    const Words entries = words(number);
    if (entries.size() % 2 != 0) {
      fail(text::concat("metadata ", number, " is not key and value pairs"));
      return std::nullopt;
    }
    std::vector<Metadata::Entry> list;
    list.reserve(entries.size() / 2);
    for (std::size_t i = 0; i < entries.size(); i += 2) {
      list.emplace_back(text(entries[i]), text(entries[i + 1]));
      // The strict order also rejects duplicate keys.
      if (i > 0 && !(list[list.size() - 2].key() < list.back().key())) {
        fail(text::concat("metadata ", number, " keys out of order"));
      }
    }
    if (error) return std::nullopt;
    return Metadata(std::span<const Metadata::Entry>(list));
  }

  const Metadata* metadata(std::uint32_t number) {
    if (number >= words_.count) [[unlikely]] {
      fail(text::concat("word list ", number, " out of range (", words_.count, " lists)"));
      return nullptr;
    }
    // Maps are numbered by their word list; most word lists are rows, so the maps are held apart
    // and found through a table of positions.
    if (metadata_position_.empty()) metadata_position_.assign(words_.count, 0);
    std::uint32_t& position = metadata_position_[number];
    if (position == 0) {
      auto decoded = decode_metadata(number);
      // A failed decode leaves the position at 0 and returns null.
      if (!decoded) return nullptr;
      metadata_.push_back(std::move(*decoded));
      position = static_cast<std::uint32_t>(metadata_.size());
    }
    // metadata_ is a deque, so pushing more maps keeps earlier returned pointers valid.
    return &metadata_[position - 1];
  }

  std::shared_ptr<const LoweredComputeCommand> decode_command(std::uint32_t number) {
    const auto bytes = commands_.record(number);
    const Words record{bytes};
    // The nine head words are op, phase, output, output address, kernel number, metadata list
    // number, and the counts of inputs, input addresses and arguments; those lists follow. With 2
    // inputs, 2 addresses and 1 argument the record is 14 words, and the sum is taken in 64 bits
    // so large counts cannot wrap.
    if (bytes.size() % 4 != 0 || record.size() < image::COMMAND_HEAD_WORDS ||
        record.size() !=
            image::COMMAND_HEAD_WORDS + std::uint64_t{record[6]} + record[7] + record[8]) {
      fail(text::concat("command ", number, " is not one record"));
      return nullptr;
    }
    auto out = std::make_shared<LoweredComputeCommand>();
    out->op = OpId{record[0]};
    out->phase = record[1];
    out->output = TensorId{record[2]};
    out->output_address = record[3];
    const SpecializationKey* key = kernel(record[4]);
    const Metadata* map = metadata(record[5]);
    // Also stops on any failure recorded earlier, even when both look-ups returned values.
    if (key == nullptr || map == nullptr || error) return nullptr;
    out->specialization = *key;
    out->metadata = *map;
    // The three lists follow the head in order, and the size check above guarantees they fill the
    // record exactly.
    std::size_t at = image::COMMAND_HEAD_WORDS;
    out->inputs.resize(record[6]);
    for (TensorId& tensor : out->inputs) tensor = TensorId{record[at++]};
    out->input_addresses.resize(record[7]);
    for (std::uint32_t& address : out->input_addresses) address = record[at++];
    out->arguments.resize(record[8]);
    for (std::uint32_t& argument : out->arguments) argument = record[at++];
    return out;
  }

  // Commands are cached as shared pointers, so steps naming the same command share one decoded
  // object.
  std::shared_ptr<const LoweredComputeCommand> command(std::uint32_t number) {
    if (number >= commands_.count) [[unlikely]] {
      fail(text::concat("command ", number, " out of range (", commands_.count, " commands)"));
      return nullptr;
    }
    auto& cached = commands_cache_[number];
    if (!cached) cached = decode_command(number);
    return cached;
  }

  // A cost takes 20 bytes: a u32 launch count, then u64 cycles and u64 payload words.
  ExchangeCost cost(ByteReader& in) {
    ExchangeCost out;
    out.launches = in.u32();
    out.estimated_cycles = in.u64();
    out.payload_words = in.u64();
    return out;
  }

  // A value above 65535 fails but is still narrowed and returned; callers stop on the sticky
  // error.
  std::uint16_t tile_number(std::uint32_t value) {
    if (value > 0xFFFF) [[unlikely]]
      fail(text::concat("tile ", value, " above 65535"));
    return static_cast<std::uint16_t>(value);
  }

  // The fixed part is seven u32 words (28 bytes): source tile, tensor, bytes, addressing, sender
  // row, and the counts of destinations and receivers. Each destination tile and receiver row
  // number that follows takes 4 bytes.
  LoweredExchangeGroup group(ByteReader& in) {
    LoweredExchangeGroup out;
    out.source_tile = tile_number(in.u32());
    out.tensor = TensorId{in.u32()};
    out.bytes = in.u32();
    const std::uint32_t addressing = in.u32();
    // Only 1 (Absolute) and 0 (Relative) are valid addressing values.
    if (addressing > 1) fail(text::concat("group addressing ", addressing, " is not 0 or 1"));
    out.addressing = addressing == 1 ? ExchangeAddressing::Absolute : ExchangeAddressing::Relative;
    out.sender = row(in.u32());
    const std::uint32_t destinations = in.u32();
    const std::uint32_t receivers = in.u32();
    // Both lists are checked against the bytes left before resizing, with the sum taken in 64
    // bits.
    if (!in.fits(std::uint64_t{destinations} + receivers, 4)) {
      fail("truncated group");
      return out;
    }
    out.destination_tiles.resize(destinations);
    for (std::uint16_t& tile : out.destination_tiles) tile = tile_number(in.u32());
    out.receivers.resize(receivers);
    for (exchange::ExchangeRow& receiver : out.receivers) receiver = row(in.u32());
    return out;
  }

  // An epoch is a cost, a group count and its groups, then a tile count and (tile, word-list
  // number) pairs of 8 bytes each.
  LoweredExchangeEpoch epoch(ByteReader& in, EpochPrograms& programs) {
    LoweredExchangeEpoch out;
    out.cost = cost(in);
    const std::uint32_t groups = in.u32();
    if (!in.fits(groups, image::GROUP_RECORD_BYTES)) fail("truncated groups");
    // Capacity is reserved only once the count has been checked, so a corrupt count allocates
    // nothing.
    if (!error) out.groups.reserve(groups);
    for (std::uint32_t i = 0; i < groups && !error; ++i) out.groups.push_back(group(in));
    const std::uint32_t tiles = in.u32();
    if (!in.fits(tiles, 8)) fail("truncated tile programs");
    if (!error) programs.tiles.reserve(tiles);
    for (std::uint32_t i = 0; i < tiles && !error; ++i) {
      const std::uint16_t tile = tile_number(in.u32());
      const std::uint32_t number = in.u32();
      // Tiles must strictly increase. EpochPrograms::find relies on this order, and the hint below
      // appends each tile at the map's end.
      if (!out.tile_rows.empty() && out.tile_rows.rbegin()->first >= tile) {
        fail("exchange programs out of tile order");
      }
      out.tile_rows.emplace_hint(out.tile_rows.end(), tile, words(number).vector());
      // Only the list number is kept for the shared row, which epoch_row builds on first request.
      programs.tiles.emplace_back(tile, number);
    }
    // One row per tile program, each null until first requested.
    programs.rows.resize(programs.tiles.size());
    return out;
  }

  // The section is a phase count, then per phase a u64 phase number, a cost, an epoch count and
  // the epochs. Each phase takes at least 8 + 20 + 4 = 32 bytes.
  std::vector<LoweredExchangePhase> exchanges(std::span<const std::byte> bytes) {
    ByteReader in(bytes);
    std::vector<LoweredExchangePhase> out;
    const std::uint32_t count = in.u32();
    if (!in.fits(count, 32)) fail("truncated phases");
    if (!error) {
      out.reserve(count);
      // epochs_ gets one entry per phase, in the same index order as the returned phases.
      epochs_.reserve(count);
    }
    for (std::uint32_t i = 0; i < count && !error; ++i) {
      LoweredExchangePhase phase;
      phase.phase = in.u64();
      phase.cost = cost(in);
      const std::uint32_t epochs = in.u32();
      if (!in.fits(epochs, 24)) fail("truncated epochs");
      auto& programs = epochs_.emplace_back();
      for (std::uint32_t e = 0; e < epochs && !error; ++e) {
        phase.epochs.push_back(epoch(in, programs.emplace_back()));
      }
      // Pairs each phase number with its index, to be sorted after the loop.
      by_phase_.emplace_back(phase.phase, i);
      out.push_back(std::move(phase));
    }
    // The whole section must be consumed.
    if (!error && !in.at_end()) fail("truncated or trailing bytes");
    // A stable sort keeps file order among equal phase numbers, so the search in epoch_row finds
    // the first phase of each number.
    std::ranges::stable_sort(by_phase_, {}, [](const auto& entry) { return entry.first; });
    return out;
  }

  // The program the epoch of the exchange phase numbered `phase` gives the tile: the first
  // lowered phase of that number, as the encoder looked it up.
  SharedRow epoch_row(std::uint32_t phase, std::uint32_t epoch, std::uint16_t tile) {
    // Finds the first phase with this number and fails when no phase has it or the epoch index is
    // past its epochs.
    const auto found = std::ranges::lower_bound(by_phase_, std::size_t{phase}, {},
                                                [](const auto& entry) { return entry.first; });
    if (found == by_phase_.end() || found->first != phase ||
        epoch >= epochs_[found->second].size()) {
      fail(text::concat("exchange step refers to epoch ", epoch, " of phase ", phase,
                        ", which the exchanges do not hold"));
      return nullptr;
    }
    EpochPrograms& programs = epochs_[found->second][epoch];
    const std::size_t entry = programs.find(tile);
    if (entry == programs.tiles.size()) {
      // A tile with no program in this epoch gets the inactive row, built once and shared by every
      // such step.
      if (!inactive_) {
        inactive_ = std::make_shared<const std::vector<std::uint32_t>>(
            INACTIVE_EXCHANGE_ROW.begin(), INACTIVE_EXCHANGE_ROW.end());
      }
      return inactive_;
    }
    SharedRow& shared = programs.rows[entry];
    // Built on first request, then shared by every later step of this tile and epoch.
    if (!shared) {
      shared = std::make_shared<const std::vector<std::uint32_t>>(
          words(programs.tiles[entry].second).vector());
    }
    return shared;
  }

  SharedRow listed_row(std::uint32_t number) {
    // One shared row per word-list number, built on first request.
    auto [cached, fresh] = listed_rows_.try_emplace(number);
    if (fresh)
      cached->second = std::make_shared<const std::vector<std::uint32_t>>(words(number).vector());
    return cached->second;
  }

  LoweredTileStep step(std::uint32_t phase, std::uint32_t word, std::uint16_t tile) {
    // The top two bits give the kind and the low thirty the payload. 0x40000005 is kind 1
    // (Compute) with payload 5, meaning command 5.
    const std::uint32_t payload = word & image::STEP_PAYLOAD_MASK;
    switch (static_cast<StepKind>(word >> image::STEP_KIND_SHIFT)) {
      case StepKind::Compute: {
        auto found = command(payload);
        // A compute step must sit in the same phase as its command.
        if (found && found->phase != phase) fail("compute step phase differs from its command's");
        return {LoweredTileStep::Compute{std::move(found)}};
      }
      case StepKind::EpochExchange:
        // The payload is the epoch index within this phase's exchange.
        return {LoweredTileStep::Exchange{phase, payload, epoch_row(phase, payload, tile)}};
      case StepKind::Exchange: {
        // The payload names a two-word list. Its first word fills the field that holds an epoch
        // step's payload, and its second is the word-list number of the row.
        const Words reference = words(payload);
        if (reference.size() != 2) {
          fail(text::concat("exchange step reference ", payload, " is not two words"));
          // The placeholder step is discarded by the caller, since the error is now set.
          return {LoweredTileStep::IdleCompute{}};
        }
        return {LoweredTileStep::Exchange{phase, reference[0], listed_row(reference[1])}};
      }
      case StepKind::Idle:
        // The payload is the id of the op whose compute the tile sits idle through.
        return {LoweredTileStep::IdleCompute{OpId{payload}, phase}};
    }
    // word >> 30 can only be 0 to 3, and all four kinds return above, so this line is not reached.
    return {LoweredTileStep::IdleCompute{}};
  }

  // The section holds the tile number, a step count, then (phase, step word) pairs of 8 bytes
  // each, with no bytes after the last step.
  LoweredTileProgram tile(std::span<const std::byte> bytes, std::uint32_t tile) {
    ByteReader in(bytes);
    LoweredTileProgram out;
    out.tile = tile_number(in.u32());
    // The tile stored in the body must equal the tile the index filed the section under.
    if (out.tile != tile) fail(text::concat("holds tile ", out.tile));
    const std::uint32_t count = in.u32();
    if (!in.fits(count, image::STEP_RECORD_BYTES) ||
        in.remaining() != std::size_t{count} * image::STEP_RECORD_BYTES) {
      fail("step count does not match its size");
    }
    if (!error) out.steps.reserve(count);
    for (std::uint32_t i = 0; i < count && !error; ++i) {
      const std::uint32_t phase = in.u32();
      out.steps.push_back(step(phase, in.u32(), out.tile));
    }
    return out;
  }

 private:
  // The name that fail puts in messages, set by enter.
  std::string section_;
  // The four pools view the section bytes held by the caller, so those must outlive the decoder.
  Pool strings_;
  Pool words_;
  Pool kernels_;
  Pool commands_;
  std::vector<std::optional<SharedString>> strings_cache_;
  std::vector<std::optional<SpecializationKey>> kernels_cache_;
  // Per word list, 0 or the position of its decoded map + 1 (a deque: the maps stay in place).
  std::vector<std::uint32_t> metadata_position_;
  std::deque<Metadata> metadata_;
  std::vector<std::shared_ptr<const LoweredComputeCommand>> commands_cache_;
  // Exchange phases by phase number (the first of equal numbers), and their epochs' programs.
  std::vector<std::pair<std::size_t, std::uint32_t>> by_phase_;
  // Indexed by phase index, then by epoch index.
  std::vector<std::vector<EpochPrograms>> epochs_;
  SharedRow inactive_;
  // Keyed by word-list number.
  std::unordered_map<std::uint32_t, SharedRow> listed_rows_;
};

}  // namespace

namespace {

// Header and trailer: the index's place, after checking magic and version at both ends.
Result<std::pair<std::uint64_t, std::uint64_t>> read_ends(std::span<const std::byte> bytes,
                                                          std::uint32_t& index_crc) {
  // The header is 16 bytes: 8 of magic, a u32 version and a reserved u32 that must be 0.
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
  // The header is checked first, so a file too short for both ends still reports header problems
  // when they exist.
  if (bytes.size() < image::HEADER_BYTES + image::TRAILER_BYTES) {
    return std::unexpected(image_error("trailer", "truncated"));
  }
  const auto trailer_bytes = bytes.last(image::TRAILER_BYTES);
  if (!magic_at(trailer_bytes.subspan(24), image::TRAILER_MAGIC)) {
    return std::unexpected(image_error("trailer", "bad magic; the image is truncated"));
  }
  // The trailer is 32 bytes: the index offset and length as u64, the index checksum, the version,
  // then 8 bytes of magic.
  ByteReader trailer(trailer_bytes);
  const std::uint64_t offset = trailer.u64();
  const std::uint64_t length = trailer.u64();
  index_crc = trailer.u32();
  if (const std::uint32_t version = trailer.u32(); version != IMAGE_FORMAT_VERSION) {
    return std::unexpected(image_error("trailer", version_problem(version)));
  }
  const auto end = checked_add(offset, length);
  // The index must start after the header and end exactly where the trailer begins: in a 1000-byte
  // file, offset + length must be 968.
  if (offset < image::HEADER_BYTES || !end || *end != bytes.size() - image::TRAILER_BYTES) {
    return std::unexpected(image_error("trailer", "index place out of bounds"));
  }
  return std::pair(offset, length);
}

// The index entries, checked to tile the file from the header to the index without gaps.
Result<std::vector<Section>> read_index(std::span<const std::byte> bytes, std::uint64_t offset,
                                        std::uint64_t length, std::uint32_t crc) {
  // read_ends bounded offset and length, so the subspan is in range. The checksum covers the whole
  // index before any entry is trusted.
  const auto index = bytes.subspan(offset, length);
  if (crc32c(index) != crc) return std::unexpected(image_error("index", "checksum mismatch"));
  ByteReader in(index);
  const std::uint32_t count = in.u32();
  in.u32();
  // After the count and a reserved word come exactly count entries of 40 bytes: kind, codec (u16
  // each), segment, tile, checksum (u32 each), then offset, stored length and length (u64 each).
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
    // Sections must follow each other in index order from byte 16 and end before the index; only
    // kinds 1 to 7 are known.
    if (section.kind < 1 || section.kind > 7 || section.offset != next || !end || *end > offset) {
      return std::unexpected(image_error("index", "entry out of place"));
    }
    // Codec 0 means stored. The manifest counts as stored whatever its codec, so a manifest with a
    // nonzero codec fails the check below.
    const bool stored =
        section.codec == 0 || section.kind == static_cast<std::uint16_t>(SectionKind::Manifest);
    // A stored section's length must equal its stored length; a compressed one may decompress to
    // at most 2^32 bytes.
    if (stored ? section.codec != 0 || section.length != section.stored_length
               : section.length > image::MAX_SECTION_BYTES) {
      return std::unexpected(image_error(name_of(section), "length out of range"));
    }
    // The next section starts at the end rounded up to 8, and the gap must be zero: a 13-byte
    // section at 16 ends at 29, so bytes 29 to 31 must be 0 and the next starts at 32.
    next = align8(*end);
    for (std::uint64_t at = *end; at < next; ++at) {
      if (bytes[at] != std::byte{0}) {
        return std::unexpected(image_error(name_of(section), "padding not zero"));
      }
    }
  }
  // The last section's padding must reach the index exactly, leaving no unindexed bytes.
  if (next != offset) return std::unexpected(image_error("index", "sections do not reach it"));
  // Sorted by key so that section() can binary-search; duplicate keys end up adjacent.
  std::ranges::sort(sections, {}, [](const Section& s) { return key_of(s); });
  for (std::size_t i = 1; i < sections.size(); ++i) {
    if (key_of(sections[i - 1]) == key_of(sections[i])) {
      return std::unexpected(image_error(name_of(sections[i]), "indexed twice"));
    }
  }
  return sections;
}

// The manifest is the version, tile count, u64 phase count, entry count and segment count, then
// the key/value texts and the segment summaries.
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
  // Each entry takes at least 8 bytes, the two text lengths.
  if (!in.fits(entries, 8)) return std::unexpected(image_error("manifest", "truncated"));
  for (std::uint32_t i = 0; i < entries && !in.failed(); ++i) {
    ImageConfigEntry entry;
    entry.key = in.text();
    entry.value = in.text();
    manifest.configuration.push_back(std::move(entry));
  }
  // Each summary takes at least 44 bytes: a 4-byte name length, then 8 + 8 + 4 + 4 + 8 + 8.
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
    // Tile numbers are 16-bit throughout the decoder.
    if (segment.tile_count > 0xFFFF) {
      return std::unexpected(image_error("manifest", "segment tile count above 65535"));
    }
    manifest.segments.push_back(std::move(segment));
  }
  // at_end is also false after any failed read, so this one check covers a truncated loop as well.
  if (!in.at_end()) return std::unexpected(image_error("manifest", "truncated or trailing bytes"));
  return manifest;
}

// Every section belongs to a segment and tile the manifest names.
Result<void> check_sections(const std::vector<Section>& sections, const ImageManifest& manifest) {
  // The manifest section must carry no segment and no tile. Every other section must name an
  // existing segment; tile sections must name a tile below that segment's count, and the rest must
  // carry no tile.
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

// Checks the ends, then the index, reads the manifest through section() with its checksum check,
// and finally checks each section against the manifest. The reader keeps only a span, so the
// caller's bytes must outlive it.
Result<ImageReader> ImageReader::open(std::span<const std::byte> bytes,
                                      std::optional<ImageCodec> codec) {
  std::uint32_t index_crc = 0;
  auto place = read_ends(bytes, index_crc);
  if (!place) return std::unexpected(std::move(place.error()));
  auto sections = read_index(bytes, place->first, place->second, index_crc);
  if (!sections) return std::unexpected(std::move(sections.error()));
  ImageReader reader;
  reader.bytes_ = bytes;
  // Without a codec, only stored sections can be read.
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
  // Only kind, segment and tile matter to the search, which runs over sections_ sorted in
  // read_index.
  const Section wanted{kind, 0, segment, tile, 0, 0, 0, 0};
  const auto found = std::ranges::lower_bound(sections_, key_of(wanted), {},
                                              [](const Section& s) { return key_of(s); });
  if (found == sections_.end() || key_of(*found) != key_of(wanted)) {
    return std::unexpected(image_error(name_of(wanted), "missing from the index"));
  }
  SectionBytes out;
  out.bytes = bytes_.subspan(found->offset, found->stored_length);
  // The checksum covers the stored bytes, so it is checked before any decompression.
  if (crc32c(out.bytes) != found->crc) {
    return std::unexpected(image_error(name_of(wanted), "checksum mismatch"));
  }
  // Stored sections are returned as a view into the image, with nothing copied.
  if (found->codec == 0) return out;
  // The reader's codec must carry the same id the index entry records.
  if (!codec_ || codec_->id != found->codec) {
    return std::unexpected(image_error(
        name_of(wanted),
        text::concat("compressed with codec ", found->codec, ", which this reader was not given")));
  }
  auto unpacked = codec_->decompress(out.bytes, found->length);
  // The output must have exactly the length the index recorded.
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
  // held keeps each section's bytes, including decompressed copies, alive for the decoder, whose
  // pools only view them.
  std::span<const std::byte> pools[4];
  const SectionKind kinds[4] = {SectionKind::Strings, SectionKind::Words, SectionKind::Kernels,
                                SectionKind::Commands};
  for (std::size_t i = 0; i < 4; ++i) {
    auto bytes = reader.section(static_cast<std::uint16_t>(kinds[i]), segment, image::NO_TILE);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    held[i] = std::move(*bytes);
    pools[i] = held[i].bytes;
  }
  // The segment number in decimal fills the pool section names.
  if (!decoder.load(pools[0], pools[1], pools[2], pools[3], std::to_string(segment))) {
    return std::unexpected(std::move(*decoder.error));
  }
  return {};
}

// Loads the pools and decodes the exchanges of a segment, which exchange steps refer to.
Result<std::vector<LoweredExchangePhase>> load_exchanges(const ImageReader& reader,
                                                         std::uint32_t segment,
                                                         SegmentDecoder& decoder,
                                                         ImageReader::SectionBytes (&held)[4]) {
  // Exchanges are decoded before any tile, since epoch exchange steps look up phases and their
  // tile programs.
  if (auto loaded = load_segment(reader, segment, decoder, held); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  auto bytes =
      reader.section(static_cast<std::uint16_t>(SectionKind::Exchanges), segment, image::NO_TILE);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  decoder.enter(image::section_name(SectionKind::Exchanges, segment, image::NO_TILE));
  auto exchanges = decoder.exchanges(bytes->bytes);
  if (decoder.error) return std::unexpected(std::move(*decoder.error));
  return exchanges;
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

// Loads the whole segment's pools and exchanges, even when only one tile's program is wanted.
Result<LoweredTileProgram> ImageReader::tile_program(std::size_t segment,
                                                     std::uint32_t tile) const {
  if (segment >= manifest_.segments.size()) {
    return std::unexpected(segment_range_error(segment, manifest_.segments.size()));
  }
  const auto number = static_cast<std::uint32_t>(segment);
  // The tile is checked against the manifest's count before anything is decoded.
  if (tile >= manifest_.segments[segment].tile_count) {
    return std::unexpected(
        image_error(image::section_name(SectionKind::Tile, number, tile),
                    text::concat("not in the image (the segment has ",
                                 manifest_.segments[segment].tile_count, " tiles)")));
  }
  SegmentDecoder decoder;
  SectionBytes pools[4];
  if (auto loaded = load_exchanges(*this, number, decoder, pools); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  return decode_tile(*this, number, tile, decoder);
}

// Decodes tiles 0 up to the segment's tile count with one decoder and stops at the first failure.
Result<ImageSegment> ImageReader::segment(std::size_t segment) const {
  if (segment >= manifest_.segments.size()) {
    return std::unexpected(segment_range_error(segment, manifest_.segments.size()));
  }
  const auto number = static_cast<std::uint32_t>(segment);
  SegmentDecoder decoder;
  SectionBytes pools[4];
  auto exchanges = load_exchanges(*this, number, decoder, pools);
  if (!exchanges) return std::unexpected(std::move(exchanges.error()));
  ImageSegment out;
  out.exchanges = std::move(*exchanges);
  const std::uint32_t tiles = manifest_.segments[segment].tile_count;
  out.programs.reserve(tiles);
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    auto program = decode_tile(*this, number, tile, decoder);
    if (!program) return std::unexpected(std::move(program.error()));
    out.programs.push_back(std::move(*program));
  }
  return out;
}

// Opens the image and decodes every segment in order. Each segment gets its own decoder and pool
// bytes, so nothing decoded is shared between segments.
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
