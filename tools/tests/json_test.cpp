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

namespace mirel::json {
namespace {

Schedule encoder_schedule() {
  auto graph = encoder_graph(EncoderConfig{});
  EXPECT_TRUE(graph.has_value());
  auto schedule = compile(*graph, CompilerOptions{});
  EXPECT_TRUE(schedule.has_value());
  return std::move(*schedule);
}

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
  EXPECT_EQ(back, schedule);
  EXPECT_EQ(to_json(back), text);
}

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
  command.specialization = SpecializationKey{"op \"quoted\"\n", {1, 2}, 255, "role\\x", 4};
  command.metadata = {{"a b", "\x01\t"}, {"label", "ünïcode"}};
  schedule.phases.push_back(Phase{Phase::Compute{OpId{5}, {command}}});
  schedule.phases.push_back(Phase{Phase::Exchange{}});
  schedule.allocations = {
      Allocation{TensorId{1}, 0, 4294967295u, 0, 0, LIVE_FOREVER, AllocationKind::home()},
      Allocation{TensorId{2}, 1, 0, 8, 1, 2, AllocationKind::home_alias(TensorId{1})},
      Allocation{TensorId{3}, 2, 0x50000, 8, 0, 1, AllocationKind::exchange_staging(SIZE_MAX)}};
  schedule.peak_sram = {{0, 0}, {65535, 4294967295u}};
  const std::string text = to_json(schedule);
  EXPECT_EQ(from_json<Schedule>(text), schedule);
  EXPECT_EQ(to_json(from_json<Schedule>(text)), text);
  EXPECT_NE(text.find("\"live_until\": 18446744073709551615"), std::string::npos);
  EXPECT_NE(text.find("\"staging_address\": null"), std::string::npos);
  EXPECT_NE(text.find("{\"kind\": \"HomeAlias\", \"source\": 1}"), std::string::npos);
  EXPECT_NE(text.find("\"65535\": 4294967295"), std::string::npos);
}

TEST(ScheduleJson, EmptyScheduleHasAFixedForm) {
  EXPECT_EQ(to_json(Schedule{}),
            "{\n  \"layouts\": [],\n  \"phases\": [],\n  \"allocations\": [],\n"
            "  \"tile_count\": 0,\n  \"peak_sram\": {}\n}\n");
}

TEST(ScheduleJson, ReadingReportsThePathOfEveryFault) {
  // An otherwise valid schedule with the given peak SRAM object and one extra member.
  const auto schedule_with = [](std::string_view peak_sram, std::string_view extra) {
    std::string text = R"({"layouts": [], "phases": [], "allocations": [], "tile_count": 1, )";
    text.append("\"peak_sram\": ").append(peak_sram).append(extra).append("}");
    return text;
  };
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
      {R"({"layouts": [], "phases": [{"kind": "Compute", "op": 0, "commands": [{}, {"a": 1, "a": 2}]}]})",
       "phases[0].commands[1].a: duplicate field"},
      {R"({"layouts": [1, 2,)",
       "malformed JSON in layouts[1]: parse error at line 1, column 19: "
       "syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
      {"",
       "malformed JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(read_error(text), message) << text;
  }
}

TEST(TopologyJson, VantorByNameAndMapsByList) {
  EXPECT_EQ(from_json<exchange::Topology>("\"vantor\""), exchange::Topology::vantor());
  EXPECT_EQ(from_json<exchange::Topology>(R"({"logical_to_physical": [4, 2]})"),
            (exchange::Topology{{4, 2}}));
  Writer writer;
  write(writer, exchange::Topology::vantor());
  EXPECT_EQ(writer.take(), "\"vantor\"\n");
  try {
    (void)from_json<exchange::Topology>("\"mars\"");
    FAIL();
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "unknown topology \"mars\" (expected \"vantor\" or an object)");
  }
}

TEST(PlanJson, GemmPlanDocumentHoldsItsScheduleAndRoundTrips) {
  const std::string config =
      R"({"rows": 128, "inner_dimension": 128, "columns": 128, "block_dimension": 64,
          "inner_block_dimension": 64, "row_block_dimension": 64, "tile_count": 16,
          "data_base": 655360, "data_limit": 950272, "data_type": {"kind": "F16"}})";
  const Document config_document = parse_document(config);
  const PlanKind* kind = find_plan_kind("gemm");
  ASSERT_NE(kind, nullptr);
  const auto document = kind->plan(Node(config_document));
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
  const Document parsed = parse_document(*document);
  EXPECT_EQ(read_schedule_document(Node(parsed)), plan->schedule);
  EXPECT_EQ(Node(parsed).find_member("left")->array_size(), plan->left.size());
  EXPECT_EQ(plan_kind_names(), "gemm, attention, mlp");
  EXPECT_EQ(find_plan_kind("conv"), nullptr);
}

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
