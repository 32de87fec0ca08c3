/*
 * Exercises the compiler's entry points on small hand-built graphs and on the encoder graph.
 * compile() is checked for several things: the order in which it reports graph and option errors,
 * exchange phases that carry an input only to tiles lacking it, whole-word tile shares, disjoint
 * bytes among simultaneously live allocations, determinism, and the three log events it emits.
 * choose_layout, validate_transfers and allocate_region are driven directly. A table of cases, or
 * a traced sequence of placements, pins each rule they keep. Schedules that compile are also
 * checked with test::is_sound.
 */
#include "mirel/compile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "mirel/encoder.hpp"
#include "mirel/log.hpp"
#include "support/print.hpp"
#include "support/sound.hpp"

namespace mirel {
namespace {

// Builds a graph with one input and a single gelu marked as output. EXPECT_TRUE is used instead of
// ASSERT_TRUE because gtest's fatal assertions can only appear in functions returning void.
Graph single_gelu(Shape shape) {
  Graph graph;
  const TensorId in = graph.input("x", shape);
  const TensorId out = *graph.gelu("act", in);
  EXPECT_TRUE(graph.mark_output(out).has_value());
  return graph;
}

// Each case changes one field of the default options. The graph itself is valid, so every case
// must fail with the same generic options message.
TEST(Compile, RejectsInvalidOptionsAfterGraphValidation) {
  const Graph graph = single_gelu({4, 4});
  struct Case {
    const char* name;
    void (*edit)(CompilerOptions&);
  };
  // Rejected shapes: a window base lowered to 0x4FFF0 or a limit raised to 0x58010, an empty
  // window, no arenas or an empty one, arenas swapped out of ascending order, overlapping arenas,
  // and the first arena's base lowered to 0x57000.
  const Case cases[] = {
      {"no tiles", [](CompilerOptions& o) { o.tile_count = 0; }},
      {"window below", [](CompilerOptions& o) { o.exchange_base = 0x4FFF0; }},
      {"window above", [](CompilerOptions& o) { o.exchange_limit = 0x58010; }},
      {"empty window", [](CompilerOptions& o) { o.exchange_limit = o.exchange_base; }},
      {"no arenas", [](CompilerOptions& o) { o.data_arenas.clear(); }},
      {"empty arena", [](CompilerOptions& o) { o.data_arenas[1].limit = o.data_arenas[1].base; }},
      {"out of order", [](CompilerOptions& o) { std::swap(o.data_arenas[0], o.data_arenas[1]); }},
      {"overlapping", [](CompilerOptions& o) { o.data_arenas[1].base = 0x7F000; }},
      {"below window", [](CompilerOptions& o) { o.data_arenas[0].base = 0x57000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh defaults per case keep the edits independent, so each row exercises exactly one rule.
    CompilerOptions options;
    c.edit(options);
    EXPECT_EQ(compile(graph, options).error(), CompileError::graph("invalid compiler options"));
  }
  // An arena past the tile's memory fails as it does for every planner.
  CompilerOptions above;
  // One byte past 0xE8000 passes option validation but fails the tile data limit check, which has
  // its own message. That message shows the default second arena starting at 0x88000.
  above.data_arenas[1].limit = 0xE8001;
  EXPECT_EQ(compile(graph, above).error(),
            CompileError::graph("compiler arena 0x88000..0xe8001 ends past the tile data limit "
                                "0xe8000; lower its limit to 0xe8000 or below"));
  // Graph errors come first.
  Graph no_outputs;
  no_outputs.input("x", {1});
  // tile_count 0 alone yields the generic options error, so getting the no-outputs message proves
  // the graph is validated first.
  CompilerOptions bad;
  bad.tile_count = 0;
  EXPECT_EQ(compile(no_outputs, bad).error(), CompileError::graph("graph has no outputs"));
}

// All layouts are chosen for 64 tiles. Inputs take 4 bytes per element, so "full" is 128*128*4 =
// 65536 bytes and spreads over all 64 tiles, while the single 4-byte element stays replicated on
// tile 0 alone.
TEST(ChooseLayout, SpreadsBySizeAndShardsByKind) {
  Graph graph;
  const Tensor tiny = graph.tensors[graph.input("one", {1}).value];
  const Tensor full = graph.tensors[graph.input("full", {128, 128}).value];
  const Tensor large = graph.tensors[graph.input("large", {1024, 1024}).value];
  const Tensor weight = graph.tensors[graph.weight("w", {4, 4}).value];
  const Tensor cube = graph.tensors[graph.input("cube", {2, 2, 2}).value];

  EXPECT_EQ(choose_layout(tiny, 64)->tiles, (std::vector<std::uint16_t>{0}));
  EXPECT_EQ(choose_layout(tiny, 64)->sharding, Sharding::Replicated);
  EXPECT_EQ(choose_layout(full, 64)->tiles.size(), 64u);
  EXPECT_EQ(choose_layout(full, 64)->sharding, Sharding::Rows);
  EXPECT_EQ(choose_layout(large, 64)->tiles.size(), 64u);
  // Sharding follows kind and rank: a 2-D weight shards by columns, a 2-D input by rows and a 3-D
  // input by heads.
  EXPECT_EQ(choose_layout(weight, 64)->sharding, Sharding::Columns);
  EXPECT_EQ(choose_layout(cube, 64)->sharding, Sharding::Heads);
  EXPECT_EQ(choose_layout(full, 64)->alignment, 16u);

  // (max/2)*4 elements cannot be held in size_t, so the size computation must detect the wrap and
  // report a memory error naming the tensor.
  const Tensor overflowing =
      graph.tensors[graph.input("huge", {std::numeric_limits<std::size_t>::max() / 2, 4}).value];
  EXPECT_EQ(choose_layout(overflowing, 64).error(),
            CompileError::memory("tensor huge size overflow"));
}

TEST(Compile, ExchangesOnlyToTilesThatLackTheInput) {
  // "x" (4 bytes) lives on tile 0; the product [1, 768] (3 KiB) on tiles 0..2.
  Graph graph;
  const TensorId x = graph.input("x", {1, 1});
  const TensorId w = graph.weight("w", {1, 768});
  const TensorId y = *graph.matmul("y", x, w);
  ASSERT_TRUE(graph.mark_output(y).has_value());
  // The product needs x on each of its tiles, so compile puts one exchange phase before the
  // compute phase.
  const Schedule schedule = *compile(graph, CompilerOptions{});
  ASSERT_EQ(schedule.phases.size(), 2u);
  const auto* exchange = schedule.phases[0].exchange();
  ASSERT_NE(exchange, nullptr);
  // Only x's transfers are compared. Each carries 4 bytes from tile 0 with no staging address, to
  // tile 1 and then tile 2; tile 0 already holds x and gets none.
  std::vector<Transfer> x_transfers;
  for (const Transfer& t : exchange->transfers) {
    if (t.tensor == x) x_transfers.push_back(t);
  }
  EXPECT_EQ(x_transfers,
            (std::vector<Transfer>{{0, 1, x, 4, std::nullopt}, {0, 2, x, 4, std::nullopt}}));

  const auto* compute = schedule.phases[1].compute();
  ASSERT_NE(compute, nullptr);
  // There is one command per tile holding the product, and the last tile's command is specialized
  // with the tail role rather than body.
  ASSERT_EQ(compute->commands.size(), 3u);
  EXPECT_EQ(compute->commands[0].specialization,
            (SpecializationKey{"matmul", {1, 768}, 6, "body", 16}));
  EXPECT_EQ(compute->commands[2].specialization.role, "tail");

  // Equal layouts: no exchange phase.
  const Schedule local = *compile(single_gelu({4, 4}), CompilerOptions{});
  ASSERT_EQ(local.phases.size(), 1u);
  EXPECT_EQ(local.phases[0].compute()->commands[0].specialization.worker_count, 1);
}

// Each row feeds validate_transfers one list. A Transfer here is source tile, destination tile,
// tensor, byte count and optional staging address.
TEST(ValidateTransfers, ReportsFirstViolation) {
  const TensorId t0{0};
  const TensorId t1{1};
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    std::optional<CompileError> error;
  };
  // Worked ranges: the overflow row needs 0xFFFFFFFC + 8, past the 32-bit space; the overlap row
  // puts 0x50000..0x50010 against 0x50008..0x50018 on tile 2. Adjacent regions 0x50000..0x50008
  // and 0x50008..0x50010 only touch, so ends are exclusive, and equal addresses on tiles 2 and 4
  // do not conflict.
  const Case cases[] = {
      {"self", {{1, 1, t0, 4, std::nullopt}}, CompileError::graph("invalid exchange transfer")},
      {"empty", {{1, 2, t0, 0, std::nullopt}}, CompileError::graph("invalid exchange transfer")},
      {"unaligned",
       {{1, 2, t0, 4, 0x50002}},
       CompileError::graph("exchange staging address is not word aligned")},
      {"overflow",
       {{1, 2, t0, 8, 0xFFFFFFFC}},
       CompileError::memory("exchange staging address overflow")},
      {"repeat",
       {{1, 2, t0, 4, std::nullopt}, {3, 2, t0, 4, std::nullopt}},
       CompileError::graph("multiple sends target one tensor region in an epoch")},
      {"overlap",
       {{1, 2, t0, 16, 0x50000}, {3, 2, t1, 16, 0x50008}},
       CompileError::memory("direct exchange staging regions overlap on one tile")},
      {"other tiles", {{1, 2, t0, 16, 0x50000}, {3, 4, t1, 16, 0x50000}}, std::nullopt},
      {"adjacent", {{1, 2, t0, 8, 0x50000}, {3, 2, t1, 8, 0x50008}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_transfers(c.transfers);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
}

// The arena 0x1000..0x1100 holds 256 bytes, and each placement on tile 5 carries a half-open
// lifetime [from, until). allocations and by_tile accumulate across calls, so each placement sees
// all earlier ones.
TEST(AllocateRegion, FirstFitSkipsConflictsInPlacementOrderAndReportsExhaustion) {
  std::vector<Allocation> allocations;
  AllocationsByTile by_tile;
  const MemoryArena arena[] = {MemoryArena::low(0x1000, 0x1100)};
  auto place = [&](std::size_t tensor, std::uint32_t size, std::size_t from, std::size_t until) {
    return allocate_region(allocations, by_tile, TensorId{tensor}, 5, size, from, until, 16,
                           AllocationKind::home(), arena, "piece");
  };
  // Trace: tensor 0 takes 0x1000 for [0,4), and tensor 1 overlaps it in time so it goes to 0x1040.
  // Tensor 2's [2,4) conflicts with tensor 0 but not with tensor 1's [0,2), so first fit returns
  // 0x1040 again.
  ASSERT_TRUE(place(0, 0x40, 0, 4).has_value());
  ASSERT_TRUE(place(1, 0x40, 0, 2).has_value());
  ASSERT_TRUE(place(2, 0x40, 2, 4).has_value());  // reuses tensor 1's range
  EXPECT_EQ(allocations[1].address, 0x1040u);
  EXPECT_EQ(allocations[2].address, 0x1040u);
  // Tensor 3 lives [1,3), overlapping all three, so only 0x1080..0x1100 (128 bytes) is free, short
  // of 0x90 = 144 bytes.
  EXPECT_EQ(place(3, 0x90, 1, 3).error(),
            CompileError::memory("tile 5 has no arena for 144 bytes allocating piece"));

  // This arena sits at the top of the 32-bit space, where 0xFFFFFF00 + 0x200 wraps. That must
  // surface as address overflow, not as a fit or a missing arena.
  const MemoryArena top[] = {MemoryArena::low(0xFFFFFF00, 0xFFFFFFFF)};
  EXPECT_EQ(allocate_region(allocations, by_tile, TensorId{9}, 5, 0x200, 0, 1, 16,
                            AllocationKind::home(), top, "edge")
                .error(),
            CompileError::memory("address overflow"));
}

// Keeps every event it receives, copying target, message and field names into owned strings. Every
// field must hold a std::uint64_t, since std::get throws std::bad_variant_access otherwise.
class RecordingSink : public log::Sink {
 public:
  struct Record {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::uint64_t>> fields;
  };
  void receive(const log::Event& event) override {
    Record record{event.level, std::string(event.target), std::string(event.message), {}};
    for (const log::Field& field : event.fields) {
      record.fields.emplace_back(std::string(field.name), std::get<std::uint64_t>(field.value));
    }
    records.push_back(std::move(record));
  }
  std::vector<Record> records;
};

TEST(Compile, EncoderIsDeterministicDisjointAndLogsItsEvents) {
  const Graph graph = *encoder_graph(EncoderConfig{});
  RecordingSink sink;
  // Result needs an initial value; this placeholder error is overwritten inside the guarded scope.
  Result<Schedule> first = std::unexpected(CompileError::graph(""));
  {
    // The sink is installed only while this guard lives, so the second compile's events are not
    // recorded and exactly three records are expected.
    log::ScopedSink guard(sink);
    first = compile(graph, CompilerOptions{});
  }
  ASSERT_TRUE(first.has_value());
  const Schedule second = *compile(graph, CompilerOptions{});
  // Two compiles of the same graph with default options must give equal schedules.
  EXPECT_EQ(*first, second);
  EXPECT_GE(first->phases.size(), 15u);
  EXPECT_EQ(first->tile_count, 64);
  // Every tile's planned peak stays below 0x8E000, and at least one allocation is exchange
  // staging.
  for (const auto& [tile, peak] : first->peak_sram) EXPECT_LT(peak, 0x8E000u);
  EXPECT_TRUE(std::ranges::any_of(
      first->allocations, [](const Allocation& a) { return a.kind.is_exchange_staging(); }));

  // Simultaneously live allocations on one tile never share bytes.
  std::map<std::uint16_t, std::vector<const Allocation*>> by_tile;
  // Allocations are grouped by tile, then every pair on one tile whose lifetimes overlap is
  // compared; byte ranges are half-open, so touching ranges pass.
  for (const Allocation& a : first->allocations) by_tile[a.tile].push_back(&a);
  for (const auto& [tile, list] : by_tile) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        const Allocation& a = *list[i];
        const Allocation& b = *list[j];
        if (!lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until)) continue;
        EXPECT_TRUE(a.address + a.size <= b.address || b.address + b.size <= a.address)
            << "tile " << tile << " allocations " << i << " and " << j;
      }
    }
  }

  // Three events arrive in order. The first is an Info start event with operation, tensor and tile
  // counts, the second a Debug event with the largest per-tile peak. The last is a completion
  // event with phase and allocation counts and that same peak.
  ASSERT_EQ(sink.records.size(), 3u);
  EXPECT_EQ(sink.records[0].message, "compiling graph");
  EXPECT_EQ(sink.records[0].level, log::Level::Info);
  EXPECT_EQ(sink.records[0].target, "mirel_compiler");
  EXPECT_EQ(sink.records[0].fields, (std::vector<std::pair<std::string, std::uint64_t>>{
                                        {"operations", 15}, {"tensors", 22}, {"tiles", 64}}));
  EXPECT_EQ(sink.records[1].message, "planned tile SRAM");
  EXPECT_EQ(sink.records[1].level, log::Level::Debug);
  // peak_bytes is the maximum over tiles, not a sum.
  std::uint64_t peak = 0;
  for (const auto& [tile, bytes] : first->peak_sram) peak = std::max<std::uint64_t>(peak, bytes);
  EXPECT_EQ(sink.records[1].fields,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"peak_bytes", peak}}));
  EXPECT_EQ(sink.records[2].message, "graph compilation completed");
  EXPECT_EQ(sink.records[2].fields, (std::vector<std::pair<std::string, std::uint64_t>>{
                                        {"phases", first->phases.size()},
                                        {"allocations", first->allocations.size()},
                                        {"peak_bytes", peak}}));
}

