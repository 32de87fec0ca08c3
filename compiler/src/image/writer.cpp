// Encoding lowered segments into the image format (described in mirel/image.hpp).

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "format.hpp"
#include "mirel/checked.hpp"
#include "mirel/image.hpp"
#include "pool.hpp"

namespace mirel {

using image::ByteWriter;
using image::RecordPool;
using image::SectionKind;
using image::StepKind;

namespace {

// Builds the error for a count or number that does not fit its image field, with the value and the
// limit in the message.
CompileError field_error(std::string_view quantity, std::uint64_t value, std::uint64_t limit) {
  return CompileError::graph(
      text::concat("program image field ", quantity, " is ", value, ", above its limit ", limit));
}

CompileError finished_error() {
  return CompileError::graph("program image is already finished; start a new writer");
}

// Returned once a segment failed part way, because some of its sections may already have reached
// the sink.
CompileError failed_error() {
  return CompileError::graph("program image writer failed earlier; start a new writer");
}

// Raised when a program's tile differs from its position. For example, programs for tiles 0 and 2
// fail at position 1 with tile 2.
CompileError tile_order_error(std::size_t position, std::uint16_t tile) {
  return CompileError::graph(text::concat("program image: tile program ", position, " is of tile ",
                                          tile, "; programs must be in tile order from 0"));
}

// The tile programs of one epoch, by tile, for steps that refer to them instead of repeating them.
struct EpochRows {
  // Holds (tile, program) pairs in the order of the epoch's tile_rows, which row_for's search and
  // forward walk need sorted by tile. The pointers point into the lowered epoch, so the epoch must
  // outlive these rows.
  std::vector<std::pair<std::uint16_t, const std::vector<std::uint32_t>*>> rows;
  // Where the last look-up ended: tiles are encoded in order, so each look-up starts from there
  // and the epoch's list is walked once in all instead of searched for every step.
  std::size_t cursor = 0;

  // The program the epoch gives the tile: its own, or the inactive row.
  std::span<const std::uint32_t> row_for(std::uint16_t tile) {
    // A look-up for a tile at or below the last row reached cannot walk forward, so the cursor
    // restarts from a binary search. For example, with rows for tiles 0, 2 and 5, a request for
    // tile 3 walks the cursor to tile 5 and gets the inactive row. A later request for tile 1
    // finds tile 5 ≥ 1, searches back to tile 2, and also gets the inactive row.
    if (cursor > 0 && rows[cursor - 1].first >= tile) {
      cursor = static_cast<std::size_t>(
          std::ranges::lower_bound(rows, tile, {}, [](const auto& r) { return r.first; }) -
          rows.begin());
    }
    while (cursor < rows.size() && rows[cursor].first < tile) ++cursor;
    // A tile with no program of its own in the epoch gets INACTIVE_EXCHANGE_ROW, so the steps of
    // idle tiles can still match their epoch.
    if (cursor < rows.size() && rows[cursor].first == tile) return *rows[cursor].second;
    return INACTIVE_EXCHANGE_ROW;
  }
};

// The exchange phases of a segment by phase number: the first lowered phase of each number, with
// its epochs' programs by tile. Encoder and decoder find an exchange step's epoch the same way.
struct PhaseRows {
  // (phase, position among the lowered phases), sorted by phase; the first of equal phases.
  std::vector<std::pair<std::size_t, std::uint32_t>> by_phase;
  // Per lowered phase, its epochs.
  std::vector<std::vector<EpochRows>> epochs;

  // Rebuilt for each segment: clear and assign drop the previous segment's lists. Each entry keeps
  // its lowered phase's index, so phases with equal numbers stay apart.
  void build(std::span<const LoweredExchangePhase> phases) {
    by_phase.clear();
    epochs.assign(phases.size(), {});
    for (std::size_t i = 0; i < phases.size(); ++i) {
      by_phase.emplace_back(phases[i].phase, static_cast<std::uint32_t>(i));
      for (const LoweredExchangeEpoch& epoch : phases[i].epochs) {
        EpochRows& rows = epochs[i].emplace_back();
        rows.rows.reserve(epoch.tile_rows.size());
        for (const auto& [tile, row] : epoch.tile_rows) rows.rows.emplace_back(tile, &row);
      }
    }
    // The stable sort keeps equal phase numbers in lowered order, so lower_bound in epoch() lands
    // on the first of them.
    std::ranges::stable_sort(by_phase, {}, [](const auto& entry) { return entry.first; });
  }

