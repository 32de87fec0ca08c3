// The encoder layer chain: every step appends one specialised planner's work (and the
// transitions between layouts) to the schedule and ends the storage of what it read last.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "layer_steps.hpp"
#include "mirel/attention/composed.hpp"
#include "mirel/attention/indexed.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/gemm_a16.hpp"
#include "mirel/gemm_indexed.hpp"
#include "mirel/layer.hpp"
#include "mirel/rowwise/add.hpp"
#include "mirel/rowwise/gelu.hpp"
#include "mirel/rowwise/indexed.hpp"
#include "mirel/rowwise/layer_norm.hpp"
#include "mirel/rowwise/reblock.hpp"
#include "mirel/text.hpp"
#include "rollback.hpp"

namespace mirel {
namespace {

using rowwise::RowShardPlacement;

// GEMM blocks: output columns and inner dimension in blocks of 64.
constexpr std::uint16_t GEMM_BLOCK = 64;
// Output blocks travel whole to the next step's tiles (reblocking, or the next GEMM's input
// placement), and one transfer carries at most MAX_TRANSFER_WORDS words: rows of 64 FP16
// columns per block are capped to fit.
constexpr std::uint16_t GEMM_MAXIMUM_ROWS =
    static_cast<std::uint16_t>(exchange::MAX_TRANSFER_WORDS * 4 / (GEMM_BLOCK * 2));

// The workers of a tile, as automatic query blocking counts them.
constexpr std::uint16_t ATTENTION_WORKERS = 6;
// Key block sizes an attention step tries after its automatic blocking runs out of SRAM: each
// attempt costs a planning of the attention.
constexpr std::size_t MAXIMUM_KEY_BLOCK_ATTEMPTS = 6;

// Where an attention step puts the storage that outlives the attention's own: its task outputs,
// and the row shards the gather makes of them.
struct AttentionPlacement {
  attention::detail::OutputPlacement outputs;
  attention::detail::DestinationTiles destinations;
};
// The placements an attention step tries in order: the compact one, then one that keeps the
// range each tile frees whole and lets a row shard move to another tile that has the room.
constexpr AttentionPlacement ATTENTION_PLACEMENTS[] = {
    {attention::detail::OutputPlacement::WithScratch,
     attention::detail::DestinationTiles::BlockTile},
    {attention::detail::OutputPlacement::Top, attention::detail::DestinationTiles::FirstThatFits}};

std::string input_grid_message() {
  return "encoder layer input row shards do not match the layer's row grid";
}

std::string no_row_block_message(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                                 std::uint16_t tiles) {
  return text::concat("no GEMM row block fits ", rows, " x ", inner, " x ", columns, " on ", tiles,
                      " tiles");
}

// Appended to the row block message when a longer sequence would have a row block: too few
// rows split into no shard worth a kernel launch.
std::string too_short_message(std::uint16_t sequence, std::size_t smallest) {
  return text::concat(": sequence ", sequence,
                      " is too short, the smallest sequence with a GEMM row block is ", smallest);
}

// The error of a step, with the step's name in front of the planner's message.
CompileError step_error(std::string_view step, const CompileError& error) {
  if (error.is_exchange()) return error;
  std::string message = text::concat("encoder layer step \"", step, "\": ", error.message());
  return error.is_memory() ? CompileError::memory(std::move(message))
                           : CompileError::graph(std::move(message));
}

template <typename T>
std::vector<TensorId> tensors_of(std::span<const T> pieces) {
  std::vector<TensorId> tensors;
  tensors.reserve(pieces.size());
  for (const T& piece : pieces) tensors.push_back(piece.tensor);
  std::ranges::sort(tensors, {}, [](TensorId tensor) { return tensor.value; });
  const auto [duplicates, end] = std::ranges::unique(tensors);
  tensors.erase(duplicates, end);
  return tensors;
}

// Appends the layer's steps one by one, recording each.
class Chain {
 public:
  // `live`: an index of the schedule's live storage, brought up to date here.
  Chain(Schedule& schedule, const EncoderLayerConfig& config, rowwise::detail::LiveIndex live)
      : schedule_(schedule),
        config_(config),
        rows_(static_cast<std::uint16_t>(config.batch * config.sequence)),
        arenas_(config.memory.transient),
        live_(std::move(live)) {
    live_.update(schedule_.allocations, schedule_.phases.size());
    live_before_.assign(live_.positions().begin(), live_.positions().end());
    appended_from_ = schedule_.allocations.size();
    std::uint32_t base = UINT32_MAX;
    std::uint32_t limit = 0;
    for (const MemoryArena& arena : arenas_) {
      base = std::min(base, arena.base);
      limit = std::max(limit, arena.limit);
    }
    norm_config_ = rowwise::AppendAffineLayerNormConfig{base, limit, config.epsilon_bits};
  }

