/*
 * Builds a dataflow graph of tensors and operations, checking each operation's inputs and working
 * out its output shape as it is added. Tensors and ops live in vectors where each id equals the
 * element's index, so a new id is the vector's size just before appending. The shape-checking
 * builders validate their arguments and then pass to op, which creates the intermediate output
 * tensor with the new op as its producer and appends the op. mark_output retags a tensor and lists
 * it in outputs, and validate rechecks the id, shape, producer and output rules over the finished
 * graph.
 */
#include "mirel/graph.hpp"

#include <algorithm>

#include "mirel/checked.hpp"
#include "mirel/overloaded.hpp"
#include "mirel/text.hpp"

namespace mirel {

namespace {

// Every builder error has the form "<op name>: <problem>", so a failure names the operation being
// added.
CompileError unknown_input(std::string_view op) {
  return CompileError::graph(text::concat(op, ": unknown input"));
}

CompileError binary_shapes_differ(std::string_view op) {
  return CompileError::graph(text::concat(op, ": binary shapes differ"));
}

// Both shapes go into the message so the mismatch can be read from the error alone.
CompileError incompatible_matmul(std::string_view op, const Shape& left, const Shape& right) {
  return CompileError::graph(text::concat(op, ": incompatible matmul ", text::size_list(left),
                                          " x ", text::size_list(right)));
}

CompileError invalid_transpose(std::string_view op) {
  return CompileError::graph(text::concat(op, ": invalid transpose permutation"));
}

CompileError softmax_axis_out_of_range(std::string_view op) {
  return CompileError::graph(text::concat(op, ": softmax axis out of range"));
}

}  // namespace

std::string to_string(TensorKind kind) {
  switch (kind) {
    case TensorKind::Input:
      return "Input";
    case TensorKind::Weight:
      return "Weight";
    case TensorKind::Intermediate:
      return "Intermediate";
    case TensorKind::Output:
      return "Output";
  }
  // Reached only when kind holds a value outside the four enumerators, for example one produced by
  // a cast.
  return "?";
}

std::string debug_string(TensorKind kind) { return to_string(kind); }

// Every tensor that tensor creates is F32, and this returns "F32" for any DType value, so the
// parameter is left unnamed.
std::string to_string(DType) { return "F32"; }
std::string debug_string(DType dtype) { return to_string(dtype); }

std::string debug_string(TensorId id) { return text::concat("TensorId(", id.value, ")"); }
std::string debug_string(OpId id) { return text::concat("OpId(", id.value, ")"); }

// Multiplies the dimensions with overflow checks: {2, 3, 4} gives 24, an empty shape gives 1, and
// any product that overflows size_t gives nullopt instead of a wrapped count.
std::optional<std::size_t> Tensor::elements() const {
  std::size_t product = 1;
  for (std::size_t dimension : shape) {
    const auto next = checked_mul(product, dimension);
    if (!next) return std::nullopt;
    product = *next;
  }
  return product;
}

std::string_view operation_name(const OpKind& kind) {
  return std::visit(Overloaded{
                        [](const OpKind::MatMul&) { return std::string_view("matmul"); },
                        [](const OpKind::Add&) { return std::string_view("add"); },
                        [](const OpKind::Mul&) { return std::string_view("mul"); },
                        [](const OpKind::Reshape&) { return std::string_view("reshape"); },
                        [](const OpKind::Transpose&) { return std::string_view("transpose"); },
                        [](const OpKind::LayerNorm&) { return std::string_view("layer_norm"); },
                        [](const OpKind::Softmax&) { return std::string_view("softmax"); },
                        [](const OpKind::Gelu&) { return std::string_view("gelu"); },
                    },
                    kind.value);
}

TensorId Graph::tensor(std::string name, Shape shape, TensorKind kind,
                       std::optional<OpId> producer) {
  // The id is the index the tensor is about to take, so tensors[id.value] finds it later; validate
  // rejects any tensor where the two differ.
  const TensorId id{tensors.size()};
  tensors.push_back(Tensor{id, std::move(name), DType::F32, std::move(shape), kind, producer});
  return id;
}

TensorId Graph::input(std::string name, Shape shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string name, Shape shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::Weight, std::nullopt);
}

// A tensor of any kind can be marked, including an Input or Weight, whose kind is overwritten.
// Marking the same tensor twice appends it to outputs twice.
Result<void> Graph::mark_output(TensorId id) {
  if (id.value >= tensors.size()) {
    return graph_error(text::concat("cannot mark unknown tensor ", id.value, " as an output"));
  }
  tensors[id.value].kind = TensorKind::Output;
  outputs.push_back(id);
  return {};
}

Result<TensorId> Graph::op(std::string name, OpKind kind, const std::vector<TensorId>& inputs,
                           Shape output_shape) {
  // All inputs are checked before anything is added, so a failed call leaves the graph unchanged.
  for (TensorId input : inputs) {
    if (input.value >= tensors.size()) return std::unexpected(unknown_input(name));
  }
  // The op's id is taken before the push so that the output tensor can record it as its producer;
  // validate later checks that this link points back to the op.
  const OpId id{ops.size()};
  // Reserve first so that appending the operation cannot fail after the tensor was added.
  ops.reserve(ops.size() + 1);
  // The name is copied here because it is moved into the Op on the next line; the output tensor
  // and its op share the name.
  const TensorId output = tensor(name, std::move(output_shape), TensorKind::Intermediate, id);
  ops.push_back(Op{id, std::move(name), std::move(kind), inputs, output});
  return output;
}