  // The epoch of the exchange phase numbered `phase`, or null.
  EpochRows* epoch(std::size_t phase, std::size_t epoch) {
    const auto found = std::ranges::lower_bound(by_phase, phase, {},
                                                [](const auto& entry) { return entry.first; });
    // Returns null for an unknown phase number or an epoch index past the phase's epochs; the
    // caller then encodes the step's row in full.
    if (found == by_phase.end() || found->first != phase) return nullptr;
    auto& list = epochs[found->second];
    return epoch < list.size() ? &list[epoch] : nullptr;
  }
};

// The pools and scratch buffers of the segment being written. Errors are kept sticky so that the
// record builders stay plain functions returning numbers; the caller checks once per section.
class SegmentEncoder {
 public:
  // How many steps or groups ahead records are hashed and their table slots prefetched.
  static constexpr std::size_t AHEAD = 8;

  // Keeps only the first error; later narrow32 and pooled calls leave it as it is.
  std::optional<CompileError> error;

  // Returns the value unchanged when it is within the limit. Otherwise it returns 0, so the record
  // can still be built, and records the error. For example, 70000 with a limit of 0xFFFF gives 0
  // and an error naming 70000 and 65535.
  std::uint32_t narrow32(std::uint64_t value, std::string_view quantity,
                         std::uint64_t limit = std::numeric_limits<std::uint32_t>::max()) {
    if (value <= limit) [[likely]]
      return static_cast<std::uint32_t>(value);
    if (!error) error = field_error(quantity, value, limit);
    return 0;
  }

  std::uint32_t pooled(RecordPool& pool, std::span<const std::byte> record,
                       std::string_view quantity) {
    return pooled(pool, record, image::hash_bytes(record), quantity);
  }

  std::uint32_t pooled(RecordPool& pool, std::span<const std::byte> record, std::uint64_t hash,
                       std::string_view quantity) {
    if (auto number = pool.add(record, hash)) [[likely]]
      return *number;
    constexpr std::uint64_t LIMIT = std::numeric_limits<std::uint32_t>::max();
    if (error) return 0;
    // Tells which limit was hit. With fewer than LIMIT records, the pool's bytes overflowed.
    // Otherwise the record count did, and it is reported against LIMIT - 1.
    if (pool.size() < LIMIT) {
      error =
          field_error(text::concat(quantity, " pool bytes"), pool.bytes() + record.size(), LIMIT);
    } else {
      error = field_error(text::concat(quantity, " count"), pool.size(), LIMIT - 1);
    }
    return 0;
  }

  std::uint32_t words(std::span<const std::uint32_t> values) {
    return pooled(words_, std::as_bytes(values), "word list");
  }

  // The hashes a command's records are pooled under, computed a few steps ahead so that their
  // table slots are loading while earlier steps are encoded.
  struct CommandHashes {
    std::uint64_t operation = 0;
    std::uint64_t role = 0;
    std::uint64_t kernel = 0;
    std::uint64_t command = 0;
  };

  static std::uint64_t text_hash(std::string_view text) {
    return image::hash_bytes(std::as_bytes(std::span(text.data(), text.size())));
  }

  // A kernel record's hash from the texts its string numbers stand for, so that it is known before
  // they are; a command record's from every field but its kernel and metadata numbers.
  static CommandHashes hashes_of(const LoweredComputeCommand& command) {
    CommandHashes out;
    const SpecializationKey& key = command.specialization;
    out.operation = text_hash(key.operation);
    out.role = text_hash(key.role);
    // The kernel hash mixes the operation and role text hashes rather than their pooled string
    // numbers, so it is ready before string() runs. Equal keys always give equal hashes.
    image::Hasher kernel(key.shape.size());
    kernel.add(out.operation);
    kernel.add(out.role);
    // Worker count and alignment share one word, with the alignment shifted up by 8 bits.
    kernel.add(key.worker_count | (std::uint64_t{key.alignment} << 8));
    for (const std::size_t size : key.shape) kernel.add(size);
    out.kernel = kernel.finish();
    // The seed packs the three list lengths at bits 0, 16 and 32. Commands with the same values
    // split differently between the lists therefore hash apart.
    image::Hasher record(command.inputs.size() | (command.input_addresses.size() << 16) |
                         (std::uint64_t{command.arguments.size()} << 32));
    record.add(command.op.value | (std::uint64_t{command.output_address} << 32));
    // Kernel and metadata numbers are left out because they are known only after their own
    // pooling. Commands that differ only in them share this hash.
    record.add(command.phase ^ (std::uint64_t{command.output.value} << 32));
    for (const TensorId tensor : command.inputs) record.add(tensor.value);
    for (const std::uint32_t address : command.input_addresses) record.add(address);
    for (const std::uint32_t argument : command.arguments) record.add(argument);
    out.command = record.finish();
    return out;
  }

  // Touches the table slots that the role-string, kernel and command look-ups will hit. It also
  // touches the metadata cache slot, under the same address key that metadata() uses.
  void prefetch(const CommandHashes& hashes, const LoweredComputeCommand& command) {
    strings_.prefetch(hashes.role);
    kernels_.prefetch(hashes.kernel);
    commands_.prefetch(hashes.command);
    if (!command.metadata.empty()) {
      metadata_cache_.prefetch(
          reinterpret_cast<std::uintptr_t>(command.metadata.begin()->second.data()));
    }
  }