  // Starts a step: errors from here on carry its name.
  void begin(std::string name) {
    name_ = std::move(name);
    begin_ = schedule_.phases.size();
  }

  void end() { steps_.push_back(layer_detail::count_step(schedule_, name_, begin_)); }

  std::unexpected<CompileError> fail(const CompileError& error) const {
    return std::unexpected(step_error(name_, error));
  }

  // Where a GEMM's resident weights do not fit: the tile whose weight blocks exceed its free
  // resident SRAM the most ("resident SRAM is short by up to 4096 bytes, on tile 68: its weight
  // blocks take 12288 bytes and 8192 are free"), free meaning no storage of the schedule ever
  // occupies it. Nothing when every
  // tile has the room in total (the space is too fragmented) or the GEMM does not plan alone.
  std::optional<std::string> resident_shortfall(const BlockedGemmConfig& gemm) const {
    const MemoryPolicy& memory = config_.memory;
    const auto plan = plan_blocked_gemm(gemm);
    if (!plan || memory.resident.empty()) return std::nullopt;
    std::vector<std::uint64_t> needed(schedule_.tile_count, 0);
    for (const BlockPlacement& block : plan->right) {
      if (block.tile >= needed.size()) return std::nullopt;
      needed[block.tile] +=
          std::uint64_t{block.rows} * block.columns * gemm.data_type.weight_element_bytes();
    }
    const MemoryArena window = bounding_window(memory.resident);
    const std::vector<OccupancyList> occupied =
        MemoryPolicy::occupied_all(memory, schedule_, window.base, window.limit);
    std::optional<std::string> worst;
    std::uint64_t worst_lack = 0;
    for (std::size_t tile = 0; tile < needed.size() && tile < occupied.size(); ++tile) {
      std::uint64_t free = 0;
      for (const MemoryArena& arena : memory.resident) {
        std::uint64_t taken = 0;
        for (const auto& [start, end] : occupied[tile]) {
          const std::uint64_t from = std::max(start, arena.base);
          const std::uint64_t to = std::min(end, arena.limit);
          if (from < to) taken += to - from;
        }
        free += arena.limit - arena.base - std::min<std::uint64_t>(taken, arena.limit - arena.base);
      }
      if (needed[tile] <= free || needed[tile] - free <= worst_lack) continue;
      worst_lack = needed[tile] - free;
      worst =
          text::concat("resident SRAM is short by up to ", worst_lack, " bytes, on tile ", tile,
                       ": its weight blocks take ", needed[tile], " bytes and ", free, " are free");
    }
    return worst;
  }

  template <typename T>
  Result<T> check(Result<T> result) const {
    if (!result) return fail(result.error());
    return result;
  }

  // The live storage as of the schedule's end, for the next planner (and for ending lifetimes).
  // The layer's planners append allocations and end lifetimes; only the gather lengthens some,
  // those of the attention outputs the call before it appended, so it reads the index as that
  // call found it (`live_as_before`) and the next update sees them among the appended
  // allocations.
  const rowwise::detail::LiveIndex* live() {
    live_.update(schedule_.allocations, schedule_.phases.size());
    return &live_;
  }
  const rowwise::detail::LiveIndex* live_as_before() const { return &live_; }

  // Ends storage found through the live index, which holds all resident storage (see `live`).
  Result<void> end_lifetimes(std::span<const TensorId> tensors) {
    return check(rowwise::detail::end_tensor_lifetimes(schedule_, tensors, live_));
  }

