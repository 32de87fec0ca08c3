// The appending planners chained onto parents that already hold live and resident storage: row
// shards and other tensors at the edges of the tile's regions, some resident from phase 0, some
// live for a few phases, some open-ended. Each step picks a planner that can take what earlier
// steps produced (layer norm, alone or fused with the residual add and under a memory policy,
// residual add, row reblocking, A16-fed GEMMs, a GEMM composed by hand from the appending steps,
// bias, GeLU, C16 reblocking, FP8 scales, attention from row shards and its gather), with windows
// and arenas at region edges. After every call: the same call on an equal schedule gives an equal
// result and schedule; a success validates, verifies and lowers on the card; a failure leaves the
// caller's schedule as it was.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "fuzz_support.hpp"
#include "mirel/attention/composed.hpp"
#include "mirel/compose.hpp"
#include "mirel/gemm.hpp"
#include "mirel/gemm_a16.hpp"
#include "mirel/gemm_bias.hpp"
#include "mirel/gemm_f8_scales.hpp"
#include "mirel/memory.hpp"
#include "mirel/rowwise/add.hpp"
#include "mirel/rowwise/gelu.hpp"
#include "mirel/rowwise/layer_norm.hpp"
#include "mirel/rowwise/reblock.hpp"
#include "mirel/rowwise/row_shards.hpp"