  std::uint32_t string(std::string_view value) { return string(value, text_hash(value)); }

  std::uint32_t string(std::string_view value, std::uint64_t hash) {
    // Commands in a run mostly share their operation and role, by address.
    const std::uint64_t key =
        reinterpret_cast<std::uintptr_t>(value.data()) ^ (std::uint64_t{value.size()} << 48);
    for (const auto& [known, number] : last_strings_) {
      // A zero key marks an unused slot of the zero-initialised cache, so such a slot never
      // matches.
      if (known == key && key != 0) return number;
    }
    const std::uint32_t number =
        pooled(strings_, std::as_bytes(std::span(value.data(), value.size())), hash, "string");
    // The four slots are replaced round robin: the fifth distinct string overwrites the first.
    last_strings_[next_last_string_] = {key, number};
    next_last_string_ = (next_last_string_ + 1) % last_strings_.size();
    return number;
  }

  std::uint32_t kernel(const SpecializationKey& key, const CommandHashes& hashes) {
    // The stack record holds five head words and up to eight 64-bit shape sizes at two words each.
    // For example, a shape of 3 sizes gives 5 + 6 = 11 words.
    std::uint32_t record[5 + 2 * 8];
    record[0] = string(key.operation, hashes.operation);
    record[1] = string(key.role, hashes.role);
    record[2] = key.worker_count;
    record[3] = key.alignment;
    record[4] = narrow32(key.shape.size(), "kernel shape length");
    if (key.shape.size() <= 8) {
      // Copies each size as 8 bytes, the same width as the u64 writes of the longer path below.
      std::memcpy(record + 5, key.shape.data(), key.shape.size() * 8);
      return pooled(kernels_, std::as_bytes(std::span(record, 5 + 2 * key.shape.size())),
                    hashes.kernel, "kernel");
    }
    // Longer shapes go through scratch_: the 20 bytes of the five head words, then each size as a
    // u64.
    scratch_.clear();
    scratch_.raw(record, 20);
    for (const std::size_t size : key.shape) scratch_.u64(size);
    return pooled(kernels_, scratch_.view(), hashes.kernel, "kernel");
  }

  // A word list of key and value string numbers, entry by entry in key order.
  std::uint32_t metadata(const Metadata& metadata) {
    // An empty map still gets a word list number: the number of the empty list.
    if (metadata.empty()) return words({});
    // Copies of a map share one block holding the value characters, so the address of the first
    // value names the block for as long as the commands live.
    const auto key = reinterpret_cast<std::uintptr_t>(metadata.begin()->second.data());
    // Consecutive commands that share one map skip the table look-up entirely.
    if (key == last_metadata_.first) return last_metadata_.second;
    const auto [cached, fresh] = metadata_cache_.find_or_insert(key);
    // Only a new address builds the list of string numbers. A known address returns the number
    // stored when it was first seen.
    if (fresh) {
      scratch_words_.clear();
      for (const auto& [name, value] : metadata) {
        scratch_words_.push_back(string(name));
        scratch_words_.push_back(string(value));
      }
      *cached = words(scratch_words_);
    }
    last_metadata_ = {key, *cached};
    return *cached;
  }

  std::uint32_t command(const LoweredComputeCommand& command, const CommandHashes& hashes) {
    std::uint32_t* record = command_record_.data();
    const std::size_t lists =
        command.inputs.size() + command.input_addresses.size() + command.arguments.size();
    // The record buffer grows to fit the longest command so far and is reused. data() is read
    // again after resize because resizing may move the storage.
    if (image::COMMAND_HEAD_WORDS + lists > command_record_.size()) {
      command_record_.resize(image::COMMAND_HEAD_WORDS + lists);
      record = command_record_.data();
    }
    // Writes nine head words, then the inputs, input addresses and arguments in that order. For
    // example, 2 inputs, 1 address and 3 arguments give 9 + 6 = 15 words.
    record[0] = narrow32(command.op.value, "op");
    record[1] = narrow32(command.phase, "command phase");
    record[2] = narrow32(command.output.value, "tensor number");
    record[3] = command.output_address;
    // The kernel and metadata are pooled first, so their numbers are in the record before the
    // command record itself is pooled.
    record[4] = kernel(command.specialization, hashes);
    record[5] = metadata(command.metadata);
    record[6] = narrow32(command.inputs.size(), "command input count");
    record[7] = narrow32(command.input_addresses.size(), "command input address count");
    record[8] = narrow32(command.arguments.size(), "command argument count");
    std::uint32_t* at = record + image::COMMAND_HEAD_WORDS;
    for (const TensorId tensor : command.inputs) *at++ = narrow32(tensor.value, "tensor number");
    at = std::copy(command.input_addresses.begin(), command.input_addresses.end(), at);
    at = std::copy(command.arguments.begin(), command.arguments.end(), at);
    return pooled(
        commands_,
        std::as_bytes(std::span<const std::uint32_t>(record, image::COMMAND_HEAD_WORDS + lists)),
        hashes.command, "command");
  }