  // A GEMM whose left operand comes from row shards or A16 blocks, with `inner` x `columns`
  // weights. The row blocks are tried cheapest first, while SRAM runs out, so the step plans
  // whenever one of them fits and the cheapest keeps its plan where it fits. A failure reports
  // the cheapest's error, since the others only try what it did not choose.
  template <typename Input>
  Result<AppendedBlockedGemm> gemm(std::span<const Input> input, std::uint16_t inner,
                                   std::uint16_t columns) {
    const std::vector<std::uint16_t> row_blocks =
        gemm_row_blocks_by_cost_for_shape(rows_, inner, GEMM_BLOCK, columns, GEMM_BLOCK,
                                          config_.tile_count, config_.data_type, GEMM_MAXIMUM_ROWS);
    if (row_blocks.empty()) {
      std::string message = no_row_block_message(rows_, inner, columns, config_.tile_count);
      if (const auto rows = smallest_rows_with_row_block(inner, columns)) {
        const std::size_t sequence = (std::size_t{*rows} + config_.batch - 1) / config_.batch;
        message += too_short_message(config_.sequence, sequence);
      }
      return fail(CompileError::graph(std::move(message)));
    }
    std::optional<CompileError> first_error;
    for (const std::uint16_t row_block : row_blocks) {
      auto product = attempt_gemm(input, gemm_config(inner, columns, row_block));
      if (product) return product;
      if (!first_error) first_error = product.error();
      if (!product.error().is_memory()) break;
    }
    if (first_error->is_memory()) {
      if (const auto shortfall = resident_shortfall(gemm_config(inner, columns, row_blocks[0]))) {
        return fail(CompileError::memory(text::concat(first_error->message(), "; ", *shortfall)));
      }
    }
    return fail(*first_error);
  }

  BlockedGemmConfig gemm_config(std::uint16_t inner, std::uint16_t columns,
                                std::uint16_t row_block) const {
    return BlockedGemmConfig{rows_,
                             inner,
                             columns,
                             GEMM_BLOCK,
                             GEMM_BLOCK,
                             row_block,
                             config_.tile_count,
                             norm_config_.data_base,
                             norm_config_.data_limit,
                             config_.data_type,
                             false};
  }

  // One attempt at a GEMM; on error the schedule is as it was.
  template <typename Input>
  Result<AppendedBlockedGemm> attempt_gemm(std::span<const Input> input,
                                           const BlockedGemmConfig& gemm) {
    const rowwise::detail::LiveIndex* index = live();
    layer_detail::ScheduleRollback rollback(schedule_, index->positions());
    auto product = [&] {
      if constexpr (std::is_same_v<Input, RowShardPlacement>) {
        return gemm_detail::append_blocked_gemm_f16_with_a16_input_with_memory_policy(
            schedule_, input, gemm, config_.memory, index);
      } else {
        return gemm_detail::append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
            schedule_, input, gemm, config_.memory, index);
      }
    }();
    if (product) rollback.release();
    return product;
  }

  // The fewest rows above the layer's own for which an `inner` x `columns` GEMM has a row block.
  std::optional<std::uint16_t> smallest_rows_with_row_block(std::uint16_t inner,
                                                            std::uint16_t columns) const {
    for (std::uint32_t rows = std::uint32_t{rows_} + 1; rows <= UINT16_MAX; ++rows) {
      if (choose_gemm_row_block_for_shape_max_rows(
              static_cast<std::uint16_t>(rows), inner, GEMM_BLOCK, columns, GEMM_BLOCK,
              config_.tile_count, config_.data_type, GEMM_MAXIMUM_ROWS)) {
        return static_cast<std::uint16_t>(rows);
      }
    }
    return std::nullopt;
  }

  // The attention fed from Q, K and V row shards and gathered back into row shards. Automatic
  // blocking comes first. While SRAM runs out, the other blockings follow, each with less storage
  // per tile than the automatic one: first the query blocks of fewer rows that automatic query
  // blocking ranks equal in work per worker (smaller gathered row shards, on more tiles), in its
  // order; then, with automatic query blocks, key blocks of fewer columns (less score scratch),
  // in the order automatic key blocking ranks them, each narrower than the last that failed.
  // When none fits, the same blockings follow with the task outputs placed at the top of the
  // arenas, and a gathered row shard on another tile where its own lacks the room: an output
  // among the attention's other storage can split the range its tile frees, and the earlier
  // steps' storage can leave no range large enough on the tile. So the step plans whenever one
  // of these fits, and what fitted before keeps its plan. A failure reports the first attempt's
  // error, since the later ones only try what the first did not choose.
  Result<std::vector<RowShardPlacement>> attention(const std::vector<RowShardPlacement> (&qkv)[3],
                                                   attention::FlashAttentionConfig config) {
    std::optional<CompileError> first_error;
    for (const AttentionPlacement& placement : ATTENTION_PLACEMENTS) {
      auto result = attention_blockings(qkv, config, placement, first_error);
      if (result || !first_error->is_memory()) return check(std::move(result));
    }
    return fail(*first_error);
  }