namespace mirel::fuzz {
namespace {

using rowwise::RowShardPlacement;

// Each input runs between one and this many steps on top of its parent.
constexpr std::size_t MAX_STEPS = 6;
// 1e-5 in single precision.
constexpr std::uint32_t EPSILON_BITS = 0x3727C5AC;

// Region edges of a tile: the exchange window, interleaved memory, the data limit and beyond.
std::uint32_t edge(FuzzedDataProvider& input) {
  // Several values sit 0x20 bytes below an edge, where a 32-byte tensor ends exactly on it;
  // 0xFFFFFFE0 lies near the top of the 32-bit range.
  return interesting_or_any<std::uint32_t>(
      input, {0x0, 0x40000, 0x4FFE0, 0x50000, 0x57FE0, 0x58000, 0x60000, 0x7FFE0, 0x80000, 0x87FE0,
              0x88000, 0xA0000, 0xC0000, 0xE0000, 0xE7FE0, 0xE8000, 0xF0000, 0x100000, 0xFFFFFFE0});
}

// A window [base, limit), mostly between two region edges in order.
std::pair<std::uint32_t, std::uint32_t> window(FuzzedDataProvider& input) {
  std::uint32_t base = edge(input);
  std::uint32_t limit = edge(input);
  // Seven times in eight a reversed pair is put in order; otherwise a window with its limit below
  // its base reaches the planners as drawn.
  if (input.ConsumeIntegralInRange<int>(0, 7) != 0 && limit < base) std::swap(base, limit);
  return {base, limit};
}

std::vector<MemoryArena> arenas(FuzzedDataProvider& input) {
  std::vector<MemoryArena> out;
  // One or two arenas, each built low or high over its own window; the windows may overlap or be
  // reversed.
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(1, 2);
  for (std::size_t i = 0; i < count; ++i) {
    const auto [base, limit] = window(input);
    out.push_back(input.ConsumeBool() ? MemoryArena::low(base, limit)
                                      : MemoryArena::high(base, limit));
  }
  return out;
}

// What the chain has produced so far, all held by the schedule.
struct State {
  // Holds every phase and allocation so far; the other fields only name storage inside it.
  Schedule schedule;
  // Row-sharded matrices: the parent's, plus those made by layer norms, reblockings and gathers.
  std::vector<std::vector<RowShardPlacement>> shards;
  // Output blocks of each successful GEMM; c16_columns holds the matching column count at the same
  // index.
  std::vector<std::vector<BlockPlacement>> c16;
  std::vector<std::uint16_t> c16_columns;
  // GeLU outputs, usable as GEMM input in step 6.
  std::vector<std::vector<BlockPlacement>> a16_blocks;
  // Right-hand blocks of GEMMs with FP8 weights, for the scale step.
  std::vector<std::vector<BlockPlacement>> f8_weights;
  // The latest attention plan, kept until a gather consumes it.
  std::optional<attention::FlashAttentionPlan> attention;
};

std::size_t next_tensor(const Schedule& schedule) {
  // One past the largest tensor id in the allocations, or 0 when there are none, so new tensors
  // take ids not yet used.
  std::size_t next = 0;
  for (const Allocation& allocation : schedule.allocations) {
    next = std::max(next, allocation.tensor.value + 1);
  }
  return next;
}

// Lifetime of a parent tensor: resident, live for some phases, or open-ended.
std::pair<std::size_t, std::size_t> lifetime(FuzzedDataProvider& input, std::size_t phases) {
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      // Resident from phase 0 for the whole schedule.
      return {0, LIVE_FOREVER};
    case 1: {
      const std::size_t from = input.ConsumeIntegralInRange<std::size_t>(0, phases);
      // The end may fall past the last phase, since it runs up to from + phases + 2.
      return {from, from + input.ConsumeIntegralInRange<std::size_t>(1, phases + 2)};
    }
    default:
      // Open-ended, starting at some phase up to the phase count.
      return {input.ConsumeIntegralInRange<std::size_t>(0, phases), LIVE_FOREVER};
  }
}

// A parent of a few empty phases holding one row-sharded matrix and some other tensors, or
// nothing when the storage drawn breaks the rules.
std::optional<State> parent(FuzzedDataProvider& input) {
  State state;
  Schedule& schedule = state.schedule;
  schedule.tile_count = pick<std::uint16_t>(input, {2, 3, 4, 8, 16});
  // Zero to three phases that alternate, starting with an exchange; a compute phase holds OpId p
  // and nothing else.
  const std::size_t phases = input.ConsumeIntegralInRange<std::size_t>(0, 3);
  for (std::size_t p = 0; p < phases; ++p) {
    schedule.phases.push_back(p % 2 == 0 ? Phase{Phase::Exchange{}}
                                         : Phase{Phase::Compute{OpId{p}, {}}});
  }
  const std::uint16_t rows = pick<std::uint16_t>(input, {12, 24, 48, 96});
  const std::uint16_t columns = pick<std::uint16_t>(input, {16, 64, 128});
  // Rows and shard height come from the same list, and the shard height is capped at the row
  // count.
  const std::uint16_t shard_rows =
      std::min<std::uint16_t>(rows, pick<std::uint16_t>(input, {12, 24, 48, 96}));
  // One lifetime for every shard of the matrix.
  const auto [from, until] = lifetime(input, phases);
  std::vector<RowShardPlacement> shards;
  // One address, aligned down to 32 bytes, for every shard, so shards that land on the same tile
  // also share storage.
  const std::uint32_t address = edge(input) & ~std::uint32_t{31};
  for (std::uint16_t start = 0; start < rows; start += shard_rows) {
    // Shards go round-robin over the tiles; tensor ids are the shard indexes, from 0 up.
    const auto tile = static_cast<std::uint16_t>(shards.size() % schedule.tile_count);
    const auto shard_height = static_cast<std::uint16_t>(std::min<int>(shard_rows, rows - start));
    const TensorId tensor{shards.size()};
    shards.push_back(RowShardPlacement{tile, start, shard_height, columns, tensor, address});
    // Each shard takes rows times columns times 2 bytes, so 24 x 64 gives 3072.
    schedule.allocations.push_back(Allocation{tensor, tile, address,
                                              std::uint32_t{shard_height} * columns * 2, from,
                                              until, AllocationKind::home()});
  }
  state.shards.push_back(std::move(shards));
  const std::size_t others = input.ConsumeIntegralInRange<std::size_t>(0, 3);
  for (std::size_t i = 0; i < others; ++i) {
    const auto [other_from, other_until] = lifetime(input, phases);
    // Extra tensors get fresh ids, random tiles, edge addresses and lifetimes of their own, so
    // they may collide with the shards.
    schedule.allocations.push_back(
        Allocation{TensorId{next_tensor(schedule)},
                   input.ConsumeIntegralInRange<std::uint16_t>(0, schedule.tile_count - 1),
                   edge(input), pick<std::uint32_t>(input, {32, 64, 0x600, 0x2000}), other_from,
                   other_until, AllocationKind::home()});
  }
  // A parent whose drawn storage fails validation or memory verification is dropped, so every step
  // starts from a schedule that passes both.
  if (!validate_allocations(schedule) || !verify_memory(schedule)) return std::nullopt;
  return state;
}

// Runs `call` on two equal copies of the schedule and keeps the first on success.
template <typename Call>
auto attempt(Schedule& schedule, const std::string& name, Call&& call,
             bool unchanged_on_failure = true) {
  // Two runs from equal copies must agree. For that reason each step draws all its fuzz input
  // before calling attempt, and the call itself draws nothing.
  Schedule first = schedule;
  Schedule second = schedule;
  auto result = call(first);
  const auto again = call(second);
  require(result == again && first == second, name + " is not deterministic");
  if (!result) {
    // With this check off a failure may leave work in the copy, but the caller's schedule is
    // replaced only on success.
    if (unchanged_on_failure) {
      require(first == schedule, name + " failed but changed the schedule",
              debug_string(result.error()));
    }
    return result;
  }
  // A success must validate, verify and lower before it becomes the chain's schedule.
  require_sound_schedule(first, name);
  schedule = std::move(first);
  return result;
}

template <typename T>
const T* choose(FuzzedDataProvider& input, const std::vector<T>& list) {
  // Returns a pointer into the list, or null when nothing of that kind has been produced yet.
  if (list.empty()) return nullptr;
  return &list[input.ConsumeIntegralInRange<std::size_t>(0, list.size() - 1)];
}

std::uint16_t total_rows(const std::vector<RowShardPlacement>& shards) {
  std::uint32_t rows = 0;
  for (const RowShardPlacement& shard : shards) {
    // The matrix height is the furthest shard end, not the sum of shard heights.
    rows = std::max<std::uint32_t>(rows, std::uint32_t{shard.row_start} + shard.rows);
  }
  return static_cast<std::uint16_t>(rows);
}

BlockedGemmConfig gemm_config(FuzzedDataProvider& input, const State& state, std::uint16_t rows,
                              std::uint16_t inner) {
  const auto [base, limit] = window(input);
  // Rows and inner dimension come from the caller's input. The block dimension is fixed at 64, and
  // the other dimensions, the window and the data type are drawn; the FP8 variant carries a drawn
  // signed byte.
  return BlockedGemmConfig{
      .rows = rows,
      .inner_dimension = inner,
      .columns = pick<std::uint16_t>(input, {64, 128}),
      .block_dimension = 64,
      .inner_block_dimension = pick<std::uint16_t>(input, {16, 32, 64}),
      .row_block_dimension = pick<std::uint16_t>(input, {12, 24, 48, 96}),
      .tile_count = state.schedule.tile_count,
      .data_base = base,
      .data_limit = limit,
      .data_type = input.ConsumeBool()
                       ? GemmDataType::f16()
                       : GemmDataType::f16_f8_weights(input.ConsumeIntegral<std::int8_t>()),
      .retain_profile_metadata = input.ConsumeBool()};
}

void keep_gemm(State& state, const Result<AppendedBlockedGemm>& gemm,
               const BlockedGemmConfig& config) {
  // A failed GEMM records nothing.
  if (!gemm) return;
  state.c16.push_back(gemm->output);
  // Pushed together with c16 so both lists keep the same indexes.
  state.c16_columns.push_back(config.columns);
  // Only GEMMs with FP8 weights supply blocks for the scale step.
  if (std::holds_alternative<GemmDataType::F16F8Weights>(config.data_type.value)) {
    state.f8_weights.push_back(gemm->right);
  }
}

void step(FuzzedDataProvider& input, State& state) {
  Schedule& schedule = state.schedule;
  // Thirteen choices; 12 goes to the attention gather in the default branch.
  switch (input.ConsumeIntegralInRange<int>(0, 12)) {
    case 0: {  // layer norm
      const auto* shards = choose(input, state.shards);
      if (shards == nullptr) return;
      const auto [base, limit] = window(input);
      const rowwise::AppendAffineLayerNormConfig config{base, limit, EPSILON_BITS};
      const bool in_arenas = input.ConsumeBool();
      // The arena variant takes both the window config and these arenas; the plain one takes only
      // the config.
      const std::vector<MemoryArena> affine = arenas(input);
      const auto result = attempt(schedule, "layer norm", [&](Schedule& s) {
        return in_arenas
                   ? rowwise::append_affine_layer_norm_f16_in_arenas(s, *shards, config, affine)
                   : rowwise::append_affine_layer_norm_f16(s, *shards, config);
      });
      // The normalized output becomes one more row-sharded matrix for later steps.
      if (result) state.shards.push_back(result->output);
      return;
    }
    case 1: {  // residual add
      const auto* destination = choose(input, state.shards);
      // The source may be the same matrix as the destination. It is non-null whenever the
      // destination is, since both come from one list.
      const auto* source = choose(input, state.shards);
      if (destination == nullptr) return;
      const std::vector<RowShardPlacement> d = *destination;
      const std::vector<RowShardPlacement> s = *source;
      (void)attempt(schedule, "row-sharded add", [&](Schedule& target) {
        return rowwise::append_add_f16_row_shards_in_place(target, d, s);
      });
      return;
    }
    case 2: {  // A16 row reblocking
      const auto* shards = choose(input, state.shards);
      if (shards == nullptr) return;
      // The drawn row block can be 0.
      const std::uint16_t row_block = pick<std::uint16_t>(input, {0, 12, 16, 24, 48});
      const std::vector<MemoryArena> in = arenas(input);
      const auto result = attempt(schedule, "A16 row reblocking", [&](Schedule& s) {
        return rowwise::append_a16_to_a16_row_shards_reblocked_in_arenas(s, *shards, row_block, in);
      });
      if (result) state.shards.push_back(*result);
      return;
    }
    case 3: {  // GEMM fed from row shards
      const auto* shards = choose(input, state.shards);
      if (shards == nullptr) return;
      // The inner dimension is the first shard's column count, and the rows span all shards.
      const BlockedGemmConfig config =
          gemm_config(input, state, total_rows(*shards), shards->front().columns);
      const bool in_arenas = input.ConsumeBool();
      const std::vector<MemoryArena> in = arenas(input);
      const auto result = attempt(schedule, "A16 row-shard GEMM", [&](Schedule& s) {
        return in_arenas ? append_blocked_gemm_f16_with_a16_input_in_arenas(s, *shards, config, in)
                         : append_blocked_gemm_f16_with_a16_input(s, *shards, config);
      });
      keep_gemm(state, result, config);
      return;
    }
    case 4: {  // bias
      const auto* blocks = choose(input, state.c16);
      if (blocks == nullptr) return;
      const bool in_arenas = input.ConsumeBool();
      const auto [base, limit] = window(input);
      const std::vector<MemoryArena> in = arenas(input);
      (void)attempt(schedule, "C16 bias", [&](Schedule& s) {
        // The window is used only by the plain variant and the arenas only by the arena variant.
        return in_arenas ? append_bias_f16_c16_in_arenas(s, *blocks, in)
                         : append_bias_f16_c16(s, *blocks, base, limit);
      });
      return;
    }
    case 5: {  // GeLU
      const auto* blocks = choose(input, state.c16);
      if (blocks == nullptr) return;
      const std::vector<MemoryArena> in = arenas(input);
      const auto result = attempt(schedule, "blocked GeLU", [&](Schedule& s) {
        // Turns C16 blocks into A16 blocks, the input of step 6.
        return rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(s, *blocks, in);
      });
      if (result) state.a16_blocks.push_back(*result);
      return;
    }
    case 6: {  // GEMM fed from A16 blocks
      const auto* blocks = choose(input, state.a16_blocks);
      if (blocks == nullptr) return;
      std::uint32_t rows = 0;
      std::uint32_t columns = 0;
      for (const BlockPlacement& block : *blocks) {
        // Rows and columns are the furthest block extents, which size the matrix the blocks cover.
        rows = std::max<std::uint32_t>(rows, std::uint32_t{block.row_start} + block.rows);
        columns =
            std::max<std::uint32_t>(columns, std::uint32_t{block.column_start} + block.columns);
      }
      const BlockedGemmConfig config = gemm_config(input, state, static_cast<std::uint16_t>(rows),
                                                   static_cast<std::uint16_t>(columns));
      const bool in_arenas = input.ConsumeBool();
      const std::vector<MemoryArena> in = arenas(input);
      const auto result = attempt(schedule, "A16 block GEMM", [&](Schedule& s) {
        return in_arenas ? append_blocked_gemm_f16_with_a16_blocks_in_arenas(s, *blocks, config, in)
                         : append_blocked_gemm_f16_with_a16_blocks(s, *blocks, config);
      });
      keep_gemm(state, result, config);
      return;
    }
    case 7: {  // C16 reblocking into row shards
      if (state.c16.empty()) return;
      // One index selects both the blocks and their column count.
      const std::size_t which = input.ConsumeIntegralInRange<std::size_t>(0, state.c16.size() - 1);
      const std::uint16_t row_block = pick<std::uint16_t>(input, {12, 16, 24, 48});
      const std::vector<MemoryArena> in = arenas(input);
      const auto result = attempt(schedule, "C16 row reblocking", [&](Schedule& s) {
        return rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(
            s, state.c16[which], state.c16_columns[which], row_block, in);
      });
      if (result) state.shards.push_back(*result);
      return;
    }
    case 8: {  // FP8 weight scales
      const auto* blocks = choose(input, state.f8_weights);
      if (blocks == nullptr) return;
      std::vector<std::int8_t> scales;
      // One drawn scale per weight block.
      for (std::size_t i = 0; i < blocks->size(); ++i)
        scales.push_back(input.ConsumeIntegral<std::int8_t>());
      (void)attempt(schedule, "FP8 weight scales",
                    [&](Schedule& s) { return set_f8_weight_block_scales(s, *blocks, scales); });
      return;
    }
    case 9: {  // attention from row shards
      const auto* shards = choose(input, state.shards);
      if (shards == nullptr) return;
      const auto [base, limit] = window(input);
      attention::FlashAttentionConfig config;
      config.batch_size = 1;
      // The same shards serve as query, key and value, so the sequence length is their total rows
      // and the hidden size their column count, with one batch and one to four heads.
      config.sequence_length = total_rows(*shards);
      config.hidden_size = shards->front().columns;
      config.attention_heads = pick<std::uint16_t>(input, {1, 2, 4});
      config.tile_count = schedule.tile_count;
      config.data_base = base;
      config.data_limit = limit;
      const bool in_arenas = input.ConsumeBool();
      const std::vector<MemoryArena> in = arenas(input);
      // A failure after the shards and arenas are checked may leave part of the work behind.
      const auto result = attempt(
          schedule, "attention from row shards",
          [&](Schedule& s) {
            return in_arenas ? attention::append_flash_attention_from_a16_qkv_in_arenas(
                                   s, *shards, *shards, *shards, config, in)
                             : attention::append_flash_attention_from_a16_qkv(s, *shards, *shards,
                                                                              *shards, config);
          },
          false);
      // Replaces any earlier attention plan, so only the latest can be gathered.
      if (result) state.attention = *result;
      return;
    }
    case 10: {  // a GEMM composed by hand: planned into the parent's memory, renumbered, appended
      const auto* shards = choose(input, state.shards);
      if (shards == nullptr) return;
      const BlockedGemmConfig config =
          gemm_config(input, state, total_rows(*shards), shards->front().columns);
      const auto [base, limit] = window(input);
      const auto result =
          attempt(schedule, "appended GEMM", [&](Schedule& s) -> Result<AppendedBlockedGemm> {
            // The policy is built inside the call, so each of the two runs builds its own from the
            // same drawn bounds.
            const MemoryPolicy memory = MemoryPolicy::contiguous(base, limit);
            auto plan = plan_appended_blocked_gemm_with_memory_policy(s, config, memory);
            if (!plan) return std::unexpected(plan.error());
            // The plan's tensor ids are moved to start past the parent's largest id, so they
            // cannot clash with its allocations.
            if (auto remapped = remap_gemm_tensors(*plan, next_tensor(s)); !remapped) {
              return std::unexpected(remapped.error());
            }
            prepare_appended_gemm_lifetimes(*plan);
            // The phase index that the child's first phase will take once it is appended.
            const std::size_t start = s.phases.size();
            // Taken from the plan's right and output blocks before the child is appended.
            const AppendedBlockedGemm appended{plan->right, plan->output};
            std::unordered_set<TensorId> left;
            // Left-operand tensor ids, whose allocations are given the start phase after the
            // append.
            for (const BlockPlacement& block : plan->left) left.insert(block.tensor);
            if (auto composed = append_child_schedule(s, plan->schedule); !composed) {
              return std::unexpected(composed.error());
            }
            // Runs after append_child_schedule, so the left tensors' allocations are already in
            // s.allocations.
            set_appended_gemm_left_start(s.allocations, left, start);
            return appended;
          });
      keep_gemm(state, result, config);
      return;
    }
    case 11: {  // fused residual add and layer norm under a memory policy
      const auto* residual = choose(input, state.shards);
      const auto* right = choose(input, state.shards);
      // right may be the same matrix as residual; only the fused variant uses it.
      if (residual == nullptr) return;
      const auto [base, limit] = window(input);
      const rowwise::AppendAffineLayerNormConfig config{base, limit, EPSILON_BITS};
      // The policy window is drawn apart from the config window.
      const auto [policy_base, policy_limit] = window(input);
      const bool fused = input.ConsumeBool();
      const auto result = attempt(schedule, "policy layer norm", [&](Schedule& s) {
        const MemoryPolicy memory = MemoryPolicy::contiguous(policy_base, policy_limit);
        return fused ? rowwise::append_add_affine_layer_norm_f16_with_memory_policy(
                           s, *residual, *right, config, memory)
                     : rowwise::append_affine_layer_norm_f16_with_memory_policy(s, *residual,
                                                                                config, memory);
      });
      if (result) state.shards.push_back(result->output);
      return;
    }
    default: {  // the attention's gather
      // Needs an attention plan from step 9.
      if (!state.attention) return;
      const bool in_arenas = input.ConsumeBool();
      const auto [base, limit] = window(input);
      const std::vector<MemoryArena> in = arenas(input);
      const auto result = attempt(schedule, "attention gather", [&](Schedule& s) {
        return in_arenas ? attention::append_flash_attention_to_a16_row_shards_in_arenas(
                               s, *state.attention, in)
                         : attention::append_flash_attention_to_a16_row_shards(s, *state.attention,
                                                                               base, limit);
      });
      if (result) {
        state.shards.push_back(*result);
        // Cleared after a successful gather, so each plan is gathered at most once.
        state.attention.reset();
      }
      return;
    }
  }
}

}  // namespace
}  // namespace mirel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirel::fuzz;
  FuzzedDataProvider input(data, size);
  std::optional<State> state = parent(input);
  // Inputs whose parent breaks the storage rules end here.
  if (!state) return 0;
  const std::size_t steps = input.ConsumeIntegralInRange<std::size_t>(1, MAX_STEPS);
  // Stops early once the input is used up.
  for (std::size_t i = 0; i < steps && input.remaining_bytes() > 0; ++i) step(input, *state);
  return 0;
}