  // Writes 20 bytes: 4 for launches and 8 each for cycles and payload words, as exchanges() counts
  // in its size estimate.
  void cost(ByteWriter& out, const ExchangeCost& cost) {
    out.u32(cost.launches);
    out.u64(cost.estimated_cycles);
    out.u64(cost.payload_words);
  }

  // Writes a head of seven words (28 bytes), then one word per destination tile and one word-list
  // number per receiver row.
  void group(ByteWriter& out, const LoweredExchangeGroup& group) {
    std::uint32_t head[7];
    head[0] = group.source_tile;
    head[1] = narrow32(group.tensor.value, "tensor number");
    head[2] = group.bytes;
    head[3] = group.addressing == ExchangeAddressing::Absolute ? 1u : 0u;
    // The sender row is pooled as a word list, and its number is stored in the head.
    head[4] = words(group.sender);
    head[5] = narrow32(group.destination_tiles.size(), "destination count");
    head[6] = narrow32(group.receivers.size(), "receiver count");
    out.reserve(sizeof head + 4 * (group.destination_tiles.size() + group.receivers.size()));
    out.raw(head, sizeof head);
    for (const std::uint16_t tile : group.destination_tiles) out.u32(tile);
    for (const auto& row : group.receivers) out.u32(words(row));
  }

  static std::uint64_t words_hash(std::span<const std::uint32_t> values) {
    return image::hash_bytes(std::as_bytes(values));
  }

  void prefetch_rows(const LoweredExchangeGroup& group) {
    words_.prefetch(words_hash(group.sender));
    for (const auto& row : group.receivers) words_.prefetch(words_hash(row));
  }

  void epoch(ByteWriter& out, const LoweredExchangeEpoch& epoch) {
    cost(out, epoch.cost);
    const auto& groups = epoch.groups;
    out.u32(narrow32(groups.size(), "group count"));
    // Prefetches the word-list slots of the first AHEAD groups up front. The loop then keeps the
    // group AHEAD positions further on loading while the current one is written.
    for (std::size_t i = 0; i < std::min(groups.size(), AHEAD); ++i) prefetch_rows(groups[i]);
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (i + AHEAD < groups.size()) prefetch_rows(groups[i + AHEAD]);
      group(out, groups[i]);
    }
    // After the groups, writes each tile program as its tile and word-list number, 8 bytes per
    // tile.
    out.u32(narrow32(epoch.tile_rows.size(), "tile program count"));
    // `ahead` runs AHEAD entries in front of the encoding loop over the same map, prefetching each
    // row's slot before the row is pooled.
    auto ahead = epoch.tile_rows.begin();
    for (std::size_t i = 0; i < AHEAD && ahead != epoch.tile_rows.end(); ++i, ++ahead) {
      words_.prefetch(words_hash(ahead->second));
    }
    for (const auto& [tile, row] : epoch.tile_rows) {
      if (ahead != epoch.tile_rows.end()) words_.prefetch(words_hash((ahead++)->second));
      out.u32(tile);
      out.u32(words(row));
    }
  }

  void exchanges(ByteWriter& out, std::span<const LoweredExchangePhase> phases) {
    // Built here so that the tile steps encoded after this call can find each exchange step's
    // epoch.
    phase_rows_.build(phases);
    // The rows are most of the word lists: the table is sized for them once, and the section,
    // whose size follows from the counts, is allocated once.
    std::size_t rows = 0;
    std::size_t tile_programs = 0;
    // The size matches the writes below. The phase count takes 4 bytes. Each phase takes 32: 8 for
    // its number, 20 for its cost and 4 for its epoch count. Each epoch takes 28 (20 of cost plus
    // two counts), plus 8 per tile program.
    std::size_t bytes = 4 + phases.size() * 32;
    for (const LoweredExchangePhase& phase : phases) {
      for (const LoweredExchangeEpoch& epoch : phase.epochs) {
        rows += epoch.tile_rows.size();
        tile_programs += epoch.tile_rows.size();
        bytes += 28 + 8 * epoch.tile_rows.size();
        for (const auto& group : epoch.groups) {
          // Counts one word list for the sender and one for each receiver row.
          rows += 1 + group.receivers.size();
          bytes += image::GROUP_RECORD_BYTES +
                   4 * (group.destination_tiles.size() + group.receivers.size());
        }
      }
    }
    // Tile programs run to a few dozen words.
    words_.reserve(rows, rows * sizeof(exchange::ExchangeRow) + tile_programs * 128);
    out.reserve(bytes);
    out.u32(narrow32(phases.size(), "exchange phase count"));
    for (const LoweredExchangePhase& phase : phases) {
      out.u64(phase.phase);
      cost(out, phase.cost);
      out.u32(narrow32(phase.epochs.size(), "epoch count"));
      for (const LoweredExchangeEpoch& item : phase.epochs) epoch(out, item);
    }
  }

