// Affine layer norm over row shards, optionally fused with the residual addition before it.

#include "mirel/rowwise/layer_norm.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "mirel/append/live.hpp"
#include "mirel/append/storage_conflicts.hpp"
#include "mirel/checked.hpp"
#include "mirel/rowwise/indexed.hpp"
#include "mirel/storage_checks.hpp"
#include "mirel/text.hpp"
#include "shard_lookup.hpp"

namespace mirel::rowwise {
namespace {

// Every shard address, the data base and each new allocation must be a multiple of this; it is
// also the alignment written into each command's specialization.
constexpr std::uint32_t ALIGNMENT = 8;
// The metadata keys of a LayerNorm command.
constexpr MetadataKeys<4> LAYER_NORM_KEYS{"label", "row_start", "rows", "columns"};
// epsilon_q30 must stay below this, that is epsilon below 2^-10.
constexpr std::uint32_t EPSILON_Q30_LIMIT = 0x100000;
// Worker count written into every command's specialization.
constexpr std::uint8_t WORKERS = 6;

// One message serves every structural refusal: bad shard shape or tile, bad data window,
// unsupported epsilon, or a read of ended storage.
std::string incompatible_message() {
  return "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";
}

std::string fused_mismatch_message() {
  return "fused residual LayerNorm requires matching colocated row shards";
}

// Returned inside append_layer_norm when a residual shard finds no colocated right shard; the
// fused entry point checks every shard before calling it.
std::string fused_unvalidated_message() { return "fused residual shards were validated"; }

// For example 1024 columns give two 2048-byte rows, so 4096 bytes are reported here.
std::string parameters_exceed_window_message(std::uint32_t bytes) {
  return text::concat(bytes, "-byte affine layer norm parameter rows exceed the exchange window");
}

std::string plan_invalid_message() {
  return "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, "
         "and aligned SRAM";
}

std::string plan_tiles_message(std::size_t shards, std::uint16_t tiles) {
  return text::concat("FP16 affine layer norm needs ", shards,
                      " tiles for its row shards but only ", tiles, " are available");
}

std::string plan_shard_exceeds_message(std::size_t shard, std::uint32_t limit) {
  return text::concat("FP16 affine layer norm shard ", shard, " exceeds 0x", text::hex(limit));
}

constexpr std::string_view STAGING_OPERATION = "affine layer norm";
constexpr std::string_view SHARD_SIZE = "affine layer norm shard size";

constexpr std::string_view OWNER = "affine layer norm";

std::string tensor_overflow_message() { return "affine layer norm tensor ID overflow"; }

// A home allocation from `live_from` to LIVE_FOREVER: parameter rows start at phase 0, output
// shards at the compute phase.
Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from) {
  return Allocation{tensor, tile, address, size, live_from, LIVE_FOREVER, AllocationKind::home()};
}

// Right-hand shards of a fused layer norm, looked up by tile, first row, rows and columns: the
// first (in list order) colocated with a shard.
struct PlaceOf {
  // Two shards are colocated when tile, first row, rows and columns all match; tensor and address
  // play no part in the key.
  std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t> operator()(
      const RowShardPlacement& shard) const {
    return {shard.tile, shard.row_start, shard.rows, shard.columns};
  }
};
using ColocatedShards = detail::ShardLookup<PlaceOf>;

// The structural rules every appended layer norm input must keep.
bool valid_input(const Schedule& schedule, std::span<const RowShardPlacement> input,
                 const AppendAffineLayerNormConfig& config, std::uint32_t q30) {
  // An empty shard list is refused first, so every later front() read of the input is defined.
  if (input.empty()) return false;
  const std::uint16_t columns = input.front().columns;
  // Columns must be a nonzero multiple of 16: 48 passes, 40 fails. Every shard must also share the
  // first shard's column count.
  if (columns == 0 || columns % 16 != 0) return false;
  for (const RowShardPlacement& shard : input) {
    if (shard.columns != columns || shard.rows == 0 || shard.tile >= schedule.tile_count ||
        shard.address % ALIGNMENT != 0) {
      return false;
    }
  }
  // The data window must start aligned and be non-empty.
  if (config.data_base % ALIGNMENT != 0 || config.data_base >= config.data_limit) return false;
  // Epsilon is accepted only when its Q30 form is nonzero and below EPSILON_Q30_LIMIT; see
  // layer_norm_epsilon_supported.
  return q30 == epsilon_q30(config.epsilon_bits) &&
         layer_norm_epsilon_supported(config.epsilon_bits);
}

// The tile that holds the parameter rows: the shard tile whose resident arenas have lost the
// least room (resident storage goes only where nothing ever was), then the lowest tile; the first
// such shard.
std::uint16_t parameter_owner(const Schedule& schedule, std::span<const RowShardPlacement> input,
                              const MemoryPolicy& memory) {
  // Bytes already taken from the resident arenas, indexed by tile.
  const std::vector<std::uint64_t> pressure = resident_bytes_taken(memory, schedule);
  std::uint16_t owner = input.front().tile;
  for (const RowShardPlacement& shard : input) {
    // Compares pressure first and tile number second. With pressures tile 3 at 100, tile 1 at 100
    // and tile 5 at 40, tile 5 wins; had tile 5 held 100, tile 1 would win.
    if (std::pair(pressure[shard.tile], shard.tile) < std::pair(pressure[owner], owner)) {
      owner = shard.tile;
    }
  }
  return owner;
}

// The command that normalises one shard into `output`, first adding `addend` when given.
KernelCommand layer_norm_command(const RowShardPlacement& shard, const RowShardPlacement* addend,
                                 TensorId output, TensorId parameters, std::uint32_t q30) {
  KernelCommand command;
  command.tile = shard.tile;
  command.output = output;
  // The fused kernel reads shard, addend, then parameters. Only the first parameter tensor is
  // passed; the second row's tensor is the next ID.
  if (addend != nullptr) {
    command.inputs = {shard.tensor, addend->tensor, parameters};
  } else {
    command.inputs = {shard.tensor, parameters};
  }
  // Kernel arguments are rows, columns and epsilon in Q30 fixed point.
  command.arguments = {shard.rows, shard.columns, q30};
  if (addend != nullptr) {
    command.specialization.operation = "add_layer_norm_affine_f16";
    command.specialization.role = "add-and-normalize";
  } else {
    command.specialization.operation = "layer_norm_affine_f16";
    command.specialization.role = "normalize";
  }
  command.specialization.shape = {shard.rows, shard.columns};
  command.specialization.worker_count = WORKERS;
  command.specialization.alignment = ALIGNMENT;
  // The label names the fused or plain form, followed by the shard's row range and width.
  command.metadata = Metadata(
      LAYER_NORM_KEYS, {addend != nullptr ? "fused residual add and LayerNorm" : "affine LayerNorm",
                        shard.row_start, shard.rows, shard.columns});
  return command;
}

// What the transient arenas hold from the compute phase on, the parameter rows (on their owner's
// tile) included.
std::vector<OccupancyList> transient_occupancy(std::span<const Allocation> live,
                                               std::uint16_t tile_count, std::size_t compute_phase,
                                               std::span<const MemoryArena> transient,
                                               std::span<const Allocation> parameters) {
  // Occupancy is gathered only inside the span that bounds the transient arenas, for storage live
  // from the compute phase onward.
  const MemoryArena window = bounding_window(transient);
  std::vector<OccupancyList> occupied = occupied_intervals_by_tile(
      live, tile_count, compute_phase, LIVE_FOREVER, window.base, window.limit);
  // Every parameter allocation sits on one tile, so the first one names it.
  const std::uint16_t owner = parameters.front().tile;
  for (const Allocation& parameter : parameters) {
    // Each parameter row is clipped to the window. With a window of 0x1000..0x8000 and a row at
    // 0x7F00 of 0x200 bytes, 0x7F00..0x8000 is marked; a row wholly outside the window adds
    // nothing.
    const std::uint32_t start = std::max(parameter.address, window.base);
    const std::uint32_t end = std::min(append::end_of(parameter), window.limit);
    if (start < end) occupied[owner].emplace_back(start, end);
  }
  // Only the owner's list gained entries, so only that list is merged again.
  merge_occupied_intervals(std::span(&occupied[owner], 1));
  return occupied;
}

// The core: appends the exchange phase that stages the parameter rows and the compute phase
// that normalises every shard. With `right`, each shard is first added to its colocated right
// shard. Everything is built and checked before anything is appended.
Result<AppendedAffineLayerNorm> append_layer_norm(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    std::optional<std::span<const RowShardPlacement>> right,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory,
    const append::LiveIndex* live_index) {
  // The memory policy is checked first and its error is passed through unchanged, before anything
  // about the shards is read.
  if (auto valid = MemoryPolicy::validate(memory); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (auto storage = require_storage_policy(OWNER, memory); !storage) {
    return std::unexpected(std::move(storage.error()));
  }
  // Epsilon as an unsigned Q30 value, computed once for the validity check and for every command.
  const std::uint32_t q30 = epsilon_q30(config.epsilon_bits);
  if (!valid_input(schedule, input, config, q30)) return graph_error(incompatible_message());
  const std::uint16_t columns = input.front().columns;
  // The two new phases take the next two indices: exchange first, compute right after.
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  const std::uint16_t tile_count = schedule.tile_count;
  // Without a right operand this is empty, so the loops over both lists below add nothing for it.
  const std::span<const RowShardPlacement> right_shards =
      right ? *right : std::span<const RowShardPlacement>();

  // The storage live from the exchange phase on: all that the reads, the placements and the
  // staged rows below can meet.
  const append::LiveAllocations live =
      append::allocations_live_after(schedule.allocations, exchange_phase, live_index);

  // Inputs whose storage was ended before this compute phase could be overwritten by the
  // outputs; refuse them.
  std::vector<append::ShardRead> reads;
  // Every read, left and right, is recorded as happening in the compute phase.
  reads.reserve(input.size() + right_shards.size());
  for (const auto shards : {input, right_shards}) {
    for (const RowShardPlacement& shard : shards) {
      reads.push_back({shard.tensor, shard.tile, compute_phase});
    }
  }
  if (append::first_read_of_ended_storage(schedule.allocations, live.allocations, reads)) {
    return graph_error(incompatible_message());
  }

  // Sizes, in 64 bits: a shard beyond 32 bits of bytes is an error, never a wrap.
  const std::uint32_t affine_row_bytes = std::uint32_t{columns} * 2;
  const std::uint32_t affine_bytes = 2 * affine_row_bytes;
  std::vector<std::uint32_t> activation_bytes;
  activation_bytes.reserve(input.size());
  for (const RowShardPlacement& shard : input) {
    // rows × columns × 2 is formed in 64 bits and then narrowed. For example 65535 rows × 65520
    // columns × 2 is about 8.6e9 bytes, so narrowing fails instead of wrapping.
    const auto bytes = narrow<std::uint32_t>(std::uint64_t{shard.rows} * columns * 2, SHARD_SIZE);
    if (!bytes) return std::unexpected(bytes.error());
    activation_bytes.push_back(*bytes);
  }

  // Fresh IDs run from first_tensor: two parameter rows, then one output per input shard. The
  // whole range end is checked for overflow before any ID is made.
  const auto first_tensor = append::first_fresh_tensor(live.largest_tensor, input, right_shards);
  const auto tensor_end =
      first_tensor ? checked_add(*first_tensor, 2 + input.size()) : std::nullopt;
  if (!tensor_end) return graph_error(tensor_overflow_message());
  const TensorId parameters[2] = {TensorId{*first_tensor}, TensorId{*first_tensor + 1}};

  // The owner is one of the shard tiles, so its shards read the resident rows in place.
  const std::uint16_t owner = parameter_owner(schedule, input, memory);

  // Both parameter rows land back to back at the window base of every other shard tile.
  const bool stages = std::ranges::any_of(
      input, [&](const RowShardPlacement& shard) { return shard.tile != owner; });
  // The window size matters only if some shard must receive a staged copy.
  if (stages && affine_bytes > EXCHANGE_WINDOW_BYTES) {
    return graph_error(parameters_exceed_window_message(affine_bytes));
  }
  // Every shard names storage the schedule holds (after the shards' own faults above).
  std::vector<InputStorage> read_storage = input_storage(input, 2);
  std::ranges::copy(input_storage(right_shards, 2), std::back_inserter(read_storage));
  // The inputs must be held in storage live across the exchange phase.
  if (auto held = require_input_storage(A16_ROW_SHARD, live.allocations, read_storage,
                                        exchange_phase, exchange_phase + 1);
      !held) {
    return std::unexpected(std::move(held.error()));
  }

  // The parameter rows need resident space on the owner from phase 0 to LIVE_FOREVER, aligned to 8
  // bytes.
  const auto affine_address = find_free_region_in_arenas(
      schedule.allocations, owner, affine_bytes, 0, LIVE_FOREVER, memory.resident, ALIGNMENT);
  if (!affine_address) return std::unexpected(affine_address.error());
  std::vector<Allocation> added;
  added.reserve(2 + input.size());
  AppendedAffineLayerNorm result;
  // Row 0 is at the found address and row 1 follows directly. Each is recorded as a one-row shard
  // whose first row is its index.
  for (std::uint16_t row = 0; row < 2; ++row) {
    const std::uint32_t address = *affine_address + row * affine_row_bytes;
    added.push_back(home(parameters[row], owner, address, affine_row_bytes, 0));
    result.affine.push_back(RowShardPlacement{owner, row, 1, columns, parameters[row], address});
  }

  // Built after the parameter allocations exist, so outputs on the owner tile avoid them.
  std::vector<OccupancyList> occupied =
      transient_occupancy(live.allocations, tile_count, compute_phase, memory.transient, added);

  std::optional<ColocatedShards> colocated;
  if (right) colocated.emplace(*right);
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  std::vector<append::StagedRange> staged;
  // One flag per tile, so the parameter rows are staged at most once per tile.
  std::vector<bool> received(tile_count, false);
  commands.reserve(input.size());
  result.output.reserve(input.size());
  for (std::size_t index = 0; index < input.size(); ++index) {
    const RowShardPlacement& shard = input[index];
    const RowShardPlacement* addend = nullptr;
    if (colocated) {
      addend = colocated->find(shard);
      // Only the fused path has a lookup. There every shard must have an addend; the plain path
      // leaves `addend` null.
      if (addend == nullptr) return graph_error(fused_unvalidated_message());
    }

    // The output IDs follow the two parameter IDs in input order.
    const TensorId output{*first_tensor + 2 + index};
    // Each output gets the same byte size as its input shard, placed in free transient space on
    // the shard's own tile.
    const auto address = allocate_from_occupied_arenas(
        occupied[shard.tile], activation_bytes[index], memory.transient, ALIGNMENT);
    if (!address) return std::unexpected(address.error());
    result.output.push_back(
        RowShardPlacement{shard.tile, shard.row_start, shard.rows, columns, output, *address});

    // One copy of the parameter rows per tile; later shards there read the same copy.
    if (shard.tile != owner && !received[shard.tile]) {
      received[shard.tile] = true;
      for (std::uint32_t row = 0; row < 2; ++row) {
        // Both rows go from the owner to this tile. Row 0 lands at EXCHANGE_WINDOW_BASE and row 1
        // one row later; with 1536-byte rows that is base and base + 1536.
        transfers.push_back(Transfer{owner, shard.tile, parameters[row], affine_row_bytes,
                                     EXCHANGE_WINDOW_BASE + row * affine_row_bytes});
      }
      // The whole staged span is recorded for the conflict check below.
      staged.push_back({shard.tile, EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_BASE + affine_bytes});
    }
    // The output is added to `added` so the staging check sees it as live storage.
    added.push_back(home(output, shard.tile, *address, activation_bytes[index], compute_phase));

    commands.push_back(layer_norm_command(shard, addend, output, parameters[0], q30));
  }

  // The staged rows live at fixed addresses through the exchange and the compute phase; they
  // must not land on anything live then, the outputs included.
  if (const auto conflict = append::first_staging_conflict(
          live.allocations, added, tile_count, staged, exchange_phase, compute_phase + 1)) {
    return memory_error(append::staging_conflict_message(STAGING_OPERATION, *conflict));
  }

  // Nothing reaches the schedule until every check has passed, so an error leaves it as it was.
  schedule.allocations.insert(schedule.allocations.end(), std::make_move_iterator(added.begin()),
                              std::make_move_iterator(added.end()));
  schedule.phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
  // The compute phase's op ID is its own phase index.
  schedule.phases.push_back(Phase{Phase::Compute{OpId{compute_phase}, std::move(commands)}});
  return result;
}

}  // namespace

// The float must be finite, and its Q30 value must lie in 1..0xFFFFF. For example 1e-5 gives about
// 10737.4, which rounds to 10737 and is accepted.
bool layer_norm_epsilon_supported(std::uint32_t epsilon_bits) {
  const std::uint32_t q30 = epsilon_q30(epsilon_bits);
  return std::isfinite(std::bit_cast<float>(epsilon_bits)) && q30 != 0 && q30 < EPSILON_Q30_LIMIT;
}

std::uint32_t epsilon_q30(std::uint32_t epsilon_bits) {
  // Scaling by 2^30 gives Q30 fixed point.
  const float scaled = std::bit_cast<float>(epsilon_bits) * 1073741824.0f;
  // Negative values, zero and NaN all give 0.
  if (!(scaled > 0.0f)) return 0;
  const float rounded = std::round(scaled);
  // Values at or above 2^32, including infinity, clamp to the largest 32-bit value.
  if (rounded >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config) {
  // Rejects zero sizes, columns that are not a multiple of 16, an empty data window and an
  // unaligned base.
  if (config.rows == 0 || config.columns == 0 || config.row_block_dimension == 0 ||
      config.tile_count == 0 || config.columns % 16 != 0 || config.data_base >= config.data_limit ||
      config.data_base % ALIGNMENT != 0) {
    return graph_error(plan_invalid_message());
  }
  // Rounds up: 100 rows in blocks of 32 give 4 shards, and the last one holds 4 rows.
  const std::size_t shard_count =
      (std::size_t{config.rows} + config.row_block_dimension - 1) / config.row_block_dimension;
  // Each shard gets its own tile, numbered by shard index.
  if (shard_count > config.tile_count) {
    return graph_error(plan_tiles_message(shard_count, config.tile_count));
  }

  AffineLayerNormPlan plan;
  plan.schedule.tile_count = config.tile_count;
  plan.input.reserve(shard_count);
  plan.schedule.allocations.reserve(shard_count);
  for (std::size_t shard = 0; shard < shard_count; ++shard) {
    const std::size_t row_start = shard * config.row_block_dimension;
    const std::size_t rows =
        std::min<std::size_t>(config.row_block_dimension, config.rows - row_start);
    const std::uint64_t bytes = std::uint64_t{rows} * config.columns * 2;
    // Each shard must fit between data_base and data_limit, checked in 64 bits.
    if (config.data_base + bytes > config.data_limit) {
      return memory_error(plan_shard_exceeds_message(shard, config.data_limit));
    }
    // Shard indices are below the tile count and rows below the matrix rows, both 16-bit.
    const auto tile = static_cast<std::uint16_t>(shard);
    // Every shard sits at data_base on its own tile, with tensor ID equal to its shard index.
    plan.input.push_back(RowShardPlacement{tile, static_cast<std::uint16_t>(row_start),
                                           static_cast<std::uint16_t>(rows), config.columns,
                                           TensorId{shard}, config.data_base});
    plan.schedule.allocations.push_back(
        home(TensorId{shard}, tile, config.data_base, static_cast<std::uint32_t>(bytes), 0));
  }

  // The plan's input schedule is then extended through the public single-window entry point.
  auto appended = append_affine_layer_norm_f16(
      plan.schedule, plan.input,
      AppendAffineLayerNormConfig{config.data_base, config.data_limit, config.epsilon_bits});
  if (!appended) return std::unexpected(std::move(appended.error()));
  plan.affine = std::move(appended->affine);
  plan.output = std::move(appended->output);
  return plan;
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config) {
  // The data window serves as the only resident arena.
  const MemoryArena window = MemoryArena::low(config.data_base, config.data_limit);
  return append_affine_layer_norm_f16_in_arenas(schedule, input, config, std::span(&window, 1));
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, std::span<const MemoryArena> affine_arenas) {
  // The parameter rows go in the given resident arenas, outputs go in the data window, and
  // resident tiles use Balanced assignment.
  MemoryPolicy memory;
  memory.resident.assign(affine_arenas.begin(), affine_arenas.end());
  memory.transient = {MemoryArena::low(config.data_base, config.data_limit)};
  memory.resident_tile_assignment = ResidentTileAssignment::Balanced;
  return append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, memory);
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory) {
  // A null live index makes the live-storage lookup work without one.
  return detail::append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, memory,
                                                                 nullptr);
}

