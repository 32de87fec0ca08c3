// mirelc: plan, validate, verify, lower and inspect mirel schedules as JSON.

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <limits>
#include <new>
#include <string>

#include "json/reader.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirelc/commands.hpp"
#include "mirelc/image_output.hpp"
#include "mirelc/layer_command.hpp"
#include "mirelc/model_command.hpp"

namespace {

// Both flags write into the one Context that every subcommand shares, so the subcommand that
// parsed leaves the values its run function reads.
void add_common(CLI::App& command, mirelc::Context& context) {
  command.add_flag("--quiet", context.quiet, "Show no progress on standard error");
  command.add_flag("--json-errors", context.json_errors,
                   "Report a rejected input as a JSON object on standard output");
}

// A value that looks like an option ("--out --quiet") is a mistake, not a name.
const CLI::Validator NOT_AN_OPTION(
    [](const std::string& value) -> std::string {
      // Only values longer than one character that start with '-' are refused, so a lone "-" is
      // still taken as a value. An empty return tells CLI11 the value is accepted.
      if (value.size() > 1 && value.front() == '-') {
        return "the value " + value + " looks like an option; give the value after the option";
      }
      return {};
    },
    "", "not an option");

// --out DIR with the opt-in files beside the image.
void add_out(CLI::App& command, std::string& out, bool& json, bool* views) {
  // Every caller gets --out and --json. --views is added only when the caller passes somewhere to
  // store it, so lower has no --views.
  command
      .add_option("--out", out,
                  "Write program.mimg and summary.json into this directory (created if needed)")
      ->check(NOT_AN_OPTION);
  command.add_flag("--json", json, "With --out: also schedule.json, exchanges.json, programs.json");
  if (views != nullptr) {
    command.add_flag("--views", *views, "With --out: also timeline.json and memory.svg");
  }
}

// Accepts a whole number in [minimum, maximum]; anything else is left to the option's own
// conversion. A rejected value's message is `rule` (for example "must be at least 1").
CLI::Validator bounded(std::uint64_t minimum, std::uint64_t maximum, const std::string& rule) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        // The check returns an empty string to accept and a message to reject, as CLI11 validators
        // do.
        std::uint64_t value = 0;
        const char* end = text.data() + text.size();
        const auto parsed = std::from_chars(text.data(), end, value);
        // Text that is not a plain unsigned number, such as "1.5", "12x" or "-3" (from_chars into
        // an unsigned type takes no minus sign), is passed on. The option's own conversion then
        // reports it.
        if (parsed.ec == std::errc::invalid_argument || parsed.ptr != end) return {};
        // Both bounds are inclusive, and the parse must have consumed the whole text.
        if (parsed.ec == std::errc{} && value >= minimum && value <= maximum) return {};
        // Reached for numbers outside the bounds, and for numbers too large for 64 bits, which
        // from_chars reports as out of range. With count16, "70000" gives "70000 is out of range
        // (1 to 65535)".
        return text + " " + rule;
      },
      "");
}

// A 16-bit count of at least one.
CLI::Validator count16() {
  // The upper bound keeps the value within the 16-bit fields it fills, such as batch, sequence and
  // hidden.
  return bounded(
      1, std::numeric_limits<std::uint16_t>::max(),
      "is out of range (1 to " + std::to_string(std::numeric_limits<std::uint16_t>::max()) + ")");
}

// A tile count the card has: at least `minimum`, at most the card's tiles.
CLI::Validator card_tiles(std::uint64_t minimum) {
  // The card's tile count is read once, when the validator is built. Layer and model require at
  // least 2 tiles; encoder requires at least 1.
  const std::size_t tiles = mirel::exchange::Topology::vantor().tile_count();
  return bounded(minimum, tiles,
                 "is out of range (" + std::to_string(minimum) + " to " + std::to_string(tiles) +
                     "): the vantor card has " + std::to_string(tiles) + " tiles");
}