  // Sizes the command table for the segment's compute steps.
  void reserve_commands(std::size_t count) {
    // A command record holds nine words and a few of each list.
    commands_.reserve(count, count * 4 * (image::COMMAND_HEAD_WORDS + 12));
    // At most one kernel per command, of five words and a few shape sizes, so that the kernel
    // storage never moves as it grows.
    kernels_.reserve_storage(count, count * 4 * (5 + 2 * 4));
  }

  // What a step needs from tables and from memory far away, found a few steps ahead so that it is
  // loading while earlier steps are encoded: a compute step's record hashes, or the program the
  // epoch of an exchange step gives the tile.
  struct Ahead {
    CommandHashes hashes;
    std::span<const std::uint32_t> epoch_row;
    bool in_epoch = false;
  };

  std::uint32_t exchange_step(const LoweredTileStep::Exchange& step, const Ahead& ahead) {
    // A step running the program its epoch gives the tile refers to the epoch.
    if (ahead.in_epoch && std::ranges::equal(ahead.epoch_row, *step.row)) {
      return (static_cast<std::uint32_t>(StepKind::EpochExchange) << image::STEP_KIND_SHIFT) |
             static_cast<std::uint32_t>(step.epoch);
    }
    // Otherwise the step names a two-word list holding the epoch and the row's own word-list
    // number. A null row is encoded as the empty list.
    const std::uint32_t row = step.row ? words(*step.row) : words({});
    const std::uint32_t reference[2] = {narrow32(step.epoch, "epoch"), row};
    // The reference list's number must fit the payload bits beside the step kind.
    return narrow32(words(reference), "exchange step reference", image::STEP_PAYLOAD_MASK);
  }

  std::uint32_t step_word(const LoweredTileStep& step, const Ahead& ahead) {
    if (const auto* compute = step.compute()) {
      // A null command still yields a Compute step with number 0, and the recorded error makes the
      // segment fail.
      const std::uint32_t number = compute->command ? command(*compute->command, ahead.hashes) : 0;
      if (!compute->command && !error) error = CompileError::graph("program image: null command");
      return (static_cast<std::uint32_t>(StepKind::Compute) << image::STEP_KIND_SHIFT) |
             narrow32(number, "command number", image::STEP_PAYLOAD_MASK);
    }
    if (const auto* exchange = step.exchange()) return exchange_step(*exchange, ahead);
    // A step that is neither compute nor exchange is taken to be idle.
    const auto* idle = step.idle_compute();
    return (static_cast<std::uint32_t>(StepKind::Idle) << image::STEP_KIND_SHIFT) |
           narrow32(idle->op.value, "idle op", image::STEP_PAYLOAD_MASK);
  }

  static std::size_t step_phase(const LoweredTileStep& step) {
    // A compute step with a null command reports phase 0.
    if (const auto* compute = step.compute()) return compute->command ? compute->command->phase : 0;
    if (const auto* exchange = step.exchange()) return exchange->phase;
    return step.idle_compute()->phase;
  }

  static void prefetch_object(const void* object, std::size_t size) {
    const auto* bytes = static_cast<const char*>(object);
    // Issues one prefetch per 64-byte stride. For example, a 150-byte object gets prefetches at
    // offsets 0, 64 and 128.
    for (std::size_t at = 0; at < size; at += 64) __builtin_prefetch(bytes + at);
  }

  // First stage, twice as far ahead: the step's command or row, which every step keeps apart.
  static void look_far_ahead(const LoweredTileStep& step) {
    if (const auto* compute = step.compute()) {
      if (compute->command) prefetch_object(compute->command.get(), sizeof(LoweredComputeCommand));
    } else if (const auto* exchange = step.exchange()) {
      if (exchange->row) __builtin_prefetch(exchange->row.get());
    }
  }

  // Second stage: hashes and table slots of a command, or the epoch's program for the tile.
  void look_ahead(const LoweredTileStep& step, std::uint16_t tile, Ahead& ahead) {
    if (const auto* compute = step.compute()) {
      if (!compute->command) return;
      ahead.hashes = hashes_of(*compute->command);
      prefetch(ahead.hashes, *compute->command);
      return;
    }
    const auto* exchange = step.exchange();
    // in_epoch is reset because this slot is reused every AHEAD steps and may still hold an
    // earlier exchange step's result.
    ahead.in_epoch = false;
    // Epoch numbers above the payload mask cannot be referenced, so such steps keep the full
    // encoding.
    if (exchange == nullptr || !exchange->row || exchange->epoch > image::STEP_PAYLOAD_MASK) return;
    EpochRows* epoch = phase_rows_.epoch(exchange->phase, exchange->epoch);
    if (epoch == nullptr) return;
    ahead.epoch_row = epoch->row_for(tile);
    ahead.in_epoch = true;
    // Prefetches both rows that exchange_step will compare.
    __builtin_prefetch(ahead.epoch_row.data());
    __builtin_prefetch(exchange->row->data());
  }