  // The blockings of `attention` in order, each with the placement given, up to
  // the first that plans; none after a first that fails other than for want of SRAM. The first
  // error is kept.
  Result<std::vector<RowShardPlacement>> attention_blockings(
      const std::vector<RowShardPlacement> (&qkv)[3], const attention::FlashAttentionConfig& config,
      const AttentionPlacement& placement, std::optional<CompileError>& first_error) {
    const auto attempt = [&](const attention::FlashAttentionConfig& blocking) {
      auto result = attempt_attention(qkv, blocking, placement);
      if (!result && !first_error) first_error = result.error();
      return result;
    };
    auto result = attempt(config);
    if (result || !result.error().is_memory()) return result;
    for (const std::uint16_t rows : query_block_candidates(config)) {
      attention::FlashAttentionConfig blocking = config;
      blocking.query_block_rows = rows;
      result = attempt(blocking);
      if (result) return result;
    }
    const std::vector<std::uint16_t> keys = key_block_candidates(config);
    const auto columns = [](std::uint32_t rows) { return (rows + 15) / 16 * 16; };
    std::uint32_t failed_columns = keys.empty() ? 0 : columns(keys.front());
    std::size_t attempts = 0;
    for (const std::uint16_t rows : keys) {
      if (columns(rows) >= failed_columns) continue;
      if (++attempts > MAXIMUM_KEY_BLOCK_ATTEMPTS) break;
      attention::FlashAttentionConfig blocking = config;
      blocking.key_block_rows = rows;
      result = attempt(blocking);
      if (result) return result;
      failed_columns = columns(rows);
    }
    return result;
  }

  // Query block rows below the automatic choice that automatic query blocking ranks equal in
  // rows per worker, in its order (even splits, then fewer blocks); each fits the tiles.
  static std::vector<std::uint16_t> query_block_candidates(
      const attention::FlashAttentionConfig& config) {
    const std::uint32_t sequence = config.sequence_length;
    const std::size_t heads = std::size_t{config.batch_size} * config.attention_heads;
    const auto chosen = attention::select_query_block_rows(config.sequence_length, heads,
                                                           config.tile_count, ATTENTION_WORKERS);
    if (!chosen || heads == 0) return {};
    const auto per_worker = [](std::uint32_t rows) {
      return (rows + ATTENTION_WORKERS - 1) / ATTENTION_WORKERS;
    };
    struct Candidate {
      bool uneven;
      std::uint32_t blocks;
      std::uint16_t rows;
      auto operator<=>(const Candidate&) const = default;
    };
    std::vector<Candidate> candidates;
    const std::size_t most_blocks = std::min<std::size_t>(config.tile_count / heads, sequence);
    for (std::uint32_t blocks = 1; blocks <= most_blocks; ++blocks) {
      const std::uint32_t rows = (sequence + blocks - 1) / blocks;
      if (rows >= *chosen || per_worker(rows) != per_worker(*chosen)) continue;
      if (!candidates.empty() && candidates.back().rows == rows) continue;
      candidates.push_back({sequence % blocks != 0, blocks, static_cast<std::uint16_t>(rows)});
    }
    std::ranges::sort(candidates);
    std::vector<std::uint16_t> rows;
    for (const Candidate& candidate : candidates) rows.push_back(candidate.rows);
    return rows;
  }