// The options `layer` and `model` share: rows, tiles, data type, threads and the search.
template <typename Options>
void add_run_options(CLI::App& command, Options& options) {
  // This template serves any options type with batch, sequence, tiles, data_type, threads and
  // max_sequence fields, which both LayerOptions and ModelOptions have.
  command.add_option("--batch", options.batch, "Sequences")
      ->check(count16())
      ->capture_default_str();
  command.add_option("--sequence", options.sequence, "Sequence length")
      ->check(count16())
      ->capture_default_str();
  command.add_option("--tiles", options.tiles, "Tiles to plan for")
      ->check(card_tiles(2))
      ->capture_default_str();
  // The allowed names are built from LAYER_DATA_TYPES, the same three that data_type_named
  // accepts, so a name that passes here does not throw there.
  command.add_option("--data-type", options.data_type, "GEMM data type")
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(mirelc::LAYER_DATA_TYPES),
                                                     std::end(mirelc::LAYER_DATA_TYPES))))
      ->capture_default_str();
  // The field's 0 default keeps its meaning only when the option is absent, because the check
  // rejects an explicit 0.
  command
      .add_option("--threads", options.threads,
                  "Threads: 1 plans and checks one layer after the other; more plan the next "
                  "layer while the last is checked (default: the machine's cores)")
      ->check(bounded(1, 1024, "is out of range (1 to 1024)"));
  command.add_flag("--max-sequence", options.max_sequence,
                   "Print the largest sequence that plans with the other options, found by "
                   "search, and the reason the next one does not");
}

CLI::App* add_layer_command(CLI::App& app, mirelc::LayerOptions& layer, mirelc::Context& context) {
  CLI::App* command = app.add_subcommand(
      "layer",
      "Plan encoder layers on the specialised planners, validate, verify and lower them, and "
      "print a summary per step");
  add_run_options(*command, layer);
  command->add_option("--hidden", layer.hidden, "Hidden size")
      ->check(count16())
      ->capture_default_str();
  command->add_option("--heads", layer.heads, "Attention heads")
      ->check(count16())
      ->capture_default_str();
  command->add_option("--feed-forward", layer.feed_forward, "Feed-forward width")
      ->check(count16())
      ->capture_default_str();
  // This allows up to the size_t maximum. run_layer itself refuses more than 4294967295 layers
  // with a usage error.
  command->add_option("--layers", layer.layers, "Chained layers")
      ->check(bounded(1, std::numeric_limits<std::size_t>::max(), "must be at least 1"))
      ->capture_default_str();
  add_out(*command, layer.out, layer.json, &layer.views);
  add_common(*command, context);
  return command;
}

