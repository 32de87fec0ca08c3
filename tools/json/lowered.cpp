// JSON forms of lowered exchanges and tile programs.

#include "json/lowered.hpp"

#include "mirel/overloaded.hpp"

namespace mirel::json {

// An inline object of three counters; the epoch and phase writers put it as their last field.
void write(Writer& writer, const ExchangeCost& cost) {
  writer.begin_object();
  write_field(writer, "launches", cost.launches);
  write_field(writer, "estimated_cycles", cost.estimated_cycles);
  write_field(writer, "payload_words", cost.payload_words);
  writer.end_object();
}

void write(Writer& writer, const LoweredExchangeGroup& group) {
  writer.begin_object();
  write_field(writer, "source_tile", group.source_tile);
  write_list_field(writer, "destination_tiles", group.destination_tiles);
  write_field(writer, "tensor", group.tensor);
  write_field(writer, "bytes", group.bytes);
  writer.key("addressing");
  // Addressing is written as text, and any value other than Absolute is written as Relative.
  writer.value(
      std::string_view(group.addressing == ExchangeAddressing::Absolute ? "Absolute" : "Relative"));
  write_field(writer, "sender", group.sender);
  write_list_field(writer, "receivers", group.receivers);
  writer.end_object();
}

void write(Writer& writer, const LoweredExchangeEpoch& epoch) {
  writer.begin_object(Style::Block);
  write_list_field(writer, "groups", epoch.groups, Style::Block);
  writer.key("tile_rows");
  writer.begin_object(Style::Block);
  // tile_rows becomes an object keyed by the tile number in decimal, in the map's iteration order,
  // with each row as an inline array.
  for (const auto& [tile, row] : epoch.tile_rows) {
    writer.key(std::to_string(tile));
    write_list(writer, row);
  }
  writer.end_object();
  write_field(writer, "cost", epoch.cost);
  writer.end_object();
}

void write(Writer& writer, const LoweredExchangePhase& phase) {
  writer.begin_object(Style::Block);
  write_field(writer, "phase", phase.phase);
  write_list_field(writer, "epochs", phase.epochs, Style::Block);
  write_field(writer, "cost", phase.cost);
  writer.end_object();
}

void write(Writer& writer, const LoweredTileStep& step) {
  writer.begin_object();
  writer.key("kind");
  // kind is written first; the chosen alternative then adds its own fields beside it, the codec's
  // form for a variant.
  std::visit(Overloaded{
                 [&](const LoweredTileStep::Exchange& exchange) {
                   writer.value(std::string_view("Exchange"));
                   write_field(writer, "phase", exchange.phase);
                   write_field(writer, "epoch", exchange.epoch);
                   writer.key("row");
                   // A missing row is written as null rather than left out, so every Exchange step
                   // has the same keys.
                   if (exchange.row) {
                     write_list(writer, *exchange.row);
                   } else {
                     writer.null();
                   }
                 },
                 [&](const LoweredTileStep::Compute& compute) {
                   writer.value(std::string_view("Compute"));
                   writer.key("command");
                   // A compute step without a command writes null under command.
                   if (compute.command) {
                     write(writer, *compute.command);
                   } else {
                     writer.null();
                   }
                 },
                 [&](const LoweredTileStep::IdleCompute& idle) {
                   writer.value(std::string_view("IdleCompute"));
                   write_field(writer, "op", idle.op);
                   write_field(writer, "phase", idle.phase);
                 },
             },
             step.value);
  writer.end_object();
}

void write(Writer& writer, const LoweredTileProgram& program) {
  writer.begin_object(Style::Block);
  write_field(writer, "tile", program.tile);
  write_list_field(writer, "steps", program.steps, Style::Block);
  writer.end_object();
}

// Both to_json overloads write one block-style top-level array and return the writer's text.
std::string to_json(std::span<const LoweredExchangePhase> phases) {
  Writer writer;
  write_list(writer, phases, Style::Block);
  return writer.take();
}

std::string to_json(std::span<const LoweredTileProgram> programs) {
  Writer writer;
  write_list(writer, programs, Style::Block);
  return writer.take();
}

}  // namespace mirel::json