// Requires exactly equal shapes, with no broadcasting: {2, 3} with {2, 3} gives {2, 3}, while {2,
// 3} with {3} fails.
Result<TensorId> Graph::binary(std::string name, OpKind kind, TensorId left, TensorId right) {
  if (left.value >= tensors.size() || right.value >= tensors.size()) {
    return std::unexpected(unknown_input(name));
  }
  if (tensors[left.value].shape != tensors[right.value].shape) {
    return std::unexpected(binary_shapes_differ(name));
  }
  Shape shape = tensors[left.value].shape;
  return op(std::move(name), std::move(kind), {left, right}, std::move(shape));
}

Result<TensorId> Graph::add(std::string name, TensorId left, TensorId right) {
  return binary(std::move(name), OpKind{OpKind::Add{}}, left, right);
}

Result<TensorId> Graph::matmul(std::string name, TensorId left, TensorId right) {
  if (left.value >= tensors.size() || right.value >= tensors.size()) {
    return std::unexpected(unknown_input(name));
  }
  const Shape& l = tensors[left.value].shape;
  const Shape& r = tensors[right.value].shape;
  // Only rank-2 operands whose inner dimensions agree are accepted: {4, 8} x {8, 5} gives {4, 5},
  // and {4, 8} x {5, 8} fails.
  if (l.size() != 2 || r.size() != 2 || l[1] != r[0]) {
    return std::unexpected(incompatible_matmul(name, l, r));
  }
  Shape shape{l[0], r[1]};
  return op(std::move(name), OpKind{OpKind::MatMul{}}, {left, right}, std::move(shape));
}

Result<TensorId> Graph::transpose(std::string name, TensorId input,
                                  const std::vector<std::size_t>& permutation) {
  if (input.value >= tensors.size()) return std::unexpected(unknown_input(name));
  const Shape& in = tensors[input.value].shape;
  // The permutation must name each input axis exactly once.
  if (permutation.size() != in.size()) return std::unexpected(invalid_transpose(name));
  std::vector<bool> seen(in.size(), false);
  Shape shape;
  shape.reserve(in.size());
  for (std::size_t axis : permutation) {
    // An axis out of range or seen before (as in {0, 0, 1}) fails. Otherwise output dimension i is
    // in[permutation[i]], so for in {2, 3, 4} the permutation {2, 0, 1} gives {4, 2, 3}.
    if (axis >= in.size() || seen[axis]) return std::unexpected(invalid_transpose(name));
    seen[axis] = true;
    shape.push_back(in[axis]);
  }
  return op(std::move(name), OpKind{OpKind::Transpose{permutation}}, {input}, std::move(shape));
}

Result<TensorId> Graph::layer_norm(std::string name, TensorId input, float epsilon) {
  // Epsilon is stored as given and not range-checked; the output keeps the input's shape.
  if (input.value >= tensors.size()) return std::unexpected(unknown_input(name));
  Shape shape = tensors[input.value].shape;
  return op(std::move(name), OpKind{OpKind::LayerNorm{epsilon}}, {input}, std::move(shape));
}

Result<TensorId> Graph::softmax(std::string name, TensorId input, std::size_t axis) {
  if (input.value >= tensors.size()) return std::unexpected(unknown_input(name));
  // The axis must index an existing dimension: for a rank-2 input only 0 and 1 are accepted.
  if (axis >= tensors[input.value].shape.size()) {
    return std::unexpected(softmax_axis_out_of_range(name));
  }
  Shape shape = tensors[input.value].shape;
  return op(std::move(name), OpKind{OpKind::Softmax{axis}}, {input}, std::move(shape));
}

Result<TensorId> Graph::gelu(std::string name, TensorId input) {
  if (input.value >= tensors.size()) return std::unexpected(unknown_input(name));
  Shape shape = tensors[input.value].shape;
  return op(std::move(name), OpKind{OpKind::Gelu{}}, {input}, std::move(shape));
}

// Checks tensors, then ops, then outputs, and returns the first failure found.
Result<void> Graph::validate() const {
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const Tensor& t = tensors[i];
    // The builders do not reject empty shapes or zero dimensions, so an input created with {} or
    // {3, 0} is first refused here.
    if (t.id.value != i || t.shape.empty() || std::ranges::find(t.shape, 0u) != t.shape.end()) {
      return graph_error(text::concat("invalid tensor ", t.name));
    }
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& o = ops[i];
    const bool inputs_exist =
        std::ranges::all_of(o.inputs, [&](TensorId input) { return input.value < tensors.size(); });
    // Each op must sit at its own index, read only existing tensors, and own an output tensor
    // whose producer names this same op.
    if (o.id.value != i || !inputs_exist || o.output.value >= tensors.size() ||
        tensors[o.output.value].producer != std::optional<OpId>(o.id)) {
      return graph_error(text::concat("invalid op ", o.name));
    }
  }
  // A graph with no marked output is rejected even when every tensor and op is well formed.
  if (outputs.empty()) return graph_error("graph has no outputs");
  // The builder only marks existing tensors; a hand-made list may not.
  for (TensorId output : outputs) {
    if (output.value >= tensors.size()) {
      return graph_error(text::concat("graph output ", output.value, " names no tensor"));
    }
  }
  return {};
}

}  // namespace mirel