TEST(Compile, UnreadResultKeepsItsOwnBytesWhileItIsWritten) {
  // "dead" is never read; phase 0 writes it while "x" must survive for phase 1.
  Graph graph;
  const TensorId x = graph.input("x", {4});
  const TensorId dead = *graph.gelu("dead", x);
  const TensorId y = *graph.gelu("y", x);
  ASSERT_TRUE(graph.mark_output(y).has_value());
  const Schedule schedule = *compile(graph, CompilerOptions{});
  ASSERT_EQ(schedule.phases.size(), 2u);
  // Returns the first allocation of the tensor; it is dereferenced without an end check, so the
  // tensor must have one.
  const auto home = [&](TensorId tensor) {
    return *std::ranges::find(schedule.allocations, tensor, &Allocation::tensor);
  };
  const Allocation input = home(x);
  const Allocation unread = home(dead);
  // live_until is exclusive: x spans [0,2) because phase 1 still reads it, and dead spans [0,1)
  // since nothing reads it after its own write. Both are live in phase 0, so their homes must not
  // share bytes.
  EXPECT_EQ(input.live_from, 0u);
  EXPECT_EQ(input.live_until, 2u);
  EXPECT_EQ(unread.live_from, 0u);
  EXPECT_EQ(unread.live_until, 1u);
  EXPECT_TRUE(unread.address >= input.address + input.size ||
              input.address >= unread.address + unread.size);
  EXPECT_TRUE(test::is_sound(schedule));
}

