#pragma once

// The tensor graph: a flat list of tensors and the operations that produce them, built in
// topological order through typed builders that enforce each operation's shape rules.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/ids.hpp"

namespace mirel {

using Shape = std::vector<std::size_t>;

enum class DType { F32 };

// Element size in bytes.
constexpr std::size_t size(DType dtype) {
  switch (dtype) {
    case DType::F32:
      return 4;
  }
  return 0;
}

enum class TensorKind { Input, Weight, Intermediate, Output };

std::string to_string(TensorKind kind);
std::string debug_string(TensorKind kind);
std::string to_string(DType dtype);
std::string debug_string(DType dtype);

struct Tensor {
  TensorId id;
  std::string name;
  DType dtype = DType::F32;
  Shape shape;
  TensorKind kind = TensorKind::Input;
  std::optional<OpId> producer;

  // Product of all dimensions, or nothing when it does not fit a machine word.
  std::optional<std::size_t> elements() const;

  bool operator==(const Tensor&) const = default;
};

struct OpKind {
  struct MatMul {
    bool operator==(const MatMul&) const = default;
  };
  struct Add {
    bool operator==(const Add&) const = default;
  };
  struct Mul {
    bool operator==(const Mul&) const = default;
  };
  struct Reshape {
    Shape shape;
    bool operator==(const Reshape&) const = default;
  };
  struct Transpose {
    std::vector<std::size_t> permutation;
    bool operator==(const Transpose&) const = default;
  };
  struct LayerNorm {
    float epsilon = 0.0f;
    bool operator==(const LayerNorm&) const = default;
  };
  struct Softmax {
    std::size_t axis = 0;
    bool operator==(const Softmax&) const = default;
  };
  struct Gelu {
    bool operator==(const Gelu&) const = default;
  };

  std::variant<MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu> value;

  bool operator==(const OpKind&) const = default;
};

// The static lower-case operation name ("matmul", "layer_norm", ...).
std::string_view operation_name(const OpKind& kind);

struct Op {
  OpId id;
  std::string name;
  OpKind kind;
  std::vector<TensorId> inputs;
  TensorId output;

  bool operator==(const Op&) const = default;
};

struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  std::vector<TensorId> outputs;

  // Appends a tensor and returns its id; never fails.
  TensorId tensor(std::string name, Shape shape, TensorKind kind, std::optional<OpId> producer);
  TensorId input(std::string name, Shape shape);
  TensorId weight(std::string name, Shape shape);

  // Marks a tensor as a graph output; an id that names no tensor is an error.
  Result<void> mark_output(TensorId tensor);

  // The generic operation constructor; every operand must name an existing tensor.
  Result<TensorId> op(std::string name, OpKind kind, const std::vector<TensorId>& inputs,
                      Shape output_shape);
  Result<TensorId> binary(std::string name, OpKind kind, TensorId left, TensorId right);
  Result<TensorId> add(std::string name, TensorId left, TensorId right);
  Result<TensorId> matmul(std::string name, TensorId left, TensorId right);
  Result<TensorId> transpose(std::string name, TensorId input,
                             const std::vector<std::size_t>& permutation);
  Result<TensorId> layer_norm(std::string name, TensorId input, float epsilon);
  Result<TensorId> softmax(std::string name, TensorId input, std::size_t axis);
  Result<TensorId> gelu(std::string name, TensorId input);

  // Re-checks the structural invariants; reports the first violation.
  Result<void> validate() const;

  bool operator==(const Graph&) const = default;
};

}  // namespace mirel
