// Prints, as one JSON object, figures of the encoder example and of one small layer of each data
// type computed in C++ straight from the library's results. The Python tests compute the same
// figures from the module's arrays and compare.
//
// A column digest is the sum over rows of (row position + 1) x value, modulo 2^64: it changes
// when a value, the row order or the row count changes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "mirel/back_end.hpp"
#include "mirel/compile.hpp"
#include "mirel/encoder.hpp"
#include "mirel/layer.hpp"

namespace {

using namespace mirel;

// The module's value of a field that a record's kind does not have.
constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();

// The sum relies on unsigned wrap-around for its modulo 2^64. position counts the values added and
// serves as the row count for transfers, groups and program steps. For example, add(5) followed by
// add(7) gives 1×5 + 2×7 = 19.
struct Digest {
  std::uint64_t sum = 0;
  std::uint64_t position = 0;
  void add(std::uint64_t value) { sum += ++position * value; }
};

// Produces a `"name": value` JSON fragment; the name is inserted without escaping.
std::string field(const char* name, std::uint64_t value) {
  return "\"" + std::string(name) + "\": " + std::to_string(value);
}

// Each column gets its own digest, and all of them are fed in the same allocation order, so a
// reordered row changes every column's digest.
std::string schedule_figures(const Schedule& schedule) {
  Digest tensor, tile, address, size, live_from, live_until, kind, alias_source, staging_phase;
  for (const Allocation& allocation : schedule.allocations) {
    tensor.add(allocation.tensor.value);
    tile.add(allocation.tile);
    address.add(allocation.address);
    size.add(allocation.size);
    live_from.add(allocation.live_from);
    live_until.add(allocation.live_until);
    // The kind is recorded as the variant's alternative index, which is the number the module's
    // kind column uses.
    kind.add(allocation.kind.value.index());
    const auto* alias = allocation.kind.home_alias_of();
    const auto* staging = allocation.kind.staging();
    // A kind without an alias source or a staging phase contributes NONE, matching the module's
    // value for an absent field.
    alias_source.add(alias != nullptr ? alias->source.value : NONE);
    staging_phase.add(staging != nullptr ? staging->phase : NONE);
  }
  Digest transfer_phase, source, destination, bytes, transfer_tensor, staging_address;
  std::uint64_t commands = 0;
  // The loop index is the phase number. Compute phases only add to the command count, and exchange
  // phases are flattened into one transfer row per transfer, in phase order.
  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    const Phase& phase = schedule.phases[index];
    if (const auto* compute = phase.compute()) commands += compute->commands.size();
    if (const auto* exchange = phase.exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        transfer_phase.add(index);
        source.add(transfer.source_tile);
        destination.add(transfer.destination_tile);
        bytes.add(transfer.bytes);
        transfer_tensor.add(transfer.tensor.value);
        // An absent staging address is counted as 0 and a present one as address + 2^32, so a
        // present address 0 (2^32) differs from an absent one (0). For example, address 256 is
        // counted as 4294967552.
        staging_address.add(transfer.staging_address.value_or(0) +
                            (transfer.staging_address ? std::uint64_t{1} << 32 : 0));
      }
    }
  }
  // The transfer count is the number of rows fed to transfer_phase, since every transfer adds one
  // value there.
  return field("phases", schedule.phases.size()) + ", " + field("commands", commands) + ", " +
         field("allocations", schedule.allocations.size()) + ", " +
         field("transfers", transfer_phase.position) + ", \"allocation_digests\": [" +
         std::to_string(tensor.sum) + ", " + std::to_string(tile.sum) + ", " +
         std::to_string(address.sum) + ", " + std::to_string(size.sum) + ", " +
         std::to_string(live_from.sum) + ", " + std::to_string(live_until.sum) + ", " +
         std::to_string(kind.sum) + ", " + std::to_string(alias_source.sum) + ", " +
         std::to_string(staging_phase.sum) + "], \"transfer_digests\": [" +
         std::to_string(transfer_phase.sum) + ", " + std::to_string(source.sum) + ", " +
         std::to_string(destination.sum) + ", " + std::to_string(bytes.sum) + ", " +
         std::to_string(transfer_tensor.sum) + ", " + std::to_string(staging_address.sum) + "]";
}

// There is one row per group, flattened across phases and then epochs. The first-destination
// column reads front(), so every group needs at least one destination tile.
std::string group_figures(const std::vector<LoweredExchangePhase>& exchanges) {
  Digest phase, source, destinations, first_destination, bytes, tensor;
  for (const LoweredExchangePhase& lowered : exchanges) {
    for (const LoweredExchangeEpoch& epoch : lowered.epochs) {
      for (const LoweredExchangeGroup& group : epoch.groups) {
        phase.add(lowered.phase);
        source.add(group.source_tile);
        destinations.add(group.destination_tiles.size());
        first_destination.add(group.destination_tiles.front());
        bytes.add(group.bytes);
        tensor.add(group.tensor.value);
      }
    }
  }
  return ", " + field("groups", phase.position) + ", \"group_digests\": [" +
         std::to_string(phase.sum) + ", " + std::to_string(source.sum) + ", " +
         std::to_string(destinations.sum) + ", " + std::to_string(first_destination.sum) + ", " +
         std::to_string(bytes.sum) + ", " + std::to_string(tensor.sum) + "]";
}

