#pragma once

// A whole pre-normalisation encoder layer planned in one call from the specialised planners,
// with every intermediate result kept distributed over the tiles as row shards or blocks:
//
//   norm1      affine layer norm of the input row shards
//   q, k, v    GEMMs fed from the norm1 row shards, each reblocked to row shards
//   attention  attention from the row-sharded Q/K/V, gathered back to row shards
//   projection output projection GEMM from those shards, reblocked onto the input's shard grid
//   norm2      the residual add (input + projection) fused with the second layer norm
//   residual1  the same sum stored in place in the projection shards (the fused layer norm
//              does not keep it, and the final residual needs it)
//   ffn1       first feed-forward GEMM from the norm2 row shards
//   gelu       blocked GeLU from ffn1's output blocks to the A16 blocks ffn2 takes
//   ffn2       second feed-forward GEMM, reblocked onto the input's shard grid
//   residual2  final residual add in place into the residual1 shards: the layer's output
//
// Each intermediate's storage ends after the step that reads it last, so later steps reuse it
// and the layer's peak SRAM per tile stays near its largest step's. Layers chain: a layer
// appended to a schedule takes the previous layer's output shards as its input and ends them
// once its residual1 step has read them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/gemm.hpp"
#include "mirel/gemm_f8_scales.hpp"
#include "mirel/memory.hpp"
#include "mirel/rowwise/row_shards.hpp"
#include "mirel/schedule.hpp"

namespace mirel {

// Single precision nearest 1e-5.
inline constexpr std::uint32_t ENCODER_LAYER_EPSILON_BITS = 0x3727C5AC;

// The default full-card memory policy of a layer: ordinary memory above the exchange window,
// [0x88000, 0xE8000) first and then [0x58000, 0x80000), resident storage from the top and
// transient storage from the bottom. The interleaved region is left to the GEMM accumulators
// and the attention score scratch, which the planners place there themselves.
MemoryPolicy encoder_layer_memory_policy();

struct EncoderLayerConfig {
  std::uint16_t batch = 1;
  std::uint16_t sequence = 512;
  std::uint16_t hidden = 1024;
  std::uint16_t heads = 16;
  std::uint16_t feed_forward = 4096;
  std::uint16_t tile_count = 1472;
  // Of the Q/K/V, projection and feed-forward GEMMs; attention and the row-wise steps are FP16.
  GemmDataType data_type = GemmDataType::f16();
  // Layer norm epsilon as an IEEE-754 single-precision bit pattern.
  std::uint32_t epsilon_bits = ENCODER_LAYER_EPSILON_BITS;
  // Where every step places its storage; transient arenas also serve the planners that take a
  // plain list of arenas.
  MemoryPolicy memory = encoder_layer_memory_policy();

  bool operator==(const EncoderLayerConfig&) const = default;
};

// The weights of one layer as placed in the schedule, all resident.
struct EncoderLayerWeights {
  // Layer norm parameter rows: scale, then shift.
  std::vector<rowwise::RowShardPlacement> norm1;
  std::vector<rowwise::RowShardPlacement> norm2;
  // GEMM right blocks (inner block major, column block minor).
  std::vector<BlockPlacement> query;
  std::vector<BlockPlacement> key;
  std::vector<BlockPlacement> value;
  std::vector<BlockPlacement> projection;
  std::vector<BlockPlacement> feed_forward_up;
  std::vector<BlockPlacement> feed_forward_down;

  bool operator==(const EncoderLayerWeights&) const = default;
};

// What one step of the layer appended.
struct EncoderLayerStep {
  std::string name;
  PhaseRange phases;
  std::size_t transfers = 0;
  std::size_t commands = 0;
  // The most bytes of storage (home storage and staging buffers, views not counted again) live
  // on one tile in any phase of the step, and the first tile that reaches it.
  std::uint64_t peak_sram_bytes = 0;
  std::uint16_t peak_tile = 0;

  bool operator==(const EncoderLayerStep&) const = default;
};

// One layer inside a schedule.
struct AppendedEncoderLayer {
  std::vector<rowwise::RowShardPlacement> input;
  EncoderLayerWeights weights;
  // Row shards of the same grid as the input, live with an open end.
  std::vector<rowwise::RowShardPlacement> output;
  // In chain order.
  std::vector<EncoderLayerStep> steps;
  // The largest step peak and the first step that sets it.
  std::uint64_t peak_sram_bytes = 0;
  std::size_t peak_step = 0;

  bool operator==(const AppendedEncoderLayer&) const = default;
};

// One layer planned into a schedule of its own.
struct EncoderLayerPlan {
  Schedule schedule;
  AppendedEncoderLayer layer;

  bool operator==(const EncoderLayerPlan&) const = default;
};

// The input row shard grid of a layer: batch x sequence rows over at most tile_count tiles,
// balanced (sizes differ by at most one, larger shards first), shard i on tile i. Empty for a
// configuration without rows or tiles.
std::vector<rowwise::RowShardPlacement> encoder_layer_row_grid(const EncoderLayerConfig& config);

// Graph "encoder layer configuration: ..." naming the first field that breaks its rule, with
// its value (for example "heads 3 does not divide hidden 1024"): batch, sequence and heads are
// non-zero, batch x sequence fits 16 bits, hidden and feed_forward are non-zero multiples of 64,
// hidden is a multiple of heads, the tile count is at least two and the layer norm takes epsilon
// (from 2^-31 up to 2^-10: "epsilon 1e-12 is outside what the layer norm takes: ..."); Memory
// "invalid tile-memory policy" for a policy without arenas; `require_storage_policy`'s Graph errors
// (owner "encoder layer") for an arena past the data limit or meeting the exchange window.
Result<void> validate(const EncoderLayerConfig& config);

// Plans one layer into a fresh schedule whose input row shards (encoder_layer_row_grid) are
// resident storage of the policy's transient arenas until the layer has read them.
Result<EncoderLayerPlan> plan_encoder_layer(const EncoderLayerConfig& config);

// Appends one layer to `schedule`, reading `input` (row shards of batch x sequence rows by
// hidden columns on the grid of encoder_layer_row_grid, for example a previous layer's output)
// and ending their storage once read. A failing step's error carries its name:
// "encoder layer step \"ffn1\": ..." with the planner's message, in the planner's variant. On
// error the schedule is unchanged.
Result<AppendedEncoderLayer> append_encoder_layer(Schedule& schedule,
                                                  std::span<const rowwise::RowShardPlacement> input,
                                                  const EncoderLayerConfig& config);

}  // namespace mirel
