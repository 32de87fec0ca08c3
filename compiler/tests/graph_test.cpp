/*
 * Tests the graph builder's contract: each builder call either appends an op with its output
 * tensor or returns a CompileError whose exact message names the op, and a failed call leaves the
 * graph equal to a copy taken before it. A shared Fixture supplies inputs of several ranks so that
 * cases can pair shapes that fit and shapes that do not. Further tests check the first violation
 * that validate reports, the size and output of the default encoder graph along with
 * configurations it rejects, and the display and debug texts of errors and enumerations.
 */
#include "mirel/graph.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "mirel/encoder.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"
#include "support/print.hpp"

namespace mirel {
namespace {

// The display text carries the category prefix, so callers compare against the full sentence, e.g.
// "invalid graph: graph has no outputs".
std::string error_text(const CompileError& error) { return to_string(error); }

TEST(CompileError, DisplayAndDebugTexts) {
  struct Case {
    CompileError error;
    std::string display;
    std::string debug;
  };
  // Display prefixes the category's phrase to the message, while debug wraps the message in the
  // variant's name; the exchange case nests its own variant, Tile(1472).
  const Case cases[] = {
      {CompileError::graph("graph has no outputs"), "invalid graph: graph has no outputs",
       "Graph(\"graph has no outputs\")"},
      {CompileError::memory("address overflow"), "SRAM allocation failed: address overflow",
       "Memory(\"address overflow\")"},
      {CompileError(exchange::ExchangeError{exchange::ExchangeError::Tile{1472}}),
       "exchange lowering failed: logical tile 1472 is out of range", "Exchange(Tile(1472))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.error), c.display);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
}

// A graph with inputs a [4, 8], b [8, 6], c [6, 8], d [2, 3], e [3, 2], f [2, 4, 6].
struct Fixture {
  // Declared first so that it is constructed before the member initializers below call input on
  // it.
  Graph graph;
  TensorId a = graph.input("a", {4, 8});
  TensorId b = graph.input("b", {8, 6});
  TensorId c = graph.input("c", {6, 8});
  TensorId d = graph.input("d", {2, 3});
  TensorId e = graph.input("e", {3, 2});
  TensorId f = graph.input("f", {2, 4, 6});
  // The one non-square rank-2 input, so a transpose of it visibly swaps dimensions: [3, 5] becomes
  // [5, 3].
  TensorId g = graph.input("g", {3, 5});
};

TEST(GraphBuilder, RejectsBadShapesWithExactMessagesAndLeavesGraphUnchanged) {
  struct Case {
    const char* name;
    // Each case builds exactly one op on a fresh fixture and hands back the builder's Result, so
    // the test can check both the error and the graph afterwards.
    std::function<Result<TensorId>(Fixture&)> build;
    std::string message;
  };
  // Shapes are chosen so only one rule breaks per case: a [4, 8] x c [6, 8] fails because the
  // inner sizes 8 and 6 differ, whereas a [4, 8] x b [8, 6] later succeeds.
  const Case cases[] = {
      {"matmul", [](Fixture& x) { return x.graph.matmul("mm", x.a, x.c); },
       "mm: incompatible matmul [4, 8] x [6, 8]"},
      {"matmul rank 3", [](Fixture& x) { return x.graph.matmul("mm3", x.f, x.b); },
       "mm3: incompatible matmul [2, 4, 6] x [8, 6]"},
      {"add", [](Fixture& x) { return x.graph.add("sum", x.d, x.e); }, "sum: binary shapes differ"},
      {"transpose repeated",
       [](Fixture& x) {
         // Axis 0 is repeated, so the permutation is not a rearrangement of d's two axes.
         return x.graph.transpose("t", x.d, {0, 0});
       },
       "t: invalid transpose permutation"},
      {"transpose axis = rank",
       [](Fixture& x) {
         // d has rank 2, so axis 2 is one past its last axis.
         return x.graph.transpose("t", x.d, {0, 2});
       },
       "t: invalid transpose permutation"},
      {"transpose short", [](Fixture& x) { return x.graph.transpose("t", x.d, {0}); },
       "t: invalid transpose permutation"},
      {"softmax", [](Fixture& x) { return x.graph.softmax("s", x.d, 2); },
       "s: softmax axis out of range"},
      {"unknown matmul operand", [](Fixture& x) { return x.graph.matmul("m", x.a, TensorId{99}); },
       "m: unknown input"},
      {"unknown add operand", [](Fixture& x) { return x.graph.add("s", TensorId{99}, x.a); },
       "s: unknown input"},
      {"unknown transpose operand",
       [](Fixture& x) {
         // The permutation is valid for a rank-2 tensor, so the unknown operand is the only fault.
         return x.graph.transpose("t", TensorId{99}, {1, 0});
       },
       "t: unknown input"},
      {"unknown layer norm operand",
       [](Fixture& x) { return x.graph.layer_norm("n", TensorId{99}, 1e-5f); }, "n: unknown input"},
      {"unknown softmax operand", [](Fixture& x) { return x.graph.softmax("s", TensorId{99}, 0); },
       "s: unknown input"},
      {"unknown gelu operand", [](Fixture& x) { return x.graph.gelu("g", TensorId{99}); },
       "g: unknown input"},
      {"unknown op operand",
       [](Fixture& x) {
         // With seven inputs and no ops, tensors holds indices 0 to 6, so TensorId{7} is one past
         // the end; a known operand beside it does not prevent the error.
         return x.graph.op("r", OpKind{OpKind::Reshape{{32}}}, {x.a, TensorId{7}}, {32});
       },
       "r: unknown input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps a failed build in one case from affecting the next.
    Fixture fixture;
    const Graph before = fixture.graph;
    const auto result = c.build(fixture);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::graph(c.message));
    // Whole-graph equality catches any tensor or op a failed call might have appended before it
    // returned an error.
    EXPECT_EQ(fixture.graph, before);
  }
}

TEST(GraphBuilder, OutputShapesAndOperationRecords) {
  Fixture x;
  // [4, 8] x [8, 6] keeps the outer sizes and gives [4, 6].
  const TensorId product = *x.graph.matmul("product", x.a, x.b);
  EXPECT_EQ(x.graph.tensors[product.value].shape, (Shape{4, 6}));
  EXPECT_EQ(x.graph.tensors[x.graph.transpose("t", x.g, {1, 0})->value].shape, (Shape{5, 3}));
  // Output axis i takes input axis permutation[i]: {0, 2, 1} on [2, 4, 6] gives [2, 6, 4].
  EXPECT_EQ(x.graph.tensors[x.graph.transpose("t3", x.f, {0, 2, 1})->value].shape,
            (Shape{2, 6, 4}));
  EXPECT_TRUE(x.graph.softmax("s", x.d, 1).has_value());

  const Tensor& out = x.graph.tensors[product.value];
  EXPECT_EQ(out.name, "product");
  EXPECT_EQ(out.kind, TensorKind::Intermediate);
  // The matmul is the first op built, so its output's producer is OpId 0.
  EXPECT_EQ(out.producer, std::optional<OpId>(OpId{0}));
  const Op& op = x.graph.ops[0];
  EXPECT_EQ(op.inputs, (std::vector<TensorId>{x.a, x.b}));
  EXPECT_EQ(op.output, product);
  EXPECT_EQ(operation_name(op.kind), "matmul");
  // Op 1 is the transpose of g built right after the matmul, and it keeps its permutation as
  // given.
  EXPECT_EQ(std::get<OpKind::Transpose>(x.graph.ops[1].kind.value).permutation,
            (std::vector<std::size_t>{1, 0}));

  ASSERT_TRUE(x.graph.mark_output(product).has_value());
  // Marking the same tensor twice succeeds both times; outputs records the duplicate while the
  // tensor's kind simply stays Output.
  ASSERT_TRUE(x.graph.mark_output(product).has_value());
  EXPECT_EQ(x.graph.tensors[product.value].kind, TensorKind::Output);
  EXPECT_EQ(x.graph.outputs, (std::vector<TensorId>{product, product}));
  EXPECT_TRUE(x.graph.validate().has_value());
}

TEST(GraphBuilder, MarkOutputOfUnknownTensorFails) {
  Fixture x;
  const Graph before = x.graph;
  // Id 1000 is far past the seven inputs, and the failed call must not change the graph.
  EXPECT_FALSE(x.graph.mark_output(TensorId{1000}).has_value());
  EXPECT_EQ(x.graph, before);
}

// Each graph breaks exactly one rule, and each expectation names the tensor or op at fault.
TEST(GraphValidate, ReportsFirstViolation) {
  Graph no_outputs;
  no_outputs.input("x", {2, 2});
  EXPECT_EQ(error_text(no_outputs.validate().error()), "invalid graph: graph has no outputs");

  Graph zero;
  // A zero dimension makes the tensor invalid even though it is a marked output.
  const TensorId z = zero.input("zero dim", {2, 0});
  ASSERT_TRUE(zero.mark_output(z).has_value());
  EXPECT_EQ(zero.validate().error(), CompileError::graph("invalid tensor zero dim"));

  Graph empty_shape;
  // An empty shape is rejected just like a zero dimension.
  ASSERT_TRUE(empty_shape.mark_output(empty_shape.input("scalar", {})).has_value());
  EXPECT_EQ(empty_shape.validate().error(), CompileError::graph("invalid tensor scalar"));

  Graph bad_op;
  const TensorId in = bad_op.input("x", {2, 2});
  const TensorId out = *bad_op.gelu("act", in);
  ASSERT_TRUE(bad_op.mark_output(out).has_value());
  // An op output with no producer is reported against the op, by its name act.
  bad_op.tensors[out.value].producer.reset();
  EXPECT_EQ(bad_op.validate().error(), CompileError::graph("invalid op act"));
  bad_op.tensors[out.value].producer = OpId{0};
  // With the producer restored, an input id beyond the tensors gives the same op error.
  bad_op.ops[0].inputs.push_back(TensorId{42});
  EXPECT_EQ(bad_op.validate().error(), CompileError::graph("invalid op act"));
}

TEST(EncoderGraph, DefaultShapeAndErrors) {
  const Graph graph = *encoder_graph(EncoderConfig{});
  // The default configuration builds 22 tensors and 15 ops and ends in a single [32, 64] output.
  EXPECT_EQ(graph.tensors.size(), 22u);
  EXPECT_EQ(graph.ops.size(), 15u);
  ASSERT_EQ(graph.outputs.size(), 1u);
  const Tensor& output = graph.tensors[graph.outputs[0].value];
  EXPECT_EQ(output.name, "ffn_residual");
  EXPECT_EQ(output.shape, (Shape{32, 64}));
  EXPECT_TRUE(graph.validate().has_value());

  // The first case differs from the rest by heads 3, which does not divide hidden 64; each other
  // case sets one dimension to zero.
  const EncoderConfig rejected[] = {
      {.sequence = 32, .hidden = 64, .heads = 3, .feed_forward = 256},
      {.sequence = 0, .hidden = 64, .heads = 4, .feed_forward = 256},
      {.sequence = 32, .hidden = 0, .heads = 4, .feed_forward = 256},
      {.sequence = 32, .hidden = 64, .heads = 0, .feed_forward = 256},
  };
  for (const EncoderConfig& config : rejected) {
    EXPECT_EQ(encoder_graph(config).error(), CompileError::graph("invalid encoder dimensions"));
  }
}

TEST(DisplayTexts, EnumerationsPrintTheirVariantNames) {
  EXPECT_EQ(to_string(TensorKind::Intermediate), "Intermediate");
  EXPECT_EQ(debug_string(TensorKind::Output), "Output");
  EXPECT_EQ(to_string(DType::F32), "F32");
  EXPECT_EQ(debug_string(Sharding::Columns), "Columns");
  EXPECT_EQ(to_string(Sharding::Heads), "Heads");
  EXPECT_EQ(debug_string(MemoryPlacement::High), "High");
  // Addresses print in lowercase hexadecimal, with the placement's variant name.
  EXPECT_EQ(debug_string(MemoryArena::low(0x88000, 0xE0000)),
            "MemoryArena { base: 0x88000, limit: 0xe0000, placement: Low }");
  EXPECT_EQ(debug_string(TensorId{7}), "TensorId(7)");
}

}  // namespace
}  // namespace mirel