CLI::App* add_model_command(CLI::App& app, mirelc::ModelOptions& model, mirelc::Context& context) {
  CLI::App* command = app.add_subcommand(
      "model",
      "Plan a whole encoder from a model configuration (hidden_size, num_attention_heads, "
      "intermediate_size, num_hidden_layers, ...), check and lower it layer by layer, and print "
      "a line per layer");
  command->add_option("CONFIG", model.config, "Model configuration (config.json)")
      ->required()
      ->check(NOT_AN_OPTION);
  add_run_options(*command, model);
  // Model adds --out by hand rather than through add_out, so it gets no --json or --views.
  command
      ->add_option("--out", model.out,
                   "Write program.mimg and summary.json into this directory (created if needed)")
      ->check(NOT_AN_OPTION);
  add_common(*command, context);
  return command;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Plan, validate, verify, lower and inspect mirel schedules as JSON.", "mirelc"};
  // MIREL_VERSION must expand to a string literal, since it is joined to "mirelc " at compile
  // time.
  app.set_version_flag("--version", "mirelc " MIREL_VERSION);
  // Exactly one subcommand must be given; parse rejects none or two.
  app.require_subcommand(1, 1);

  // A single Context is shared by every subcommand's --quiet and --json-errors flags.
  mirelc::Context context;

  mirelc::EncoderOptions encoder;
  auto* encoder_command = app.add_subcommand(
      "encoder", "Compile the encoder graph, validate, verify and lower it, and print a summary");
  // Unlike layer and model, the encoder's sizes have no range check; only --tiles is bounded.
  encoder_command->add_option("--sequence", encoder.sequence, "Sequence length")
      ->capture_default_str();
  encoder_command->add_option("--hidden", encoder.hidden, "Hidden size")->capture_default_str();
  encoder_command->add_option("--heads", encoder.heads, "Attention heads")->capture_default_str();
  encoder_command->add_option("--feed-forward", encoder.feed_forward, "Feed-forward width")
      ->capture_default_str();
  encoder_command->add_option("--tiles", encoder.tiles, "Tiles to compile for")
      ->check(card_tiles(1))
      ->capture_default_str();
  add_out(*encoder_command, encoder.out, encoder.json, &encoder.views);
  add_common(*encoder_command, context);

  mirelc::LayerOptions layer;
  CLI::App* layer_command = add_layer_command(app, layer, context);
  mirelc::ModelOptions model;
  CLI::App* model_command = add_model_command(app, model, context);

  // The plan subcommand's arguments are plain locals passed straight to run_plan.
  std::string plan_kind;
  std::string plan_config;
  std::string plan_out;
  auto* plan_command = app.add_subcommand(
      "plan", "Run a planner on a configuration file (kinds: " + mirelc::plan_kind_names() + ")");
  plan_command->add_option("KIND", plan_kind, "Planner: " + mirelc::plan_kind_names())->required();
  plan_command->add_option("CONFIG", plan_config, "Configuration record as JSON")->required();
  plan_command->add_option("-o,--out", plan_out, "Output file (default: standard output)")
      ->check(NOT_AN_OPTION);
  add_common(*plan_command, context);

  std::string validate_schedule;
  auto* validate_command =
      app.add_subcommand("validate", "Check a schedule's allocations; exit 0 when valid");
  validate_command->add_option("SCHEDULE", validate_schedule, "Schedule or plan as JSON")
      ->required();
  add_common(*validate_command, context);

  std::string verify_schedule;
  auto* verify_command =
      app.add_subcommand("verify", "Run the memory verifier on a schedule; exit 0 when valid");
  verify_command->add_option("SCHEDULE", verify_schedule, "Schedule or plan as JSON")->required();
  add_common(*verify_command, context);

  mirelc::LowerOptions lower;
  auto* lower_command =
      app.add_subcommand("lower", "Lower a schedule's exchanges and tile programs");
  lower_command->add_option("SCHEDULE", lower.schedule, "Schedule or plan as JSON")->required();
  lower_command->add_option("--topology", lower.topology, "\"vantor\" or a topology file as JSON")
      ->capture_default_str();
  lower_command->add_option("--exchanges", lower.exchanges, "Write the lowered exchanges here")
      ->check(NOT_AN_OPTION);
  lower_command->add_option("--programs", lower.programs, "Write the tile programs here")
      ->check(NOT_AN_OPTION);
  add_out(*lower_command, lower.out, lower.json, nullptr);
  add_common(*lower_command, context);

  mirelc::ViewOptions view;
  auto* view_command = app.add_subcommand(
      "view", "Draw a schedule: a trace-event timeline and an SVG memory map of one tile");
  view_command->add_option("SCHEDULE", view.schedule, "Schedule or plan as JSON")->required();
  view_command
      ->add_option("--timeline", view.timeline,
                   "Write a Chrome trace-event timeline (opens in Perfetto)")
      ->check(NOT_AN_OPTION);
  view_command->add_option("--memory", view.memory, "Write an SVG memory map")
      ->check(NOT_AN_OPTION);
  // No default is captured, which leaves the busiest tile as the one the help text describes.
  view_command->add_option("--tile", view.tile, "Tile of the memory map (default: the busiest)");
  add_common(*view_command, context);

  mirelc::InspectOptions inspect;
  auto* inspect_command =
      app.add_subcommand("inspect", "Print a program image's manifest and one tile's program");
  inspect_command->add_option("IMAGE", inspect.image, "Program image (program.mimg)")->required();
  inspect_command->add_option("--tile", inspect.tile, "Tile whose program to print")
      ->capture_default_str();
  inspect_command->add_option("--segment", inspect.segment, "Segment of the tile")
      ->capture_default_str();
  add_common(*inspect_command, context);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help and version requests go through app.exit, which prints the text and returns its exit
    // status.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Any other parse error is printed by app.exit, but its status is discarded and 2 is returned.
    app.exit(e);
    return 2;
  }

  // Because parse required exactly one subcommand, at most one of these tests succeeds, and its
  // run function's status becomes the exit status.
  try {
    if (encoder_command->parsed()) return mirelc::run_encoder(context, encoder);
    if (layer_command->parsed()) return mirelc::run_layer(context, layer);
    if (model_command->parsed()) return mirelc::run_model(context, model);
    if (plan_command->parsed()) return mirelc::run_plan(context, plan_kind, plan_config, plan_out);
    if (validate_command->parsed()) return mirelc::run_validate(context, validate_schedule);
    if (verify_command->parsed()) return mirelc::run_verify(context, verify_schedule);
    if (lower_command->parsed()) return mirelc::run_lower(context, lower);
    if (view_command->parsed()) return mirelc::run_view(context, view);
    if (inspect_command->parsed()) return mirelc::run_inspect(context, inspect);
  } catch (const mirel::json::UsageError& e) {
    std::cerr << "mirelc: " << e.what() << '\n';
    return 2;
  } catch (const std::bad_alloc&) {
    // Running out of memory exits with status 1.
    std::cerr << "mirelc: out of memory\n";
    return 1;
  }
  // This is reached only if none of the parsed() tests matched.
  return 2;
}
