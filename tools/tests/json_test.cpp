/*
 * Tests the JSON codec for compiled schedules, topologies, plan documents and error reports.
 * Several tests write a value with to_json, read it back with from_json, and require both an equal
 * value and byte-identical text, so writing must be deterministic. Reading faults surface as
 * UsageError whose message starts with the path of the offending value (members joined by dots,
 * array indices in brackets) and, for syntax errors, a line and byte column. Small helpers build a
 * compiled encoder schedule, run the allocation, memory and lowering checks on a planned schedule,
 * and turn a failed read into its message.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json/codec.hpp"
#include "json/errors.hpp"
#include "json/plans.hpp"
#include "mirel/compile.hpp"
#include "mirel/encoder.hpp"
#include "mirel/gemm.hpp"
#include "mirel/lowering.hpp"
#include "mirel/verify.hpp"

namespace mirel::json {
namespace {

// Compiles the default encoder graph with default options, giving the round-trip test a schedule
// produced by the compiler rather than one written by hand.
Schedule encoder_schedule() {
  auto graph = encoder_graph(EncoderConfig{});
  EXPECT_TRUE(graph.has_value());
  auto schedule = compile(*graph, CompilerOptions{});
  EXPECT_TRUE(schedule.has_value());
  return std::move(*schedule);
}

// A planned schedule validates, verifies and lowers on the card.
void expect_sound(const Schedule& schedule) {
  // Each check returns a value or an error, and only the presence of a value is tested, so error
  // text is not compared here; both lowerings use the same vantor topology.
  EXPECT_TRUE(validate_allocations(schedule).has_value());
  EXPECT_TRUE(verify_memory(schedule).has_value());
  EXPECT_TRUE(lower_exchanges(schedule, exchange::Topology::vantor()).has_value());
  EXPECT_TRUE(lower_tile_programs(schedule, exchange::Topology::vantor()).has_value());
}

// Returns the message of the UsageError thrown while reading text as a Schedule, or "no error"
// when reading succeeds, so a case that should have failed shows up as a message mismatch;
// exceptions of other types are not caught.
std::string read_error(std::string_view text) {
  try {
    (void)from_json<Schedule>(text);
  } catch (const UsageError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ScheduleJson, EncoderScheduleRoundTripsToTheSameValueAndBytes) {
  const Schedule schedule = encoder_schedule();
  const std::string text = to_json(schedule);
  const Schedule back = from_json<Schedule>(text);
  // Value equality checks the reader; equality of the rewritten text checks that writing a value
  // read back reproduces the same bytes.
  EXPECT_EQ(back, schedule);
  EXPECT_EQ(to_json(back), text);
}

// Builds by hand a schedule with both Exchange and Compute phases, the home, home alias and
// exchange staging allocation kinds, and the largest values the fields take: tile 65535,
// 4294967295 for 32-bit fields and SIZE_MAX for tensor ids and the staging value.
TEST(ScheduleJson, EveryVariantAndEdgeValueRoundTrips) {
  Schedule schedule;
  schedule.tile_count = 65535;
  schedule.layouts.push_back(Layout{TensorId{7}, {0, 65535}, Sharding::Heads, 64});
  schedule.phases.push_back(Phase{Phase::Exchange{
      {Transfer{1, 2, TensorId{3}, 4294967295u, 0x50000u}, Transfer{2, 1, TensorId{3}, 4, {}}}}});
  KernelCommand command;
  command.tile = 9;
  command.output = TensorId{SIZE_MAX};
  command.inputs = {TensorId{0}, TensorId{0}};
  command.arguments = {0, 4294967295u};
  // A quote, newline, backslash, control bytes and non-ASCII text in strings and keys test the
  // writer's escaping and the reader's decoding together.
  command.specialization = SpecializationKey{"op \"quoted\"\n", {1, 2}, 255, "role\\x", 4};
  command.metadata = {{"a b", "\x01\t"}, {"label", "ünïcode"}};
  schedule.phases.push_back(Phase{Phase::Compute{OpId{5}, {command}}});
  // An exchange phase with no transfers must also survive the round trip.
  schedule.phases.push_back(Phase{Phase::Exchange{}});
  schedule.allocations = {
      Allocation{TensorId{1}, 0, 4294967295u, 0, 0, LIVE_FOREVER, AllocationKind::home()},
      Allocation{TensorId{2}, 1, 0, 8, 1, 2, AllocationKind::home_alias(TensorId{1})},
      Allocation{TensorId{3}, 2, 0x50000, 8, 0, 1, AllocationKind::exchange_staging(SIZE_MAX)}};
  // Tile numbers of peak_sram become decimal-string object keys, as the search for "65535" below
  // shows.
  schedule.peak_sram = {{0, 0}, {65535, 4294967295u}};
  const std::string text = to_json(schedule);
  EXPECT_EQ(from_json<Schedule>(text), schedule);
  EXPECT_EQ(to_json(from_json<Schedule>(text)), text);
  // These searches pin down text that value equality alone would not: LIVE_FOREVER written as this
  // number, an absent staging address as null, and a variant with a payload as a one-line object
  // tagged by "kind".
  EXPECT_NE(text.find("\"live_until\": 18446744073709551615"), std::string::npos);
  EXPECT_NE(text.find("\"staging_address\": null"), std::string::npos);
  EXPECT_NE(text.find("{\"kind\": \"HomeAlias\", \"source\": 1}"), std::string::npos);
  EXPECT_NE(text.find("\"65535\": 4294967295"), std::string::npos);
}

// Pins the complete text of an empty schedule: member order, two-space indentation, empty
// containers as [] and {}, and a trailing newline.
TEST(ScheduleJson, EmptyScheduleHasAFixedForm) {
  EXPECT_EQ(to_json(Schedule{}),
            "{\n  \"layouts\": [],\n  \"phases\": [],\n  \"allocations\": [],\n"
            "  \"tile_count\": 0,\n  \"peak_sram\": {}\n}\n");
}

TEST(ScheduleJson, ReadingReportsThePathOfEveryFault) {
  // An otherwise valid schedule with the given peak SRAM object and one extra member.
  const auto schedule_with = [](std::string_view peak_sram, std::string_view extra) {
    // tile_count 1 and empty collections make this prefix valid, so a case built with it can fail
    // only at its peak_sram value or extra member.
    std::string text = R"({"layouts": [], "phases": [], "allocations": [], "tile_count": 1, )";
    text.append("\"peak_sram\": ").append(peak_sram).append(extra).append("}");
    return text;
  };
  // Each pair is an input text and its exact message. The first fault met while reading is the one
  // reported, so later members of a case may be absent. A top-level type error has no path;
  // missing, unknown and duplicate fields name the member; out-of-range numbers state the allowed
  // range; a member valid in one phase kind (op in Compute) is unknown in another. 1e3 is rejected
  // though it equals an integer, and 18446744073709551616 is reported against the tile range.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "expected an object, got an array"},
      {"{}", "layouts: missing field"},
      {schedule_with("{}", ", \"extra\": 1"), "extra: unknown field"},
      {R"({"layouts": [{"tensor": 0, "tiles": [1, 65536], "sharding": "Rows", "alignment": 0}],
           "phases": [], "allocations": [], "tile_count": 1, "peak_sram": {}})",
       "layouts[0].tiles[1]: 65536 is out of range (0 to 65535)"},
      {R"({"layouts": [{"tensor": 0, "tiles": [], "sharding": "Diagonal", "alignment": 0}],
           "phases": [], "allocations": [], "tile_count": 1, "peak_sram": {}})",
       "layouts[0].sharding: unknown sharding \"Diagonal\" (expected one of Replicated, Rows, "
       "Columns, Heads)"},
      {R"({"layouts": [], "phases": [{"kind": "Compute", "op": -1, "commands": []}],
           "allocations": [], "tile_count": 1, "peak_sram": {}})",
       "phases[0].op: -1 is out of range (0 to 18446744073709551615)"},
      {R"({"layouts": [], "phases": [{"kind": "Exchange", "transfers": [], "op": 0}],
           "allocations": [], "tile_count": 1, "peak_sram": {}})",
       "phases[0].op: unknown field"},
      {R"({"layouts": [], "phases": [{"transfers": []}],
           "allocations": [], "tile_count": 1, "peak_sram": {}})",
       "phases[0].kind: missing field"},
      {R"({"layouts": [], "phases": [], "allocations": [{"tensor": 0, "tile": 0, "address": 0,
           "size": 0, "live_from": 0, "live_until": 0, "kind": {"kind": "Home", "phase": 1}}],
           "tile_count": 1, "peak_sram": {}})",
       "allocations[0].kind.phase: unknown field"},
      {schedule_with(R"({"70000": 1})", ""),
       "peak_sram.70000: tile 70000 is out of range (0 to 65535)"},
      {schedule_with(R"({"x": 1})", ""),
       "peak_sram.x: expected a tile number in decimal as the key"},
      {R"({"layouts": [], "phases": [], "allocations": [], "tile_count": true, "peak_sram": {}})",
       "tile_count: expected an unsigned integer, got a boolean"},
      {R"({"layouts": [], "phases": [], "allocations": [], "tile_count": 1e3, "peak_sram": {}})",
       "tile_count: expected an unsigned integer, got a number with a fraction or exponent"},
      {R"({"layouts": [], "phases": [], "allocations": [], "tile_count": 18446744073709551616,
           "peak_sram": {}})",
       "tile_count: 18446744073709551616 is out of range (0 to 65535)"},
      {R"({"layouts": [], "phases": [], "allocations": [], "tile_count": 1, "peak_sram": {"0": 1, "0": 2}})",
       "peak_sram.0: duplicate field"},
      {R"({"layouts": [], "phases": [{"kind": "Compute", "op": 0, "commands": [{"tile": 0, "tile": 1}]}]})",
       "phases[0].commands[0].tile: duplicate field"},
      {R"({"layouts": [], "phases": [{"kind": "Compute", "op": 0, "commands": [{"tile": 0,
           "output": 0, "inputs": [], "arguments": [], "specialization": {"operation": "",
           "shape": [], "worker_count": 1, "role": "", "alignment": 8},
           "metadata": {"a": "", "b": "", "a": ""}}]}]})",
       "phases[0].commands[0].metadata.a: duplicate field"},
      {R"({"layouts": [{"tensor": 0, "tiles": [1, 2,)",
       "malformed JSON in layouts[0].tiles[2]: parse error at line 1, column 43: "
       "syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
      {R"({"layouts": [], "phases": [], "allocations": [], "tile_count": 1, "peak_sram": {}} x)",
       "malformed JSON: parse error at line 1, column 84: syntax error while parsing value - "
       "unexpected 'x'; expected end of input"},
      {"{\"layouts\": [],\n \"phases\": [{\"kind\": \"Exchange\", \"transfers\": [}]}",
       "malformed JSON in phases[0].transfers[0]: parse error at line 2, column 48: syntax error "
       "while parsing value - unexpected '}'; expected '[', '{', or a literal"},
      {"",
       "malformed JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
  };
  // The text is streamed after a mismatch so the failing case can be found; malformed-JSON cases
  // name the path reached when parsing stopped, such as layouts[0].tiles[2] for input cut off
  // after the second tile.
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(read_error(text), message) << text;
  }
}

// Runs each malformed value through the reader's raw skip and compares the message, which joins
// the path reached, the byte column and the parser's complaint. Example: in {"a": 1.} the number
// needs a digit after the dot, so the error is at column 9, the closing brace.
TEST(ScheduleJson, MalformedTextIsRejectedAtItsPosition) {
  // Each text is the value of member "a" (from column 7); columns count bytes from 1.
  struct Case {
    std::string value;
    std::string path;
    std::size_t column;
    std::string message;
  };
  // Shared leading words of the parser's messages; every string error begins with the longer
  // prefix.
  const std::string value_error = "value - ";
  const std::string string_error = "value - invalid string: ";
  // A leading zero as in "01" is reported as an object error at column 8, because 0 is a complete
  // number and the 1 after it is out of place; each ill-formed UTF-8 sequence is reported at
  // column 8, its first byte.
  const std::vector<Case> cases = {
      {"01", "a", 8, "object - unexpected number literal; expected ',' or '}'"},
      {"-", "a", 8, value_error + "invalid number"},
      {"1.", "a", 9, value_error + "invalid number"},
      {"1e+", "a", 10, value_error + "invalid number"},
      {"tru", "a", 10, value_error + "invalid literal"},
      {"@", "a", 7, value_error + "unexpected '@'; expected '[', '{', or a literal"},
      {"[1 2]", "a[0]", 10, "array - unexpected number literal; expected ',' or ']'"},
      {"{\"b\" 1}", "a.b", 12, "object separator - unexpected number literal; expected ':'"},
      {"{1: 2}", "a", 8, "object key - unexpected number literal; expected string literal"},
      {"\"b", "a", 10, string_error + "missing closing quote"},
      {"\"b\x01\"", "a", 9, string_error + "control character U+0001 must be escaped"},
      {"\"\\q\"", "a", 9, string_error + "forbidden character after backslash"},
      {"\"\\u12G4\"", "a", 12, string_error + "'\\u' must be followed by 4 hex digits"},
      {"\"\\ud800x\"", "a", 14,
       string_error + "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"\"\\udc00\"", "a", 13,
       string_error + "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {"\"\xC0\x80\"", "a", 8, string_error + "ill-formed UTF-8 byte"},
      {"\"\xED\xA0\x80\"", "a", 8, string_error + "ill-formed UTF-8 byte"},
      {"\"\xF4\x90\x80\x80\"", "a", 8, string_error + "ill-formed UTF-8 byte"},
      {"\"\xE2\x82\"", "a", 8, string_error + "ill-formed UTF-8 byte"},
  };
  for (const auto& [value, path, column, message] : cases) {
    const std::string text = "{\"a\": " + value + "}";
    // Reader is driven directly: skip consumes one JSON value without building anything, and
    // finish rejects anything left over.
    Reader in(text);
    try {
      in.skip();
      in.finish();
      // Reached only when the reader accepts the text, which no case here should allow.
      ADD_FAILURE() << "accepted " << value;
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()),
                "malformed JSON in " + path + ": parse error at line 1, column " +
                    std::to_string(column) + ": syntax error while parsing " + message)
          << value;
    }
  }
  // Strings with escapes and UTF-8 are decoded; keys with escapes name their path quoted.
  EXPECT_EQ(from_json<std::string>(R"("\u00fc\ud83d\ude00\/\b\f\n\r\t\"\\ ü")"),
            "\u00fc\U0001F600/\b\f\n\r\t\"\\ \u00fc");
  // The escape is decoded before the key is looked up, so the unknown key is reported as "lay
  // out".
  EXPECT_EQ(read_error(R"({"lay\u0020out": 1})"), "[\"lay out\"]: unknown field");
  // The repeated "3" comes after eighteen distinct keys, so the duplicate check must remember
  // every key read in the object, not only recent ones.
  EXPECT_EQ(read_error(R"({"layouts": [], "phases": [], "allocations": [], "tile_count": 1,
                           "peak_sram": {"0": 1, "1": 2, "2": 3, "3": 4, "4": 5, "5": 6, "6": 7,
                           "7": 8, "8": 9, "9": 10, "10": 11, "11": 12, "12": 13, "13": 14,
                           "14": 15, "15": 16, "16": 17, "17": 18, "3": 19}})"),
            "peak_sram.3: duplicate field");
}

// A topology reads from either the name "vantor" or an object listing, by position, the physical
// tile of each logical tile; writing vantor produces the name again with a trailing newline.
TEST(TopologyJson, VantorByNameAndMapsByList) {
  EXPECT_EQ(from_json<exchange::Topology>("\"vantor\""), exchange::Topology::vantor());
  // Logical tile 0 maps to physical tile 4 and logical tile 1 to physical tile 2.
  EXPECT_EQ(from_json<exchange::Topology>(R"({"logical_to_physical": [4, 2]})"),
            (exchange::Topology{{4, 2}}));
  Writer writer;
  write(writer, exchange::Topology::vantor());
  EXPECT_EQ(writer.take(), "\"vantor\"\n");
  try {
    (void)from_json<exchange::Topology>("\"mars\"");
    // FAIL returns from the test, so it runs only when an unknown name is accepted.
    FAIL();
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "unknown topology \"mars\" (expected \"vantor\" or an object)");
  }
  // Two logical tiles on one physical tile would make an exchange between them a send to itself.
  try {
    (void)from_json<exchange::Topology>(R"({"logical_to_physical": [3, 5, 3]})");
    FAIL();
  } catch (const UsageError& e) {
    // The message names the first two logical tiles that share physical tile 3 and says how the
    // map must be changed.
    EXPECT_STREQ(e.what(),
                 "logical_to_physical: logical tiles 0 and 2 both map to physical tile 3: map "
                 "every logical tile to its own physical tile");
  }
}

// Plans a blocked GEMM from JSON configuration through the registered "gemm" kind and checks that
// the document carries the same schedule and block placements as calling plan_blocked_gemm with
// the same numbers directly.
TEST(PlanJson, GemmPlanDocumentHoldsItsScheduleAndRoundTrips) {
  const std::string config =
      R"({"rows": 128, "inner_dimension": 128, "columns": 128, "block_dimension": 64,
          "inner_block_dimension": 64, "row_block_dimension": 64, "tile_count": 16,
          "data_base": 655360, "data_limit": 950272, "data_type": {"kind": "F16"}})";
  const PlanKind* kind = find_plan_kind("gemm");
  ASSERT_NE(kind, nullptr);
  Reader config_reader(config);
  // plan returns the document text or an error value; configuration that cannot be read throws
  // UsageError instead, as the layer-norm test shows.
  const auto document = kind->plan(config_reader);
  ASSERT_TRUE(document.has_value());
  const auto plan = plan_blocked_gemm(BlockedGemmConfig{.rows = 128,
                                                        .inner_dimension = 128,
                                                        .columns = 128,
                                                        .block_dimension = 64,
                                                        .inner_block_dimension = 64,
                                                        .row_block_dimension = 64,
                                                        .tile_count = 16,
                                                        .data_base = 655360,
                                                        .data_limit = 950272,
                                                        .data_type = GemmDataType::f16()});
  ASSERT_TRUE(plan.has_value());
  // Two separate readers over one text: one extracts only the schedule, the other reads the kind
  // field, the schedule and the three placement lists.
  Reader plan_reader(*document);
  EXPECT_EQ(read_schedule_document(plan_reader), plan->schedule);
  Reader placements(*document);
  Schedule schedule;
  std::vector<BlockPlacement> left, right, output;
  read_fields(placements, {kind_field(), field("schedule", schedule), field("left", left),
                           field("right", right), field("output", output)});
  EXPECT_EQ(left, plan->left);
  EXPECT_EQ(right, plan->right);
  EXPECT_EQ(output, plan->output);
  // A planned schedule must pass the same soundness checks as a compiled one.
  expect_sound(plan->schedule);
  // Registry names are listed in this order, and a kind that is not registered yields nullptr.
  EXPECT_EQ(plan_kind_names(), "gemm, attention, layer-norm, mlp");
  EXPECT_EQ(find_plan_kind("conv"), nullptr);
}

TEST(PlanJson, LayerNormPlanDocumentHoldsItsPlacementsAndRoundTrips) {
  const std::string config =
      R"({"rows": 40, "columns": 64, "row_block_dimension": 16, "tile_count": 4,
          "data_base": 655360, "data_limit": 950272, "epsilon_bits": 897988541})";
  const PlanKind* kind = find_plan_kind("layer-norm");
  ASSERT_NE(kind, nullptr);
  Reader config_reader(config);
  const auto document = kind->plan(config_reader);
  ASSERT_TRUE(document.has_value());
  const auto plan = rowwise::plan_affine_layer_norm_f16(
      rowwise::AffineLayerNormConfig{.rows = 40,
                                     .columns = 64,
                                     .row_block_dimension = 16,
                                     .tile_count = 4,
                                     .data_base = 655360,
                                     .data_limit = 950272,
                                     .epsilon_bits = 897988541});
  ASSERT_TRUE(plan.has_value());
  // The plan kind writes exactly what to_json writes for the plan, so the two paths stay
  // interchangeable.
  EXPECT_EQ(*document, to_json(*plan));
  rowwise::AffineLayerNormPlan back;
  Reader in(*document);
  read_fields(in, {kind_field(), field("schedule", back.schedule), field("input", back.input),
                   field("affine", back.affine), field("output", back.output)});
  // finish makes sure nothing follows the document object.
  in.finish();
  EXPECT_EQ(back, *plan);
  Reader schedule_reader(*document);
  EXPECT_EQ(read_schedule_document(schedule_reader), plan->schedule);
  expect_sound(plan->schedule);

  // Readable configuration that planning refuses: 60 columns are not divisible by 16, so plan
  // returns an error value instead of throwing.
  Reader rejected(R"({"rows": 40, "columns": 60, "row_block_dimension": 16, "tile_count": 4,
                      "data_base": 655360, "data_limit": 950272, "epsilon_bits": 0})");
  const auto error = kind->plan(rejected);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(to_string(error.error()),
            "invalid graph: FP16 affine layer norm requires nonzero dimensions, columns divisible "
            "by 16, tiles, and aligned SRAM");
  // The unknown field is reported even though required fields are also missing, so unknown fields
  // are found before missing ones.
  Reader typo(R"({"rows": 40, "epsilon": 1})");
  try {
    (void)kind->plan(typo);
    ADD_FAILURE() << "accepted an unknown field";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "epsilon: unknown field");
  }
  // A configuration field without a documented default may not be left out.
  Reader missing(R"({"rows": 40, "columns": 64, "tile_count": 4, "data_base": 655360,
                     "data_limit": 950272, "epsilon_bits": 0})");
  try {
    (void)kind->plan(missing);
    ADD_FAILURE() << "accepted a configuration without row_block_dimension";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "row_block_dimension: missing field");
  }
}

// error_to_json writes one object under "error" with the type, variant name and display text; an
// ExchangeError wrapped in a CompileError reports the inner type and variant.
TEST(ErrorJson, CompileAndExchangeErrorsNameTheirVariant) {
  EXPECT_EQ(error_to_json(CompileError::memory("out of SRAM")),
            "{\"error\": {\"type\": \"CompileError\", \"variant\": \"Memory\", \"display\": "
            "\"SRAM allocation failed: out of SRAM\"}}\n");
  EXPECT_EQ(
      error_to_json(CompileError(exchange::ExchangeError{exchange::ExchangeError::Tile{1472}})),
      "{\"error\": {\"type\": \"ExchangeError\", \"variant\": \"Tile\", \"display\": "
      "\"logical tile 1472 is out of range\"}}\n");
}

}  // namespace
}  // namespace mirel::json
