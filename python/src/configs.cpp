// Configurations as Python classes: keyword construction, checked fields, readable repr,
// equality and pickling (so that process pools and Dask workers receive them).

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "mirel/compile.hpp"
#include "mirel/encoder.hpp"
#include "mirel/gemm.hpp"
#include "mirel/layer.hpp"
#include "mirel/memory.hpp"

namespace mirel::python {

namespace {

// Formats `value` as lowercase hex with a 0x prefix and no padding, so 255 becomes "0xff"; 24
// chars hold "0x", the 16 digits of the largest 64-bit value and the terminator.
std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// A property whose setter accepts only an int that fits the field.
template <typename Class, typename T>
void checked_property(py::class_<Class>& type, const char* name, T Class::*field, const char* doc) {
  // The getter returns the field by value. The setter takes any Python handle rather than T, so
  // the range check and its message come from checked_int and name the property, instead of coming
  // from pybind11's own conversion error.
  type.def_property(
      name, [field](const Class& self) { return self.*field; },
      [field, name](Class& self, const py::handle& value) {
        self.*field = checked_int<T>(value, name);
      },
      doc);
}

std::string repr(const GemmDataType& type) {
  // The scales are int8_t, and std::to_string promotes them to int, so they print as numbers:
  // scale -3 gives "GemmDataType.f16_f8_weights(scale=-3)".
  if (const auto* weights = std::get_if<GemmDataType::F16F8Weights>(&type.value)) {
    return "GemmDataType.f16_f8_weights(scale=" + std::to_string(weights->scale) + ")";
  }
  if (const auto* f8 = std::get_if<GemmDataType::F8F143>(&type.value)) {
    return "GemmDataType.f8_f143(input_scale=" + std::to_string(f8->input_scale) +
           ", weight_scale=" + std::to_string(f8->weight_scale) + ")";
  }
  // Only the two kinds without scales reach this line; variant index 0 is F16, the same index the
  // pickle below restores as f16, and any other index left here prints as F32.
  return type.value.index() == 0 ? "GemmDataType.f16()" : "GemmDataType.f32()";
}

std::string repr(const MemoryArena& arena) {
  return "MemoryArena(base=" + hex(arena.base) + ", limit=" + hex(arena.limit) +
         ", placement=MemoryPlacement." + to_string(arena.placement) + ")";
}

// Prints the arenas as a Python list. The separator is added only once text holds more than the
// opening bracket, so an empty vector gives "[]" and a single arena has no comma.
std::string repr(const std::vector<MemoryArena>& arenas) {
  std::string text = "[";
  for (const MemoryArena& arena : arenas) {
    text += (text.size() > 1 ? ", " : "") + repr(arena);
  }
  return text + "]";
}

// Nests the arena list reprs, so the result reads as a constructor call with the same keyword
// names as the MemoryPolicy binding.
std::string repr(const MemoryPolicy& policy) {
  return "MemoryPolicy(resident=" + repr(policy.resident) +
         ", transient=" + repr(policy.transient) +
         ", resident_tile_assignment=ResidentTileAssignment." +
         to_string(policy.resident_tile_assignment) + ")";
}

// The epsilon is shown as its hex bit pattern, which is the form the epsilon_bits keyword takes,
// not as a float.
std::string repr(const EncoderLayerConfig& config) {
  return "EncoderLayerConfig(batch=" + std::to_string(config.batch) +
         ", sequence=" + std::to_string(config.sequence) +
         ", hidden=" + std::to_string(config.hidden) + ", heads=" + std::to_string(config.heads) +
         ", feed_forward=" + std::to_string(config.feed_forward) +
         ", tile_count=" + std::to_string(config.tile_count) +
         ", data_type=" + repr(config.data_type) + ", epsilon_bits=" + hex(config.epsilon_bits) +
         ", memory=" + repr(config.memory) + ")";
}

// The type has no constructor: each kind is made only through its static factory. Hashing goes
// through the repr text, so two values that print the same hash the same.
void bind_data_type(py::module_& module) {
  py::class_<GemmDataType> type(module, "GemmDataType",
                                "The element types of a layer's GEMMs; attention and the "
                                "row-wise steps are FP16.");
  type.def_static("f16", &GemmDataType::f16, "FP16 activations and weights.")
      .def_static(
          "f16_f8_weights",
          [](const py::handle& scale) {
            // The scale arrives as a handle so that checked_int can reject values outside int8_t
            // with an error naming "scale"; it is keyword-only and defaults to 0.
            return GemmDataType::f16_f8_weights(checked_int<std::int8_t>(scale, "scale"));
          },
          py::kw_only(), py::arg("scale") = 0,
          "FP16 activations, FP8 weights expanded to FP16 before each multiply.")
      .def_static(
          "f8_f143",
          [](const py::handle& input_scale, const py::handle& weight_scale) {
            return GemmDataType::f8_f143(checked_int<std::int8_t>(input_scale, "input_scale"),
                                         checked_int<std::int8_t>(weight_scale, "weight_scale"));
          },
          py::kw_only(), py::arg("input_scale") = 0, py::arg("weight_scale") = 0,
          "FP8 activations and weights, FP16 output.")
      .def_static("f32", &GemmDataType::f32, "FP32 activations and weights.")
      .def_property_readonly(
          "name", [](const GemmDataType& self) { return to_string(self); },
          "\"F16\", \"F16F8Weights\", \"F8F143\" or \"F32\".")
      .def_property_readonly(
          "weight_scale", [](const GemmDataType& self) { return int{self.weight_scale()}; },
          "The weight scale exponent (0 for the FP16 and FP32 types).")
      .def_property_readonly(
          "input_scale",
          [](const GemmDataType& self) -> py::object {
            // input_scale() yields an optional, and an empty one becomes None rather than 0.
            const auto scale = self.input_scale();
            if (!scale) return py::none();
            return py::int_(int{*scale});
          },
          "The input scale exponent of F8F143, else None.")
      .def(py::self == py::self)
      .def("__hash__", [](const GemmDataType& self) { return py::hash(py::str(repr(self))); })
      .def("__repr__", [](const GemmDataType& self) { return repr(self); })
      .def(py::pickle(
          [](const GemmDataType& self) {
            // The state is (variant index, input scale or 0, weight scale). The scales are widened
            // to int so the tuple holds Python ints, and kinds without an input scale store 0 in
            // that slot.
            return py::make_tuple(self.value.index(), int{self.input_scale().value_or(0)},
                                  int{self.weight_scale()});
          },
          [](const py::tuple& state) {
            // Both scales are read for every kind, and each case passes on only the ones its
            // factory takes: state (1, 0, -2) rebuilds f16_f8_weights(scale=-2).
            const auto input = state[1].cast<std::int8_t>();
            const auto weight = state[2].cast<std::int8_t>();
            switch (state[0].cast<std::size_t>()) {
              case 0:
                return GemmDataType::f16();
              case 1:
                return GemmDataType::f16_f8_weights(weight);
              case 2:
                return GemmDataType::f8_f143(input, weight);
              // Any index other than 0, 1 or 2 restores F32.
              default:
                return GemmDataType::f32();
            }
          }));
}

// The enums are registered first because the MemoryArena constructor below uses
// MemoryPlacement::Low as a default argument, and pybind11 converts default values to Python
// objects when the binding is defined.
void bind_memory(py::module_& module) {
  py::enum_<MemoryPlacement>(module, "MemoryPlacement", "Which end of an arena fills first.")
      .value("Low", MemoryPlacement::Low)
      .value("High", MemoryPlacement::High);
  py::enum_<ResidentTileAssignment>(
      module, "ResidentTileAssignment",
      "Whether planners that append resident storage may rotate tile numbering to spread it.")
      .value("Balanced", ResidentTileAssignment::Balanced)
      .value("Fixed", ResidentTileAssignment::Fixed);

  py::class_<MemoryArena> arena(module, "MemoryArena",
                                "A window of SRAM addresses [base, limit) filled from one end.");
  arena
      .def(py::init([](const py::handle& base, const py::handle& limit, MemoryPlacement placement) {
             return MemoryArena{checked_int<std::uint32_t>(base, "base"),
                                checked_int<std::uint32_t>(limit, "limit"), placement};
           }),
           py::kw_only(), py::arg("base"), py::arg("limit"),
           py::arg("placement") = MemoryPlacement::Low)
      .def_readwrite("placement", &MemoryArena::placement, "Low or High.")
      .def(py::self == py::self)
      .def("__repr__", [](const MemoryArena& self) { return repr(self); })
      .def(py::pickle(
          [](const MemoryArena& self) {
            // The state holds the enum as a MemoryPlacement object, which pickles through the enum
            // binding above; restoring casts each element back in the same order.
            return py::make_tuple(self.base, self.limit, self.placement);
          },
          [](const py::tuple& state) {
            return MemoryArena{state[0].cast<std::uint32_t>(), state[1].cast<std::uint32_t>(),
                               state[2].cast<MemoryPlacement>()};
          }));
  // These properties use the checked setter, so an assignment after construction gets the same
  // uint32_t check as the constructor keywords.
  checked_property(arena, "base", &MemoryArena::base, "First address.");
  checked_property(arena, "limit", &MemoryArena::limit, "One past the last address.");

  py::class_<MemoryPolicy>(module, "MemoryPolicy",
                           "Which arenas hold resident storage (live to the end of the schedule) "
                           "and which hold transient storage, each in order of preference.")
      .def(py::init([](std::vector<MemoryArena> resident, std::vector<MemoryArena> transient,
                       ResidentTileAssignment assignment) {
             // stl.h converts the Python lists into vectors, which arrive by value and are moved
             // into the policy.
             MemoryPolicy policy;
             policy.resident = std::move(resident);
             policy.transient = std::move(transient);
             policy.resident_tile_assignment = assignment;
             return policy;
           }),
           py::kw_only(), py::arg("resident"), py::arg("transient"),
           py::arg("resident_tile_assignment") = ResidentTileAssignment::Balanced)
      .def_static("encoder_layer", &encoder_layer_memory_policy,
                  "The default full-card policy of an encoder layer.")
      .def_static("contiguous", &MemoryPolicy::contiguous, py::kw_only(), py::arg("base"),
                  py::arg("limit"),
                  "Resident storage fills [base, limit) from the top, transient storage from "
                  "the bottom.")
      .def_readwrite("resident", &MemoryPolicy::resident, "Resident arenas (a copy).")
      .def_readwrite("transient", &MemoryPolicy::transient, "Transient arenas (a copy).")
      .def_readwrite("resident_tile_assignment", &MemoryPolicy::resident_tile_assignment,
                     "Balanced or Fixed.")
      .def(py::self == py::self)
      .def("__repr__", [](const MemoryPolicy& self) { return repr(self); })
      .def(py::pickle(
          [](const MemoryPolicy& self) {
            // Each vector becomes a Python list of MemoryArena objects, so pickling a policy
            // depends on the MemoryArena pickle defined above.
            return py::make_tuple(self.resident, self.transient, self.resident_tile_assignment);
          },
          [](const py::tuple& state) {
            // The members are assigned one by one from the three-element state, in the order the
            // getter packed them.
            MemoryPolicy policy;
            policy.resident = state[0].cast<std::vector<MemoryArena>>();
            policy.transient = state[1].cast<std::vector<MemoryArena>>();
            policy.resident_tile_assignment = state[2].cast<ResidentTileAssignment>();
            return policy;
          }));
}

void bind_layer_config(py::module_& module) {
  py::class_<EncoderLayerConfig> config(
      module, "EncoderLayerConfig",
      "One pre-normalisation encoder layer: dimensions, tiles, GEMM data type, layer norm "
      "epsilon and memory policy.");
  config
      .def(
          py::init([](const py::handle& batch, const py::handle& sequence, const py::handle& hidden,
                      const py::handle& heads, const py::handle& feed_forward,
                      const py::handle& tile_count, const GemmDataType& data_type,
                      const py::handle& epsilon_bits, const std::optional<MemoryPolicy>& memory) {
            // Each dimension goes through checked_int<uint16_t>, so sequence=70000 is rejected
            // with an error naming "sequence" instead of wrapping. data_type is a typed parameter,
            // so pybind11 rejects anything that is not a GemmDataType.
            EncoderLayerConfig result;
            result.batch = checked_int<std::uint16_t>(batch, "batch");
            result.sequence = checked_int<std::uint16_t>(sequence, "sequence");
            result.hidden = checked_int<std::uint16_t>(hidden, "hidden");
            result.heads = checked_int<std::uint16_t>(heads, "heads");
            result.feed_forward = checked_int<std::uint16_t>(feed_forward, "feed_forward");
            result.tile_count = checked_int<std::uint16_t>(tile_count, "tile_count");
            result.data_type = data_type;
            result.epsilon_bits = checked_int<std::uint32_t>(epsilon_bits, "epsilon_bits");
            // memory=None, the default, leaves result.memory as EncoderLayerConfig's default
            // construction set it.
            if (memory) result.memory = *memory;
            return result;
          }),
          py::kw_only(), py::arg("batch") = 1, py::arg("sequence") = 512, py::arg("hidden") = 1024,
          py::arg("heads") = 16, py::arg("feed_forward") = 4096, py::arg("tile_count") = 1472,
          py::arg("data_type") = GemmDataType::f16(),
          py::arg("epsilon_bits") = ENCODER_LAYER_EPSILON_BITS, py::arg("memory") = py::none())
      .def_readwrite("data_type", &EncoderLayerConfig::data_type, "GEMM data type.")
      .def_readwrite("memory", &EncoderLayerConfig::memory, "Memory policy (a copy).")
      .def(py::self == py::self)
      .def("__repr__", [](const EncoderLayerConfig& self) { return repr(self); })
      .def(py::pickle(
          [](const EncoderLayerConfig& self) {
            // The state lists the nine fields in the order the restoring side needs. That side
            // rebuilds the struct by aggregate initialisation, which fills fields in declaration
            // order, so adding, removing or reordering a field of EncoderLayerConfig must change
            // both lambdas together.
            return py::make_tuple(self.batch, self.sequence, self.hidden, self.heads,
                                  self.feed_forward, self.tile_count, self.data_type,
                                  self.epsilon_bits, self.memory);
          },
          [](const py::tuple& state) {
            // state[6] and state[8] have already been unpickled through the GemmDataType and
            // MemoryPolicy bindings, and are cast back to C++ values here.
            return EncoderLayerConfig{
                state[0].cast<std::uint16_t>(), state[1].cast<std::uint16_t>(),
                state[2].cast<std::uint16_t>(), state[3].cast<std::uint16_t>(),
                state[4].cast<std::uint16_t>(), state[5].cast<std::uint16_t>(),
                state[6].cast<GemmDataType>(),  state[7].cast<std::uint32_t>(),
                state[8].cast<MemoryPolicy>()};
          }));
  // The integer fields get checked setters, so each assignment is range-checked against that
  // field's own width: uint16_t for the dimensions and uint32_t for epsilon_bits.
  checked_property(config, "batch", &EncoderLayerConfig::batch, "Sequences.");
  checked_property(config, "sequence", &EncoderLayerConfig::sequence, "Sequence length.");
  checked_property(config, "hidden", &EncoderLayerConfig::hidden, "Hidden size.");
  checked_property(config, "heads", &EncoderLayerConfig::heads, "Attention heads.");
  checked_property(config, "feed_forward", &EncoderLayerConfig::feed_forward,
                   "Feed-forward width.");
  checked_property(config, "tile_count", &EncoderLayerConfig::tile_count, "Tiles to plan for.");
  checked_property(config, "epsilon_bits", &EncoderLayerConfig::epsilon_bits,
                   "Layer norm epsilon as an IEEE-754 single-precision bit pattern.");
}

void bind_encoder_config(py::module_& module) {
  py::class_<EncoderConfig> config(module, "EncoderConfig",
                                   "The one-layer encoder graph of the compile driver.");
  config
      .def(py::init([](const py::handle& sequence, const py::handle& hidden,
                       const py::handle& heads, const py::handle& feed_forward) {
             // These dimensions are size_t, so checked_int bounds them by size_t and not by 16
             // bits. The aggregate initialiser takes them in field order: sequence, hidden, heads,
             // feed_forward.
             return EncoderConfig{checked_int<std::size_t>(sequence, "sequence"),
                                  checked_int<std::size_t>(hidden, "hidden"),
                                  checked_int<std::size_t>(heads, "heads"),
                                  checked_int<std::size_t>(feed_forward, "feed_forward")};
           }),
           py::kw_only(), py::arg("sequence") = 32, py::arg("hidden") = 64, py::arg("heads") = 4,
           py::arg("feed_forward") = 256)
      .def(py::self == py::self)
      .def("__repr__", [](const EncoderConfig& self) {
        return "EncoderConfig(sequence=" + std::to_string(self.sequence) +
               ", hidden=" + std::to_string(self.hidden) + ", heads=" + std::to_string(self.heads) +
               ", feed_forward=" + std::to_string(self.feed_forward) + ")";
      });
  checked_property(config, "sequence", &EncoderConfig::sequence, "Sequence length.");
  checked_property(config, "hidden", &EncoderConfig::hidden, "Hidden size.");
  checked_property(config, "heads", &EncoderConfig::heads, "Attention heads.");
  checked_property(config, "feed_forward", &EncoderConfig::feed_forward, "Feed-forward width.");

  py::class_<CompilerOptions> options(module, "CompilerOptions",
                                      "Options of the whole-graph compile driver.");
  options
      .def(py::init([](const py::handle& tile_count) {
             // Only tile_count can be set at construction. The exchange window and data_arenas
             // keep CompilerOptions' defaults until they are assigned through the properties
             // below.
             CompilerOptions result;
             result.tile_count = checked_int<std::uint16_t>(tile_count, "tile_count");
             return result;
           }),
           py::kw_only(), py::arg("tile_count") = 64)
      .def_readwrite("data_arenas", &CompilerOptions::data_arenas,
                     "Arenas of home and staging storage (a copy).")
      .def("__repr__", [](const CompilerOptions& self) {
        // Shows the exchange window in hex and the arenas through the list repr above.
        return "CompilerOptions(tile_count=" + std::to_string(self.tile_count) +
               ", exchange_base=" + hex(self.exchange_base) +
               ", exchange_limit=" + hex(self.exchange_limit) +
               ", data_arenas=" + repr(self.data_arenas) + ")";
      });
  // tile_count is range-checked as uint16_t here too, the same check as the constructor keyword.
  checked_property(options, "tile_count", &CompilerOptions::tile_count, "Tiles to spread over.");
  checked_property(options, "exchange_base", &CompilerOptions::exchange_base,
                   "First address of the exchange window.");
  checked_property(options, "exchange_limit", &CompilerOptions::exchange_limit,
                   "One past the exchange window.");
}

}  // namespace

// The order matters: the default arguments of later bindings are converted with types that earlier
// calls register. For example, EncoderLayerConfig's data_type default needs GemmDataType
// registered first.
void bind_configs(py::module_& module) {
  bind_data_type(module);
  bind_memory(module);
  bind_layer_config(module);
  bind_encoder_config(module);
}

}  // namespace mirel::python