TEST(Compile, TileSharesAreWholeWords) {
  // "x" (1028 bytes) splits into two shares of 514 bytes, padded to 516 (homes of 528); the
  // weight (616800 bytes over 64 tiles) into shares of 9638 bytes, padded to 9640 (homes of
  // 9648). Only "x" travels: the product lives on tiles 0..2.
  Graph graph;
  const TensorId x = graph.input("x", {1, 257});
  const TensorId w = graph.weight("w", {257, 600});
  const TensorId y = *graph.matmul("y", x, w);
  ASSERT_TRUE(graph.mark_output(y).has_value());
  const Schedule schedule = *compile(graph, CompilerOptions{});
  ASSERT_EQ(schedule.phases.size(), 2u);
  const auto* exchange = schedule.phases[0].exchange();
  ASSERT_NE(exchange, nullptr);
  std::map<TensorId, std::uint32_t> bytes;
  for (const Transfer& transfer : exchange->transfers) {
    // Every transfer moves a multiple of 4 bytes; the map keeps one byte count per tensor.
    EXPECT_EQ(transfer.bytes % 4, 0u);
    bytes[transfer.tensor] = transfer.bytes;
  }
  // 1028/2 = 514 bytes rounds up to 516. Each home is its padded share rounded up to 16 bytes: 516
  // becomes 528, and 9640 becomes 9648.
  EXPECT_EQ(bytes[x], 516u);
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tensor == x && allocation.kind.is_home()) {
      EXPECT_EQ(allocation.size, 528u);
    }
    if (allocation.tensor == w) {
      EXPECT_EQ(allocation.size, 9648u);
    }
  }
  EXPECT_TRUE(test::is_sound(schedule));
}

TEST(Compile, TensorTooLargeForTheArenasIsAMemoryError) {
  const Schedule ok = *compile(single_gelu({64, 64}), CompilerOptions{});
  EXPECT_FALSE(ok.allocations.empty());
  // 65536*1024 elements of 4 bytes are 268435456 bytes. Over the 64 default tiles that is 4194304
  // bytes per tile, more than any arena on tile 0 holds.
  const auto result = compile(single_gelu({64 * 1024, 1024}), CompilerOptions{});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_memory());
  EXPECT_EQ(result.error(),
            CompileError::memory("tile 0 has no arena for 4194304 bytes allocating x"));
}

}  // namespace
}  // namespace mirel