  // Key block rows whose key/value pair fits the exchange window, cheapest first by the cost
  // automatic key blocking minimises, so that the first is its choice.
  static std::vector<std::uint16_t> key_block_candidates(
      const attention::FlashAttentionConfig& config) {
    std::vector<attention::KeyBlockScheduleCost> costs;
    if (config.attention_heads == 0) return {};
    const auto padded =
        static_cast<std::uint16_t>((config.hidden_size / config.attention_heads + 15) / 16 * 16);
    for (std::uint32_t rows = 1; rows <= config.sequence_length; ++rows) {
      const auto cost = attention::key_block_schedule_cost(
          config.sequence_length, static_cast<std::uint16_t>(rows), padded);
      if (!cost) break;
      costs.push_back(*cost);
    }
    std::ranges::sort(costs);
    std::vector<std::uint16_t> rows;
    rows.reserve(costs.size());
    for (const auto& cost : costs) rows.push_back(cost.rows);
    return rows;
  }

  // One attempt at the attention; on error the schedule is as it was.
  Result<std::vector<RowShardPlacement>> attempt_attention(
      const std::vector<RowShardPlacement> (&qkv)[3], const attention::FlashAttentionConfig& config,
      const AttentionPlacement& placement) {
    const rowwise::detail::LiveIndex* index = live();
    layer_detail::ScheduleRollback rollback(schedule_, index->positions());
    auto attended = attention::detail::append_flash_attention_from_a16_qkv_in_arenas(
        schedule_, qkv[0], qkv[1], qkv[2], config, arenas_, index, placement.outputs);
    if (!attended) return std::unexpected(attended.error());
    auto context = attention::detail::append_flash_attention_to_a16_row_shards_in_arenas(
        schedule_, *attended, arenas_, live_as_before(), placement.destinations);
    if (!context) return std::unexpected(context.error());
    rollback.release();
    return context;
  }

  // C16 output blocks to row shards of the layer's grid; the blocks end.
  Result<std::vector<RowShardPlacement>> reblock(std::span<const BlockPlacement> blocks,
                                                 std::uint16_t columns) {
    auto shards = check(rowwise::detail::append_c16_to_a16_row_shards_reblocked_in_arenas(
        schedule_, blocks, columns, shard_height(), arenas_, live()));
    if (!shards) return shards;
    if (auto ended = end_lifetimes(tensors_of(blocks)); !ended) return fail(ended.error());
    return shards;
  }

  // A GEMM from row shards whose output is reblocked to row shards; the input shards end.
  Result<std::vector<RowShardPlacement>> gemm_to_shards(std::span<const RowShardPlacement> input,
                                                        std::uint16_t inner, std::uint16_t columns,
                                                        std::vector<BlockPlacement>& weights,
                                                        bool end_input) {
    auto product = gemm(input, inner, columns);
    if (!product) return std::unexpected(product.error());
    weights = std::move(product->right);
    if (end_input) {
      if (auto ended = end_lifetimes(tensors_of(input)); !ended) return fail(ended.error());
    }
    return reblock(product->output, columns);
  }

  std::uint16_t shard_height() const {
    return static_cast<std::uint16_t>((rows_ + config_.tile_count - 1) / config_.tile_count);
  }

