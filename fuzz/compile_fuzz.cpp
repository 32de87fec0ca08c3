// Graph building and compile: graphs built through the builders (and the generic constructor,
// with hostile shapes and operands), compiled with valid and broken options. A compiled schedule
// must validate, pass memory verification, lower on the card and come out equal a second time;
// neither the graph nor the options may change. Small encoder graphs and the host reference run
// alongside.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "mirel/compile.hpp"
#include "mirel/encoder.hpp"
#include "mirel/graph.hpp"

namespace mirel::fuzz {
namespace {

// 2^40 elements along one axis; two such axes multiply to 2^80, which is past the range of a
// 64-bit std::size_t, so shape products can overflow.
constexpr std::size_t HUGE_DIMENSION = std::size_t{1} << 40;

std::size_t dimension(FuzzedDataProvider& input) {
  // Zero gives an empty axis and HUGE_DIMENSION an enormous one; the remaining values sit on and
  // beside powers of two, such as 31/32/33, 127/128 and 255/256/257.
  return interesting_or_any<std::size_t>(input, {1,   2,   3,    4,   5,
                                                 7,   8,   12,   16,  31,
                                                 32,  33,  64,   96,  100,
                                                 127, 128, 255,  256, 257,
                                                 600, 768, 1024, 0,   HUGE_DIMENSION});
}

Shape shape(FuzzedDataProvider& input) {
  // Rank 0 to 3, each axis drawn on its own, so a rank-0 result is an empty Shape.
  Shape out(input.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (std::size_t& d : out) d = dimension(input);
  return out;
}

// An existing tensor, or now and then one that does not exist.
TensorId operand(FuzzedDataProvider& input, const Graph& graph) {
  // An empty graph always takes this branch, as does about one call in 32 otherwise; the range
  // reaches three past the last tensor, e.g. with 5 tensors an id from 0 to 7, where 5, 6 and 7 do
  // not exist.
  if (graph.tensors.empty() || input.ConsumeIntegralInRange<int>(0, 31) == 0) {
    return TensorId{input.ConsumeIntegralInRange<std::size_t>(0, graph.tensors.size() + 2)};
  }
  // Safe because the empty case was handled above: size() - 1 is the last existing tensor.
  return TensorId{input.ConsumeIntegralInRange<std::size_t>(0, graph.tensors.size() - 1)};
}

Graph build_graph(FuzzedDataProvider& input) {
  Graph graph;
  // At most 14 steps; the loop also stops once the input is spent, so short inputs give short
  // graphs.
  const std::size_t steps = input.ConsumeIntegralInRange<std::size_t>(1, 14);
  for (std::size_t step = 0; step < steps && input.remaining_bytes() > 0; ++step) {
    const std::string name = "t" + std::to_string(step);
    // Values 0 to 10; the default arm takes 10.
    switch (input.ConsumeIntegralInRange<int>(0, 10)) {
      case 0:
        graph.input(name, shape(input));
        break;
      case 1:
        graph.weight(name, shape(input));
        break;
      case 2:
        (void)graph.matmul(name, operand(input, graph), operand(input, graph));
        break;
      case 3:
        (void)graph.add(name, operand(input, graph), operand(input, graph));
        break;
      case 4: {
        // Length and axes are drawn independently, so repeated axes, axes past the rank and
        // lengths that differ from the operand's rank all occur.
        std::vector<std::size_t> permutation(input.ConsumeIntegralInRange<std::size_t>(0, 3));
        for (std::size_t& axis : permutation)
          axis = input.ConsumeIntegralInRange<std::size_t>(0, 3);
        (void)graph.transpose(name, operand(input, graph), permutation);
        break;
      }
      case 5:
        (void)graph.layer_norm(
            name, operand(input, graph),
            pick(input, {1e-5f, 0.0f, -1.0f, 1e30f, std::numeric_limits<float>::quiet_NaN()}));
        break;
      case 6:
        (void)graph.softmax(name, operand(input, graph),
                            input.ConsumeIntegralInRange<std::size_t>(0, 3));
        break;
      case 7:
        (void)graph.gelu(name, operand(input, graph));
        break;
      case 8: {
        // The generic constructor with any kind, operands and result shape.
        std::vector<TensorId> inputs(input.ConsumeIntegralInRange<std::size_t>(0, 3));
        for (TensorId& id : inputs) id = operand(input, graph);
        OpKind kind = pick<OpKind>(input, {{OpKind::Mul{}},
                                           {OpKind::Reshape{shape(input)}},
                                           {OpKind::Gelu{}},
                                           {OpKind::MatMul{}},
                                           {OpKind::Softmax{7}}});
        (void)graph.op(name, kind, inputs, shape(input));
        break;
      }
      case 9:
        (void)graph.mark_output(operand(input, graph));
        break;
      default:
        (void)graph.binary(name, OpKind{OpKind::Mul{}}, operand(input, graph),
                           operand(input, graph));
        break;
    }
  }
  // On a coin flip the newest tensor is marked as an output, which gives many graphs at least one
  // output; size() - 1 exists because the graph is non-empty.
  if (!graph.tensors.empty() && input.ConsumeBool()) {
    (void)graph.mark_output(TensorId{graph.tensors.size() - 1});
  }
  return graph;
}

std::uint32_t address(FuzzedDataProvider& input) {
  return interesting_or_any<std::uint32_t>(
      input, {0x0, 0x4FFF0, 0x50000, 0x50010, 0x54000, 0x58000, 0x58010, 0x60000, 0x7F000, 0x80000,
              0x88000, 0xA0000, 0xE0000, 0xE8000, 0xE8001, 0xFFFFFFF0, 0xFFFFFFFF});
}

CompilerOptions options(FuzzedDataProvider& input) {
  CompilerOptions options;
  // Options start from their defaults; each override below happens on one draw in four.
  options.tile_count = interesting_or_any<std::uint16_t>(input, {1, 2, 3, 7, 16, 64, 64, 64, 1472});
  if (input.ConsumeIntegralInRange<int>(0, 3) == 0) {
    // Base and limit are drawn independently, so the limit may be below the base or equal to it.
    options.exchange_base = address(input);
    options.exchange_limit = address(input);
  }
  if (input.ConsumeIntegralInRange<int>(0, 3) == 0) {
    // Resizing to zero leaves no data arenas at all, replacing whatever the default held.
    options.data_arenas.resize(input.ConsumeIntegralInRange<std::size_t>(0, 3));
    for (MemoryArena& arena : options.data_arenas) {
      // The two addresses of an arena are also independent, so empty and inverted ranges are
      // produced.
      arena = MemoryArena{address(input), address(input),
                          input.ConsumeBool() ? MemoryPlacement::Low : MemoryPlacement::High};
    }
  }
  return options;
}

// Graph equality, with layer-norm epsilons compared bit for bit so that a NaN equals itself.
bool same_graph(const Graph& a, const Graph& b) {
  // Plain float comparison makes a NaN epsilon unequal to itself, so a graph holding one would
  // never compare equal to its own copy; ops are therefore compared field by field.
  if (a.tensors != b.tensors || a.outputs != b.outputs || a.ops.size() != b.ops.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.ops.size(); ++i) {
    const Op& x = a.ops[i];
    const Op& y = b.ops[i];
    if (x.id != y.id || x.name != y.name || x.inputs != y.inputs || x.output != y.output) {
      return false;
    }
    const auto* x_norm = std::get_if<OpKind::LayerNorm>(&x.kind.value);
    const auto* y_norm = std::get_if<OpKind::LayerNorm>(&y.kind.value);
    // When only one side is a layer norm the kinds differ, and the else branch reports the
    // mismatch.
    if (x_norm != nullptr && y_norm != nullptr) {
      if (std::bit_cast<std::uint32_t>(x_norm->epsilon) !=
          std::bit_cast<std::uint32_t>(y_norm->epsilon)) {
        return false;
      }
    } else if (x.kind != y.kind) {
      return false;
    }
  }
  return true;
}

void compile_graph(const Graph& graph, const CompilerOptions& options) {
  // Bounded work: tile counts beyond the card only make larger schedules of the same kind.
  if (options.tile_count > 2048) return;
  // Copies taken before the call, so any change compile makes to its const arguments is caught
  // afterwards.
  const Graph graph_before = graph;
  const CompilerOptions options_before = options;
  const auto schedule = compile(graph, options);
  require(same_graph(graph, graph_before) && options == options_before,
          "compile changed its arguments");
  // Rejection is an accepted outcome; only a produced schedule has to pass the further checks.
  if (!schedule) return;
  require_sound_schedule(*schedule, "compile");
  // A second compile of the same unchanged arguments must give an equal result.
  require(compile(graph, options) == schedule, "compile is not deterministic");
}

void encoder(FuzzedDataProvider& input) {
  // Zero is allowed in every field so that configurations encoder_graph or the reference reject
  // are reached too.
  EncoderConfig config{.sequence = input.ConsumeIntegralInRange<std::size_t>(0, 8),
                       .hidden = input.ConsumeIntegralInRange<std::size_t>(0, 16),
                       .heads = input.ConsumeIntegralInRange<std::size_t>(0, 4),
                       .feed_forward = input.ConsumeIntegralInRange<std::size_t>(0, 24)};
  const auto graph = encoder_graph(config);
  // Compiling with fuzzed options happens only when the configuration yields a graph; the
  // reference run below happens either way.
  if (graph) compile_graph(*graph, options(input));
  // Weights depend only on config, so both reference runs see identical weights.
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  // On a coin flip exactly sequence * hidden values; otherwise any count from 0 to 64, which
  // usually does not match the configuration.
  std::vector<float> values(input.ConsumeBool() ? config.sequence * config.hidden
                                                : input.ConsumeIntegralInRange<std::size_t>(0, 64));
  for (float& value : values) {
    // Each value comes either from the whole float range or from [-4, 4].
    value = input.ConsumeBool() ? input.ConsumeFloatingPoint<float>()
                                : input.ConsumeFloatingPointInRange<float>(-4.0f, 4.0f);
  }
  const auto first = encoder_reference(config, values, weights);
  const auto second = encoder_reference(config, values, weights);
  require(first.has_value() == second.has_value(), "encoder reference is not deterministic");
  if (first) {
    // Bit for bit, NaNs included.
    require(
        first->size() == second->size() && std::equal(first->begin(), first->end(), second->begin(),
                                                      [](float a, float b) {
                                                        // Comparing bits makes a NaN equal to an identical
                                                        // NaN and tells +0 from -0.
                                                        return std::bit_cast<std::uint32_t>(a) ==
                                                               std::bit_cast<std::uint32_t>(b);
                                                      }),
        "encoder reference is not deterministic");
  }
}

}  // namespace
}  // namespace mirel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirel::fuzz;
  FuzzedDataProvider input(data, size);
  // About one input in eight goes to the encoder path; the rest build a graph first and only then
  // draw the options from the bytes left.
  if (input.ConsumeIntegralInRange<int>(0, 7) == 0) {
    encoder(input);
    return 0;
  }
  const mirel::Graph graph = build_graph(input);
  compile_graph(graph, options(input));
  return 0;
}
