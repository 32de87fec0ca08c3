/*
 * Writes program images and reads them back. `write_image_outputs` streams a zstd-compressed image
 * holding one segment, which covers every schedule phase, into a temporary file of the output set.
 * It then builds a manifest from the same lowered data and writes it as `summary.json`.
 * `run_inspect` opens an image file, prints its manifest and segment table, and checks the
 * requested segment and tile. It then prints that tile's program one step per line through
 * `print_step` and `print_command`.
 */
#include "mirelc/image_output.hpp"

#include <cstdio>
#include <iostream>
#include <memory>

#include "image_codec/zstd_codec.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mirel/text.hpp"

namespace mirelc {

using mirel::json::UsageError;

namespace {

std::string hex(std::uint64_t value) { return "0x" + mirel::text::hex(value); }

void print_words(std::ostream& out, std::span<const std::uint32_t> words) {
  // A space, eight hex digits and the terminator take 10 of the 12 bytes.
  char buffer[12];
  for (const std::uint32_t word : words) {
    std::snprintf(buffer, sizeof buffer, " %08x", word);
    out << buffer;
  }
}

void print_command(std::ostream& out, const mirel::LoweredComputeCommand& command) {
  out << "compute  op " << command.op.value << ", " << command.specialization.operation;
  if (!command.specialization.role.empty()) out << " (" << command.specialization.role << ")";
  out << ", output t" << command.output.value << " at " << hex(command.output_address);
  for (std::size_t i = 0; i < command.inputs.size(); ++i) {
    out << (i == 0 ? ", inputs " : ", ") << 't' << command.inputs[i].value;
    // Inputs beyond the end of `input_addresses` are printed without an address.
    if (i < command.input_addresses.size()) out << " at " << hex(command.input_addresses[i]);
  }
  out << ", arguments [";
  for (std::size_t i = 0; i < command.arguments.size(); ++i) {
    out << (i == 0 ? "" : ", ") << command.arguments[i];
  }
  out << "]\n";
}

void print_step(std::ostream& out, const mirel::LoweredTileStep& step) {
  if (const auto* exchange = step.exchange()) {
    // An exchange step without a row prints a count of 0 and no words.
    const std::size_t words = exchange->row ? exchange->row->size() : 0;
    out << "  phase " << exchange->phase << ": exchange epoch " << exchange->epoch << ", " << words
        << " words:";
    if (exchange->row) print_words(out, *exchange->row);
    out << '\n';
  } else if (const auto* compute = step.compute()) {
    out << "  phase " << compute->command->phase << ": ";
    print_command(out, *compute->command);
  } else {
    // A step that is neither an exchange nor a compute step is printed as an idle compute step.
    const auto* idle = step.idle_compute();
    out << "  phase " << idle->phase << ": idle     op " << idle->op.value << '\n';
  }
}

}  // namespace

std::string summary_json(const mirel::ImageManifest& manifest, std::uint64_t image_bytes) {
  // Keys come in a fixed order. The top-level object and the segment array are block style; the
  // configuration and each segment object are inline. The image name is the fixed one that
  // `write_image_outputs` uses.
  mirel::json::Writer out;
  out.begin_object(mirel::json::Style::Block);
  out.key("image");
  out.value(std::string_view("program.mimg"));
  out.key("image_bytes");
  out.value(image_bytes);
  out.key("format_version");
  // Widening to 64 bits selects the unsigned overload; a narrower integer would convert equally
  // well to the signed, unsigned and bool overloads, so the call would be ambiguous.
  out.value(std::uint64_t{manifest.version});
  out.key("configuration");
  out.begin_object();
  for (const auto& entry : manifest.configuration) {
    out.key(entry.key);
    out.value(std::string_view(entry.value));
  }
  out.end_object();
  out.key("tile_count");
  out.value(std::uint64_t{manifest.tile_count});
  out.key("phase_count");
  out.value(manifest.phase_count);
  out.key("segments");
  out.begin_array(mirel::json::Style::Block);
  for (const auto& segment : manifest.segments) {
    out.begin_object();
    out.key("name");
    out.value(std::string_view(segment.name));
    out.key("first_phase");
    out.value(segment.first_phase);
    out.key("phase_count");
    out.value(segment.phase_count);
    out.key("tile_count");
    out.value(std::uint64_t{segment.tile_count});
    out.key("exchange_phase_count");
    out.value(std::uint64_t{segment.exchange_phase_count});
    out.key("step_count");
    out.value(segment.step_count);
    out.key("command_count");
    out.value(segment.command_count);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  std::string text = out.take();
  // `take` already ends the text with a newline, so the file ends with an empty line.
  text += '\n';
  return text;
}

mirel::ImageSegmentSummary segment_summary(std::string name, std::uint64_t first_phase,
                                           std::uint64_t phase_count,
                                           std::span<const mirel::LoweredExchangePhase> exchanges,
                                           std::span<const mirel::LoweredTileProgram> programs) {
  // Fields are given by position. The tile count is the number of tile programs, the exchange
  // phase count is the number of lowered exchange phases, and the step and command counts start at
  // 0 and are summed below.
  mirel::ImageSegmentSummary summary{std::move(name),
                                     first_phase,
                                     phase_count,
                                     static_cast<std::uint32_t>(programs.size()),
                                     static_cast<std::uint32_t>(exchanges.size()),
                                     0,
                                     0};
  for (const auto& program : programs) {
    summary.step_count += program.steps.size();
    // Only compute steps count as commands; a program with 3 steps, 2 of them compute, adds 3
    // steps and 2 commands.
    for (const auto& step : program.steps) summary.command_count += step.is_compute() ? 1U : 0U;
  }
  return summary;
}

void write_image_outputs(OutputSet& set, std::span<const mirel::ImageConfigEntry> configuration,
                         const mirel::Schedule& schedule,
                         std::span<const mirel::LoweredExchangePhase> exchanges,
                         std::span<const mirel::LoweredTileProgram> programs) {
  TempFile& image = set.add("program.mimg");
  // Compressed bytes go to the temporary file piece by piece as the writer produces them, so the
  // whole image is never held in memory here.
  mirel::ImageWriter writer([&](std::span<const std::byte> piece) { image.write(piece); },
                            mirel::image_codec::zstd_codec());
  auto added = writer.add_segment("schedule", 0, schedule.phases.size(), exchanges, programs);
  // Encoding failures are raised as usage errors (exit status 2), not reported through `reject`.
  if (!added) throw UsageError("cannot encode program.mimg: " + mirel::to_string(added.error()));
  auto finished = writer.finish(configuration);
  if (!finished) {
    throw UsageError("cannot encode program.mimg: " + mirel::to_string(finished.error()));
  }
  // The image is closed before its size is taken for the summary.
  image.close();
  mirel::ImageManifest manifest;
  manifest.configuration.assign(configuration.begin(), configuration.end());
  const mirel::ImageSegmentSummary summary =
      segment_summary("schedule", 0, schedule.phases.size(), exchanges, programs);
  manifest.tile_count = summary.tile_count;
  manifest.phase_count = summary.phase_count;
  manifest.segments.push_back(summary);
  set.add("summary.json").write(summary_json(manifest, image.size()));
}

int run_inspect(const Context& context, const InspectOptions& options) {
  const std::string bytes = read_file(options.image);
  // The reader works on a byte view of the string, which lives until the function returns.
  const auto view = std::as_bytes(std::span(bytes.data(), bytes.size()));
  const auto reader = mirel::ImageReader::open(view, mirel::image_codec::zstd_codec());
  if (!reader) return reject(context, reader.error());
  const mirel::ImageManifest& manifest = reader->manifest();
  std::cout << "image: " << options.image << ", " << size_text(bytes.size()) << ", format version "
            << manifest.version << '\n'
            << "configuration:";
  for (const auto& entry : manifest.configuration) {
    std::cout << ' ' << entry.key << '=' << entry.value;
  }
  std::cout << "\ntiles: " << manifest.tile_count << ", phases: " << manifest.phase_count
            << ", segments: " << manifest.segments.size() << '\n';
  for (std::size_t i = 0; i < manifest.segments.size(); ++i) {
    const auto& segment = manifest.segments[i];
    // The phase range is half-open: a first phase of 0 with 12 phases prints "0..12".
    std::cout << "segment " << i << " \"" << segment.name << "\": phases " << segment.first_phase
              << ".." << segment.first_phase + segment.phase_count << ", " << segment.tile_count
              << " tiles, " << segment.exchange_phase_count << " exchange phases, "
              << segment.step_count << " steps, " << segment.command_count << " commands\n";
  }
  // The segment and tile are checked only after the manifest is printed, so a bad --segment or
  // --tile still shows what the image holds.
  if (options.segment >= manifest.segments.size()) {
    throw UsageError("--segment " + std::to_string(options.segment) +
                     " is not a segment of the image (it has " +
                     std::to_string(manifest.segments.size()) + ")");
  }
  // The tile is checked against the chosen segment's tile count, not the manifest's.
  if (options.tile >= manifest.segments[options.segment].tile_count) {
    throw UsageError("--tile " + std::to_string(options.tile) +
                     " is not a tile of the segment (it has " +
                     std::to_string(manifest.segments[options.segment].tile_count) + " tiles)");
  }
  const auto program = reader->tile_program(options.segment, options.tile);
  if (!program) return reject(context, program.error());
  std::cout << "tile " << options.tile << " of segment " << options.segment << ": "
            << program->steps.size() << " steps\n";
  for (const auto& step : program->steps) print_step(std::cout, step);
  return 0;
}

}  // namespace mirelc