  Schedule& schedule_;
  const EncoderLayerConfig& config_;
  std::uint16_t rows_ = 0;
  std::span<const MemoryArena> arenas_;
  rowwise::AppendAffineLayerNormConfig norm_config_;
  std::string name_;
  std::size_t begin_ = 0;
  std::vector<EncoderLayerStep> steps_;
  rowwise::detail::LiveIndex live_;
  // The storage live when the layer began, and where its own allocations begin: all that can be
  // live during the layer.
  std::vector<std::size_t> live_before_;
  std::size_t appended_from_ = 0;
};

bool matches_grid(std::span<const RowShardPlacement> input,
                  std::span<const RowShardPlacement> grid) {
  if (input.size() != grid.size()) return false;
  for (std::size_t index = 0; index < input.size(); ++index) {
    const RowShardPlacement& shard = input[index];
    const RowShardPlacement& expected = grid[index];
    if (shard.tile != expected.tile || shard.row_start != expected.row_start ||
        shard.rows != expected.rows || shard.columns != expected.columns) {
      return false;
    }
  }
  return true;
}

// Appends the layer's steps; on error the schedule holds the steps appended so far. `live`
// indexes the schedule's live storage (or is empty).
Result<AppendedEncoderLayer> append_layer_steps(Schedule& schedule,
                                                std::span<const RowShardPlacement> input,
                                                const EncoderLayerConfig& config,
                                                rowwise::detail::LiveIndex live) {
  if (auto valid = validate(config); !valid) return std::unexpected(valid.error());
  if (schedule.tile_count != config.tile_count ||
      !matches_grid(input, encoder_layer_row_grid(config))) {
    return graph_error(input_grid_message());
  }

  AppendedEncoderLayer layer;
  layer.input.assign(input.begin(), input.end());
  Chain chain(schedule, config, std::move(live));
  const std::uint16_t hidden = config.hidden;

  chain.begin("norm1");
  auto norm1 = chain.check(rowwise::detail::append_affine_layer_norm_f16_with_memory_policy(
      schedule, input, chain.norm_config_, config.memory, chain.live()));
  if (!norm1) return std::unexpected(norm1.error());
  layer.weights.norm1 = std::move(norm1->affine);
  chain.end();

  std::vector<RowShardPlacement> qkv[3];
  const char* const qkv_names[3] = {"q", "k", "v"};
  std::vector<BlockPlacement>* const qkv_weights[3] = {&layer.weights.query, &layer.weights.key,
                                                       &layer.weights.value};
  for (std::size_t index = 0; index < 3; ++index) {
    chain.begin(qkv_names[index]);
    auto shards =
        chain.gemm_to_shards(norm1->output, hidden, hidden, *qkv_weights[index], index == 2);
    if (!shards) return std::unexpected(shards.error());
    qkv[index] = std::move(*shards);
    chain.end();
  }

  chain.begin("attention");
  attention::FlashAttentionConfig attention_config{.batch_size = config.batch,
                                                   .query_sequence_length = 0,
                                                   .sequence_length = config.sequence,
                                                   .hidden_size = hidden,
                                                   .attention_heads = config.heads,
                                                   .query_block_rows = 0,
                                                   .key_block_rows = 0,
                                                   .tile_count = config.tile_count,
                                                   .data_base = chain.norm_config_.data_base,
                                                   .data_limit = chain.norm_config_.data_limit};
  auto context = chain.attention(qkv, attention_config);
  if (!context) return std::unexpected(context.error());
  {
    std::vector<TensorId> ended;
    for (const auto& shards : qkv) {
      const auto tensors = tensors_of(std::span<const RowShardPlacement>(shards));
      ended.insert(ended.end(), tensors.begin(), tensors.end());
    }
    if (auto done = chain.end_lifetimes(ended); !done) return std::unexpected(done.error());
  }
  chain.end();

  chain.begin("projection");
  auto projection = chain.gemm_to_shards(*context, hidden, hidden, layer.weights.projection, true);
  if (!projection) return std::unexpected(projection.error());
  chain.end();

  chain.begin("norm2");
  auto norm2 = chain.check(rowwise::detail::append_add_affine_layer_norm_f16_with_memory_policy(
      schedule, input, *projection, chain.norm_config_, config.memory, chain.live()));
  if (!norm2) return std::unexpected(norm2.error());
  layer.weights.norm2 = std::move(norm2->affine);
  chain.end();

  // The fused layer norm does not keep the sum; the final residual adds to it.
  chain.begin("residual1");
  auto residual = chain.check(rowwise::detail::append_add_f16_row_shards_in_place(
      schedule, *projection, input, chain.live()));
  if (!residual) return std::unexpected(residual.error());
  if (auto done = chain.end_lifetimes(tensors_of(input)); !done) {
    return std::unexpected(done.error());
  }
  chain.end();

  chain.begin("ffn1");
  auto up =
      chain.gemm(std::span<const RowShardPlacement>(norm2->output), hidden, config.feed_forward);
  if (!up) return std::unexpected(up.error());
  layer.weights.feed_forward_up = std::move(up->right);
  if (auto done =
          chain.end_lifetimes(tensors_of(std::span<const RowShardPlacement>(norm2->output)));
      !done) {
    return std::unexpected(done.error());
  }
  chain.end();

  chain.begin("gelu");
  auto activated = chain.check(rowwise::detail::append_c16_to_a16_blocks_gelu_f16_in_arenas(
      schedule, up->output, chain.arenas_, chain.live()));
  if (!activated) return std::unexpected(activated.error());
  if (auto done = chain.end_lifetimes(tensors_of(std::span<const BlockPlacement>(up->output)));
      !done) {
    return std::unexpected(done.error());
  }
  chain.end();

  chain.begin("ffn2");
  auto down = chain.gemm(std::span<const BlockPlacement>(*activated), config.feed_forward, hidden);
  if (!down) return std::unexpected(down.error());
  layer.weights.feed_forward_down = std::move(down->right);
  if (auto done = chain.end_lifetimes(tensors_of(std::span<const BlockPlacement>(*activated)));
      !done) {
    return std::unexpected(done.error());
  }
  auto down_shards = chain.reblock(down->output, hidden);
  if (!down_shards) return std::unexpected(down_shards.error());
  chain.end();

  chain.begin("residual2");
  auto output = chain.check(rowwise::detail::append_add_f16_row_shards_in_place(
      schedule, *residual, *down_shards, chain.live()));
  if (!output) return std::unexpected(output.error());
  if (auto done = chain.end_lifetimes(tensors_of(std::span<const RowShardPlacement>(*down_shards)));
      !done) {
    return std::unexpected(done.error());
  }
  chain.end();

  layer.output = std::move(*output);
  layer.steps = std::move(chain.steps_);
  layer_detail::measure_step_peaks(schedule, layer.steps, chain.live_before_, chain.appended_from_);
  for (std::size_t index = 0; index < layer.steps.size(); ++index) {
    if (layer.steps[index].peak_sram_bytes > layer.peak_sram_bytes) {
      layer.peak_sram_bytes = layer.steps[index].peak_sram_bytes;
      layer.peak_step = index;
    }
  }
  return layer;
}

}  // namespace