  void tile(ByteWriter& out, const LoweredTileProgram& program) {
    const std::size_t count = program.steps.size();
    // Each tile section holds 8 bytes of tile and step count, then two words per step.
    out.reserve(8 + count * image::STEP_RECORD_BYTES);
    out.u32(program.tile);
    out.u32(narrow32(count, "step count"));
    const auto& steps = program.steps;
    // A ring of AHEAD slots: slot i % AHEAD holds step i's look-ahead until step i is encoded.
    std::array<Ahead, AHEAD> ahead;
    // Primes the pipeline: the far stage for up to 2 * AHEAD steps and the near stage for the
    // first AHEAD.
    for (std::size_t i = 0; i < std::min(count, 2 * AHEAD); ++i) look_far_ahead(steps[i]);
    for (std::size_t i = 0; i < std::min(count, AHEAD); ++i) {
      look_ahead(steps[i], program.tile, ahead[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const LoweredTileStep& step = steps[i];
      // Copied out because the next line refills this same slot for step i + AHEAD. For example,
      // with AHEAD at 8, slot 3 moves from step 3 to step 11.
      const Ahead current = ahead[i % AHEAD];
      if (i + 2 * AHEAD < count) look_far_ahead(steps[i + 2 * AHEAD]);
      if (i + AHEAD < count) look_ahead(steps[i + AHEAD], program.tile, ahead[i % AHEAD]);
      // Each step is written as its phase followed by the kind-and-payload word.
      const std::uint32_t record[2] = {narrow32(step_phase(step), "step phase"),
                                       step_word(step, current)};
      out.raw(record, sizeof record);
    }
  }

  // The pool sections in file order, each in the pool's own pieces.
  std::array<std::pair<SectionKind, std::array<std::span<const std::byte>, 2>>, 4> pools() {
    // Meant to be called after every tile step is encoded, since steps keep adding records to
    // these pools.
    return {{{SectionKind::Strings, strings_.section()},
             {SectionKind::Words, words_.section()},
             {SectionKind::Kernels, kernels_.section()},
             {SectionKind::Commands, commands_.section()}}};
  }

 private:
  RecordPool strings_;
  RecordPool words_;
  RecordPool kernels_;
  RecordPool commands_;
  ByteWriter scratch_;
  std::vector<std::uint32_t> scratch_words_;
  // Starts with room for 32 words and grows in command().
  std::vector<std::uint32_t> command_record_ = std::vector<std::uint32_t>(32);
  // Maps the address of a metadata map's first value to that map's word-list number.
  image::AddressMap metadata_cache_;
  // The last few strings and the last metadata map looked up by address: no key is zero.
  std::array<std::pair<std::uint64_t, std::uint32_t>, 4> last_strings_{};
  std::size_t next_last_string_ = 0;
  std::pair<std::uint64_t, std::uint32_t> last_metadata_{};
  PhaseRows phase_rows_;
};

}  // namespace

struct ImageWriter::State {
  ImageSink sink;
  std::optional<ImageCodec> codec;
  // Counts the bytes handed to the sink so far, which is also the file offset of the next write.
  std::uint64_t written = 0;
  // Holds one entry per emitted section; finish() writes these as the index.
  std::vector<ImageReader::Section> index;
  std::vector<ImageSegmentSummary> segments;
  // A reused buffer for the section being built, cleared after each emit.
  ByteWriter section;
  bool finished = false;
  bool failed = false;

  void emit(std::span<const std::byte> bytes) {
    // Empty spans never reach the sink.
    if (bytes.empty()) return;
    sink(bytes);
    written += bytes.size();
  }