// Bytes read and written are totalled over tiles while the live peak is the maximum over tiles;
// cycles and payload words are totalled over exchange phases.
std::string lowered_figures(const LoweredSchedule& lowered) {
  std::uint64_t read = 0, written = 0, peak_live = 0;
  for (const TileMemoryUse& use : lowered.memory.tiles) {
    read += use.bytes_read;
    written += use.bytes_written;
    peak_live = std::max(peak_live, use.peak_live_bytes);
  }
  std::uint64_t cycles = 0, payload_words = 0;
  for (const auto& phase : lowered.exchanges) {
    cycles += phase.cost.estimated_cycles;
    payload_words += phase.cost.payload_words;
  }
  // There is one row per program step, tile by tile. A column that a step's kind lacks is filled
  // with 0 or NONE, so every column keeps the same row count.
  Digest tile, kind, phase, output_address, row_words, op, epoch, output, input_count;
  for (const LoweredTileProgram& program : lowered.programs) {
    for (const LoweredTileStep& step : program.steps) {
      tile.add(program.tile);
      kind.add(step.value.index());
      if (const auto* exchange = step.exchange()) {
        phase.add(exchange->phase);
        output_address.add(0);
        // For an exchange step the row-words column records the length of the step's row.
        row_words.add(exchange->row->size());
        op.add(NONE);
        epoch.add(exchange->epoch);
        output.add(NONE);
        input_count.add(0);
      } else if (const auto* compute = step.compute()) {
        phase.add(compute->command->phase);
        output_address.add(compute->command->output_address);
        row_words.add(0);
        op.add(compute->command->op.value);
        epoch.add(NONE);
        output.add(compute->command->output.value);
        input_count.add(compute->command->inputs.size());
      } else {
        // A step that is neither an exchange nor a compute step is read as an idle compute step,
        // which supplies a phase and an op but no output.
        phase.add(step.idle_compute()->phase);
        output_address.add(0);
        row_words.add(0);
        op.add(step.idle_compute()->op.value);
        epoch.add(NONE);
        output.add(NONE);
        input_count.add(0);
      }
    }
  }
  return field("bytes_read", read) + ", " + field("bytes_written", written) + ", " +
         field("peak_live_bytes", peak_live) + ", " + field("exchange_cycles", cycles) + ", " +
         field("payload_words", payload_words) + ", " + field("program_steps", tile.position) +
         ", \"program_digests\": [" + std::to_string(tile.sum) + ", " + std::to_string(kind.sum) +
         ", " + std::to_string(phase.sum) + ", " + std::to_string(output_address.sum) + ", " +
         std::to_string(row_words.sum) + ", " + std::to_string(op.sum) + ", " +
         std::to_string(epoch.sum) + ", " + std::to_string(output.sum) + ", " +
         std::to_string(input_count.sum) + "]" + group_figures(lowered.exchanges);
}

std::string steps_figures(const std::vector<EncoderLayerStep>& steps) {
  std::string text = "\"steps\": [";
  for (const EncoderLayerStep& step : steps) {
    // A comma goes before every entry except the first, which is found by checking whether the
    // text still ends with the opening bracket.
    if (text.back() != '[') text += ", ";
    text += "[\"" + step.name + "\", " + std::to_string(step.phases.begin) + ", " +
            std::to_string(step.phases.end) + ", " + std::to_string(step.transfers) + ", " +
            std::to_string(step.commands) + ", " + std::to_string(step.peak_sram_bytes) + ", " +
            std::to_string(step.peak_tile) + "]";
  }
  return text + "]";
}

// The figures of one schedule, or the error's debug form.
std::string figures(const Result<Schedule>& schedule, const std::string& extra) {
  // Error text is inserted into the JSON unescaped, and the back end runs only on a schedule that
  // was built.
  if (!schedule) return "{\"error\": \"" + debug_string(schedule.error()) + "\"}";
  // Lowering uses the vantor exchange topology; a lowering error replaces all of the figures with
  // its debug form.
  const auto lowered = run_back_end(*schedule, exchange::Topology::vantor());
  if (!lowered) return "{\"error\": \"" + debug_string(lowered.error()) + "\"}";
  return "{" + schedule_figures(*schedule) + ", " + lowered_figures(*lowered) + extra + "}";
}

// A small layer: sequence 48, hidden 128, 2 heads, feed-forward 256, on 16 tiles; only the data
// type differs between calls.
std::string layer_figures(GemmDataType data_type) {
  EncoderLayerConfig config;
  config.sequence = 48;
  config.hidden = 128;
  config.heads = 2;
  config.feed_forward = 256;
  config.tile_count = 16;
  config.data_type = data_type;
  auto plan = plan_encoder_layer(config);
  // A planning error is rewrapped as a failed Result so that figures prints its debug form like
  // any other error.
  if (!plan) return figures(std::unexpected(plan.error()), "");
  // The layer's steps and its peak are appended after the schedule's figures, inside the same JSON
  // object.
  return figures(plan->schedule, ", " + steps_figures(plan->layer.steps) + ", " +
                                     field("peak_sram_bytes", plan->layer.peak_sram_bytes));
}

}  // namespace

int main() {
  // Uses the default encoder config, the same default as compile_encoder in the module. A graph
  // error is reported only as the word "graph".
  const auto graph = encoder_graph(EncoderConfig{});
  const std::string encoder =
      graph ? figures(compile(*graph, CompilerOptions{}), "") : "{\"error\": \"graph\"}";
  // Prints four objects under fixed keys, one for the encoder and one for each data type, which
  // the Python tests parse and compare against their own figures.
  std::printf("{\"encoder\": %s,\n \"f16\": %s,\n \"f16_f8_weights\": %s,\n \"f8_f143\": %s}\n",
              encoder.c_str(), layer_figures(GemmDataType::f16()).c_str(),
              layer_figures(GemmDataType::f16_f8_weights(-3)).c_str(),
              layer_figures(GemmDataType::f8_f143(-4, -7)).c_str());
  return 0;
}