Result<AppendedEncoderLayer> append_encoder_layer(Schedule& schedule,
                                                  std::span<const RowShardPlacement> input,
                                                  const EncoderLayerConfig& config) {
  // Steps append phases and allocations and end the lifetimes of earlier allocations, which they
  // find among the live ones; they never edit earlier phases, nor anything of earlier allocations
  // but the ends of live ones. So a failed step (or an exception) is undone by dropping what was
  // appended and restoring those ends and the small tables: the schedule is not copied, and keeps
  // its identity (and its cached occupancy). One pass finds the live storage for both.
  rowwise::detail::LiveIndex live;
  live.update(schedule.allocations, schedule.phases.size());
  layer_detail::ScheduleRollback rollback(schedule, live.positions());
  auto layer = append_layer_steps(schedule, input, config, std::move(live));
  if (layer) rollback.release();
  return layer;
}

Result<EncoderLayerPlan> plan_encoder_layer(const EncoderLayerConfig& config) {
  if (auto valid = validate(config); !valid) return std::unexpected(valid.error());
  EncoderLayerPlan plan;
  plan.schedule.tile_count = config.tile_count;
  std::vector<RowShardPlacement> input = encoder_layer_row_grid(config);
  const std::span<const MemoryArena> arenas = config.memory.transient;
  for (std::size_t index = 0; index < input.size(); ++index) {
    RowShardPlacement& shard = input[index];
    // rows x hidden x 2 bytes: at most 2^16 x 2^16 x 2, which fits 64 bits.
    const std::uint64_t bytes = std::uint64_t{shard.rows} * shard.columns * 2;
    if (bytes > UINT32_MAX) return memory_error(input_grid_message());
    OccupancyList occupied;
    auto address =
        allocate_from_occupied_arenas(occupied, static_cast<std::uint32_t>(bytes), arenas, 32);
    if (!address) return std::unexpected(step_error("input", address.error()));
    shard.tensor = TensorId{index};
    shard.address = *address;
    plan.schedule.allocations.push_back(Allocation{shard.tensor, shard.tile, shard.address,
                                                   static_cast<std::uint32_t>(bytes), 0,
                                                   LIVE_FOREVER, AllocationKind::home()});
  }
  // A fresh schedule: nothing to keep on error.
  auto layer = append_layer_steps(plan.schedule, input, config, {});
  if (!layer) return std::unexpected(layer.error());
  plan.layer = std::move(*layer);
  return plan;
}

}  // namespace mirel
