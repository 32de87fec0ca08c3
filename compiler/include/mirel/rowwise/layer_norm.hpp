#pragma once

// Affine layer norm over a row-sharded FP16 matrix, optionally fused with the residual addition
// before it. Every shard is normalised on its own tile in one compute phase. The two parameter
// rows (scale and shift, one row of `columns` FP16 values each) are stored once, back to back,
// on the least loaded shard tile (the owner) and copied in one exchange phase to the base of
// the exchange window of every other shard tile, once per tile.

#include <cstdint>
#include <span>
#include <vector>

#include "mirel/error.hpp"
#include "mirel/memory.hpp"
#include "mirel/rowwise/row_shards.hpp"
#include "mirel/schedule.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel::rowwise {

// A standalone layer norm: `rows` x `columns` in shards of `row_block_dimension` rows (the last
// one may be shorter), shard s on tile s at `data_base`.
struct AffineLayerNormConfig {
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  // The IEEE-754 single-precision bit pattern of epsilon.
  std::uint32_t epsilon_bits = 0;

  bool operator==(const AffineLayerNormConfig&) const = default;
};

// A layer norm appended to an existing schedule: its data window and epsilon.
struct AppendAffineLayerNormConfig {
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  std::uint32_t epsilon_bits = 0;

  bool operator==(const AppendAffineLayerNormConfig&) const = default;
};

struct AffineLayerNormPlan {
  Schedule schedule;
  std::vector<RowShardPlacement> input;
  // Parameter row 0, then row 1.
  std::vector<RowShardPlacement> affine;
  // One per input shard, in input order.
  std::vector<RowShardPlacement> output;

  bool operator==(const AffineLayerNormPlan&) const = default;
};

struct AppendedAffineLayerNorm {
  // Parameter row 0, then row 1, resident on the owner tile.
  std::vector<RowShardPlacement> affine;
  // One per input shard, in input order, live from the compute phase with an open end.
  std::vector<RowShardPlacement> output;

  bool operator==(const AppendedAffineLayerNorm&) const = default;
};

// Epsilon in unsigned fixed point with 30 fractional bits: epsilon x 2^30 in single precision,
// rounded to nearest with halves away from zero, saturated to 32 bits (negative and NaN give 0).
std::uint32_t epsilon_q30(std::uint32_t epsilon_bits);

// Whether the layer norm kernels take epsilon: finite, and epsilon_q30 non-zero and below
// 0x100000 (epsilon from 2^-31 up to about 2^-10).
bool layer_norm_epsilon_supported(std::uint32_t epsilon_bits);

// Plans the input shards as resident storage of a fresh schedule and appends the layer norm.
// Fails with Graph "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16,
// tiles, and aligned SRAM", Graph "FP16 affine layer norm needs {} tiles for its row shards but
// only {} are available", Memory "FP16 affine layer norm shard {} exceeds 0x{}", or an error of
// append_affine_layer_norm_f16 (a window past the data limit or meeting the exchange window
// among them).
Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config);

// The appended forms add one exchange phase (parameter rows to the shard tiles) and one compute
// phase (one command per shard, in input order) to the schedule. Parameter rows go into the
// policy's resident arenas, outputs into its transient arenas. Fresh tensor numbers continue
// above every tensor of the schedule and of the inputs. Nothing is appended on failure:
//   - Memory "invalid tile-memory policy";
//   - `require_storage_policy`'s Graph errors for an arena past the data limit or meeting the
//     exchange window, where the parameter rows are staged;
//   - Graph "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon":
//     no shards, a zero-row shard, columns zero, not a multiple of 16 or differing between
//     shards, a shard tile outside the schedule, an address not a multiple of 8, a data window
//     not 8-aligned or empty, epsilon not finite, or epsilon_q30 zero or not below 0x100000
//     (epsilon below 2^-10); also when a shard's tensor has home storage on its tile but none
//     of it live in the compute phase;
//   - Graph "{}-byte affine layer norm parameter rows exceed the exchange window" when the two
//     parameter rows (4 x columns bytes) must be staged and exceed the exchange window;
//   - `require_input_storage`'s Graph error for a shard no live home of its tensor covers;
//   - Memory "affine layer norm staging 0x{}..0x{} on tile {} overlaps live tensor {} at
//     0x{}..0x{}" when the staged parameter rows meet storage live in the exchange phase or
//     the compute phase, including the outputs;
//   - the allocators' Memory errors when SRAM is exhausted.

// With the single Low arena [data_base, data_limit) for both parameter rows and outputs.
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config);

// Parameter rows in `affine_arenas`; outputs in the single Low arena [data_base, data_limit).
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, std::span<const MemoryArena> affine_arenas);

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory);

// LayerNorm(residual + right) in the one compute phase; the sum is not stored. Every `residual`
// shard needs a `right` shard on the same tile with the same rows and columns; otherwise Graph
// "fused residual LayerNorm requires matching colocated row shards". The outputs take the
// `residual` shards' placement.
Result<AppendedAffineLayerNorm> append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> residual,
    std::span<const RowShardPlacement> right, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory);

}  // namespace mirel::rowwise