Result<AppendedAffineLayerNorm> append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> residual,
    std::span<const RowShardPlacement> right, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory) {
  return detail::append_add_affine_layer_norm_f16_with_memory_policy(schedule, residual, right,
                                                                     config, memory, nullptr);
}

Result<AppendedAffineLayerNorm> detail::append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input,
    const AppendAffineLayerNormConfig& config, const MemoryPolicy& memory,
    const LiveIndex* live_index) {
  // The plain form passes no right operand, so no addend is looked up.
  return append_layer_norm(schedule, input, std::nullopt, config, memory, live_index);
}

Result<AppendedAffineLayerNorm> detail::append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> residual,
    std::span<const RowShardPlacement> right, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory, const LiveIndex* live_index) {
  const ColocatedShards colocated(right);
  // The fused form needs an equal count of right shards and a colocated right shard for each
  // residual shard. This is checked before any validation of storage or shape.
  const bool matched = !residual.empty() && right.size() == residual.size() &&
                       std::ranges::all_of(residual, [&](const RowShardPlacement& shard) {
                         return colocated.find(shard) != nullptr;
                       });
  if (!matched) return graph_error(fused_mismatch_message());
  return append_layer_norm(schedule, residual, right, config, memory, live_index);
}

}  // namespace mirel::rowwise