  // Writes the section made of `pieces`, compressed when a codec makes it smaller, and indexes it.
  void emit_section(SectionKind kind, std::uint32_t segment, std::uint32_t tile,
                    std::span<const std::span<const std::byte>> pieces) {
    std::size_t length = 0;
    for (const auto& piece : pieces) length += piece.size();
    std::optional<std::vector<std::byte>> packed;
    // The manifest is always stored plain, and sections shorter than COMPRESS_MIN_BYTES are never
    // offered to the codec.
    if (codec && kind != SectionKind::Manifest && length >= image::COMPRESS_MIN_BYTES) {
      packed = codec->compress(pieces);
      // A failed compression, or one no smaller than the input, falls back to the raw pieces.
      if (packed && packed->size() >= length) packed.reset();
    }
    const std::span<const std::byte> packed_piece =
        packed ? std::span(*packed) : std::span<std::byte>();
    const auto stored = packed ? std::span(&packed_piece, 1) : pieces;
    // The CRC is chained across the stored pieces, so it covers the bytes exactly as written,
    // compressed or not.
    std::uint32_t crc = 0;
    std::size_t stored_length = 0;
    for (const auto& piece : stored) {
      crc = crc32c(piece, crc);
      stored_length += piece.size();
    }
    // Codec id 0 marks an uncompressed section. The offset is taken before the section's bytes are
    // emitted, and the last field is the length before compression.
    index.push_back(ImageReader::Section{static_cast<std::uint16_t>(kind),
                                         packed ? codec->id : std::uint16_t{0}, segment, tile, crc,
                                         written, stored_length, length});
    for (const auto& piece : stored) emit(piece);
    static constexpr std::byte PADDING[image::SECTION_ALIGNMENT] = {};
    // Zero padding after the stored bytes aligns the next section. With an alignment of 8, 13
    // stored bytes get 3 bytes of padding.
    emit(std::span(PADDING).first((image::SECTION_ALIGNMENT - stored_length % 8) % 8));
  }

