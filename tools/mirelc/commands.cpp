/*
 * Runs mirelc's commands and turns their outcomes into exit statuses and output. Inputs come in
 * through `read_file` and `read_document`, which raise unreadable files and malformed JSON as
 * `UsageError`s naming the path. Library stages run inside `timed` or `staged` progress wrappers,
 * and library failures go through `reject` or `reject_as`, which return status 1. Each command
 * ends by printing a short summary on standard output. `run_encoder` and `run_lower` share the
 * back-end run, the exchange totals and the image outputs, whose files are opened before any work
 * starts.
 */
#include "mirelc/commands.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "json/codec.hpp"
#include "json/errors.hpp"
#include "json/lowered.hpp"
#include "json/plans.hpp"
#include "mirel/compile.hpp"
#include "mirel/encoder.hpp"
#include "mirel/lowering.hpp"
#include "mirel/verify.hpp"
#include "mirelc/back_end.hpp"
#include "mirelc/outputs.hpp"
#include "mirelc/progress.hpp"
#include "view/views.hpp"

namespace mirelc {

using mirel::json::UsageError;

namespace {

// "cannot read PATH: No such file or directory": the system's reason for the last failure.
std::string cannot_message(std::string_view action, const std::string& path, int error) {
  // With an error of 0 the message has no reason, for example "cannot write out.json".
  std::string message = "cannot " + std::string(action) + " " + path;
  if (error != 0) message += std::string(": ") + std::strerror(error);
  return message;
}

void write_file(const std::string& path, const std::string& text) {
  // errno is cleared first so that a value left over from an earlier call is not reported as the
  // reason for this failure.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // The stream is closed before the check so that a failure while flushing the buffered text is
  // also caught.
  if (!out) throw UsageError(cannot_message("write", path, errno));
}

// Parses a file and reads it with `read`; usage errors name the file.
template <typename Read>
auto read_document(const std::string& path, Read&& read) {
  // The file is read outside the try block, because `read_file`'s own errors already name the path
  // and would otherwise name it twice.
  const std::string text = read_file(path);
  try {
    mirel::json::Reader in(text);
    auto value = read(in);
    in.finish();
    return value;
  } catch (const UsageError& e) {
    // A parse error such as "expected a number" becomes "plan.json: expected a number".
    throw UsageError(path + ": " + e.what());
  }
}

mirel::Schedule read_schedule(const std::string& path) {
  return read_document(
      path, [](mirel::json::Reader& in) { return mirel::json::read_schedule_document(in); });
}

std::string milliseconds_text(double milliseconds) {
  char buffer[32];
  // For example, 12.345 becomes "12.3 ms".
  std::snprintf(buffer, sizeof buffer, "%.1f ms", milliseconds);
  return buffer;
}

mirel::Result<void> verify(const mirel::Schedule& schedule) {
  // Only success or failure is kept; the verifier's success value is dropped so that callers see a
  // `Result<void>`.
  auto result = mirel::verify_memory(schedule);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

struct ExchangeTotals {
  std::size_t epochs = 0;
  std::size_t slots = 0;
  std::size_t degree_bound = 0;
  std::uint64_t cycles = 0;
};

ExchangeTotals exchange_totals(const mirel::Schedule& schedule,
                               std::span<const mirel::LoweredExchangePhase> phases) {
  ExchangeTotals totals;
  for (const auto& phase : phases) {
    totals.cycles += phase.cost.estimated_cycles;
    for (const auto& epoch : phase.epochs) {
      ++totals.epochs;
      totals.slots +=
          mirel::view::epoch_slots(*schedule.phases[phase.phase].exchange(), epoch).size();
      totals.degree_bound += mirel::view::largest_tile_degree(epoch);
    }
  }
  return totals;
}

}  // namespace

std::string read_file(const std::string& path) {
  // The error_code overload keeps a missing path from throwing here; that case fails at the open
  // below with the system's reason.
  if (std::error_code error; std::filesystem::is_directory(path, error)) {
    throw UsageError(path + ": is a directory; give a file");
  }
  errno = 0;
  // Opening at the end makes `tellg` report the file's size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw UsageError(cannot_message("read", path, errno));
  // A regular file is read straight into a string of its size; anything else through a stream.
  if (const std::streamoff size = in.tellg(); size > 0) {
    std::string text(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    in.read(text.data(), size);
    // A short read shows a file that shrank after its size was taken; a byte left over shows one
    // that grew.
    if (in.gcount() != size || in.peek() != std::ifstream::traits_type::eof()) {
      throw UsageError(cannot_message("read", path, errno));
    }
    return text;
  }
  // The failure state from `tellg` must be cleared, or the seek and copy below would do nothing.
  in.clear();
  in.seekg(0);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw UsageError(cannot_message("read", path, errno));
  return std::move(text).str();
}

int reject(const Context& context, const mirel::CompileError& error) {
  if (context.json_errors) {
    std::cout << mirel::json::error_to_json(error);
  } else {
    std::cerr << mirel::to_string(error) << '\n';
  }
  return 1;
}

int reject_as(const Context& context, const mirel::CompileError& error, std::string_view heading) {
  // With --json-errors the heading is dropped, so the JSON is the same as `reject` writes.
  if (context.json_errors) return reject(context, error);
  if (!heading.empty()) std::cerr << heading << ": ";
  std::cerr << error.message() << '\n';
  return 1;
}

std::string plan_kind_names() { return mirel::json::plan_kind_names(); }

// Builds an encoder graph from the options, compiles it for the requested tile count, and runs the
// back end against the built-in topology. It then gathers statistics, writes any requested files
// and prints a summary. Every failure before the summary returns through `reject` or
// `reject_back_end`.
int run_encoder(const Context& context, const EncoderOptions& options) {
  const mirel::EncoderConfig config{.sequence = options.sequence,
                                    .hidden = options.hidden,
                                    .heads = options.heads,
                                    .feed_forward = options.feed_forward};
  mirel::CompilerOptions compiler;
  compiler.tile_count = options.tiles;
  const auto topology = mirel::exchange::Topology::vantor();
  const OutputOptions output{options.out, options.json, options.views};
  // The output files are opened before any compiling, so a bad output path fails before the work
  // is done.
  auto outputs = open_outputs(output);
  double graph_ms = 0, compile_ms = 0, write_ms = 0;

  auto graph =
      timed(context, "building the graph", graph_ms, [&] { return mirel::encoder_graph(config); });
  if (!graph) return reject(context, graph.error());
  auto schedule =
      timed(context, "compiling", compile_ms, [&] { return mirel::compile(*graph, compiler); });
  if (!schedule) return reject(context, schedule.error());
  StageTimes stages;
  auto run = run_back_end_shown(context, *schedule, topology, stages);
  if (!run.lowered) return reject_back_end(context, run);
  const auto& exchanges = run.lowered->exchanges;
  const auto& programs = run.lowered->programs;

  std::size_t compute = 0;
  for (const auto& phase : schedule->phases) compute += phase.is_compute() ? 1U : 0U;
  std::uint64_t peak_max = 0;
  std::uint64_t peak_sum = 0;
  for (const auto& [tile, bytes] : schedule->peak_sram) {
    peak_max = std::max<std::uint64_t>(peak_max, bytes);
    peak_sum += bytes;
  }
  const std::size_t peak_tiles = schedule->peak_sram.size();
  // With no tiles the mean is 0 instead of a division by zero; peaks of 100 and 300 bytes give max
  // 300 and mean 200.0.
  const double peak_mean =
      peak_tiles == 0 ? 0.0 : static_cast<double>(peak_sum) / static_cast<double>(peak_tiles);
  const ExchangeTotals totals = exchange_totals(*schedule, exchanges);

  // The writer's report on the files goes into this stream so that it prints after the summary
  // rather than before it.
  std::ostringstream written;
  if (outputs) {
    const std::vector<mirel::ImageConfigEntry> configuration = {
        {"command", "encoder"},
        {"sequence", std::to_string(options.sequence)},
        {"hidden", std::to_string(options.hidden)},
        {"heads", std::to_string(options.heads)},
        {"feed-forward", std::to_string(options.feed_forward)},
        {"tiles", std::to_string(options.tiles)}};
    timed(context, "writing files", write_ms, [&] {
      write_schedule_outputs(*outputs, output, configuration, *schedule, exchanges, programs,
                             written);
      return 0;
    });
  }

  char mean[32];
  std::snprintf(mean, sizeof mean, "%.1f", peak_mean);
  // "verify: passed" is printed without a check because this line is reached only when the back
  // end, whose stages include memory verification, succeeded.
  std::cout << "encoder: sequence " << options.sequence << ", hidden " << options.hidden
            << ", heads " << options.heads << ", feed-forward " << options.feed_forward
            << ", tiles " << options.tiles << '\n'
            << "phases:      " << schedule->phases.size() << " (" << compute << " compute, "
            << schedule->phases.size() - compute << " exchange)\n"
            << "allocations: " << schedule->allocations.size() << '\n'
            << "peak SRAM:   max " << peak_max << " bytes, mean " << mean << " bytes over "
            << peak_tiles << " tiles\n"
            << "epochs:      " << totals.epochs << '\n'
            << "slots:       " << totals.slots
            << " (largest per-tile degree, summed over epochs: " << totals.degree_bound << ")\n"
            << "exchange:    " << totals.cycles << " estimated cycles\n"
            << "verify:      passed\n"
            << "time:        graph " << milliseconds_text(graph_ms) << ", compile "
            << milliseconds_text(compile_ms) << ", validate "
            << milliseconds_text(stages.of(mirel::BackEndStage::Validate)) << ", verify "
            << milliseconds_text(stages.of(mirel::BackEndStage::Verify)) << ", exchanges "
            << milliseconds_text(stages.of(mirel::BackEndStage::LowerExchanges)) << ", programs "
            << milliseconds_text(stages.of(mirel::BackEndStage::LowerTilePrograms))
            << (outputs ? ", write " + milliseconds_text(write_ms) : "") << '\n'
            << written.str();
  return 0;
}

int run_plan(const Context& context, const std::string& kind, const std::string& config,
             const std::string& out) {
  const mirel::json::PlanKind* planner = mirel::json::find_plan_kind(kind);
  // An unknown kind is a usage error that lists the known kinds.
  if (planner == nullptr) {
    throw UsageError("unknown plan kind \"" + kind + "\" (expected one of " + plan_kind_names() +
                     ")");
  }
  double milliseconds = 0;
  auto document = timed(context, "planning", milliseconds, [&] {
    // Parsing the configuration runs inside the timed stage, and its usage errors name the
    // configuration path.
    return read_document(config, [&](mirel::json::Reader& in) { return planner->plan(in); });
  });
  if (!document) return reject(context, document.error());
  // Without an output path the planned document goes to standard output.
  if (out.empty()) {
    std::cout << *document;
  } else {
    staged(context, "writing " + out, [&] { write_file(out, *document); });
  }
  return 0;
}

int run_validate(const Context& context, const std::string& path) {
  const mirel::Schedule schedule =
      staged(context, "reading " + path, [&] { return read_schedule(path); });
  double milliseconds = 0;
  // This command checks allocations only; memory verification is the verify command's job.
  auto valid = timed(context, "validating", milliseconds,
                     [&] { return mirel::validate_allocations(schedule); });
  if (!valid) return reject(context, valid.error());
  std::cout << path << ": valid (" << schedule.allocations.size() << " allocations, "
            << schedule.phases.size() << " phases)\n";
  return 0;
}

int run_verify(const Context& context, const std::string& path) {
  const mirel::Schedule schedule =
      staged(context, "reading " + path, [&] { return read_schedule(path); });
  double milliseconds = 0;
  auto verified = timed(context, "verifying", milliseconds, [&] { return verify(schedule); });
  // Verifier findings are printed under their own heading rather than the library's error prefix.
  if (!verified) return reject_as(context, verified.error(), VERIFICATION_FAILED);
  std::cout << path << ": verified (" << schedule.allocations.size() << " allocations, "
            << schedule.phases.size() << " phases)\n";
  return 0;
}

int run_lower(const Context& context, const LowerOptions& options) {
  const OutputOptions output{options.out, options.json, false};
  // Outputs are opened before the schedule is read, as in the encoder command.
  auto outputs = open_outputs(output);
  const mirel::Schedule schedule = staged(context, "reading " + options.schedule,
                                          [&] { return read_schedule(options.schedule); });
  mirel::exchange::Topology topology;
  // Only the exact word "vantor" selects the built-in topology. Any other value must be an
  // existing file, and a missing file is reported with the ENOENT reason, for example "cannot read
  // t.json: No such file or directory".
  if (options.topology == "vantor") {
    topology = mirel::exchange::Topology::vantor();
  } else if (std::error_code error; !std::filesystem::exists(options.topology, error)) {
    throw UsageError("--topology " + options.topology +
                     ": expected \"vantor\" or a topology file as JSON (" +
                     cannot_message("read", options.topology, ENOENT) + ")");
  } else {
    topology = read_document(options.topology, [](mirel::json::Reader& in) {
      mirel::exchange::Topology value;
      read(in, value);
      return value;
    });
  }
  // The schedule is validated and verified before it is lowered: a loader must not receive
  // programs of a schedule whose reads would not find their data.
  StageTimes stages;
  auto run = run_back_end_shown(context, schedule, topology, stages);
  if (!run.lowered) return reject_back_end(context, run);
  const auto* exchanges = &run.lowered->exchanges;
  const auto* programs = &run.lowered->programs;
  // Each of the two lowered parts is written to its own JSON file only when a path for it was
  // given.
  if (!options.exchanges.empty()) {
    staged(context, "writing " + options.exchanges, [&] {
      write_file(options.exchanges,
                 mirel::json::to_json(std::span<const mirel::LoweredExchangePhase>(*exchanges)));
    });
  }
  if (!options.programs.empty()) {
    staged(context, "writing " + options.programs, [&] {
      write_file(options.programs,
                 mirel::json::to_json(std::span<const mirel::LoweredTileProgram>(*programs)));
    });
  }
  // The summary is printed before the image outputs are written, and the writer's report then goes
  // straight to standard output.
  const ExchangeTotals totals = exchange_totals(schedule, *exchanges);
  std::cout << "lowered " << exchanges->size() << " exchange phases (" << totals.epochs
            << " epochs, " << totals.slots << " slots, " << totals.cycles
            << " estimated cycles) and " << programs->size() << " tile programs\n";
  if (outputs) {
    const std::vector<mirel::ImageConfigEntry> configuration = {
        {"command", "lower"}, {"schedule", options.schedule}, {"topology", options.topology}};
    staged(context, "writing files", [&] {
      write_schedule_outputs(*outputs, output, configuration, schedule, *exchanges, *programs,
                             std::cout);
    });
  }
  return 0;
}

int run_view(const Context& context, const ViewOptions& options) {
  if (options.timeline.empty() && options.memory.empty()) {
    throw UsageError("view: nothing to draw; give --timeline FILE and/or --memory FILE");
  }
  const mirel::Schedule schedule = staged(context, "reading " + options.schedule,
                                          [&] { return read_schedule(options.schedule); });
  std::uint16_t tile = 0;
  // An explicit tile must be below the schedule's tile count; without one, the view shows the tile
  // that `busiest_tile` picks.
  if (options.tile) {
    if (*options.tile >= schedule.tile_count) {
      throw UsageError("--tile " + std::to_string(*options.tile) +
                       " is not a tile of the schedule (it has " +
                       std::to_string(schedule.tile_count) + " tiles)");
    }
    tile = *options.tile;
  } else {
    tile = mirel::view::busiest_tile(schedule);
  }
  if (!options.timeline.empty()) {
    double milliseconds = 0;
    // The timeline lowers exchanges directly against the built-in topology, without the validate
    // and verify stages that lowering in the other commands goes through.
    auto exchanges = timed(context, "lowering exchanges", milliseconds, [&] {
      return mirel::lower_exchanges(schedule, mirel::exchange::Topology::vantor());
    });
    if (!exchanges) return reject(context, exchanges.error());
    staged(context, "writing the timeline",
           [&] { write_file(options.timeline, mirel::view::timeline_json(schedule, *exchanges)); });
  }
  if (!options.memory.empty()) {
    // The memory map is drawn from the schedule alone and needs no lowering.
    staged(context, "writing the memory map",
           [&] { write_file(options.memory, mirel::view::memory_svg(schedule, tile)); });
  }
  return 0;
}

}  // namespace mirelc