  // Writes `section` as one section.
  void emit_section(SectionKind kind, std::uint32_t segment, std::uint32_t tile) {
    const std::span<const std::byte> bytes = section.view();
    emit_section(kind, segment, tile, std::span(&bytes, 1));
    // Cleared so the next section starts empty.
    section.clear();
  }
};

ImageWriter::ImageWriter(ImageSink sink, std::optional<ImageCodec> codec)
    : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
  state_->codec = std::move(codec);
  ByteWriter header;
  // The header is the magic, the format version and a zero word. Its bytes count toward written,
  // so the first section's offset follows them.
  header.raw(image::HEADER_MAGIC.data(), image::HEADER_MAGIC.size());
  header.u32(IMAGE_FORMAT_VERSION);
  header.u32(0);
  state_->emit(header.view());
}

ImageWriter::ImageWriter(ImageWriter&&) noexcept = default;
ImageWriter& ImageWriter::operator=(ImageWriter&&) noexcept = default;
ImageWriter::~ImageWriter() = default;

std::uint64_t ImageWriter::bytes_written() const { return state_->written; }

Result<void> ImageWriter::add_segment(std::string_view name, std::uint64_t first_phase,
                                      std::uint64_t phase_count,
                                      std::span<const LoweredExchangePhase> exchanges,
                                      std::span<const LoweredTileProgram> programs) {
  State& state = *state_;
  if (state.finished) return std::unexpected(finished_error());
  if (state.failed) return std::unexpected(failed_error());
  // Tile order is checked before anything is written, so this error leaves the writer usable.
  for (std::size_t position = 0; position < programs.size(); ++position) {
    if (programs[position].tile != position) {
      return std::unexpected(tile_order_error(position, programs[position].tile));
    }
  }
  // Once sections may have reached the sink, any error marks the writer failed for good.
  const auto fail = [&](CompileError error) -> Result<void> {
    state.failed = true;
    return std::unexpected(std::move(error));
  };
  SegmentEncoder encoder;
  // Capped one below NO_SEGMENT, so a segment number never equals that marker.
  const std::uint32_t segment =
      encoder.narrow32(state.segments.size(), "segment count", image::NO_SEGMENT - 1);
  // The tile count is capped at 0xFFFF. The three remaining counts start at zero and are filled in
  // below.
  ImageSegmentSummary summary{std::string(name),
                              first_phase,
                              phase_count,
                              encoder.narrow32(programs.size(), "tile count", 0xFFFF),
                              0,
                              0,
                              0};
  summary.exchange_phase_count = encoder.narrow32(exchanges.size(), "exchange phase count");
  // Every error up to here comes before any output, so failed stays unset.
  if (encoder.error) return std::unexpected(std::move(*encoder.error));

  for (const LoweredTileProgram& program : programs) {
    summary.step_count += program.steps.size();
    // Every compute step counts, including those whose command is null.
    for (const auto& step : program.steps) summary.command_count += step.is_compute() ? 1U : 0U;
  }
  // Sizes the command and kernel tables before any step is encoded.
  encoder.reserve_commands(summary.command_count);
  // The exchanges go first because they build phase_rows_, which the tile steps use.
  encoder.exchanges(state.section, exchanges);
  if (encoder.error) return fail(std::move(*encoder.error));
  state.emit_section(SectionKind::Exchanges, segment, image::NO_TILE);
  for (const LoweredTileProgram& program : programs) {
    encoder.tile(state.section, program);
    if (encoder.error) return fail(std::move(*encoder.error));
    state.emit_section(SectionKind::Tile, segment, program.tile);
  }
  // The pools come last, after every step has added its records; each pool may be given in two
  // pieces.
  for (const auto& [kind, pieces] : encoder.pools())
    state.emit_section(kind, segment, image::NO_TILE, pieces);
  // The summary is kept only for a segment that was written completely.
  state.segments.push_back(std::move(summary));
  return {};
}

Result<void> ImageWriter::finish(std::span<const ImageConfigEntry> configuration) {
  State& state = *state_;
  if (state.finished) return std::unexpected(finished_error());
  if (state.failed) return std::unexpected(failed_error());
  constexpr std::uint64_t TEXT_LIMIT = std::numeric_limits<std::uint32_t>::max();
  // These checks run before finished is set, so a failed check leaves finish callable again.
  if (configuration.size() > TEXT_LIMIT) {
    return std::unexpected(
        field_error("configuration entry count", configuration.size(), TEXT_LIMIT));
  }
  for (const auto& entry : configuration) {
    if (std::max(entry.key.size(), entry.value.size()) > TEXT_LIMIT) {
      return std::unexpected(field_error(
          "configuration text length", std::max(entry.key.size(), entry.value.size()), TEXT_LIMIT));
    }
  }
  for (const auto& segment : state.segments) {
    if (segment.name.size() > TEXT_LIMIT) {
      return std::unexpected(field_error("segment name length", segment.name.size(), TEXT_LIMIT));
    }
  }
  // From here on the writer counts as finished, even if the phase sum below overflows.
  state.finished = true;
  std::uint32_t tiles = 0;
  std::uint64_t phases = 0;
  for (const auto& segment : state.segments) {
    // The image tile count is the largest over all segments, while phases add up; for example, 100
    // and 50 give 150.
    tiles = std::max(tiles, segment.tile_count);
    auto sum = checked_add(phases, segment.phase_count);
    if (!sum) return std::unexpected(field_error("phase count", phases, UINT64_MAX));
    phases = *sum;
  }
  ByteWriter& out = state.section;
  // The manifest holds the version, tile count, total phases and the two counts, then each
  // configuration pair and each segment summary.
  out.u32(IMAGE_FORMAT_VERSION);
  out.u32(tiles);
  out.u64(phases);
  out.u32(static_cast<std::uint32_t>(configuration.size()));
  out.u32(static_cast<std::uint32_t>(state.segments.size()));
  for (const auto& entry : configuration) {
    out.text(entry.key);
    out.text(entry.value);
  }
  for (const auto& segment : state.segments) {
    out.text(segment.name);
    out.u64(segment.first_phase);
    out.u64(segment.phase_count);
    out.u32(segment.tile_count);
    out.u32(segment.exchange_phase_count);
    out.u64(segment.step_count);
    out.u64(segment.command_count);
  }
  // The manifest is indexed under the NO_SEGMENT and NO_TILE markers.
  state.emit_section(SectionKind::Manifest, image::NO_SEGMENT, image::NO_TILE);

  // The index is an entry count, a zero word, then 40 bytes per entry. It is emitted directly, not
  // as a section, so it is neither compressed nor listed in itself.
  out.u32(static_cast<std::uint32_t>(state.index.size()));
  out.u32(0);
  for (const auto& entry : state.index) {
    out.u16(entry.kind);
    out.u16(entry.codec);
    out.u32(entry.segment);
    out.u32(entry.tile);
    out.u32(entry.crc);
    out.u64(entry.offset);
    out.u64(entry.stored_length);
    out.u64(entry.length);
  }
  // Read before the emit, so this is where the index starts in the file.
  const std::uint64_t index_offset = state.written;
  const std::uint64_t index_length = out.size();
  const std::uint32_t index_crc = crc32c(out.view());
  state.emit(out.view());
  out.clear();
  // The trailer records the index's offset, length and CRC, then the version and the trailer
  // magic.
  out.u64(index_offset);
  out.u64(index_length);
  out.u32(index_crc);
  out.u32(IMAGE_FORMAT_VERSION);
  out.raw(image::TRAILER_MAGIC.data(), image::TRAILER_MAGIC.size());
  state.emit(out.view());
  out.clear();
  return {};
}

Result<void> encode_image(const ImageSink& sink, std::optional<ImageCodec> codec,
                          std::span<const ImageConfigEntry> configuration,
                          std::uint64_t phase_count,
                          std::span<const LoweredExchangePhase> exchanges,
                          std::span<const LoweredTileProgram> programs) {
  ImageWriter writer(sink, std::move(codec));
  // Writes a single segment named "schedule" starting at phase 0. If it fails, that error is
  // returned and finish never runs.
  if (auto added = writer.add_segment("schedule", 0, phase_count, exchanges, programs); !added) {
    return added;
  }
  return writer.finish(configuration);
}

}  // namespace mirel
